// The capture window's cycle on a fake desktop and a fake clock: shown over the captured
// monitor, answered or not, made again once, then given up; and the capture commands.
#include <gtest/gtest.h>

#include "capture/commands.h"
#include "capture/window.h"
#include "capture_fakes.h"

namespace {

using namespace capture_fakes;
using namespace std::chrono_literals;

std::vector<std::string> capture_calls(const FakeDesktop& d) {
    std::vector<std::string> out;
    for (const auto& c : d.calls)
        if (c.ends_with(" capture")) out.push_back(c.substr(0, c.size() - 8));
    return out;
}

TEST(CaptureWindow, AFirstCaptureMakesTheWindowOverTheMonitorWithItsStartScript) {
    Rig rig;
    capture_start(rig.s);
    rig.clock->run_main();
    EXPECT_EQ(capture_calls(*rig.desktop), (std::vector<std::string>{"open", "position 1920,0 px", "size 1920x1080 px",
                                                                      "on_top", "show", "focus"}));
    const auto& o = rig.desktop->windows.at("capture").options;
    EXPECT_EQ(o.url, "http://localhost:9/capture-window");
    EXPECT_EQ(o.title, "Screen capture \u00b7 Weftlane");
    EXPECT_FALSE(o.decorations);
    EXPECT_FALSE(o.resizable);
    EXPECT_FALSE(o.visible);
    EXPECT_TRUE(o.always_on_top);
    EXPECT_TRUE(o.skip_taskbar);
    ASSERT_TRUE(o.background);
    EXPECT_EQ(o.background->r + o.background->g + o.background->b, 0);
    EXPECT_EQ(o.background->a, 255);
    EXPECT_EQ(o.start_scripts,
              std::vector<std::string>{R"(window.__WEFTLANE_DESKTOP__ = {"part":"capture","separate":false,"version":"0.10.7"};)"});
    EXPECT_FALSE(rig.s->answered.load());

    // The page answers: the watchdog of 20 s finds nothing to do.
    EXPECT_TRUE(capture_screen(rig.s, *rig.s->shot, "capture"));
    rig.clock->advance_to(60s);
    EXPECT_TRUE(rig.log.empty());
    EXPECT_TRUE(rig.desktop->exists("capture"));

    // Closed: not on top, hidden, not destroyed; the shot is gone.
    capture_close(rig.s, *rig.s->shot);
    EXPECT_EQ(capture_calls(*rig.desktop).back(), "hide");
    EXPECT_FALSE(rig.desktop->windows.at("capture").on_top);
    EXPECT_EQ(capture_windows(*rig.s->shot), fw::Json::array());
    EXPECT_EQ(capture_screen(rig.s, *rig.s->shot, "capture").error(), "nothing yet");

    // The next capture reuses the window: placed again, told by wl-capture, watched for 5 s.
    rig.desktop->calls.clear();
    rig.next_grab->region = ShotRegion{2.0, 0, 0, 960, 540, true};
    capture_start(rig.s);
    rig.clock->run_main();
    EXPECT_EQ(capture_calls(*rig.desktop),
              (std::vector<std::string>{"position 0,0 lu", "size 960x540 lu", "on_top", "show", "focus",
                                        "script window.dispatchEvent(new CustomEvent('wl-capture',{detail:{}}))"}));
    rig.clock->advance_to(64'999ms);
    EXPECT_TRUE(rig.log.empty());
    rig.clock->advance_to(65s);
    EXPECT_EQ(rig.log, std::vector<std::string>{"[weftlane] the capture window did not answer (attempt 0); made again\n"});
}

TEST(CaptureWindow, APageThatNeverAnswersIsMadeAgainOnceThenTheShotIsDropped) {
    Rig rig;
    capture_start(rig.s);
    rig.clock->advance_to(19'999ms);
    EXPECT_TRUE(rig.log.empty());
    rig.clock->advance_to(20s);
    EXPECT_EQ(rig.log.size(), 1u);
    EXPECT_FALSE(rig.desktop->exists("capture"));
    rig.clock->advance_to(20'299ms);
    EXPECT_FALSE(rig.desktop->exists("capture"));
    rig.clock->advance_to(20'300ms);
    ASSERT_TRUE(rig.desktop->exists("capture"));
    EXPECT_TRUE(rig.desktop->windows.at("capture").visible);
    EXPECT_EQ(capture_windows(*rig.s->shot).size(), 1u);

    rig.clock->advance_to(40'299ms);
    EXPECT_EQ(rig.log.size(), 1u);
    rig.clock->advance_to(40'300ms);
    EXPECT_EQ(rig.log, (std::vector<std::string>{"[weftlane] the capture window did not answer (attempt 0); made again\n",
                                                 "[weftlane] the capture window did not answer (attempt 1); made again\n"}));
    EXPECT_FALSE(rig.desktop->exists("capture"));
    EXPECT_EQ(capture_windows(*rig.s->shot), fw::Json::array());
    // The monitor stays known for pins.
    EXPECT_TRUE(*rig.s->shot->region.with([](auto& r) { return r.has_value(); }));
    rig.clock->advance_to(600s);
    EXPECT_EQ(rig.log.size(), 2u);
    EXPECT_TRUE(rig.clock->timers.empty());
}

// An earlier showing's watchdog wakes while a later showing still has time: it must leave the
// later one alone, which is then watched by its own.
TEST(CaptureWindow, AnEarlierWatchdogLeavesALaterShowingAlone) {
    Rig rig;
    capture_start(rig.s);
    rig.clock->advance_to(1s);
    ASSERT_TRUE(capture_screen(rig.s, *rig.s->shot, "capture"));
    rig.clock->advance_to(18s);
    capture_start(rig.s);  // the window exists: 5 s, until 23 s
    rig.clock->advance_to(22'999ms);
    EXPECT_TRUE(rig.log.empty());
    ASSERT_TRUE(rig.desktop->exists("capture"));
    EXPECT_TRUE(rig.desktop->windows.at("capture").visible);
    rig.clock->advance_to(23s);
    EXPECT_EQ(rig.log.size(), 1u);

    // A capture between a recovery and its retry shows its own region; the retry stays away.
    rig.desktop->calls.clear();
    rig.next_grab->region = ShotRegion{1.0, 0, 0, 800, 600, false};
    capture_start(rig.s);
    rig.clock->advance_to(40s);
    EXPECT_EQ(std::ranges::count(rig.desktop->calls, std::string("open capture")), 1);
    EXPECT_EQ(std::ranges::count(rig.desktop->calls, std::string("position 0,0 px capture")), 1);
    EXPECT_EQ(std::ranges::count(rig.desktop->calls, std::string("position 1920,0 px capture")), 0);
    EXPECT_EQ(rig.log.size(), 1u);
}

TEST(CaptureWindow, FailedGrabsAndWindowsAreLoggedOrRetried) {
    Rig rig;
    rig.next_grab = std::unexpected(std::string("no screen"));
    capture_start(rig.s);
    rig.clock->advance_to(60s);
    EXPECT_EQ(rig.log, std::vector<std::string>{"[weftlane] screen capture failed: no screen\n"});
    EXPECT_TRUE(rig.desktop->calls.empty());

    // A window that cannot be made is watched all the same, and tried once more.
    Rig refused;
    refused.desktop->open_fails = true;
    capture_start(refused.s);
    refused.clock->advance_to(60s);
    EXPECT_EQ(std::ranges::count(refused.desktop->calls, std::string("open capture")), 2);
    EXPECT_EQ(refused.log.size(), 2u);
}

TEST(CaptureScreen, AFreshShotIsServedAStaleOneGrabbedAnewFromAVisibleWindow) {
    Rig rig;
    capture_start(rig.s);
    rig.clock->run_main();
    ASSERT_TRUE(capture_screen(rig.s, *rig.s->shot, "capture"));
    rig.desktop->calls.clear();
    rig.clock->advance_to(59'999ms);
    auto fresh = capture_screen(rig.s, *rig.s->shot, "capture");
    ASSERT_TRUE(fresh);
    EXPECT_EQ(*fresh, (fw::Bytes{0x89, 'P', 'N', 'G'}));
    EXPECT_TRUE(rig.desktop->calls.empty());
    EXPECT_EQ(rig.grabs, 1);

    // 60 s on, from a hidden window: nothing; the stale shot stays stored.
    rig.clock->advance_to(60s);
    rig.desktop->hide("capture");
    EXPECT_EQ(capture_screen(rig.s, *rig.s->shot, "capture").error(), "nothing yet");
    EXPECT_EQ(capture_windows(*rig.s->shot).size(), 1u);
    EXPECT_EQ(capture_screen(rig.s, *rig.s->shot, "no-such-window").error(), "nothing yet");
    EXPECT_EQ(rig.grabs, 1);

    // From a visible window: hidden for the grab's wait, shown and focused again.
    rig.desktop->show("capture");
    rig.desktop->calls.clear();
    rig.next_grab->windows = {{"Other", 1, 2, 50, 60}};
    const auto before = rig.clock->elapsed;
    auto anew = capture_screen(rig.s, *rig.s->shot, "capture");
    ASSERT_TRUE(anew);
    EXPECT_EQ(rig.clock->elapsed - before, 300ms);
    rig.clock->run_main();
    EXPECT_EQ(capture_calls(*rig.desktop), (std::vector<std::string>{"hide", "show", "focus"}));
    EXPECT_TRUE(rig.s->answered.load());
    EXPECT_EQ(capture_windows(*rig.s->shot).dump(), R"([{"x":1,"y":2,"w":50,"h":60,"title":"Other"}])");
    // The region of pins stays that of the capture thread.
    EXPECT_EQ(rig.s->shot->region.with([](auto& r) { return *r; })->x, 1920);

    // A failed fresh grab: its text; the stored shot and the flag as they were.
    rig.clock->advance_to(rig.clock->elapsed + 61s);
    rig.s->answered = false;
    rig.next_grab = std::unexpected(std::string("no screen"));
    EXPECT_EQ(capture_screen(rig.s, *rig.s->shot, "capture").error(), "no screen");
    EXPECT_FALSE(rig.s->answered.load());
    EXPECT_EQ(capture_windows(*rig.s->shot).size(), 1u);
}

TEST(CaptureScreen, ABrokenCellCountsAsEmpty) {
    Rig rig;
    rig.s->shot->last.mark_broken();
    capture_start(rig.s);
    rig.clock->run_main();
    EXPECT_TRUE(rig.desktop->exists("capture"));  // shown all the same
    EXPECT_EQ(capture_windows(*rig.s->shot), fw::Json::array());
    rig.desktop->hide("capture");
    EXPECT_EQ(capture_screen(rig.s, *rig.s->shot, "capture").error(), "nothing yet");
    capture_close(rig.s, *rig.s->shot);
    EXPECT_TRUE(rig.s->shot->region.with([](auto& r) { return r.has_value(); }).value());
}

}  // namespace
