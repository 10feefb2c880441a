// What a test meets of the machine it runs on: its buses start none of the machine's services
// and its XDG folders show nothing installed there, so a machine with the client, a file
// manager, a desktop portal or a notification daemon installed answers the tests as a bare
// one does. tests/isolate and scripts/test set this up; these tests keep them to it.
#include "fakes/private_bus.h"
#include "platform/toast.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::vector<std::string> activatable_names(const std::string& address, std::string* error) {
    GError* e = nullptr;
    GDBusConnection* c = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &e);
    std::vector<std::string> names;
    GVariant* reply = nullptr;
    if (c)
        reply = g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                            "ListActivatableNames", nullptr, G_VARIANT_TYPE("(as)"),
                                            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &e);
    if (reply) {
        GVariantIter* it = nullptr;
        const char* name = nullptr;
        g_variant_get(reply, "(as)", &it);
        while (g_variant_iter_next(it, "&s", &name)) names.emplace_back(name);
        g_variant_iter_free(it);
        g_variant_unref(reply);
    }
    if (e) {
        *error = e->message;
        g_error_free(e);
    }
    if (c) {
        g_dbus_connection_close_sync(c, nullptr, nullptr);
        g_object_unref(c);
    }
    return names;
}

std::vector<fs::path> system_data_dirs() {
    std::vector<fs::path> out;
    for (auto dir = g_get_system_data_dirs(); dir && *dir; ++dir) out.emplace_back(*dir);
    return out;
}

bool in_some(const std::vector<fs::path>& dirs, const fs::path& rel) {
    std::error_code ec;
    for (const auto& d : dirs)
        if (fs::exists(d / rel, ec)) return true;
    return false;
}

}  // namespace

// The bus lists what it would start for a call to a name nobody owns: only itself here,
// where the machine's session.conf would list its portal, notification daemon and file manager.
TEST(TestBuses, StartNoServiceOfTheMachine) {
    fakes::PrivateBus own;
    ASSERT_FALSE(own.address().empty()) << own.error();
    std::vector<std::pair<const char*, std::string>> buses{{"a test's own", own.address()}};
    // scripts/test's, shared by the tests of a run; a test run alone by ctest may have none.
    if (const char* shared = std::getenv("DBUS_SESSION_BUS_ADDRESS"); shared && *shared)
        buses.emplace_back("the run's", shared);
    for (const auto& [which, address] : buses) {
        std::string error;
        EXPECT_EQ(activatable_names(address, &error), std::vector<std::string>{"org.freedesktop.DBus"})
            << which << " " << address << " " << error;
    }
}

TEST(TestFolders, ShowNothingInstalledOnTheMachine) {
    // No application entry, and so no default handler, of what the machine has installed.
    GList* apps = g_app_info_get_all();
    std::string seen;
    for (GList* l = apps; l; l = l->next) seen += std::string(g_app_info_get_id(G_APP_INFO(l->data))) + " ";
    g_list_free_full(apps, g_object_unref);
    EXPECT_EQ(seen, "");
    for (const char* type : {"inode/directory", "text/plain", "image/png", "x-scheme-handler/https"}) {
        GAppInfo* handler = g_app_info_get_default_for_type(type, FALSE);
        EXPECT_EQ(handler, nullptr) << type << ": " << (handler ? g_app_info_get_id(handler) : "");
        if (handler) g_object_unref(handler);
    }
    // The client's own icons, once it is installed on the machine, are not the test's.
    EXPECT_FALSE(platform::theme_has_icon("com.weftlane.desktop"));

    const auto data = system_data_dirs();
    ASSERT_FALSE(data.empty());
    for (const char* rel : {"applications", "icons/hicolor", "dbus-1"})
        EXPECT_FALSE(in_some(data, rel)) << rel;
    for (auto dir = g_get_system_config_dirs(); dir && *dir; ++dir) {
        std::error_code ec;
        EXPECT_TRUE(fs::is_empty(*dir, ec)) << *dir << " " << ec.message();
    }
}

// What the system data folder still links from the machine works for GLib and GTK.
TEST(TestFolders, HoldWhatGLibAndGtkNeed) {
    GSettingsSchemaSource* schemas = g_settings_schema_source_get_default();
    ASSERT_NE(schemas, nullptr);
    GSettingsSchema* chooser = g_settings_schema_source_lookup(schemas, "org.gtk.Settings.FileChooser", TRUE);
    EXPECT_NE(chooser, nullptr);
    if (chooser) g_settings_schema_unref(chooser);

    char* type = g_content_type_guess("picture.png", nullptr, 0, nullptr);
    EXPECT_STREQ(type, "image/png");
    g_free(type);

    const auto data = system_data_dirs();
    for (const char* rel : {"icons/Adwaita/index.theme", "themes/Clearlooks/openbox-3/themerc"})
        EXPECT_TRUE(in_some(data, rel)) << rel;
}
