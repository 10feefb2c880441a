#pragma once
// Self-update: a thread of its own asks the update host for a newer version, downloads and
// verifies it, keeps it in `update::Pending` and announces it; the tray item and the
// launcher's button install it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "framework/app.h"
#include "framework/guarded.h"
#include "framework/updater.h"

namespace wl::update {

struct Downloaded {
    fw::Update offered;
    std::vector<std::uint8_t> package;
};

// The downloaded update waiting for installation; an empty slot: none. The lock is held
// only to copy the version, store the pair or move it out.
struct Pending {
    fw::Guarded<std::optional<Downloaded>> slot;
};

// What the rest of the client and the tests give this module. Set on the main thread before
// the update thread starts.
struct Options {
    // Read by the update thread at each wait, so a test may shorten them while it runs.
    std::atomic<std::chrono::milliseconds> first_check{std::chrono::milliseconds(30'000)};
    std::atomic<std::chrono::milliseconds> period{std::chrono::milliseconds(21'600'000)};
    // The update client's settings; by default those of the built-in description.
    std::function<fw::UpdaterSettings()> settings;
    // Shows the pending update in the tray (when the tray menu exists); run on the main thread.
    std::function<void(fw::App&, const std::string& version)> show_in_tray;
    // Ends the application once the installer runs; by default the application's exit.
    std::function<void(fw::App&, int code)> end_application;
};
Options& options();

// The built-in description's settings of the update client; WEFTLANE_UPDATE_ENDPOINT, when
// set and not empty, replaces its endpoint (with "{{target}}" and the like filled in as usual).
fw::UpdaterSettings builtin_settings();

// The installer beside the program (a bare installer name) installs into the prefix the
// program was installed to: a program that was not installed (run from its build folder), or
// whose prefix this user cannot write to, is refused while it still runs, rather than by the
// installer once it has ended.
[[nodiscard]] std::expected<void, std::string> check_installable(const fw::UpdaterSettings& s);

// After an update the installer starts this client and waits for its word that setup went
// through before it removes the old version. The first is called at the start of the
// process, before any thread; the second once setup has succeeded.
void take_installer_word();
void tell_installer_started();

void start_update_thread(fw::App& app);
// Checks, waits, checks again, for as long as the application lives.
void run_update_thread(fw::App& app);
[[nodiscard]] std::expected<void, std::string> check_and_download(fw::App& app);
// One check of the update thread: a failure becomes one line on standard error.
void check_and_report(fw::App& app);
std::optional<std::string> pending_update_version(fw::App& app);
// Main thread.
void install_pending_update(fw::App& app);

}  // namespace wl::update
