/*
 * Tests of the command bodies with fake settings and fake windows in place of the real hooks. A
 * test builds a Fixture, sends a command with JSON arguments through Harness::call, and compares
 * the reply text with what the fakes recorded. Work that a body hands to post_to_main stays queued
 * until the test calls run_posted, so the tests can tell what happens during a call from what
 * happens after it. A Fixture carries its settings, log and queue from one call to the next, so
 * independent cases each build their own.
 */
#include "commands/bodies.h"
#include "commands/launcher.h"

#include "harness.h"

#include <gtest/gtest.h>

using namespace wl::commands;
using wl::commands::testing::Harness;

namespace {

// Settings behind a lock that a test can mark poisoned; records saves and shortcut updates.
struct FakeSettings {
    LauncherSettings value;
    // While set, reads give nullopt and changes return false without running the callback, so
    // value and saves stay as they were.
    bool poisoned = false;
    int saves = 0;
    // Holds one entry per update, in order, so a test checks both how often the shortcut was
    // aligned and to what.
    std::vector<bool> shortcut;

    void wire(Hooks& h) {
        h.read_settings = [this]() -> std::optional<LauncherSettings> {
            if (poisoned) return std::nullopt;
            return value;
        };
        // The count rises only after f has run, so saves == 0 proves that no body got as far as
        // changing the settings.
        h.change_settings = [this](const std::function<void(LauncherSettings&)>& f) {
            if (poisoned) return false;
            f(value);
            ++saves;
            return true;
        };
        // Works even when poisoned is set, which lets tests see the shortcut being aligned
        // although the settings could not be saved.
        h.update_startup_shortcut = [this](bool on) { shortcut.push_back(on); };
    }
};

// Records the window operations as text, in the order they ran.
struct FakeWindows {
    // One log shared by all the hooks, so a test can also check the order between different
    // operations, such as a show before a close.
    std::vector<std::string> log;
    std::vector<WindowInfo> windows;

    void wire(Hooks& h) {
        // Returns the list as it is at the time of the call, so a test may replace windows after
        // wiring.
        h.list_windows = [this] { return windows; };
        // Nothing is filtered here: any key that reaches the hook is logged, so a missing entry
        // means the body dropped it.
        h.show_part = [this](const std::string& k) { log.push_back("show " + k); };
        h.show_launcher = [this] { log.push_back("launcher"); };
        h.close_window = [this](const std::string& l) { log.push_back("close " + l); };
        h.show_sync_settings = [this] { log.push_back("sync settings"); };
        h.install_pending_update = [this] { log.push_back("install"); };
        h.open_path_later = [this](const std::string& p) { log.push_back("open " + p); };
        h.kick_sync = [this] { log.push_back("kick"); };
    }
};

// The hooks keep pointers to settings and windows, so a Fixture has to stay where it was
// constructed and outlive every call and run_posted.
struct Fixture {
    Harness h;
    FakeSettings settings;
    FakeWindows windows;
    Fixture() {
        settings.wire(h.ctx.hooks);
        windows.wire(h.ctx.hooks);
    }
};

using Log = std::vector<std::string>;

}  // namespace

TEST(OpenPart, AcceptsOnlyPlatformPagePaths) {
    struct Case {
        const char* path;
        bool ok;
    };
    // The rule is a prefix match: "/dashboards" passes, while "/dashboar" and "/Dashboard" do not.
    // "/mail-window" needs its query. A double slash or a backslash is refused anywhere, even
    // after the question mark, as in "/dashboard?next=//elsewhere".
    const Case cases[] = {
        {"/dashboard", true},         {"/dashboards", true},           {"/mail-window?id=1", true},
        {"/dashboard/chat?x=1", true}, {"/mail-window", false},         {"/Dashboard", false},
        {"dashboard", false},         {"/dashboard//files", false},    {"/dashboard?next=//elsewhere", false},
        {"/dashboard\\x", false},     {"/mail-window?a\\b", false},    {"", false},
        {"/dashboar", false},         {"https://x/dashboard", false},
    };
    for (const auto& c : cases) {
        Fixture f;
        // Built as a JSON value rather than as text, so the backslashes in some paths need no
        // escaping by hand.
        fw::Json args{{"path", c.path}};
        EXPECT_EQ(f.h.call("open_part", fw::RequestBody(args)), c.ok ? "json:null" : "error:not a Weftlane page")
            << c.path;
        // The path must arrive unchanged, query included, and a refused one must open nothing. The
        // entry is there without run_posted because the body calls open_path_later directly.
        EXPECT_EQ(f.windows.log, c.ok ? Log{std::string("open ") + c.path} : Log{}) << c.path;
    }
}

TEST(SetStartup, StoresKnownChoicesAndAlwaysAlignsTheShortcut) {
    {
        Fixture f;
        for (const char* bad : {R"({"startup":"Ask","selected":[],"autostart":true})",
                                R"({"startup":"","selected":["main"],"autostart":true})"}) {
            EXPECT_EQ(f.h.call("set_startup", bad), "error:unknown startup") << bad;
        }
        // A bad startup value is refused before anything is stored, so the valid autostart beside
        // it must not take effect either.
        EXPECT_EQ(f.settings.saves, 0);
        EXPECT_TRUE(f.settings.shortcut.empty());
    }
    {
        Fixture f;
        // Unknown keys are dropped while order and duplicates stay: studio, x, main, studio
        // becomes studio, main, studio.
        EXPECT_EQ(f.h.call("set_startup", R"({"startup":"selected","selected":["studio","x","main","studio"],"autostart":true})"),
                  "json:null");
        EXPECT_EQ(f.settings.value.startup, "selected");
        EXPECT_EQ(f.settings.value.selected, (Log{"studio", "main", "studio"}));
        EXPECT_TRUE(f.settings.value.autostart);
        EXPECT_EQ(f.settings.saves, 1);
        EXPECT_EQ(f.settings.shortcut, std::vector<bool>{true});
        // Keys match exactly, so "chat " with its trailing space is dropped. The new list still
        // replaces the old one, leaving it empty.
        EXPECT_EQ(f.h.call("set_startup", R"({"startup":"selected","selected":["chat "],"autostart":false})"), "json:null");
        EXPECT_TRUE(f.settings.value.selected.empty());
    }
    {
        Fixture f;
        f.settings.poisoned = true;
        // The settings cannot be stored, yet the reply is still null and the shortcut follows the
        // autostart argument of the call.
        EXPECT_EQ(f.h.call("set_startup", R"({"startup":"restore","selected":[],"autostart":true})"), "json:null");
        EXPECT_EQ(f.settings.value.startup, "ask");
        EXPECT_EQ(f.settings.shortcut, std::vector<bool>{true});
    }
}

// The shortcut takes the stored autostart, not the "on" argument: on=false gives true while
// autostart is set, and on=true gives false once the settings cannot be read.
TEST(SyncSetBackground, ShortcutFollowsAutostartOrFalseWhenPoisoned) {
    Fixture f;
    f.settings.value.autostart = true;
    EXPECT_EQ(f.h.call("sync_set_background", R"({"on":false})"), "json:null");
    EXPECT_FALSE(f.settings.value.sync_background);
    f.settings.poisoned = true;
    EXPECT_EQ(f.h.call("sync_set_background", R"({"on":true})"), "json:null");
    EXPECT_FALSE(f.settings.value.sync_background);
    EXPECT_EQ(f.settings.shortcut, (std::vector<bool>{true, false}));
}

TEST(LauncherOpen, OpensChosenPartsAfterTheReplyAndClosesOnlyTheLauncher) {
    struct Case {
        const char* window;
        const char* args;
        Log opened;
        Log selected;  // the setting afterwards
        std::string startup;
    };
    // Unknown keys are skipped and repeats kept, in the order given. When no known key is left, as
    // with "nope" alone, remember changes neither selected nor startup. The closing step depends
    // on the calling window: "launcher" closes, "main" and "doc-1" stay open.
    const Case cases[] = {
        {"launcher", R"({"keys":["chat","nope","day","chat"],"remember":true})",
         {"show chat", "show day", "show chat", "close launcher"}, {"chat", "day", "chat"}, "selected"},
        {"launcher", R"({"keys":["nope"],"remember":true})", {"close launcher"}, {"main"}, "ask"},
        {"main", R"({"keys":["studio"],"remember":false})", {"show studio"}, {"main"}, "ask"},
        {"doc-1", R"({"keys":[],"remember":true})", {}, {"main"}, "ask"},
    };
    for (const auto& c : cases) {
        Fixture f;
        // Starts from a non-empty list, so a selection left alone can be told from one overwritten
        // with nothing.
        f.settings.value.selected = {"main"};
        EXPECT_EQ(f.h.call("launcher_open", c.args, c.window), "json:null") << c.args;
        // The queue has not run yet, so an entry here would mean that the body touched a window
        // before its reply was recorded.
        EXPECT_TRUE(f.windows.log.empty()) << "window work ran during the call: " << c.args;
        f.h.run_posted();
        EXPECT_EQ(f.windows.log, c.opened) << c.args;
        EXPECT_EQ(f.settings.value.selected, c.selected) << c.args;
        EXPECT_EQ(f.settings.value.startup, c.startup) << c.args;
    }
    Fixture poisoned;
    poisoned.settings.poisoned = true;
    // Remembering fails here, but the chosen part must still open and the launcher must still
    // close.
    EXPECT_EQ(poisoned.h.call("launcher_open", R"({"keys":["day"],"remember":true})", "launcher"), "json:null");
    poisoned.h.run_posted();
    EXPECT_EQ(poisoned.windows.log, (Log{"show day", "close launcher"}));
}

TEST(LauncherState, ReplyShapeAndRunningParts) {
    Fixture f;
    f.settings.value = {"selected", {"day", "main"}, true, true, true};
    // Chat is listed but not visible, and mail-2 has no visibility value; neither makes Messenger
    // count as running.
    f.windows.windows = {{"main", true}, {"doc-7", true}, {"chat", false}, {"mail-2", std::nullopt},
                         {"launcher", true}, {"studio", true}};
    f.h.ctx.hooks.pending_update_version = [] { return std::optional<std::string>("1.2.3"); };
    // Compared as whole text, so the order of the keys and of the four apps is part of the
    // expectation.
    EXPECT_EQ(f.h.call("launcher_state", "{}"),
              "json:{\"apps\":["
              "{\"blurb\":\"Your workspace, flows and business tools\",\"key\":\"main\",\"name\":\"Weftlane\",\"running\":true},"
              "{\"blurb\":\"Chat and email\",\"key\":\"chat\",\"name\":\"Messenger\",\"running\":false},"
              "{\"blurb\":\"Tasks, calendar and time\",\"key\":\"day\",\"name\":\"My day\",\"running\":false},"
              "{\"blurb\":\"Documents, designs and creative work\",\"key\":\"studio\",\"name\":\"Studio\",\"running\":true}],"
              "\"autostart\":true,\"selected\":[\"day\",\"main\"],\"separate\":true,\"startup\":\"selected\","
              "\"update\":\"1.2.3\",\"version\":\"0.10.7\"}");

    // One-window mode: a visible studio window makes only main running. No waiting update
    // gives null; a poisoned lock answers from the defaults (separate windows on).
    f.settings.value.separate_windows = false;
    f.windows.windows = {{"studio", true}};
    f.h.ctx.hooks.pending_update_version = [] { return std::optional<std::string>(); };
    // substr(5) cuts off the "json:" that describe puts in front. In the array, index 0 is main
    // and index 3 is studio.
    auto reply = fw::Json::parse(f.h.call("launcher_state", "{}").substr(5));
    EXPECT_EQ(reply["apps"][0]["running"], true);
    EXPECT_EQ(reply["apps"][3]["running"], false);
    EXPECT_TRUE(reply["update"].is_null());
    f.settings.poisoned = true;
    reply = fw::Json::parse(f.h.call("launcher_state", "{}").substr(5));
    // The window list is unchanged and the stored separate_windows is still false, so studio
    // turning to running shows that the defaults were used.
    EXPECT_EQ(reply["apps"][3]["running"], true);
    EXPECT_EQ(reply["startup"], "ask");
    EXPECT_EQ(reply["selected"], fw::Json::array());
    EXPECT_EQ(reply["autostart"], false);
    EXPECT_EQ(reply["separate"], true);
}

TEST(WindowHandOvers, AnswerNullAndRunTheWorkAfterTheCall) {
    struct Case {
        const char* command;
        const char* args;
        const char* window;
        Log work;
    };
    // close_window acts on the window that called it. For "settings" the sync panel closes before
    // the settings open. The value of which is case-sensitive, and an unknown one still answers
    // null but does no work.
    const Case cases[] = {
        {"close_window", "{}", "main", {"close main"}},
        {"close_window", "{}", "launcher", {"close launcher"}},
        {"launcher_focus", R"({"key":"studio"})", "main", {"show studio"}},
        {"launcher_focus", R"({"key":"launcher"})", "main", {"show launcher"}},  // show_part ignores it
        {"open_launcher", "{}", "main", {"launcher"}},
        {"install_update", "{}", "main", {"install"}},
        {"sync_window", R"({"which":"settings"})", "main", {"close syncpanel", "sync settings"}},
        {"sync_window", R"({"which":"Settings"})", "main", {}},
        {"sync_window", R"({"which":"WEB"})", "main", {}},
        {"sync_window", R"({"which":""})", "main", {}},
        {"sync_now", "{}", "main", {"kick"}},
    };
    for (const auto& c : cases) {
        Fixture f;
        EXPECT_EQ(f.h.call(c.command, c.args, c.window), "json:null") << c.command << c.args;
        f.h.run_posted();
        EXPECT_EQ(f.windows.log, c.work) << c.command << c.args;
    }
    // "web" opens the sync page through open_path_later, which does its own hand-over.
    Fixture f;
    // No run_posted here: the entry must be in the log as soon as the call returns.
    EXPECT_EQ(f.h.call("sync_window", R"({"which":"web"})"), "json:null");
    EXPECT_EQ(f.windows.log, Log{"open /dashboard/sync"});
    EXPECT_EQ(f.h.call("launcher_focus", "{}"), "error:invalid args `key` for command `launcher_focus`: command "
                                                  "launcher_focus missing required key key");
}

TEST(SyncSetLimit, BoundsTheLimitStoresItAndWakesSync) {
    struct Case {
        std::uint64_t asked, stored;
    };
    // Limits are clamped to the range from 536870912 (2^29, 512 MiB) to 2199023255552 (2^41, 2
    // TiB). One byte under the minimum is raised to it, 3 TiB is lowered to the maximum, and the
    // largest 64-bit value must come through without wrapping.
    const Case cases[] = {
        {0, 536870912},
        {536870911, 536870912},
        {10737418240, 10737418240},
        {2199023255552, 2199023255552},
        {3298534883328, 2199023255552},
        {18446744073709551615u, 2199023255552},
    };
    for (const auto& c : cases) {
        Fixture f;
        // A list rather than a single value, so that storing twice would fail the comparison.
        std::vector<std::uint64_t> stored;
        f.h.ctx.bodies.store_set_limit = [&](StateRef<states::Local> local, std::uint64_t v) -> std::expected<void, std::string> {
            EXPECT_TRUE(local);
            stored.push_back(v);
            return {};
        };
        EXPECT_EQ(f.h.call("sync_set_limit", fw::RequestBody(fw::Json{{"bytes", c.asked}})), "json:null");
        EXPECT_EQ(stored, std::vector<std::uint64_t>{c.stored}) << c.asked;
        EXPECT_EQ(f.windows.log, Log{"kick"});
    }
    Fixture f;
    f.h.ctx.bodies.store_set_limit = [](StateRef<states::Local>, std::uint64_t) -> std::expected<void, std::string> {
        return std::unexpected("busy");
    };
    // The store's error text becomes the reply unchanged, and sync is not woken for a limit that
    // was not stored.
    EXPECT_EQ(f.h.call("sync_set_limit", R"({"bytes":1})"), "error:busy");
    EXPECT_TRUE(f.windows.log.empty());
}

TEST(UnwiredBodies, AnswerNotAvailableAfterTheirArgumentsAreRead) {
    // Every command whose work another module owns, with arguments its readers accept.
    struct Case {
        const char* command;
        const char* args;
    };
    // The arguments must be valid, because they are read first: a missing key would give an
    // "invalid args" error instead of the expected one.
    const Case cases[] = {
        {"browser_signin", R"({"url":"u"})"}, {"capture_close", "{}"}, {"capture_pin", "{}"},
        {"capture_pin_get", R"({"id":1})"}, {"capture_start", "{}"}, {"capture_windows", "{}"},
        {"lf_changes", "{}"}, {"lf_free", R"({"id":"a"})"}, {"lf_info", "{}"},
        {"lf_keep", R"({"id":"a","always":true})"}, {"lf_open", R"({"id":"a"})"}, {"lf_put", "{}"},
        {"lf_read", R"({"id":"a"})"}, {"lf_status", R"({"ids":[]})"},
        {"lf_synced", R"({"id":"a","version":"v","sha":"s"})"}, {"nearby_close", R"({"conn":1})"},
        {"nearby_connect", R"({"device":"d","addr":"a","port":1})"}, {"nearby_poll", "{}"},
        {"nearby_send", R"({"conn":1,"data":"x"})"}, {"nearby_stop", "{}"},
        {"notify", R"({"id":"a","title":"t"})"}, {"open_browser", R"({"url":"https://x"})"},
        {"share_bytes", R"({"id":"a"})"}, {"share_take", "{}"},
        {"sync_flow_keep", R"({"key":"k","keep":"online"})"}, {"sync_info", "{}"},
        {"sync_open_folder", "{}"}, {"sync_open_rel", R"({"rel":"a/b"})"}, {"sync_pause", R"({"on":true})"},
        {"sync_set_key", R"({"key":"k","userId":"u"})"}, {"sync_set_limit", R"({"bytes":1})"},
        // Tasks without a runtime, and the window and settings commands with no hooks wired.
        {"nearby_start", R"({"device":"d"})"}, {"capture_screen", "{}"}, {"sync_set_on_demand", R"({"on":true})"},
        {"sync_change_folder", "{}"}, {"close_window", "{}"}, {"launcher_state", "{}"},
        {"set_startup", R"({"startup":"ask","selected":[],"autostart":false})"}, {"sync_now", "{}"},
    };
    // A bare Harness, not a Fixture, since the fakes would wire the hooks. Only post_to_main is
    // set, so close_window must report the absent hook in its reply instead of answering null and
    // queuing work.
    Harness h;
    for (const auto& c : cases) EXPECT_EQ(h.call(c.command, c.args), "error:not available") << c.command;
}
