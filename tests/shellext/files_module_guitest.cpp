// The GNOME Files module with the real client: the client runs with files on demand on and has
// written its verbs at its start; the module, loaded from the build as GNOME Files loads it,
// shows them with the extension's entries for an online-only file of the synchronised folder,
// and choosing "Weftlane: Always keep on this device" hands the file to the running client,
// which pins it.
#include <gtest/gtest.h>

// Before Xlib (through real_client.h's users), whose macros break the HTTP library's names.
#include "fakes/real_client_desktop.h"
#include "platform/cloud_files.h"
#include "platform/cloud_files_fixture.h"
#include "platform/cloud_files_xattr.h"
#include "shellext/files_host.h"

#include <sys/mount.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fakes::eventually;
using wl::test::read_file;

namespace {

class FilesModuleWithClient : public fakes::RealClientDesktop {
protected:
    FilesModuleWithClient() : RealClientDesktop(1024, 768) {}

    void SetUp() override {
        if (!wl::test::have_fuse()) GTEST_SKIP() << "/dev/fuse is not usable here: the filter cannot be mounted";
        ASSERT_NO_FATAL_FAILURE(start_desktop());
        ASSERT_TRUE(server.start());
        root = fs::path(std::getenv("HOME")) / "Weftlane";
        fs::create_directories(appdata / "com.weftlane.desktop");
    }

    void TearDown() override {
        quit_from_tray();
        for (int i = 0; i < 4 && platform::cf::detail::filters_listed_at(root) > 0; ++i) ::umount2(root.c_str(), MNT_DETACH);
    }

    fakes::FakeSyncApi api{server};
    fs::path root;
};

TEST_F(FilesModuleWithClient, AlwaysKeepOnThisDeviceHandsTheFileToTheRunningClientWhichPinsIt) {
    const std::string content = "the plan, kept here from now on\n";
    api.with([&](fakes::FakeSyncModel& m) {
        m.workspaces = {{.id = "w1", .name = "Team", .folder = "d1", .flows = {{.id = "f1", .name = "Plans"}}}};
        m.files.push_back({.id = "p1", .workspace = "w1", .name = "Plan.txt", .content = content, .flows = {"f1"}});
    });
    write_sync_json(fakes::on_demand_sync_config(api, root));
    ASSERT_NO_FATAL_FAILURE(start_client({"--open", "main"}));

    // The platform's file shows in the folder as an online-only placeholder, and the client
    // has written its verbs.
    const fs::path file = root / "Team" / "Plans" / "Plan.txt";
    const fs::path registry = appdata / "com.weftlane.desktop" / "registry.json";
    ASSERT_TRUE(eventually(
        [&] {
            struct stat st {};
            return platform::cf::detail::filters_listed_at(root) > 0 && ::stat(file.c_str(), &st) == 0 &&
                   std::size_t(st.st_size) == content.size() &&
                   read_file(registry).find("WeftlaneKeepAlways") != std::string::npos;
        },
        60s))
        << client->output_text();
    auto attributes = platform::cf::file_attributes(file);
    ASSERT_TRUE(attributes);
    ASSERT_EQ(*attributes & platform::cf::kAttributePinned, 0u);
    ASSERT_NE(*attributes & platform::cf::kAttributeRecallOnDataAccess, 0u) << "not online only";

    // What the module starts inherits this process's environment, as it inherits the file
    // manager's: the same desktop and the same configuration as the running client.
    for (const auto& [name, value] : client_env()) ::setenv(name.c_str(), value.c_str(), 1);
    ::setenv("DISPLAY", x.name().c_str(), 1);
    auto providers = files_host::load_menu_providers(fs::path(std::getenv("WL_BUILD_DIR")) / "libweftlane-files.so");
    ASSERT_TRUE(providers) << providers.error();
    ASSERT_EQ(providers->size(), 1u);

    const std::string share = "Send in chat\u2026; Send by email\u2026; Add to a flow or item\u2026; Ask the Assistant\u2026";
    files_host::Menu menu(providers->front(), {files_host::local(file)});
    // With files on demand on, the extension leaves keeping and freeing to the file system's
    // own entries; the client's verbs offer them.
    EXPECT_EQ(menu.text(), "Weftlane[Open in Weftlane (versions, sharing); Copy link; " + share + "] | Weftlane[" + share +
                               "] | Weftlane: Free up space | Weftlane: Always keep on this device | Weftlane: Copy link | "
                               "Weftlane: Open in Weftlane (versions, sharing)");
    auto keep = menu.find({"Weftlane: Always keep on this device"});
    ASSERT_EQ(keep.size(), 1u);
    nautilus_menu_item_activate(keep[0]);

    EXPECT_TRUE(eventually(
        [&] {
            auto a = platform::cf::file_attributes(file);
            return a && (*a & platform::cf::kAttributePinned) != 0;
        },
        60s))
        << "the file was not pinned\n"
        << client->output_text();
    EXPECT_TRUE(client->running()) << client->output_text();
}

}  // namespace
