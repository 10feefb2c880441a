#pragma once
// The client set up in this process as a "--background" start sets it up, for the gui tests
// whose local page calls its commands: GTK, a tray host on a bus of the test's own, and the
// fake platform as the address the client reads.
#include "fakes/fake_platform.h"
#include "fakes/fake_tray_host.h"

#include "app/context.h"
#include "app/run.h"
#include "app/setup.h"
#include "app/slots.h"
#include "framework/app.h"
#include "framework/tray.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <expected>
#include <memory>
#include <string>

namespace wl::test {

class BackgroundClient : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
        auto desktop = fakes::TrayDesktop::start();
        ASSERT_TRUE(desktop) << desktop.error();
        bus = std::move(desktop->bus);
        host = std::move(desktop->host);
        ASSERT_TRUE(server.start());
        setenv("WEFTLANE_URL", server.url().c_str(), 1);
    }

    // As main() builds and sets it up, with the tray on the test's bus; no prewarmed window,
    // which would only open while the test looks at its own page.
    std::expected<std::unique_ptr<fw::App>, std::string> start_client() {
        auto& options = wl::setup_options();
        options.tray_bus = bus->address();
        options.prewarm_delay = std::chrono::milliseconds(0);
        const char* argv[] = {"weftlane-desktop", "--background"};
        wl::set_arguments(2, const_cast<char**>(argv));
        auto builder = wl::configured_builder(wl::build_context());
        auto app = builder.build();
        if (!app) return app;
        wl::slots::attach_commands(**app);
        if (auto set_up = wl::slots::setup_app(**app); !set_up) return std::unexpected("setup: " + set_up.error());
        return app;
    }

    // The commands, the tray icon and the address go before the next test sets up a client.
    static void end_client(std::unique_ptr<fw::App>& app) {
        wl::slots::release_commands();
        if (auto icon = fw::find_tray("weftlane")) icon->remove();
        app.reset();
        unsetenv("WEFTLANE_URL");
    }

    std::unique_ptr<fakes::TrayBus> bus;
    std::unique_ptr<fakes::FakeTrayHost> host;
    fakes::FakePlatform server;
};

}  // namespace wl::test
