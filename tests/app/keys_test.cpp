// The Assistant key's state machine over a recorded desktop and a hand-driven timer, the
// choice of the window that receives it, and the focus memory behind that choice.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "app/keys.h"

namespace {

using wl::keys::AssistantKey;
using State = AssistantKey::State;

// Every desktop action as one line; timers wait until the test fires them.
struct Desktop {
    // Read anew at each window_label call, so a test can move the focus in the middle of a press
    // by assigning to it.
    std::string label = "chat";
    std::set<std::string> windows = {"chat", "day"};
    std::vector<std::string> log;
    struct Timer {
        std::chrono::milliseconds delay;
        std::function<void()> fire;
    };
    std::vector<Timer> timers;

    // The callbacks capture this, so the Desktop must stay where it is and outlive the key made
    // from it. The tests get that by declaring the Desktop first, which destroys it last.
    wl::keys::AssistantDesktop make() {
        return {
            .window_label = [this] { return label; },
            .raise =
                [this](const std::string& l) {
                    // A missing window leaves no log line; the false result alone tells the key to
                    // open a page instead.
                    if (!windows.contains(l)) return false;
                    log.push_back("raise " + l);
                    return true;
                },
            .open_path_later = [this](std::string path) { log.push_back("open " + path); },
            .eval = [this](const std::string& l, std::string_view script) {
                log.push_back("eval " + l + " " + std::string(script));
            },
            .after = [this](std::chrono::milliseconds d, std::function<void()> f) { timers.push_back({d, std::move(f)}); },
        };
    }
    // Fires the timers in the order they were set, as the main loop would.
    void fire_all() {
        // The list is taken out before anything runs, because a callback may set a new timer, and
        // growing the vector during the loop would invalidate it. Such a timer waits for the next
        // call.
        auto due = std::move(timers);
        timers.clear();
        for (auto& t : due) t.fire();
    }
};

// The expected log lines name chat, the label a Desktop starts with; a test that changes the label
// builds its own lines.
const std::string kShort = "eval chat " + std::string(wl::keys::kShortPressScript);
const std::string kTalk = "eval chat " + std::string(wl::keys::kTalkScript);
const std::string kTalkEnd = "eval chat " + std::string(wl::keys::kTalkEndScript);

TEST(AssistantKey, TapRaisesOnPressAndTellsThePageOnRelease) {
    Desktop d;
    AssistantKey key(d.make());
    key.press();
    EXPECT_EQ(d.log, (std::vector<std::string>{"raise chat"}));
    // The press sets its hold timer at once but sends no script: until the release or the timer
    // comes, a tap and a hold look the same.
    ASSERT_EQ(d.timers.size(), 1u);
    EXPECT_EQ(d.timers[0].delay, wl::keys::key_timing().talk_hold);
    key.release();
    // The hold timer still fires after the release, and must find nothing to do.
    d.fire_all();
    EXPECT_EQ(d.log, (std::vector<std::string>{"raise chat", kShort}));
    EXPECT_EQ(key.state(), State::idle);
}

TEST(AssistantKey, HoldStartsTalkAndTheReleaseEndsIt) {
    Desktop d;
    AssistantKey key(d.make());
    key.press();
    // Firing the timer with no release before it stands for the hold time running out.
    d.fire_all();
    EXPECT_EQ(key.state(), State::talking);
    EXPECT_EQ(d.log, (std::vector<std::string>{"raise chat", kTalk}));
    key.release();
    EXPECT_EQ(d.log, (std::vector<std::string>{"raise chat", kTalk, kTalkEnd}));
    EXPECT_EQ(key.state(), State::idle);
}

TEST(AssistantKey, AutoRepeatPressesWhileHeldChangeNothing) {
    Desktop d;
    AssistantKey key(d.make());
    key.press();
    key.press();  // before the hold is reached
    // A second timer here would mean that the repeat was taken for a new press.
    EXPECT_EQ(d.timers.size(), 1u);
    d.fire_all();
    key.press();  // while talking
    key.press();
    // fire_all emptied the list, so a timer set by either repeat during talk would show up here.
    EXPECT_TRUE(d.timers.empty());
    key.release();
    EXPECT_EQ(d.log, (std::vector<std::string>{"raise chat", kTalk, kTalkEnd}));
}

TEST(AssistantKey, ReleasesWithoutAPressDoNothing) {
    Desktop d;
    AssistantKey key(d.make());
    key.release();
    EXPECT_TRUE(d.log.empty());
    // A stray release ahead of a press leaves the press a normal one: held, then its own
    // release ends it.
    key.press();
    d.fire_all();
    key.release();
    // The first release already brought the key back to idle, so this one must not add a second
    // talk-end.
    key.release();
    EXPECT_EQ(d.log, (std::vector<std::string>{"raise chat", kTalk, kTalkEnd}));
}

TEST(AssistantKey, ATimerOfAnEarlierPressDoesNotTurnTheNextIntoTalk) {
    Desktop d;
    AssistantKey key(d.make());
    key.press();
    key.release();
    key.press();
    // The first press's timer comes due while the second press is held.
    ASSERT_EQ(d.timers.size(), 2u);
    // Only the first callback is run, not fire_all, which would also fire the second press's own
    // timer and rightly start talk.
    auto first = std::move(d.timers[0].fire);
    first();
    // The key is held again, so checking the state alone would not tell the old timer from the
    // current one; the timer has to be tied to the press that set it.
    EXPECT_EQ(key.state(), State::held);
    key.release();
    EXPECT_EQ(d.log, (std::vector<std::string>{"raise chat", kShort, "raise chat", kShort}));
}

TEST(AssistantKey, NoWindowOpensThePageAndTheReleaseDoesNothing) {
    struct Case {
        std::string label, path;
    };
    // Only the chat label opens the chat page; main and another part such as studio both fall back
    // to the dashboard.
    const Case cases[] = {
        {"chat", "/dashboard/chat?assistant=open"},
        {"main", "/dashboard?assistant=open"},
        {"studio", "/dashboard?assistant=open"},
    };
    for (const auto& c : cases) {
        Desktop d;
        d.label = c.label;
        // With no windows raise returns false, which sends the press down the opening path.
        d.windows.clear();
        AssistantKey key(d.make());
        key.press();
        // Opening a page ends the press at once: no hold is timed, and the later release finds the
        // key idle.
        EXPECT_EQ(key.state(), State::idle) << c.label;
        EXPECT_TRUE(d.timers.empty()) << c.label;
        key.release();
        EXPECT_EQ(d.log, (std::vector<std::string>{"open " + c.path})) << c.label;
    }
}

// The label is asked for at the press and kept, so the page that got the talk script also gets its
// end, wherever the focus is by then.
TEST(AssistantKey, TheReleaseGoesToThePressedWindow) {
    Desktop d;
    d.label = "day";
    AssistantKey key(d.make());
    key.press();
    d.fire_all();
    // Focus moved while the key was held: talk still ends where it began.
    d.label = "chat";
    key.release();
    EXPECT_EQ(d.log, (std::vector<std::string>{"raise day", "eval day " + std::string(wl::keys::kTalkScript),
                                               "eval day " + std::string(wl::keys::kTalkEndScript)}));
}

TEST(AssistantWindowLabel, FocusedPartThenVisibleLastFocusedThenTheMode) {
    using wl::keys::WindowFacts;
    struct Case {
        const char* name;
        bool separate;
        std::vector<WindowFacts> windows;
        std::optional<std::string> last;
        std::string label;
    };
    // Each window gives its label, whether it is focused and whether it is visible. The launcher
    // and the sync panel can hold the focus without being chosen. With the launcher focused and
    // day remembered, a visible day wins; if day is hidden or closed, the mode decides: chat with
    // separate windows, main with one.
    const Case cases[] = {
        {"focused part", true, {{"chat", false, true}, {"day", true, true}}, "chat", "day"},
        {"focused document window", true, {{"doc-7", true, true}}, std::nullopt, "doc-7"},
        {"focused launcher, last part visible", true, {{"launcher", true, true}, {"day", false, true}}, "day", "day"},
        {"last part hidden", true, {{"launcher", true, true}, {"day", false, false}}, "day", "chat"},
        {"last part closed", false, {{"launcher", true, true}}, "day", "main"},
        {"nothing open, separate", true, {}, std::nullopt, "chat"},
        {"nothing open, one window", false, {}, std::nullopt, "main"},
        {"hidden main still exists", false, {{"main", false, false}}, "main", "main"},
        {"sync panel focused, no last", false, {{"sync-panel", true, true}, {"main", false, true}}, std::nullopt,
         "main"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(wl::keys::choose_assistant_label(c.separate, c.windows, c.last), c.label) << c.name;
}

TEST(FocusedPart, OnlyPartWindowsGainingFocusAreRemembered) {
    using Kind = fw::WindowEvent::Kind;
    // The remembered label is shared by the whole process, so whatever an earlier test left has to
    // be cleared first.
    wl::keys::forget_focused_part();
    EXPECT_EQ(wl::keys::last_focused_part(), std::nullopt);
    wl::keys::note_window_event("day", Kind::focused);
    wl::keys::note_window_event("launcher", Kind::focused);
    wl::keys::note_window_event("chat", Kind::unfocused);
    wl::keys::note_window_event("studio", Kind::close_requested);
    // None of the three events after day's replaces it: the launcher is no part, chat lost the
    // focus, and studio was only asked to close.
    EXPECT_EQ(wl::keys::last_focused_part(), "day");
    wl::keys::note_window_event("mail-3", Kind::focused);
    // It outlives the window.
    wl::keys::note_window_event("mail-3", Kind::destroyed);
    // A numbered window counts as a part too. The memory may therefore name a window that is gone,
    // which is why the choice checks it against the open windows.
    EXPECT_EQ(wl::keys::last_focused_part(), "mail-3");
}

TEST(GlobalKeys, OnlyTheQKeyIsTheCaptureKey) {
    EXPECT_TRUE(wl::keys::is_capture_key("ctrl+shift+q"));
    EXPECT_FALSE(wl::keys::is_capture_key("ctrl+alt+g"));
    EXPECT_FALSE(wl::keys::is_capture_key("ctrl+alt+j"));
}

}  // namespace
