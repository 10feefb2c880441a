/*
 * Runs tray icons against a fake tray host on a private bus and checks both directions: what the
 * host reads of icon and menu, and what its clicks bring back. A test normally starts the host,
 * builds an icon through the fixture, learns its bus name and then calls it as a desktop would.
 * Handlers append to a record, and since they run from the main context, tests pump until the
 * record has filled. The last tests use no fixture and cover icons and menus that are refused.
 */
#include "framework/tray.h"

#include "fakes/fake_tray_host.h"
#include "framework/main_thread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// What the handlers were given, in the order they were called.
struct Recorded {
    std::vector<std::string> menu;
    std::vector<fw::TrayIconEvent> icon;
};

// A private bus per test: the tests of this program and others run side by side, and only one
// of them can own the watcher name on a shared bus.
class Tray : public ::testing::Test {
protected:
    void SetUp() override {
        fw::set_main_thread();
        auto b = fakes::TrayBus::start();
        ASSERT_TRUE(b) << b.error();
        bus = std::move(*b);
    }

    void TearDown() override {
        // Icons go first, while the bus they announce their removal on is still there. The bus
        // itself is released only with the fixture's members, after this function.
        for (auto& t : built) t.remove();
        host.reset();
        // Let the posted announcements of removed icons run before the bus goes.
        fakes::pump_until([] { return !g_main_context_pending(nullptr); });
    }

    // A failed ASSERT here leaves only this helper; the calling test goes on.
    void start_host() {
        auto h = fakes::FakeTrayHost::start(bus->address());
        ASSERT_TRUE(h) << h.error();
        host = std::move(*h);
    }

    // Both handlers capture the fixture, so an icon must not outlive it; TearDown removes the
    // icons that build() has kept.
    fw::TrayOptions options(std::string id, fw::TrayMenu menu) {
        fw::TrayOptions o;
        o.id = std::move(id);
        o.tooltip = "Board";
        o.menu = std::move(menu);
        o.on_menu = [this](const std::string& item) { rec.menu.push_back(item); };
        o.on_icon_event = [this](const fw::TrayIconEvent& e) { rec.icon.push_back(e); };
        // Directs the icon to the private bus instead of the session bus.
        o.bus_address = bus->address();
        return o;
    }

    fw::TrayIcon build(fw::TrayOptions o) {
        auto t = fw::build_tray(std::move(o));
        EXPECT_TRUE(t) << t.error();
        // The kept copy refers to the same icon, so TearDown can remove it even if the test ends
        // early.
        built.push_back(*t);
        return *t;
    }

    // Waits for the icon to register with the host and returns the name it did so under. It looks
    // at the first registration, so it fits tests with a single icon.
    std::string item_of(const fw::TrayIcon& t) {
        EXPECT_TRUE(host->wait_for_items(1));
        EXPECT_EQ(host->registered().at(0), t.bus_name());
        return t.bus_name();
    }

    // Finds the number the host has to use for an entry. The label is compared as the host sees
    // it, with underscores already doubled. An absent label fails the test and gives -1.
    int number_of(const std::string& item, const std::string& label) {
        auto l = host->layout(item);
        EXPECT_TRUE(l) << l.error();
        for (const auto& e : *l)
            if (e.label == label) return e.id;
        ADD_FAILURE() << "no menu entry " << label;
        return -1;
    }

    // Members are destroyed in reverse order, so standing first the bus outlives the host and the
    // icon handles.
    std::unique_ptr<fakes::TrayBus> bus;
    std::unique_ptr<fakes::FakeTrayHost> host;
    std::vector<fw::TrayIcon> built;
    Recorded rec;
};

// Tests refer to these entries by position: 0 open, 1 separator, 2 split (enabled and checked), 3
// status (disabled), 4 quit. A change of order here shifts the indexes they use.
fw::TrayMenu sample_menu() {
    auto m = fw::TrayMenu::make({
        fw::MenuItem::item("open", "Open board"),
        fw::MenuItem::separator(),
        fw::MenuItem::check("split", "Split view", true, true),
        fw::MenuItem::item("status", "Status line", false),
        fw::MenuItem::item("quit", "Quit"),
    });
    EXPECT_TRUE(m) << m.error();
    return *m;
}

TEST_F(Tray, HostReadsIconAndMenu) {
    start_host();
    auto o = options("board-icon", sample_menu());
    // Two pixels: opaque red, half-transparent blue.
    o.picture = fw::TrayPicture{2, 1, {255, 0, 0, 255, 0, 0, 255, 128}};
    auto tray = build(std::move(o));
    auto item = item_of(tray);
    EXPECT_TRUE(tray.bus_name().starts_with("org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-"));

    auto p = host->properties(item);
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->id, "board-icon");
    EXPECT_EQ(p->category, "ApplicationStatus");
    EXPECT_EQ(p->status, "Active");
    // The options have no title of their own; the title shown to the host is the tooltip text.
    EXPECT_EQ(p->title, "Board");
    EXPECT_EQ(p->tooltip_title, "Board");
    EXPECT_EQ(p->menu, "/MenuBar");
    EXPECT_FALSE(p->item_is_menu) << "a left click must come to us, not open the menu";
    EXPECT_EQ(p->icon_width, 2);
    EXPECT_EQ(p->icon_height, 1);
    // Pictures are given as RGBA and sent as ARGB: {255, 0, 0, 255} becomes {255, 255, 0, 0}, and
    // {0, 0, 255, 128} becomes {128, 0, 0, 255}. The half-transparent blue stays 255, so colours
    // are not multiplied by alpha.
    EXPECT_EQ(p->icon_argb, (std::vector<std::uint8_t>{255, 255, 0, 0, 128, 0, 0, 255}));

    auto l = host->layout(item);
    ASSERT_TRUE(l) << l.error();
    // A toggle_state of -1 with an empty toggle_type marks an entry that cannot be checked; a
    // checked one has 1.
    struct Row { std::string type, label; bool enabled; std::string toggle_type; int toggle_state; };
    const std::vector<Row> want = {
        {"", "Open board", true, "", -1},
        {"separator", "", true, "", -1},
        {"", "Split view", true, "checkmark", 1},
        {"", "Status line", false, "", -1},
        {"", "Quit", true, "", -1},
    };
    ASSERT_EQ(l->size(), want.size());
    std::vector<int> ids;
    for (std::size_t i = 0; i < want.size(); ++i) {
        const auto& e = (*l)[i];
        EXPECT_EQ(e.type, want[i].type) << i;
        EXPECT_EQ(e.label, want[i].label) << i;
        EXPECT_EQ(e.enabled, want[i].enabled) << i;
        EXPECT_EQ(e.toggle_type, want[i].toggle_type) << i;
        EXPECT_EQ(e.toggle_state, want[i].toggle_state) << i;
        ids.push_back(e.id);
    }
    // adjacent_find compares neighbours only, so equal ids have to be brought together first.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end()) << "entry ids must be distinct";
    ASSERT_TRUE(fw::find_tray("board-icon"));
    EXPECT_EQ(fw::find_tray("board-icon")->bus_name(), tray.bus_name());
}

TEST_F(Tray, ClicksReachTheHandlers) {
    start_host();
    auto tray = build(options("clicks", sample_menu()));
    auto item = item_of(tray);

    struct Press { std::string method; int x, y; fw::TrayButton button; };
    // Each of the host's three methods stands for one mouse button. The negative x checks that
    // coordinates are passed on as they are, as on a monitor left of the primary one.
    const Press presses[] = {
        {"Activate", 120, 40, fw::TrayButton::Left},
        {"SecondaryActivate", 5, 6, fw::TrayButton::Middle},
        {"ContextMenu", -3, 900, fw::TrayButton::Right},
    };
    for (const auto& p : presses) ASSERT_TRUE(host->press(item, p.method, p.x, p.y)) << p.method;
    // The calls have been answered by now, but the handlers run only as the main context is
    // pumped.
    ASSERT_TRUE(fakes::pump_until([&] { return rec.icon.size() == 3; }));
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(rec.icon[i].button, presses[i].button) << presses[i].method;
        EXPECT_EQ(rec.icon[i].state, fw::TrayButtonState::Up) << presses[i].method;
        EXPECT_EQ(rec.icon[i].x, presses[i].x) << presses[i].method;
        EXPECT_EQ(rec.icon[i].y, presses[i].y) << presses[i].method;
    }
    EXPECT_TRUE(rec.menu.empty()) << "an icon click must not count as a menu click";

    // The disabled status line and the separator do nothing; an unknown entry is an error.
    const int separator = host->layout(item)->at(1).id;
    ASSERT_TRUE(host->click(item, number_of(item, "Status line")));
    ASSERT_TRUE(host->click(item, separator));
    ASSERT_TRUE(host->click(item, number_of(item, "Split view")));
    ASSERT_TRUE(host->click(item, number_of(item, "Quit")));
    // No entry has the number 9999, and the next line calls a method that does not exist. Both
    // have to come back as errors, unlike the clicks above that are accepted and ignored.
    EXPECT_FALSE(host->click(item, 9999));
    EXPECT_FALSE(host->press(item, "Explode", 0, 0));
    ASSERT_TRUE(fakes::pump_until([&] { return rec.menu.size() >= 2; }));
    // Four clicks were accepted and two recorded. "quit" was clicked last, so the ignored entries
    // had their turn before it.
    EXPECT_EQ(rec.menu, (std::vector<std::string>{"split", "quit"}));
    EXPECT_EQ(rec.icon.size(), 3u);
    // The framework leaves the check state to the handler.
    EXPECT_EQ(host->layout(item)->at(2).toggle_state, 1);
}

// Hosts differ in how they read a menu: some fetch single properties or groups, ask before
// showing, or batch their clicks.
TEST_F(Tray, MenuAnswersEveryWayHostsAsk) {
    start_host();
    auto tray = build(options("menu-calls", sample_menu()));
    auto item = item_of(tray);
    const int quit = number_of(item, "Quit");
    const int status = number_of(item, "Status line");
    const std::string q = std::to_string(quit), st = std::to_string(status);
    const char* menu_iface = "com.canonical.dbusmenu";

    struct Case { std::string name; const char* method; GVariant* params; std::string reply; };
    // The disabled entry is asked for, since its "enabled" value of false differs from that of the
    // other entries.
    const gint32 group_ids[] = {status};
    // The "^as" format reads strings up to a null pointer, so the list has to end with one.
    const char* enabled_only[] = {"enabled", nullptr};
    GVariantBuilder events;
    g_variant_builder_init(&events, G_VARIANT_TYPE("a(isvu)"));
    // Of the three events only this one may reach the handler. The next names an unknown entry,
    // which the reply has to list as [9999], and the last is no click, so it is accepted without
    // effect.
    g_variant_builder_add(&events, "(isvu)", quit, "clicked", g_variant_new_int32(0), 0u);
    g_variant_builder_add(&events, "(isvu)", 9999, "clicked", g_variant_new_int32(0), 0u);
    g_variant_builder_add(&events, "(isvu)", status, "hovered", g_variant_new_int32(0), 0u);
    // Replies are compared in GVariant's text form, types included. In the GetLayout row the
    // leading 1 is the layout's revision, and "enabled" is given as true because it was asked for
    // by name.
    const std::vector<Case> cases = {
        {"label", "GetProperty", g_variant_new("(is)", quit, "label"), "(<'Quit'>,)"},
        {"group, one property", "GetGroupProperties",
         g_variant_new("(@ai^as)", g_variant_new_fixed_array(G_VARIANT_TYPE_INT32, group_ids, 1, sizeof(gint32)),
                       enabled_only),
         "([(" + st + ", {'enabled': <false>})],)"},
        {"one entry's layout", "GetLayout", g_variant_new("(ii^as)", quit, -1, enabled_only),
         "(1, (" + q + ", {'enabled': <true>}, []))"},
        {"about to show", "AboutToShow", g_variant_new("(i)", 0), "(false,)"},
        {"about to show a group", "AboutToShowGroup",
         g_variant_new("(@ai)", g_variant_new_fixed_array(G_VARIANT_TYPE_INT32, group_ids, 1, sizeof(gint32))),
         "([], [])"},
        {"batched events", "EventGroup", g_variant_new("(@a(isvu))", g_variant_builder_end(&events)), "([9999],)"},
    };
    for (const auto& c : cases) {
        auto r = host->call_text(item, "/MenuBar", menu_iface, c.method, c.params);
        ASSERT_TRUE(r) << c.name << ": " << r.error();
        EXPECT_EQ(*r, c.reply) << c.name;
    }
    ASSERT_TRUE(fakes::pump_until([&] { return !rec.menu.empty(); }));
    // Exactly one click out of the batch, so the unknown entry did not stop the valid one.
    EXPECT_EQ(rec.menu, std::vector<std::string>{"quit"});

    auto version = host->call_text(item, "/MenuBar", "org.freedesktop.DBus.Properties", "Get",
                                   g_variant_new("(ss)", menu_iface, "Version"));
    ASSERT_TRUE(version) << version.error();
    EXPECT_EQ(*version, "(<uint32 3>,)");
    // Asked for alone, an unknown entry is an error; in a batch it was only listed in the reply.
    EXPECT_FALSE(host->call_text(item, "/MenuBar", menu_iface, "GetProperty", g_variant_new("(is)", 9999, "label")));
    EXPECT_FALSE(host->call_text(item, "/MenuBar", menu_iface, "GetLayout",
                                 g_variant_new("(ii^as)", 9999, -1, enabled_only)));
}

TEST_F(Tray, InsertedItemsShowUpInPlace) {
    start_host();
    auto menu = sample_menu();
    auto tray = build(options("insert", menu));
    auto item = item_of(tray);

    // The inserting task runs on a thread of its own.
    std::thread worker([menu]() mutable {
        auto a = menu.insert(0, fw::MenuItem::item("update", "Restart to update to 2.0"));
        auto b = menu.insert(1, fw::MenuItem::separator());
        EXPECT_TRUE(a && b);
    });
    worker.join();
    // One signal for each of the two insertions, awaited so that the host reads the final layout.
    ASSERT_TRUE(fakes::pump_until([&] { return host->count_signals("LayoutUpdated") >= 2; }));
    auto l = host->layout(item);
    ASSERT_TRUE(l) << l.error();
    // 5 entries and 2 new ones; "Quit" moves from position 4 to 6.
    ASSERT_EQ(l->size(), 7u);
    EXPECT_EQ((*l)[0].label, "Restart to update to 2.0");
    EXPECT_EQ((*l)[1].type, "separator");
    EXPECT_EQ((*l)[2].label, "Open board");
    EXPECT_EQ((*l)[6].label, "Quit");
    ASSERT_TRUE(host->click(item, (*l)[0].id));
    ASSERT_TRUE(fakes::pump_until([&] { return !rec.menu.empty(); }));
    EXPECT_EQ(rec.menu, std::vector<std::string>{"update"});

    struct Bad { std::size_t pos; fw::MenuItem entry; std::string error; };
    // A handle to the entry inserted above, used below to try to put it in a second time.
    auto in_menu = menu.entries().at(0);
    // Error texts are compared in full. The first names both the position asked for and the number
    // of entries, 8 and 7.
    const Bad bad[] = {
        {8, fw::MenuItem::item("late", "Late"), "menu position 8 is past the end (7 entries)"},
        {0, fw::MenuItem::item("quit", "Again"), "duplicate menu item id: quit"},
        {0, fw::MenuItem::item("", "No id"), "menu item without an id"},
        {0, in_menu, "menu entry already belongs to a menu: update"},
    };
    for (const auto& b : bad) {
        auto r = menu.insert(b.pos, b.entry);
        ASSERT_FALSE(r) << b.error;
        EXPECT_EQ(r.error(), b.error);
    }
    // A refused insertion leaves the menu as it was.
    EXPECT_EQ(menu.size(), 7u);
}

TEST_F(Tray, ChangesFromAnotherThreadReachTheHost) {
    start_host();
    // These handles are kept because an entry is changed through its own handle, also after it has
    // gone into a menu.
    auto line = fw::MenuItem::item("status", "Status line", false);
    auto pause = fw::MenuItem::item("pause", "Pause");
    auto open = fw::MenuItem::item("open", "Open board");
    auto menu = fw::TrayMenu::make({open, line, pause});
    ASSERT_TRUE(menu) << menu.error();
    auto tray = build(options("changes", *menu));
    auto item = item_of(tray);

    // The captured copies refer to the same entries as the menu, so changing them here changes
    // what the icon shows.
    std::thread worker([line, pause, open]() mutable {
        line.set_text("sending my_plan.pdf 40%");
        pause.set_text("Resume");
        open.set_enabled(false);
        auto icon = fw::find_tray("changes");
        // Inside the lambda a failed ASSERT ends only the thread's function; the waits below would
        // then run into their limits.
        ASSERT_TRUE(icon);
        icon->set_tooltip("Board · up to date");
        EXPECT_TRUE(icon->set_picture(fw::TrayPicture{1, 1, {1, 2, 3, 4}}));
    });
    worker.join();
    // Three entry changes, two texts and one enabled state, give at least three updates, and the
    // picture gives NewIcon. Both are awaited because the changes are announced later, from the
    // main context.
    ASSERT_TRUE(fakes::pump_until([&] {
        return host->property_updates().size() >= 3 && host->count_signals("NewIcon") >= 1;
    }));
    EXPECT_GE(host->count_signals("NewToolTip"), 1);
    // The title follows the tooltip, so one set_tooltip call announces both.
    EXPECT_GE(host->count_signals("NewTitle"), 1);
    for (const auto& s : host->signals()) EXPECT_EQ(s.sender.empty(), false) << s.member;

    // A label reads underscores as access keys: a literal one is doubled.
    auto l = host->layout(item);
    ASSERT_TRUE(l) << l.error();
    EXPECT_EQ((*l)[0].label, "Open board");
    EXPECT_FALSE((*l)[0].enabled);
    EXPECT_EQ((*l)[1].label, "sending my__plan.pdf 40%");
    EXPECT_EQ((*l)[2].label, "Resume");
    bool saw_line = false;
    // All updates are looked through, so the test does not depend on the order in which they came.
    for (const auto& u : host->property_updates())
        if (u.id == (*l)[1].id) saw_line = u.label == "sending my__plan.pdf 40%";
    EXPECT_TRUE(saw_line);

    auto p = host->properties(item);
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->tooltip_title, "Board · up to date");
    // The single RGBA pixel {1, 2, 3, 4} with its alpha moved to the front.
    EXPECT_EQ(p->icon_argb, (std::vector<std::uint8_t>{4, 1, 2, 3}));

    // A disabled entry's click is not passed on.
    ASSERT_TRUE(host->click(item, (*l)[0].id));
    // Clicked after the disabled entry, so once "pause" arrives the earlier click has had its
    // chance and was dropped.
    ASSERT_TRUE(host->click(item, (*l)[2].id));
    ASSERT_TRUE(fakes::pump_until([&] { return !rec.menu.empty(); }));
    EXPECT_EQ(rec.menu, std::vector<std::string>{"pause"});

    // An ordinary entry has no check state to set. The picture on the next line is refused for its
    // size: 2 x 2 pixels need 16 bytes, not 3.
    EXPECT_FALSE(pause.set_checked(true));
    EXPECT_FALSE(tray.set_picture(fw::TrayPicture{2, 2, {1, 2, 3}}));
}

// An icon may be built while no host exists. It has to notice a host that comes up later and
// register then, and do so again for each new one.
TEST_F(Tray, HostThatAppearsLaterGetsTheItem) {
    auto tray = build(options("late-host", sample_menu()));
    // Nothing to register with yet: let the icon settle first.
    fakes::pump_until([] { return !g_main_context_pending(nullptr); });
    start_host();
    auto item = item_of(tray);
    auto l = host->layout(item);
    ASSERT_TRUE(l) << l.error();
    EXPECT_EQ(l->size(), 5u);
    // A restarted host gets it again.
    host.reset();
    start_host();
    // The new host begins with an empty list, so an entry in it can only come from a fresh
    // registration.
    EXPECT_TRUE(host->wait_for_items(1));
    EXPECT_EQ(host->registered(), std::vector<std::string>{tray.bus_name()});
}

TEST_F(Tray, RemovedIconLeavesTheLookup) {
    start_host();
    auto tray = build(options("removed", sample_menu()));
    // Takes the icon out of TearDown's hands, since this test removes it itself. Dropping that
    // copy must not take the icon out of the lookup, which the next line checks.
    built.clear();
    ASSERT_TRUE(fw::find_tray("removed"));
    tray.remove();
    EXPECT_FALSE(fw::find_tray("removed"));
    // The id is free again.
    auto again = build(options("removed", sample_menu()));
    EXPECT_TRUE(fw::find_tray("removed"));
}

TEST(TrayBuild, RefusesWhatCannotWork) {
    fw::set_main_thread();
    // Makes a new entry on each call, because an entry can belong to one menu only and the cases
    // must not share it.
    auto one_item_menu = [] { return fw::TrayMenu::make({fw::MenuItem::item("a", "A")}); };
    struct Case { std::string name, id, address; std::optional<fw::TrayPicture> picture; std::string prefix; };
    // Only the start of an error is compared, since the rest of a connection error comes from the
    // system. The cases without an id or with a bad picture also name a bus that cannot be
    // reached, yet expect their own text, so the options have to be checked before connecting.
    const Case cases[] = {
        {"no bus at the path", "a", "unix:path=/nonexistent/bus", std::nullopt, "cannot connect to the session bus: "},
        {"not an address", "b", "nonsense", std::nullopt, "cannot connect to the session bus: "},
        {"no id", "", "unix:path=/nonexistent/bus", std::nullopt, "tray icon without an id"},
        {"short picture", "c", "unix:path=/nonexistent/bus", fw::TrayPicture{2, 2, {1, 2, 3, 4}},
         "tray picture: 2x2 needs 16 bytes, got 4"},
        {"empty picture", "d", "unix:path=/nonexistent/bus", fw::TrayPicture{0, 3, {}}, "tray picture: size 0x3 is empty"},
    };
    for (const auto& c : cases) {
        fw::TrayOptions o;
        o.id = c.id;
        o.bus_address = c.address;
        o.picture = c.picture;
        o.menu = *one_item_menu();
        auto r = fw::build_tray(std::move(o));
        ASSERT_FALSE(r) << c.name;
        EXPECT_TRUE(r.error().starts_with(c.prefix)) << c.name << ": " << r.error();
        // A failed build must not leave its id behind in the lookup.
        EXPECT_FALSE(fw::find_tray(c.id)) << c.name;
    }
}

// Without any session bus the default build must fail at once with a text, not wait or
// start a bus of its own. Run in a fresh child, since the session bus is a process-wide singleton.
TEST(TrayBuild, NoSessionBusIsAnError) {
    // This style runs the test program anew for the child, so no connection or thread of earlier
    // tests is carried into it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The exit code tells the outcomes apart: 1 if an icon was built after all, 2 if the error has
    // another text, 0 for the expected one. The text goes to stderr, which is where EXPECT_EXIT
    // applies its pattern.
    EXPECT_EXIT(
        {
            unsetenv("DBUS_SESSION_BUS_ADDRESS");
            unsetenv("DISPLAY");
            fw::set_main_thread();
            fw::TrayOptions o;
            o.id = "nobus";
            auto r = fw::build_tray(std::move(o));
            if (r) std::exit(1);
            std::fprintf(stderr, "error: %s\n", r.error().c_str());
            std::exit(r.error().starts_with("cannot connect to the session bus: ") ? 0 : 2);
        },
        ::testing::ExitedWithCode(0), "error: cannot connect to the session bus: .+");
}

TEST(TrayBuild, MenuRefusesBadEntries) {
    auto shared = fw::MenuItem::item("x", "X");
    // The menu is dropped at the end of this line, but the entry still counts as belonging to one,
    // which the third case below relies on.
    ASSERT_TRUE(fw::TrayMenu::make({shared}));
    struct Case { std::string name; std::vector<fw::MenuItem> entries; std::string error; };
    const Case cases[] = {
        {"duplicate id", {fw::MenuItem::item("a", "A"), fw::MenuItem::item("a", "B")}, "duplicate menu item id: a"},
        {"empty id", {fw::MenuItem::check("", "A", true, false)}, "menu item without an id"},
        {"in another menu", {shared}, "menu entry already belongs to a menu: x"},
    };
    for (const auto& c : cases) {
        auto r = fw::TrayMenu::make(c.entries);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), c.error) << c.name;
    }
    auto sep = fw::MenuItem::separator();
    // The same separator twice is one entry in two places and is refused. Two separate ones are
    // fine: they have no ids, so neither the missing id nor the duplicate check applies to them.
    EXPECT_FALSE(fw::TrayMenu::make({sep, sep}));
    EXPECT_TRUE(fw::TrayMenu::make({fw::MenuItem::separator(), fw::MenuItem::separator()}));
}

}  // namespace
