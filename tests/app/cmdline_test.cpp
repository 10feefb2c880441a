/*
 * Checks the command-line readers with tables: a row holds a whole argument list and what should
 * be read from it, and a loop runs the readers over the rows. The first two tests take the readers
 * one at a time. The last covers the two functions that turn the same list into a decision, one
 * for a second launch and one for a first start. The rows share no state, so their order does not
 * matter, and a failure prints the arguments of its row.
 */
#include "app/cmdline.h"

#include <gtest/gtest.h>

using namespace wl;

namespace {
using Args = std::vector<std::string>;
const std::string kProg = "/usr/bin/weftlane-desktop";
}

// The search ends at the first "--open", even when its value names no part: "--open nope --open
// chat" gives none, not chat. Option and value are both compared with case.
TEST(CommandLine, OpenArgPartTakesOnlyTheFirstExactKey) {
    struct Case {
        Args args;
        std::string_view part;  // "" : none
    };
    const Case cases[] = {
        {{kProg, "--open", "main"}, "main"},
        {{kProg, "--open", "chat"}, "chat"},
        {{kProg, "x", "--open", "day", "y"}, "day"},
        {{kProg, "--open", "studio", "--open", "chat"}, "studio"},
        {{kProg, "--open", "Chat"}, ""},
        {{kProg, "--open", "mail"}, ""},
        {{kProg, "--open", "doc-1"}, ""},
        {{kProg, "--open"}, ""},
        {{kProg, "--open", "nope", "--open", "chat"}, ""},
        {{kProg, "--open=chat"}, ""},
        {{kProg, "-open", "chat"}, ""},
        {{kProg, "--OPEN", "chat"}, ""},
        {{"--open", "day"}, "day"},  // the program path is searched too
        {{}, ""},
    };
    for (const auto& c : cases) {
        // A null result means no part; it is turned into "" here so that one comparison covers
        // both outcomes.
        const PartInfo* p = open_arg_part(c.args);
        EXPECT_EQ(p ? p->label : "", c.part) << ::testing::PrintToString(c.args);
    }
}

// The readers scan the list independently and do not skip what another has taken. In "--sync-keep
// --share chat p" the first yields verb "--share" and path "chat", while the second still finds
// "--share" and yields "chat" and "p".
TEST(CommandLine, ValueReadersTakeTheFirstOptionAndNeedAllValues) {
    struct Case {
        Args args;
        // Empty when the option is absent or has fewer than two arguments after it.
        std::optional<std::pair<std::string, std::string>> keep, share;
        std::optional<std::string> signin;
        bool background;
    };
    const Case cases[] = {
        {{kProg, "--sync-keep", "always", "/home/u/Sync/a|b.txt"}, {{"always", "/home/u/Sync/a|b.txt"}}, {}, {},
         false},
        {{kProg, "--sync-keep", "online"}, {}, {}, {}, false},
        {{kProg, "--sync-keep", "x", "p1", "--sync-keep", "y", "p2"}, {{"x", "p1"}}, {}, {}, false},
        {{kProg, "--sync-keep", "--share", "chat", "p"}, {{"--share", "chat"}}, {{"chat", "p"}}, {}, false},
        {{kProg, "--share", "--background", "rel/path"}, {}, {{"--background", "rel/path"}}, {}, true},
        {{kProg, "--share", "mail"}, {}, {}, {}, false},
        {{kProg, "--browser-signin", "tok en"}, {}, {}, "tok en", false},
        {{kProg, "--browser-signin"}, {}, {}, {}, false},
        {{kProg, "--browser-signin", ""}, {}, {}, "", false},
        {{kProg, "--startup", "--background"}, {}, {}, {}, true},
        {{kProg, "--Background", "--background=1"}, {}, {}, {}, false},
    };
    for (const auto& c : cases) {
        auto what = ::testing::PrintToString(c.args);
        auto k = sync_keep_args(c.args);
        // Fatal on a mismatch, because the comparison below dereferences the expected value, which
        // must then exist.
        ASSERT_EQ(k.has_value(), c.keep.has_value()) << what;
        if (k) {
            EXPECT_EQ(std::pair(k->verb, k->path), *c.keep) << what;
        }
        auto s = share_args(c.args);
        ASSERT_EQ(s.has_value(), c.share.has_value()) << what;
        if (s) {
            EXPECT_EQ(std::pair(s->id, s->path), *c.share) << what;
        }
        EXPECT_EQ(browser_signin_arg(c.args), c.signin) << what;
        EXPECT_EQ(has_background_flag(c.args), c.background) << what;
    }
}

// The rows fix the precedence: "--sync-keep", "--share", "--browser-signin", "--background", then
// "--open", wherever they stand in the list. Without a usable option the start-up windows are
// chosen.
TEST(CommandLine, FirstMatchingRuleWinsWhateverTheOrder) {
    using S = SecondLaunchAction;
    using F = FirstWindows;
    struct Case {
        Args args;
        S second;
        // Their meaning follows the action: verb and path, item and path, the sign-in value alone,
        // or the page path alone.
        std::string_view first_value, second_value;
        F windows;
        // Set only in the rows with a page to open, where it equals first_value.
        std::string_view window_path;
    };
    const Case cases[] = {
        {{kProg}, S::startup_windows, "", "", F::startup_windows, ""},
        {{kProg, "--startup"}, S::startup_windows, "", "", F::startup_windows, ""},
        {{kProg, "--open", "main"}, S::open_path, "/dashboard", "", F::create_main, "/dashboard"},
        {{kProg, "--open", "studio"}, S::open_path, "/dashboard/studio", "", F::open_path, "/dashboard/studio"},
        {{kProg, "--open", "Chat"}, S::startup_windows, "", "", F::startup_windows, ""},
        {{kProg, "--open"}, S::startup_windows, "", "", F::startup_windows, ""},
        {{kProg, "--open", "chat", "--background"}, S::nothing, "", "", F::none, ""},
        {{kProg, "--background", "--open", "chat"}, S::nothing, "", "", F::none, ""},
        {{kProg, "--share", "chat", "/p", "--sync-keep", "open", "/q"}, S::run_file_verb, "open", "/q", F::none, ""},
        {{kProg, "--browser-signin", "t", "--share", "item", "/p"}, S::share_file, "item", "/p", F::none, ""},
        {{kProg, "--background", "--browser-signin", "t"}, S::open_signin_window, "t", "", F::none, ""},
        {{kProg, "--open", "day", "--sync-keep", "link"}, S::open_path, "/dashboard/day", "", F::open_path,
         "/dashboard/day"},  // an incomplete option is absent
        {{kProg, "--share", "chat", "/a|b", "--open", "day"}, S::share_file, "chat", "/a|b", F::none, ""},
    };
    for (const auto& c : cases) {
        auto what = ::testing::PrintToString(c.args);
        auto s = second_launch_action(c.args);
        EXPECT_EQ(s.action, c.second) << what;
        EXPECT_EQ(s.first, c.first_value) << what;
        EXPECT_EQ(s.second, c.second_value) << what;
        auto f = first_start_windows(c.args);
        EXPECT_EQ(f.windows, c.windows) << what;
        EXPECT_EQ(f.path, c.window_path) << what;
    }
}
