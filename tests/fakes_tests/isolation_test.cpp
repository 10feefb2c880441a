// What a test meets of the machine it runs on: its buses start none of the machine's services,
// so a machine with a file manager, a desktop portal or a notification daemon installed
// answers the tests as a bare one does. scripts/test and PrivateBus set this up; these tests
// keep them to it.
#include "fakes/private_bus.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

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
