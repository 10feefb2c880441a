#pragma once
// Reading back what the code under test wrote.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace wl::test_support {

// The whole content; empty when the file cannot be read.
inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace wl::test_support
