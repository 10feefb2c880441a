#pragma once
// The set-up client inside the test's process, on a tray bus of the test's own and against the
// fake platform, started as the desktop starts it at sign-in ("--background"). Its sync thread
// is held back (its delays are an hour), so that no pass runs unless the test runs one. Started
// once for a suite, on the display that DISPLAY names:
//
//   static void SetUpTestSuite() { ASSERT_NO_FATAL_FAILURE(client_.start()); }
//   static void TearDownTestSuite() { client_.stop(); }
//   static inline wl::test::InProcessClient client_;
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "fakes/fake_platform.h"
#include "fakes/fake_tray_host.h"

#include "app/context.h"
#include "app/run.h"
#include "app/setup.h"
#include "app/slots.h"
#include "framework/tray.h"
#include "sync/sync.h"

#include <chrono>
#include <cstdlib>
#include <memory>

namespace wl::test {

struct InProcessClient {
    std::unique_ptr<fakes::TrayBus> bus;
    std::unique_ptr<fakes::FakePlatform> server;
    std::shared_ptr<fw::App> app;

    // Through ASSERT_NO_FATAL_FAILURE; the platform's address is left in WEFTLANE_URL.
    void start() {
        using namespace std::chrono_literals;
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
        auto b = fakes::TrayBus::start();
        ASSERT_TRUE(b) << b.error();
        bus = std::move(*b);
        server = std::make_unique<fakes::FakePlatform>();
        ASSERT_TRUE(server->start());
        setenv("WEFTLANE_URL", server->url().c_str(), 1);

        auto& t = wl::sync::default_timings();
        t.first = 1h;
        t.settle = 1h;
        t.idle = 1h;
        auto& options = wl::setup_options();
        options.tray_bus = bus->address();
        options.prewarm_delay = 1h;
        const char* argv[] = {"weftlane-desktop", "--background"};
        wl::set_arguments(2, const_cast<char**>(argv));
        auto built = wl::configured_builder(wl::build_context()).build();
        ASSERT_TRUE(built) << built.error();
        app = std::move(*built);
        wl::slots::attach_commands(*app);
        ASSERT_TRUE(wl::slots::setup_app(*app));
    }

    void stop() {
        wl::slots::release_commands();
        if (auto icon = fw::find_tray("weftlane")) icon->remove();
        app.reset();
        server.reset();
        bus.reset();
        unsetenv("WEFTLANE_URL");
    }
};

}  // namespace wl::test
