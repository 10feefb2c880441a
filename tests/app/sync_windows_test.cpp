// Where the sync panel goes on a monitor, at any scale factor, and when a click on the tray
// icon may toggle it.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/sync_windows.h"

namespace {

TEST(SyncPanel, StandsInTheBottomRightCornerOfTheWorkArea) {
    struct Case {
        const char* name;
        fw::Rect work_area;
        double scale;
        wl::SyncPanelPlace place;
    };
    const Case cases[] = {
        {"bar at the bottom", {0, 0, 1920, 1040}, 1.0, {1920 - 392, 1040 - 532, 380, 520}},
        // 12 px become 15, the panel 475 x 650 pixels.
        {"fractional scale", {0, 0, 2400, 1300}, 1.25, {2400 - 475 - 15, 1300 - 650 - 15, 475, 650}},
        {"bar at the top", {0, 48, 1920, 1032}, 1.0, {1528, 48 + 1032 - 532, 380, 520}},
        {"bar at the right", {0, 0, 1856, 1080}, 1.0, {1856 - 392, 1080 - 532, 380, 520}},
        {"second monitor", {1920, 0, 2560, 1440}, 2.0, {1920 + 2560 - 760 - 24, 1440 - 1040 - 24, 760, 1040}},
        // 1.1 x 12, 380 and 520 come out a hair above 13.2, 418 and 572: cut to 13, 418, 572.
        {"fractions cut off", {0, 0, 1000, 1000}, 1.1, {1000 - 418 - 13, 1000 - 572 - 13, 418, 572}},
        {"not a number", {10, 20, 800, 600}, std::nan(""), {810, 620, 0, 0}},
    };
    for (const auto& c : cases) EXPECT_EQ(wl::sync_panel_place(c.work_area, c.scale), c.place) << c.name;
}

TEST(SyncPanel, ScaledSizesAreCutAndClampedToThirtyTwoBits) {
    constexpr auto max = std::numeric_limits<std::int32_t>::max(), min = std::numeric_limits<std::int32_t>::min();
    struct Case {
        double value, scale;
        std::int32_t out;
    };
    const Case cases[] = {
        {12, 1.25, 15}, {380, 1.25, 475}, {12, 1.1, 13}, {-12, 1.1, -13}, {380, 1e12, max}, {380, -1e12, min},
        {380, std::numeric_limits<double>::infinity(), max}, {12, std::nan(""), 0},
    };
    for (const auto& c : cases) EXPECT_EQ(wl::scaled_i32(c.value, c.scale), c.out) << c.value << " x " << c.scale;
    // A work area at the far end of the range does not wrap the panel round.
    EXPECT_EQ(wl::sync_panel_place({max - 100, min, 100, 100}, 1.0).x, max - 392);
    EXPECT_EQ(wl::sync_panel_place({min, min, 100, 100}, 1.0).y, min);
}

TEST(SyncPanel, AClickJustAfterThePanelLostTheFocusDoesNotReopenIt) {
    struct Case {
        std::uint64_t now, blurred_at;
        bool toggles;
    };
    const Case cases[] = {
        {10'000, 0, true},          // never lost the focus
        {10'000, 9'700, false},     // the click that took the focus away
        {10'000, 9'601, false},
        {10'000, 9'600, true},      // 400 ms later
        {10'000, 12'000, false},    // the clock went back: counts as no time passed
        {0, 0, false},              // a clock before 1970 reads 0
    };
    for (const auto& c : cases)
        EXPECT_EQ(wl::sync_panel_may_toggle(c.now, c.blurred_at), c.toggles) << c.now << " " << c.blurred_at;
}

}  // namespace
