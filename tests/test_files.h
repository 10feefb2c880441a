#pragma once
// Reading back what the code under test wrote, and files that other programs put in place.
#include <cstdlib>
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

// What a recorder (tests/fakes/programs) has written of its lines so far: it makes its file
// before it writes a line, so a line without its end is not there yet.
inline std::string whole_lines(const std::filesystem::path& p) {
    std::string text = read_file(p);
    const auto end = text.rfind('\n');
    text.resize(end == std::string::npos ? 0 : end + 1);
    return text;
}

// A folder of the test's own below the run's root, emptied first: a run after a failed one
// must not find the files that one left behind.
inline std::filesystem::path fresh_folder(const std::string& name) {
    std::filesystem::path p = std::filesystem::path(std::getenv("WL_TEST_ROOT")) / name;
    std::filesystem::remove_all(p);
    std::filesystem::create_directories(p);
    return p;
}

// Installs the platform's browser for this test's user, as its package would: an application
// entry whose Exec line is `exec`.
inline void install_browser_entry(const std::string& exec) {
    const char* data = std::getenv("XDG_DATA_HOME");
    const std::filesystem::path folder = std::filesystem::path(data ? data : "") / "applications";
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "weftlane-browser.desktop")
        << "[Desktop Entry]\nType=Application\nName=Weftlane browser\nExec=" << exec << "\n";
}

}  // namespace wl::test_support
