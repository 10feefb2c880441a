/*
 * Checks what a SyncStatus turns into: a tooltip, a dot colour, a dot painted on the tray picture,
 * a JSON text, and menu lines. The first three tests call plain functions on values built by hand.
 * The last one runs a Sync that is never started: each change to its status rewrites the menu
 * texts and emits one JSON event, and the test reads both straight after the call.
 */
#include "sync/status.h"
#include "sync/sync.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <optional>

using namespace wl::sync;

namespace {

// The arguments go by position, so a row that sets only an error must spell out the counts and a
// nullopt for current. last_ok, recent and places keep their defaults.
SyncStatus status(std::string state, std::uint32_t sent = 0, std::uint32_t fetched = 0, std::uint32_t waiting = 0,
                  std::optional<std::string> current = std::nullopt, std::optional<std::string> error = std::nullopt,
                  std::vector<std::string> problems = {}) {
    SyncStatus s;
    s.state = std::move(state);
    s.sent = sent;
    s.fetched = fetched;
    s.waiting = waiting;
    s.current = std::move(current);
    s.last_error = std::move(error);
    s.problems = std::move(problems);
    return s;
}

}  // namespace

TEST(SyncStatus, TooltipAndDotByState) {
    struct Case {
        SyncStatus s;
        std::string tip;
        std::optional<Rgb> dot;
    };
    // Rows differ in one respect at a time. Waiting files alone bring no dot, as the "resting" row
    // shows; an error or a problem does, even where the tooltip still says up to date. Offline
    // keeps its own dot although an error is set.
    const Case cases[] = {
        {status("paused"), "Weftlane \u00B7 folder sync paused", kDotAttention},
        {status("needs_key"), "Weftlane \u00B7 open Weftlane once to start the folder sync", kDotAttention},
        // The upload under way wins over the counts.
        {status("syncing", 3, 0, 0, "Plan.pdf 40%"), "Weftlane \u00B7 sending Plan.pdf 40%", kDotSyncing},
        {status("syncing", 3, 1), "Weftlane \u00B7 syncing: 3 sent, 1 fetched", kDotSyncing},
        {status("syncing", 0, 2), "Weftlane \u00B7 syncing: 0 sent, 2 fetched", kDotSyncing},
        {status("syncing"), "Weftlane \u00B7 syncing the folder", kDotSyncing},
        {status("offline", 0, 0, 2, std::nullopt, "x"), "Weftlane \u00B7 offline: changes are kept and sent later", kDotOffline},
        {status("idle", 0, 0, 2, std::nullopt, "500 "), "Weftlane \u00B7 2 file(s) waiting to sync", kDotAttention},
        {status("idle", 0, 0, 0, std::nullopt, std::nullopt, {"a.txt: too big"}), "Weftlane \u00B7 folder up to date", kDotAttention},
        {status("idle"), "Weftlane \u00B7 folder up to date", std::nullopt},
        // A word the table does not know reads as idle.
        {status("resting", 0, 0, 1), "Weftlane \u00B7 1 file(s) waiting to sync", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sync_tooltip(c.s), c.tip) << c.s.state;
        // The message is the tooltip because several rows share one state word.
        EXPECT_EQ(sync_dot_colour(c.s), c.dot) << c.tip;
    }
}

TEST(SyncStatus, DotPaintedInTheCornerOfACopy) {
    fw::TrayPicture icon{32, 32, std::vector<std::uint8_t>(32 * 32 * 4, 0)};
    // Red 10 with alpha 128 tells an untouched pixel from a painted one, which is opaque.
    for (std::size_t i = 0; i < icon.rgba.size(); i += 4) icon.rgba[i] = 10, icon.rgba[i + 3] = 128;
    auto at = [](const fw::TrayPicture& p, int x, int y) {
        // Rows lie one after another, four bytes a pixel: (27, 27) is pixel 27 * 32 + 27 = 891, at
        // byte 3564. Nothing checks the range, so x and y must lie inside the picture.
        const auto* px = &p.rgba[static_cast<std::size_t>(y * p.width + x) * 4];
        return std::array<int, 4>{px[0], px[1], px[2], px[3]};
    };
    const std::array<int, 4> plain{10, 0, 0, 128}, white{255, 255, 255, 255}, blue{0x25, 0x63, 0xEB, 255};
    auto painted = tray_icon_with_dot(icon, kDotSyncing);
    ASSERT_TRUE(painted);
    EXPECT_EQ(painted->width, 32);
    EXPECT_EQ(painted->height, 32);
    EXPECT_EQ(at(*painted, 31, 31), plain);  // 9.96 from the centre, past the outline's 8.96
    EXPECT_EQ(at(*painted, 31, 26), white);  // 7.33: in the ring
    EXPECT_EQ(at(*painted, 27, 27), blue);   // 4.30: in the dot
    // 10.63 from the centre, which the distances above put near 24.46 on both axes: the pixel's
    // middle is 16.5, 31.5.
    EXPECT_EQ(at(*painted, 16, 31), plain);
    EXPECT_EQ(at(icon, 27, 27), plain);  // the icon itself is left alone

    EXPECT_EQ(tray_icon_with_dot(icon, std::nullopt)->rgba, icon.rgba);
    EXPECT_FALSE(tray_icon_with_dot(std::nullopt, kDotSyncing));
    fw::TrayPicture empty{0, 16, {}};
    EXPECT_EQ(tray_icon_with_dot(empty, kDotSyncing)->rgba, empty.rgba);
    // A picture shorter than its size says is returned as it is, never written past its end.
    fw::TrayPicture short_one{8, 8, std::vector<std::uint8_t>(10, 1)};
    // 8 by 8 pixels need 256 bytes and this buffer holds 10.
    EXPECT_EQ(tray_icon_with_dot(short_one, kDotSyncing)->rgba, short_one.rgba);
}

TEST(SyncStatus, JsonFormInTheRecordsOrder) {
    SyncStatus s;
    // Comparing the dumped text pins the key order too. An unset current has no key at all, while
    // last_ok and last_error stay as null.
    EXPECT_EQ(status_json(s).dump(),
              R"({"state":"needs_key","last_ok":null,"last_error":null,"sent":0,"fetched":0,"waiting":0,)"
              R"("problems":[],"recent":[],"places":[]})");
    s.current = "a.txt 5%";
    s.last_ok = 1700000000;
    s.recent.push_back({"a.txt", "W/a.txt", "sent", 7});
    SyncPlace p;
    p.workspace = "Acme";
    p.org = "o1";
    p.key = "ws:o1";
    p.kind = "ws";
    p.name = "Acme";
    p.keep = wl::localstore::Keep::always;
    p.is_explicit = true;
    p.files = 2;
    // Above 4294967295, so a count cut to 32 bits would show.
    p.bytes = 5000000000ull;
    s.places.push_back(p);
    EXPECT_EQ(status_json(s).dump(),
              R"({"state":"needs_key","last_ok":1700000000,"last_error":null,"sent":0,"fetched":0,"waiting":0,)"
              R"("problems":[],"current":"a.txt 5%","recent":[{"name":"a.txt","rel":"W/a.txt","what":"sent","at":7}],)"
              R"("places":[{"workspace":"Acme","org":"o1","flow":"","key":"ws:o1","kind":"ws","parent":"","name":"Acme",)"
              R"("pinned":false,"keep":"always","explicit":true,"files":2,"bytes":5000000000}]})");
}

TEST(SyncStatus, PublicationReachesTheMenuAndThePagesAndRecentKeepsFifteen) {
    Sync sync(SyncPaths{});
    std::vector<fw::Json> events;
    sync.links.emit = [&](const fw::Json& j) { events.push_back(j); };
    auto line = fw::MenuItem::item("sync_line", "Folder sync", false);
    auto pause = fw::MenuItem::item("sync_pause", "Pause folder sync");
    (void)sync.menu_items.with([&](MenuItems& m) { m = {line, pause}; });

    publish_sync_status(sync, [](SyncStatus& s) { s.state = "paused"; });
    // The menu was given copies of these items, yet the new text is read through the local ones:
    // copies share one item.
    EXPECT_EQ(line.text(), "folder sync paused");
    EXPECT_EQ(pause.text(), "Resume folder sync");
    // Failing also ends the paused state, so the pause item offers pausing again.
    mark_sync_failed(sync, "500 boom");
    EXPECT_EQ(line.text(), "folder up to date");
    EXPECT_EQ(pause.text(), "Pause folder sync");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1]["state"], "idle");
    EXPECT_EQ(events[1]["last_error"], "500 boom");

    for (int i = 1; i <= 16; ++i) add_sync_recent(sync, "W/f" + std::to_string(i) + ".txt", "fetched");
    add_sync_recent(sync, "top.txt", "moved");
    auto recent = sync.status.with([](SyncStatus& s) { return s.recent; }).value();
    ASSERT_EQ(recent.size(), 15u);
    EXPECT_EQ(recent[0].name, "top.txt");  // no "/": the name is the whole path
    EXPECT_EQ(recent[0].what, "moved");
    EXPECT_EQ(recent[1].name, "f16.txt");
    // Seventeen were added, newest first: top.txt, then f16 down to f3 make fifteen, and f1 and f2
    // drop out.
    EXPECT_EQ(recent[14].rel, "W/f3.txt");  // the oldest ones went
    EXPECT_GT(recent[0].at, 0);
    set_sync_counts(sync, 4, 5);
    EXPECT_EQ(events.back()["sent"], 4);
    EXPECT_EQ(events.back()["fetched"], 5);
    // Setting the counts leaves the recent list whole.
    EXPECT_EQ(events.back()["recent"].size(), 15u);
}
