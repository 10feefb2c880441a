// Self-update inside the real application, against a local https update host whose CA and
// signing key are made here: what a check stores and announces (tray entry, launcher page),
// what each failure writes, the thread's rhythm, and the install started from the page.
#include "test_files.h"

#include <gtest/gtest.h>

// Before Xlib, whose macros break the HTTP library's names.
#include "fakes/update_host.h"

#include <gtk/gtk.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "app/context.h"
#include "app/run.h"
#include "app/setup.h"
#include "app/slots.h"
#include "app/tray.h"
#include "framework/gui_support.h"
#include "framework/main_thread.h"
#include "framework/tray.h"
#include "update/signing.h"
#include "update/update.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace updatetest;

namespace {

using wl::test_support::read_file;

// The signature is the text of a whole signature file, encoded once more in base64 by the caller.
// The nested braces become JSON objects because each inner list is a pair beginning with a string.
std::string manifest(const std::string& version, const std::string& url, const std::string& signature_b64) {
    nlohmann::json j{{"version", version},
                     {"notes", "n"},
                     {"platforms", {{"linux-x86_64", {{"url", url}, {"signature", signature_b64}}}}}};
    return j.dump();
}

// Builds the application for each test with a fresh signing key and a local host, and replaces the
// update client's shared options. Those options outlive the fixture, so what SetUp puts in,
// TearDown has to take out.
class SelfUpdate : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
        std::string error;
        ASSERT_TRUE(host.start(&error)) << error;
        auto& o = wl::update::options();
        // The options are set before setup_app runs, so that the thread started there already
        // finds the long first wait.
        o.first_check = 1h;  // setup's own thread stays out of the way
        o.settings = [this] {
            fw::UpdaterSettings s;
            // The placeholder is filled in by the update client: the host sees the request as
            // /linux/update.json.
            s.endpoints = {host.url() + "/{{target}}/update.json"};
            s.pubkey = base64(public_key_file(key));
            s.ca_file = host.ca_file();
            s.connect_timeout = 5s;
            s.manifest_timeout = 10s;
            s.stall_timeout = 10s;
            s.installer = installer.string();
            return s;
        };
        // Notes the exit code instead of ending the test program. `ended` stays -1 as long as
        // nobody has asked for an end.
        o.end_application = [this](fw::App&, int code) { ended = code; };

        // Static, so the array is still there after SetUp returns.
        static const char* argv[] = {"weftlane-desktop"};
        wl::set_arguments(1, const_cast<char**>(argv));
        auto built = wl::configured_builder(wl::build_context()).build();
        ASSERT_TRUE(built) << built.error();
        app = std::move(*built);
        fw::set_main_thread();
        wl::slots::attach_commands(*app);
        auto setup = wl::slots::setup_app(*app);
        ASSERT_TRUE(setup) << setup.error();
    }
    void TearDown() override {
        if (auto tray = fw::find_tray("weftlane")) tray->remove();
        wl::slots::release_commands();
        auto& o = wl::update::options();
        // Both functions hold a pointer to this fixture and must not remain in the shared options
        // once it is gone.
        o.settings = nullptr;
        o.end_application = nullptr;
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
    }

    // One check on a thread of its own while the main loop runs; what it wrote to stderr.
    std::string check() {
        testing::internal::CaptureStderr();
        // The check runs on a real thread, and the zero wait below only asks whether it is done,
        // so the main loop keeps turning. The future of std::async waits in its destructor, so a
        // check that outlasts the 30 seconds still ends before this function returns.
        auto done = std::async(std::launch::async, [this] { wl::update::check_and_report(*app); });
        EXPECT_TRUE(fwtest::pump_until([&] { return done.wait_for(0s) == std::future_status::ready; }, 30s));
        return testing::internal::GetCapturedStderr();
    }
    std::optional<std::string> pending() { return wl::update::pending_update_version(*app); }
    std::string package_url() const { return host.url() + "/package"; }

    // The installer the client starts: a stand-in that notes its arguments after the package.
    void set_installer(const std::string& script) {
        // The temporary stream closes the file at the end of this statement. A script still open
        // for writing could not be started.
        std::ofstream(installer) << script;
        fs::permissions(installer, fs::perms(0700));
    }

    fakes::UpdateHost host{fs::path(std::getenv("HOME")) / "update-host"};
    fs::path installer = fs::path(std::getenv("HOME")) / "installer";
    KeyPair key = make_key();
    std::unique_ptr<fw::App> app;
    int ended = -1;
};

// Counts newlines, so a message counts as one line only if it ends with one.
int lines(const std::string& s) { return int(std::count(s.begin(), s.end(), '\n')); }

TEST_F(SelfUpdate, NothingNewerStoresNothingAndWritesNothing) {
    const std::string pkg = "#!/bin/sh\n";
    host.set_package(200, pkg);
    EXPECT_EQ(check(), "");  // 204
    // The running version is 0.10.7. The three are the same version, an older one and a
    // pre-release, which ranks below its release: 0.10.7-rc.1 comes before 0.10.7.
    for (const char* version : {"0.10.7", "0.10.6", "0.10.7-rc.1"}) {
        host.set_manifest(200, manifest(version, package_url(), base64(signature_file(key, pkg))));
        EXPECT_EQ(check(), "") << version;
        EXPECT_FALSE(pending()) << version;
    }
    auto asked = host.paths();
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.front(), "/linux/update.json");
    // The version is compared before anything is downloaded, so the package is never asked for
    // although the host has it ready.
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "/package"), 0);
}

TEST_F(SelfUpdate, EachBadPackageWritesOneLineAndStoresNothing) {
    const std::string pkg = "#!/bin/sh\nexit 0\n";
    auto other = make_key();
    struct Case {
        const char* what;
        int status;
        std::string served;
        std::string signature;
        const char* error;
    };
    // Each row breaks one thing and leaves the rest valid. The first serves one space more than
    // was signed. The third shows timestamp:9 in the trusted comment while the global signature
    // covers timestamp:1.
    const Case cases[] = {
        {"tampered package", 200, pkg + " ", signature_file(key, pkg), "the signature does not match the data"},
        {"another key", 200, pkg, signature_file(other, pkg), "the signature was made with another key"},
        {"changed trusted comment", 200, pkg, signature_file(key, pkg, "timestamp:9 file:pkg", "timestamp:1 file:pkg"),
         "the trusted comment does not match its signature"},
        {"missing package", 404, pkg, signature_file(key, pkg), "status 404"},
        {"unreadable signature", 200, pkg, "not a signature", "signature"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // 0.10.8 is newer than the running version, so the check goes on to the package and its
        // signature.
        host.set_manifest(200, manifest("0.10.8", package_url(), base64(c.signature)));
        host.set_package(c.status, c.served);
        std::string err = check();
        EXPECT_EQ(lines(err), 1) << err;
        EXPECT_TRUE(err.starts_with("[weftlane] update check: ")) << err;
        EXPECT_NE(err.find(c.error), std::string::npos) << err;
        EXPECT_FALSE(pending());
    }
    // A manifest that is not one, and a host whose certificate is not trusted.
    host.set_manifest(200, "{\"version\":");
    EXPECT_EQ(lines(check()), 1);
    // A copy of the function, which the new one then captures by value. Calling through the shared
    // options instead would make the new function call itself.
    auto trusting_nothing = wl::update::options().settings;
    wl::update::options().settings = [trusting_nothing] {
        auto s = trusting_nothing();
        s.ca_file.clear();
        return s;
    };
    // Manifest, package and signature are all good here, so the certificate is what makes this
    // check fail.
    host.set_manifest(200, manifest("0.10.8", package_url(), base64(signature_file(key, pkg))));
    host.set_package(200, pkg);
    std::string err = check();
    EXPECT_EQ(lines(err), 1) << err;
    EXPECT_FALSE(pending());
    auto menu = app->state<wl::TrayMenu>();
    ASSERT_TRUE(menu);
    // After all these failures the tray menu does not begin with an update entry.
    EXPECT_NE(menu->menu.entries().front().id(), "update");
}

TEST_F(SelfUpdate, RequestsAreBoundedInTimeAndSize) {
    const std::string pkg(4096, 'p');
    host.set_manifest(200, manifest("0.10.8", package_url(), base64(signature_file(key, pkg))));
    host.set_package(200, pkg);
    auto base = wl::update::options().settings;
    wl::update::options().settings = [base] {
        auto s = base();
        // The package has 4096 bytes, one more than this limit, so the boundary itself is tested.
        s.max_package_bytes = 4095;
        return s;
    };
    std::string err = check();
    EXPECT_EQ(lines(err), 1) << err;
    EXPECT_NE(err.find("larger than 4095 bytes"), std::string::npos) << err;
    EXPECT_FALSE(pending());

    // Starts again from the original settings, which drops the small package limit, so the time
    // limit acts alone. The host answers after 800 ms, four times what is allowed.
    wl::update::options().settings = [base] {
        auto s = base();
        s.manifest_timeout = 200ms;
        return s;
    };
    host.set_delay(800ms);
    err = check();
    EXPECT_EQ(lines(err), 1) << err;
    EXPECT_NE(err.find("timed out"), std::string::npos) << err;
    // The 200 ms limit stays in force for the last check, so the delay has to go if size is to be
    // the reason.
    host.set_delay(0ms);

    // The notes alone have as many bytes as a manifest may have, and the JSON around them takes it
    // over the limit.
    host.set_manifest(200, "{\"version\":\"0.10.8\",\"notes\":\"" + std::string(fw::kMaxManifestBytes, 'n') + "\"}");
    err = check();
    EXPECT_EQ(lines(err), 1) << err;
    EXPECT_NE(err.find("larger than"), std::string::npos) << err;
}

TEST_F(SelfUpdate, ANewerVersionIsAnnouncedAndInstalledFromTheLauncherPage) {
    fs::path marker = fs::path(std::getenv("HOME")) / "installer-ran";
    // The shift drops the package path, the first argument, so the marker holds just the options
    // passed after it.
    set_installer("#!/bin/sh\nshift\necho \"$@\" > '" + marker.string() + "'\n");
    const std::string package = "the package";
    host.set_manifest(200, manifest("0.10.8", package_url(), base64(signature_file(key, package))));
    host.set_package(200, package);

    auto launcher = app->window("launcher");
    ASSERT_TRUE(launcher);
    // The page has to be loaded before the check, so that it is there when the update is
    // announced.
    ASSERT_TRUE(fwtest::wait_loaded(*launcher, app->local_url("")));
    EXPECT_EQ(check(), "");
    EXPECT_EQ(pending(), "0.10.8");

    auto entries = app->state<wl::TrayMenu>()->menu.entries();
    // The update entry and a separator stand in front, which puts "apps" at index 2.
    ASSERT_EQ(entries.size(), 18u);
    EXPECT_EQ(entries[0].id(), "update");
    EXPECT_EQ(entries[0].text(), "Restart to update to 0.10.8");
    EXPECT_TRUE(entries[0].enabled());
    EXPECT_TRUE(entries[1].is_separator());
    EXPECT_EQ(entries[2].id(), "apps");

    // The page was told and shows the update from launcher_state.
    std::string bar;
    // The page updates on its own time. A failed call or a result that is not a string counts as
    // empty text and is tried again.
    EXPECT_TRUE(fwtest::pump_until([&] {
        auto t = fwtest::call_js(*launcher, "return document.getElementById('updatetext').textContent;");
        bar = t && t->is_string() ? t->get<std::string>() : "";
        return !bar.empty();
    }, 15s));
    EXPECT_EQ(bar, "Weftlane 0.10.8 is ready (you have 0.10.7).");

    // While it waits, a check asks nothing.
    host.clear_paths();
    EXPECT_EQ(check(), "");
    EXPECT_TRUE(host.paths().empty());

    // The application's own ending this time: once the installer runs, the application is
    // asked to end with 0, which its loop then returns at once.
    wl::update::options().end_application = nullptr;
    ASSERT_TRUE(fwtest::call_js(*launcher, "document.getElementById('updatebtn').click(); return true;"));
    // The shell creates the file before echo writes to it, so its existence alone would be too
    // early to read it.
    EXPECT_TRUE(fwtest::pump_until([&] { return fs::exists(marker) && !read_file(marker).empty(); }, 15s));
    EXPECT_FALSE(pending());
    // The installer is told to wait for this very process, the application being updated.
    EXPECT_EQ(read_file(marker), "--passive --restart-after " + std::to_string(::getpid()) + "\n");
    EXPECT_EQ(app->run(), 0);
}

TEST_F(SelfUpdate, AFailedInstallEmptiesTheSlotAndKeepsTheTrayEntry) {
    // An installer that is not a program: the system refuses to start it.
    set_installer("plain text");
    // Takes away the execute permission that set_installer gives, so starting the file fails.
    fs::permissions(installer, fs::perms(0600));
    const std::string package = "the package";
    host.set_manifest(200, manifest("0.10.8", package_url(), base64(signature_file(key, package))));
    host.set_package(200, package);
    EXPECT_EQ(check(), "");
    ASSERT_EQ(pending(), "0.10.8");

    // Chosen from the tray, as the user does (the window-mode entry plays no part here).
    auto separate = fw::MenuItem::check("separate", "Separate windows", true, true);
    testing::internal::CaptureStderr();
    wl::on_tray_menu(*app, separate, "update");
    // The install does not finish within the menu call, so the main loop runs until the slot is
    // empty, and then once more for work still queued before stderr is read.
    EXPECT_TRUE(fwtest::pump_until([&] { return !pending(); }, 10s));
    fwtest::pump_idle();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(lines(err), 1) << err;
    EXPECT_TRUE(err.starts_with("[weftlane] update install: ")) << err;
    // The application is not asked to end when its installer did not start.
    EXPECT_EQ(ended, -1);
    EXPECT_FALSE(pending());
    auto menu = app->state<wl::TrayMenu>();
    EXPECT_EQ(menu->menu.entries()[0].id(), "update");
    // Choosing the entry again does nothing.
    testing::internal::CaptureStderr();
    // The entry is still in the menu but nothing is pending behind it, so choosing it writes no
    // message.
    wl::on_tray_menu(*app, separate, "update");
    fwtest::pump_idle();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // The next check downloads it again and reuses the entry.
    EXPECT_EQ(check(), "");
    EXPECT_EQ(pending(), "0.10.8");
    // The count is the same as after a first announcement; a second update entry would raise it.
    EXPECT_EQ(menu->menu.entries().size(), 18u);
}

TEST_F(SelfUpdate, TheThreadWaitsFirstThenChecksEachPeriodAndNotWhilePending) {
    const std::string pkg = "#!/bin/sh\n";
    // The host has no update to offer at first, so nothing becomes pending and the thread keeps
    // checking.
    host.set_manifest(204, "");
    auto& o = wl::update::options();
    // Both times are set before the thread starts. The application's own update thread, started in
    // SetUp, is still in its first wait of an hour.
    o.first_check = 300ms;
    o.period = 200ms;
    auto started = std::chrono::steady_clock::now();
    wl::update::start_update_thread(*app);
    auto manifests = [&] {
        auto p = host.paths();
        return std::count(p.begin(), p.end(), "/linux/update.json");
    };
    EXPECT_TRUE(fwtest::pump_until([&] { return manifests() >= 1; }, 10s));
    // Only a lower bound is checked: a busy machine can make the first request late, but it must
    // not come early.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
    EXPECT_TRUE(fwtest::pump_until([&] { return manifests() >= 3; }, 10s));
    host.set_manifest(200, manifest("0.10.8", package_url(), base64(signature_file(key, pkg))));
    host.set_package(200, pkg);
    EXPECT_TRUE(fwtest::pump_until([&] { return pending().has_value(); }, 10s));
    // The condition is never true, so this just runs the main loop for 100 ms and lets a request
    // already under way be counted before the number is noted.
    fwtest::pump_until([] { return false; }, 100ms);
    auto seen = manifests();
    // 700 ms is more than three periods of 200 ms, so a thread that still asked while an update
    // was pending would be seen here.
    fwtest::pump_until([] { return false; }, 700ms);
    EXPECT_EQ(manifests(), seen);
    // The thread lives on past this test: it goes back to sleep for long before the
    // application goes, and ends when it next wakes.
    o.period = 1h;
    // Two of the old periods, enough for the thread to wake from its last short sleep and begin
    // the long one.
    fwtest::pump_until([] { return false; }, 400ms);
}

}  // namespace
