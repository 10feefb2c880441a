#pragma once
// Folders of a test's own below the run's root, and whole files written and read back, for the
// tests of the cloud files layer and of the wrapper over it.
#include "test_files.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace wl::test {

using wl::test_support::fresh_folder;
using wl::test_support::read_file;

// Whether this machine can mount the cloud files filter.
inline bool have_fuse() { return ::access("/dev/fuse", R_OK | W_OK) == 0; }

// The fusermount3 processes whose command line names the folder: the helpers that take a
// filter away when its provider ends without doing it.
inline std::vector<pid_t> unmount_helpers_of(const std::filesystem::path& folder) {
    std::vector<pid_t> found;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string cmdline = read_file(e.path() / "cmdline");
        std::vector<std::string> argv;
        for (std::size_t at = 0; at < cmdline.size();) {
            auto end = cmdline.find('\0', at);
            if (end == std::string::npos) end = cmdline.size();
            argv.push_back(cmdline.substr(at, end - at));
            at = end + 1;
        }
        if (argv.empty() || std::filesystem::path(argv[0]).filename() != "fusermount3") continue;
        for (const auto& a : argv)
            if (a == folder.string()) found.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return found;
}

// A command line run as an ordinary user's program: root's override of file permissions
// dropped, so that a file closed to everyone is closed to it too.
inline std::vector<std::string> as_user(std::vector<std::string> argv) {
    if (::geteuid() != 0) return argv;
    argv.insert(argv.begin(), {"setpriv", "--bounding-set=-dac_override,-dac_read_search", "--"});
    return argv;
}

inline void write_file(const std::filesystem::path& p, std::string_view bytes) {
    std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace wl::test
