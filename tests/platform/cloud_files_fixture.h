#pragma once
// Folders of a test's own below the run's root, and whole files written and read back, for the
// tests of the cloud files layer and of the wrapper over it.
#include "test_files.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace wl::test {

// Emptied first: a run after a failed one must not find the files that one left behind.
inline std::filesystem::path fresh_folder(const std::string& name) {
    std::filesystem::path p = std::filesystem::path(std::getenv("WL_TEST_ROOT")) / name;
    std::filesystem::remove_all(p);
    std::filesystem::create_directories(p);
    return p;
}

using wl::test_support::read_file;

inline void write_file(const std::filesystem::path& p, std::string_view bytes) {
    std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace wl::test
