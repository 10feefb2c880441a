// The file verbs as Explorer starts them: a second launch with "--sync-keep VERB PATH" hands
// the verb to the running client, which changes the file's keep mode in its store or puts
// the file's platform address on the clipboard.
#include <gtest/gtest.h>

// Before Xlib, whose macros (Success, None) would break the HTTP library's names.
#include "fakes/fake_platform.h"

#include "fakes/real_client.h"
#include "fakes/xvfb.h"
#include "localstore/store_fixture.h"

#include <gtk/gtk.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The client's default sync folder, with one file its store knows.
fs::path make_sync_folder() {
    const fs::path root = fs::path(std::getenv("HOME")) / "Weftlane";
    auto store = wl::localstore::open_store(root);
    EXPECT_TRUE(store) << (store ? "" : store.error());
    if (!store) return root;
    wl::test::synced_file(*store, "f1", "Docs/plan.txt", "plan");
    EXPECT_TRUE(wl::localstore::save_manifest(*store));
    return root;
}

std::optional<wl::localstore::Keep> keep_on_disk(const fs::path& root, const std::string& id) {
    // The record as a restart would find it: the record file with its journal.
    auto m = wl::localstore::read_durable_record(root);
    if (!m || !m->entries.contains(id)) return std::nullopt;
    return m->entries.at(id).keep;
}

// Starts a second client with these arguments and waits for it to hand them over and end.
bool second_launch(const std::string& display, const std::string& url, const std::vector<std::string>& args) {
    fakes::ClientProcess second(display, {{"WEFTLANE_URL", url}}, args);
    if (!second.started()) return false;
    if (!fakes::eventually([&] { return !second.running(); }, 30s)) return false;
    return true;
}

std::string clipboard_text(GtkClipboard* clipboard) {
    gchar* text = gtk_clipboard_wait_for_text(clipboard);
    std::string out = text ? text : "";
    g_free(text);
    return out;
}

}  // namespace

TEST(FileVerbs, ASecondLaunchKeepsAFileAlwaysAndCopiesItsLink) {
    fakes::PrivateDisplay x;
    ASSERT_TRUE(x.started()) << x.error();
    fakes::FakePlatform platform;
    ASSERT_TRUE(platform.start());
    const fs::path root = make_sync_folder();
    ASSERT_EQ(keep_on_disk(root, "f1"), wl::localstore::Keep::opened);

    fakes::ClientProcess client(x.name(), {{"WEFTLANE_URL", platform.url()}}, {"--open", "main"});
    ASSERT_TRUE(client.wait_windows(1, 30s)) << client.output_text();

    // The file manager hands the path over as it shows it. This folder keeps case apart, so
    // it shows the file's name in its own case ("Docs/PLAN.txt" would be another file).
    ASSERT_TRUE(second_launch(x.name(), platform.url(), {"--sync-keep", "always", (root / "Docs/plan.txt").string()}));
    EXPECT_TRUE(fakes::eventually([&] { return keep_on_disk(root, "f1") == wl::localstore::Keep::always; }, 30s))
        << client.output_text();

    ASSERT_EQ(setenv("DISPLAY", x.name().c_str(), 1), 0);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    GtkClipboard* clipboard = gtk_clipboard_get_for_display(gdk_display_get_default(), GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_set_text(clipboard, "before", -1);
    ASSERT_TRUE(second_launch(x.name(), platform.url(), {"--sync-keep", "link", (root / "Docs/plan.txt").string()}));
    std::string expected = platform.url();
    while (!expected.empty() && expected.back() == '/') expected.pop_back();
    expected += "/dashboard/files?file=f1";
    EXPECT_TRUE(fakes::eventually([&] { return clipboard_text(clipboard) == expected; }, 30s))
        << clipboard_text(clipboard) << "\n" << client.output_text();
    EXPECT_TRUE(client.running()) << client.output_text();
}
