// Pins: the header numbers, where the pin window goes and how big it may be, and each picture
// handed out once.
#include <gtest/gtest.h>

#include "capture/pins.h"
#include "capture_fakes.h"

#include <climits>
#include <cmath>

namespace {

using namespace capture_fakes;

fw::Headers headers(std::vector<std::pair<std::string, std::string>> items) { return fw::Headers{std::move(items)}; }

// Matching the space before the label keeps one label from matching the tail of a longer one. The
// label and that space are cut off: "size 40x40 px pin-1" becomes "size 40x40 px".
std::vector<std::string> calls_of(const FakeDesktop& d, const std::string& label) {
    std::vector<std::string> out;
    for (const auto& c : d.calls)
        if (c.ends_with(" " + label)) out.push_back(c.substr(0, c.size() - label.size() - 1));
    return out;
}

TEST(PinHeaders, DecimalNumbersOfPrintableAscii) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        std::optional<std::string> in;
        std::optional<double> out;
    };
    // The whole text must be a number, so blanks at either end, a second sign or a hex prefix give
    // none. Values too large become infinite and those too small become 0, both still numbers. The
    // string with an embedded null byte is built with its length, as a plain literal would end at
    // the 1.
    const Case cases[] = {
        {"12", 12},       {"-7.5", -7.5},    {"+5", 5},         {"1e3", 1000},    {".5", 0.5},
        {"3.", 3},        {"inf", inf},      {"-Infinity", -inf}, {"1e400", inf}, {"-1e400", -inf},
        {"1e-400", 0},    {"abc", {}},       {" 12", {}},       {"12 ", {}},      {"1\t", {}},
        {"", {}},         {"+-5", {}},       {"++5", {}},       {"0x10", {}},     {"nan(1)", {}},
        {"1,5", {}},      {"\xc2\xb2", {}},  {std::string("1\0", 2), {}}, {std::nullopt, {}},
    };
    for (const auto& c : cases) {
        auto got = header_number(c.in);
        EXPECT_EQ(got, c.out) << (c.in ? *c.in : "(none)");
    }
    // Kept out of the table because NaN does not equal itself, so the comparison there would fail.
    EXPECT_TRUE(std::isnan(header_number(std::string("nan")).value()));
}

TEST(PinPlacement, OnTheCapturedMonitorInItsUnits) {
    const ShotRegion right{1.0, 1920, 0, 1920, 1080, false};
    // At scale 2 the page's pixels are halved and added to the corner in logical units: x is 100 +
    // 100 / 2 = 150 and y is 50 + 50 / 2 = 75.
    const ShotRegion hidpi{2.0, 100, 50, 1000, 800, true};
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* what;
        std::optional<ShotRegion> region;
        double x, y, w, h;
        PinPlacement out;
    };
    // Fractions are cut toward zero, so -3.9 gives -3 and 10.9 gives 1920 + 10 = 1930. A size is
    // held to the monitor, or to kMaxPinSide when no monitor is known. A NaN place counts as 0,
    // the monitor's corner.
    const Case cases[] = {
        {"unscaled", right, 100, 50, 300, 200, {Units::physical, 2020, 50, 300, 200, false}},
        {"truncated", right, 10.9, -3.9, 40.7, 41.2, {Units::physical, 1930, -3, 40, 41, false}},
        {"scaled", hidpi, 100, 50, 300, 200, {Units::logical, 150, 75, 150, 100, false}},
        {"no region: centred", std::nullopt, 100, 50, 300, 200, {Units::physical, 0, 0, 300, 200, true}},
        // What a page asks is held to the monitor it cut from.
        {"wider than the monitor", right, 0, 0, 1e12, inf, {Units::physical, 1920, 0, 1920, 1080, false}},
        {"scaled, wider than the monitor", hidpi, 0, 0, 1e12, 1e12, {Units::logical, 100, 50, 1000, 800, false}},
        {"no region, huge", std::nullopt, 0, 0, 1e12, 1e12, {Units::physical, 0, 0, kMaxPinSide, kMaxPinSide, true}},
        // Sums saturate instead of wrapping to the other end of the desktop.
        {"sum past the 32-bit end", ShotRegion{1.0, INT32_MAX - 10, INT32_MIN + 10, 100, 100, false}, 100, -100, 40,
         40, {Units::physical, INT32_MAX, INT32_MIN, 40, 40, false}},
        {"NaN place", right, std::nan(""), std::nan(""), 40, 40, {Units::physical, 1920, 0, 40, 40, false}},
    };
    for (const auto& c : cases) EXPECT_EQ(pin_placement(c.region, c.x, c.y, c.w, c.h), c.out) << c.what;
}

TEST(Pins, APinOpensItsWindowAndItsPictureIsFetchedOnce) {
    Rig rig;
    auto& shot = *rig.s->shot;
    auto& pins = *rig.s->pins;
    // No capture yet: the size asked for, centred; w 12 and h abc give 40 x 40.
    ASSERT_TRUE(capture_pin(rig.s, shot, pins, fw::Bytes{1, 2, 3}, headers({{"W", "12"}, {"h", "abc"}})));
    // Lets posted work run before the desktop is checked.
    rig.clock->run_main();
    ASSERT_TRUE(rig.desktop->exists("pin-1"));
    // The size comes before the window is shown, so it does not appear first and then change.
    EXPECT_EQ(calls_of(*rig.desktop, "pin-1"), (std::vector<std::string>{"open", "size 40x40 px", "center", "show", "focus"}));
    const auto& o = rig.desktop->windows.at("pin-1").options;
    EXPECT_EQ(o.url, "http://localhost:9/capture-pin?id=1");
    EXPECT_EQ(o.title, "Pinned capture \u00b7 Weftlane");
    EXPECT_FALSE(o.decorations);
    EXPECT_FALSE(o.visible);
    EXPECT_TRUE(o.always_on_top);
    EXPECT_TRUE(o.skip_taskbar);
    // With channels that end at 255, this sum is reached only by opaque white.
    EXPECT_EQ(o.background->r + o.background->g + o.background->b + o.background->a, 4 * 255);
    EXPECT_EQ(o.start_scripts,
              std::vector<std::string>{R"(window.__WEFTLANE_DESKTOP__ = {"part":"pin","separate":false,"version":"0.10.7"};)"});

    // After a capture on the monitor at (1920, 0): the cut-out's place on it.
    (void)shot.region.with([](auto& r) { r = ShotRegion{1.0, 1920, 0, 1920, 1080, false}; });
    ASSERT_TRUE(capture_pin(rig.s, shot, pins, fw::Bytes{},
                            headers({{"x", "100"}, {"y", "50"}, {"w", "300"}, {"h", "200"}})));
    // Without headers the place counts as (0, 0) on the captured monitor, which is desktop (1920,
    // 0).
    ASSERT_TRUE(capture_pin(rig.s, shot, pins, fw::Bytes{9}, headers({})));
    rig.clock->run_main();
    EXPECT_EQ(calls_of(*rig.desktop, "pin-2"),
              (std::vector<std::string>{"open", "size 300x200 px", "position 2020,50 px", "show", "focus"}));
    EXPECT_EQ(calls_of(*rig.desktop, "pin-3")[2], "position 1920,0 px");

    EXPECT_EQ(capture_pin_get(pins, 1).value(), (fw::Bytes{1, 2, 3}));
    // A picture already handed out and an id that was never given, as with 99 below, get the same
    // answer.
    EXPECT_EQ(capture_pin_get(pins, 1).error(), "gone");
    EXPECT_EQ(capture_pin_get(pins, 2).value(), fw::Bytes{});  // an empty picture is one too
    EXPECT_EQ(capture_pin_get(pins, 99).error(), "gone");
}

TEST(Pins, RefusalsAndWhatTheyLeave) {
    Rig rig;
    auto& shot = *rig.s->shot;
    auto& pins = *rig.s->pins;
    // A JSON body is refused even when it is an empty object; only bytes count as a picture.
    EXPECT_EQ(capture_pin(rig.s, shot, pins, fw::Json::object(), headers({})).error(), "no picture");
    EXPECT_EQ(pins.counter.load(), 0u);  // no id used up
    // One byte over the limit, refused before an id is taken.
    EXPECT_EQ(capture_pin(rig.s, shot, pins, fw::Bytes(kMaxPinBytes + 1), headers({})).error(), "too big");
    EXPECT_EQ(pins.counter.load(), 0u);

    // No address: the id is used up and the picture waits, no window opens.
    rig.s->page_address = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
    EXPECT_EQ(capture_pin(rig.s, shot, pins, fw::Bytes{7}, headers({})).error(), "no address");
    // Turns the loop so that a window wrongly asked for would show up in the calls.
    rig.clock->run_main();
    EXPECT_TRUE(rig.desktop->calls.empty());
    EXPECT_EQ(capture_pin_get(pins, 1).value(), fw::Bytes{7});

    // Pictures nobody fetches are bounded.
    rig.s->page_address = [](std::string_view p) -> std::optional<std::string> { return std::string(p); };
    // The picture of pin 1 was fetched above, so the map is empty and takes exactly this many.
    // Their ids start at 2.
    for (std::size_t i = 0; i < kMaxWaitingPins; ++i) ASSERT_TRUE(capture_pin(rig.s, shot, pins, fw::Bytes{1}, headers({})));
    EXPECT_EQ(capture_pin(rig.s, shot, pins, fw::Bytes{1}, headers({})).error(), "too many pins");
    // Frees one place, which the next pin takes; a fetch is what makes room.
    ASSERT_TRUE(capture_pin_get(pins, 2));
    EXPECT_TRUE(capture_pin(rig.s, shot, pins, fw::Bytes{1}, headers({})));

    // A broken map: nothing stored, every fetch "gone"; the pin still opens.
    pins.pictures.mark_broken();
    // Runs the openings still waiting from the pins above before the list is cleared, so that the
    // calls counted next belong to one pin.
    rig.clock->run_main();
    rig.desktop->calls.clear();
    EXPECT_TRUE(capture_pin(rig.s, shot, pins, fw::Bytes{1}, headers({})));
    rig.clock->run_main();
    // Open, size, center, show and focus; no capture was made here, so the pin is centred.
    EXPECT_EQ(rig.desktop->calls.size(), 5u);
    // Id 3 was stored and not fetched, so it would have had its picture but for the broken map.
    EXPECT_EQ(capture_pin_get(pins, 3).error(), "gone");

    // A window that cannot be made: nothing reported, nothing placed.
    rig.desktop->open_fails = true;
    rig.desktop->calls.clear();
    // Called directly, with no turn of the loop before the check. The fake notes the request and
    // then refuses it, so a single entry shows that sizing, placing and showing were all skipped.
    open_pin_window(rig.s, "pin-x", "u", PinPlacement{});
    EXPECT_EQ(rig.desktop->calls, std::vector<std::string>{"open pin-x"});
}

}  // namespace
