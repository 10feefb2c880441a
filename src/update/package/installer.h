#pragma once
// The installer of an update package, run by the update client as
//   weftlane-update <package> [--passive | --quiet] --restart-after <pid>
// from the version folder of the running client. It waits for that client to end, unpacks
// the package beside the installed versions, turns `current` over to it in one rename,
// starts the new client and, once that one tells it that it is up, removes the old version.
// When anything fails, `current` is (or is put back) on the old version, which is started
// again. At no point does `current` name a folder that is not whole, so a prefix cut off at
// any step (kill -9, a power cut) still starts a client.
#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace wl::update {

// Set by the installer in the environment of the client it starts after an update: the file
// that client makes once its setup has gone through.
inline constexpr const char* kStartedFileVariable = "WEFTLANE_UPDATE_READY";

struct InstallerOptions {
    std::filesystem::path package;
    bool quiet = false;  // --quiet: errors only; --passive (or nothing): a line per step too
    pid_t restart_after = 0;
};

// The arguments after the program's name.
[[nodiscard]] std::expected<InstallerOptions, std::string> parse_installer_arguments(
    const std::vector<std::string>& args);

struct InstallerTimings {
    std::chrono::milliseconds old_client_end{60'000};  // for the client that ran the installer
    std::chrono::milliseconds new_client_up{60'000};   // for the new client's word
    std::chrono::milliseconds stop_grace{3'000};       // between SIGTERM and SIGKILL
};

// The folder of the version folders and `current` (P/lib/weftlane), from the path of a program
// in a version folder; refuses a program that is not in an installed layout.
[[nodiscard]] std::expected<std::filesystem::path, std::string> versions_folder_of(const std::filesystem::path& program);

// The whole installation; the process's exit code (0: the new version runs).
int run_installer(const InstallerOptions& options, const std::filesystem::path& versions,
                  const InstallerTimings& timings = {});

}  // namespace wl::update
