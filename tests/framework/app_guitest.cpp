// The builder: facilities set up in order before setup, setup once on the running loop, and
// the ways a start can end early.
#include <gtest/gtest.h>

#include <thread>

#include "framework/main_thread.h"
#include "gui_support.h"

namespace {

// A facility that logs its name when it is initialised and then runs an optional function, whose
// result becomes that of init(). The log is held by reference, so it must outlive the builder and
// the app that own the facility.
struct Recording : fw::Facility {
    Recording(std::string n, std::vector<std::string>& log, std::function<std::expected<void, std::string>(fw::App&)> f = {})
        : name_(std::move(n)), log_(log), f_(std::move(f)) {}
    std::string name() const override { return name_; }
    std::expected<void, std::string> init(fw::App& app) override {
        // The name is logged before the function runs, so a facility that fails still shows in the
        // log.
        log_.push_back(name_);
        return f_ ? f_(app) : std::expected<void, std::string>{};
    }
    std::string name_;
    std::vector<std::string>& log_;
    std::function<std::expected<void, std::string>(fw::App&)> f_;
};

// The settings shared by the tests here; the tag goes into the data folder's name request, so each
// test case passes its own.
fw::Builder base(const std::string& tag) {
    fw::Builder b;
    b.scheme("fwapp").page_api("fwapp").data_dir(fwtest::unique_dir(tag));
    return b;
}

TEST(Builder, FacilitiesInOrderThenSetupOnceOnTheRunningLoop) {
    // gtk_init_check reports a missing display as a failed assertion here, where gtk_init would
    // end the whole process.
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    std::vector<std::string> log;
    auto b = base("order");
    b.facility(std::make_unique<Recording>("first", log))
        .window_state({fwtest::unique_dir("ws"), ".window-state.json", {}})
        .facility(std::make_unique<Recording>("second", log, [](fw::App& app) -> std::expected<void, std::string> {
            // Facilities already find the window-state store registered before them.
            if (!app.window_state_store()) return std::unexpected("no window state");
            // Stored during build() and read back in setup as 7, which shows that state from a
            // facility reaches the later stage.
            app.manage<int>(7);
            return {};
        }))
        .setup([&](fw::App& app) -> std::expected<void, std::string> {
            log.push_back("setup");
            EXPECT_TRUE(fw::is_main_thread());
            EXPECT_EQ(*app.state<int>(), 7);
            // Posted from another thread, the exit still ends the loop.
            std::thread([&app] { app.exit(3); }).detach();
            return {};
        });
    auto app = b.build();
    ASSERT_TRUE(app) << app.error();
    // build() has initialised both facilities by now, but setup has not run; it joins the log only
    // after run().
    EXPECT_EQ(log, (std::vector<std::string>{"first", "second"}));
    // The code given to exit() is what run() returns.
    EXPECT_EQ((*app)->run(), 3);
    EXPECT_EQ(log, (std::vector<std::string>{"first", "second", "setup"}));
}

TEST(Builder, EarlyEnds) {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    std::vector<std::string> log;
    {
        // Each block has its own builder and app, destroyed at its end before the next case
        // begins.
        auto b = base("fail");
        b.facility(std::make_unique<Recording>("broken", log, [](fw::App&) -> std::expected<void, std::string> {
            return std::unexpected("boom");
        }));
        b.facility(std::make_unique<Recording>("never", log));
        // The first failure ends build(): the error carries the facility's name before its
        // message, and the second facility is not initialised, so the log holds "broken" alone.
        auto app = b.build();
        ASSERT_FALSE(app);
        EXPECT_EQ(app.error(), "facility broken: boom");
        EXPECT_EQ(log, std::vector<std::string>{"broken"});
    }
    {
        // A facility that ends the start (a second launch handed over): setup never runs.
        bool setup_ran = false;
        auto b = base("exit");
        b.facility(std::make_unique<Recording>("forward", log, [](fw::App& app) -> std::expected<void, std::string> {
            // This exit comes during build(), before the loop runs, so the app has to remember it
            // until run().
            app.exit(0);
            return {};
        }));
        b.setup([&](fw::App&) -> std::expected<void, std::string> {
            setup_ran = true;
            return {};
        });
        // Ending early is not an error: build() still gives an app, and run() returns the
        // requested 0.
        auto app = b.build();
        ASSERT_TRUE(app) << app.error();
        EXPECT_EQ((*app)->run(), 0);
        EXPECT_FALSE(setup_ran);
    }
    {
        auto b = base("setupfail");
        b.setup([](fw::App&) -> std::expected<void, std::string> { return std::unexpected("no tray"); });
        // Setup belongs to run(), so build() succeeds here and the failure shows only in the exit
        // code 101 and on stderr.
        auto app = b.build();
        ASSERT_TRUE(app) << app.error();
        // The capture surrounds only run(), and it is closed before the checks so that their own
        // output is not swallowed.
        testing::internal::CaptureStderr();
        int code = (*app)->run();
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(code, 101);
        EXPECT_EQ(err, "Failed to setup app: no tray\n");
    }
}

}  // namespace
