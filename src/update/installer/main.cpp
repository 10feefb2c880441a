// weftlane-update: installs an update package beside the running client (see
// update/package/installer.h). Run by the client's update client, not by people.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "update/package/installer.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    auto options = wl::update::parse_installer_arguments(args);
    if (!options) {
        std::fprintf(stderr, "[weftlane] update installer: %s\n", options.error().c_str());
        std::fprintf(stderr, "usage: weftlane-update <package> [--passive | --quiet] --restart-after <pid>\n");
        return 2;
    }
    // It installs where it was installed itself: into the prefix the running client came from.
    auto versions = wl::update::versions_folder_of("/proc/self/exe");
    if (!versions) {
        std::fprintf(stderr, "[weftlane] update installer: %s\n", versions.error().c_str());
        return 1;
    }
    wl::update::InstallerTimings timings;
    // Tests shorten the wait for the new client.
    if (const char* ms = std::getenv("WEFTLANE_UPDATE_READY_MS"); ms && *ms)
        timings.new_client_up = std::chrono::milliseconds(std::strtol(ms, nullptr, 10));
    return wl::update::run_installer(*options, *versions, timings);
}
