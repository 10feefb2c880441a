#pragma once
// The update client: asks the update host's endpoints for a manifest, compares the offered
// version with the running one, downloads the package into memory, verifies its minisign
// signature against the configured public key, and runs it as the installer.
//
//   auto client = fw::Updater::make(settings, "Weftlane", "0.10.7", [&](int c) { app.exit(c); });
//   auto offered = client->check();              // nothing: no newer version
//   auto bytes = client->download(**offered);    // verified
//   client->install(**offered, *bytes);          // the installer runs; the application ends
//
// The package is an archive that the application's own installer program unpacks. It is
// written into a folder only this user can enter, read back and verified once more, then
// the installer (found beside the running program) is started with the argument vector
//   <installer> <package> [--passive | --quiet] --restart-after <pid of this process>
// in a session of its own, so it outlives the application: it waits for that process to
// end, installs, and starts the client again.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "framework/update_manifest.h"

namespace fw {

struct UpdaterSettings {
    std::vector<std::string> endpoints;  // https addresses; may hold the placeholders below
    std::string pubkey;                  // base64 of a minisign public-key file's text
    std::string install_mode = "passive";  // "passive", "quiet" or "basicUi"

    // Bounds of the requests; the defaults suit real hosts, tests shorten them.
    std::chrono::milliseconds connect_timeout{15'000};
    std::chrono::milliseconds manifest_timeout{60'000};
    // A transfer that moves no byte for this long is given up.
    std::chrono::milliseconds stall_timeout{300'000};
    std::size_t max_package_bytes = std::size_t(512) << 20;
    // Certificates to trust instead of the system's (a test host's own CA); empty: the system's.
    std::string ca_file;
    // The installer program: a bare name is looked for beside the running program (the
    // installed one, wherever it was installed), an absolute path is taken as it is.
    std::string installer;
};

// The running system as the placeholders and platform keys name it.
struct UpdateTarget {
    std::string target = "linux";   // {{target}}: the operating system
    std::string os = "linux";
    std::string arch = "x86_64";    // {{arch}}
    std::string bundle_type = "tgz";  // {{bundle_type}}: a gzip-compressed tar archive
};

// An offered update: what the manifest said and what installing needs.
struct Update {
    UpdateManifest manifest;
    std::string current_version;
    const std::string& version() const { return manifest.version; }
};

class Updater {
public:
    // Fails without an endpoint, with a key that does not read, or a running version that is
    // not a semantic version. `end_application` is called with 0 once the installer runs.
    [[nodiscard]] static std::expected<Updater, std::string> make(UpdaterSettings settings, std::string app_name,
                                                                std::string current_version,
                                                                std::function<void(int)> end_application,
                                                                UpdateTarget target = {});

    // Nothing when the host has no update (204) or offers a version not above the running one.
    [[nodiscard]] std::expected<std::optional<Update>, std::string> check() const;
    // The whole package, verified against the signature of the manifest.
    [[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> download(const Update& update) const;
    // Verifies again, writes the package and starts the installer with it, then ends the
    // application. Returns only on failure, or when `end_application` returns.
    [[nodiscard]] std::expected<void, std::string> install(const Update& update,
                                                           std::span<const std::uint8_t> package) const;

    // The platform keys tried under "platforms", in order.
    std::vector<std::string> platform_keys() const;
    // An endpoint with the placeholders filled in.
    std::string endpoint_url(const std::string& endpoint) const;
    // The installer program that `install` starts.
    [[nodiscard]] std::expected<std::string, std::string> installer_path() const;

private:
    Updater() = default;
    UpdaterSettings settings_;
    std::string app_name_;
    std::string current_version_;
    std::function<void(int)> end_application_;
    UpdateTarget target_;
};

}  // namespace fw
