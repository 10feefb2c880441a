// Names made for the disk: the first line is a platform name, the rest an owner. The safe
// name, its clash names and its conflict-copy names are valid UTF-8 within the limits, and
// the file system takes each as a file name and as a part file's name; candidates differ.
// The folder name of a place is such a name too, never the store's folder, and made again
// from itself it stays the same.
#include "localstore/fsutil.h"
#include "localstore/put.h"
#include "localstore/rename.h"
#include "localstore/text.h"

#include "fuzz/target.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

using namespace wl::localstore;

const std::string& scratch() {
    static const std::string dir = [] {
        const char* tmp = std::getenv("TMPDIR");
        std::string t = std::string(tmp && *tmp ? tmp : "/tmp") + "/wl-fuzz-names-XXXXXX";
        if (!::mkdtemp(t.data())) std::abort();
        return t;
    }();
    return dir;
}

bool file_system_takes(const std::string& name) {
    for (const std::string& n : {name, part_file_name(name)}) {
        const std::string path = scratch() + "/" + n;
        int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) return false;
        ::close(fd);
        ::unlink(path.c_str());
    }
    return true;
}

std::size_t code_points(std::string_view s) {
    std::size_t n = 0;
    for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
}

bool fits(const std::string& name) {
    return !name.empty() && name.size() <= max_name_bytes && valid_utf8(name) == name && name != "." &&
           name != ".." && name.find('/') == std::string::npos && name.find('\0') == std::string::npos &&
           rel_is_safe(name) && file_system_takes(name);
}

}  // namespace

WL_FUZZ_TARGET(safe_name) {
    const auto nl = input.find('\n');
    const std::string_view raw = input.substr(0, nl);
    const std::string_view who = nl == std::string_view::npos ? std::string_view("PC") : input.substr(nl + 1);

    const std::string name = safe_file_name(raw);
    WL_FUZZ_CHECK(fits(name));
    WL_FUZZ_CHECK(code_points(name) <= 150);
    WL_FUZZ_CHECK(safe_file_name(name).size() <= max_name_bytes);
    const std::string folder = place_folder_name(raw);
    WL_FUZZ_CHECK(fits(folder) && code_points(folder) <= 150);
    WL_FUZZ_CHECK(!equal_ignoring_ascii_case(folder, ".weftlane"));
    WL_FUZZ_CHECK(place_folder_name(folder) == folder);
    for (unsigned long long n : {2ull, 99999ull}) {
        const std::string clash = clash_name(name, n);
        WL_FUZZ_CHECK(clash != name);
        WL_FUZZ_CHECK(fits(clash));
    }
    const std::string first = conflict_copy_name(name, who, 1);
    const std::string second = conflict_copy_name(name, who, 2);
    const std::string many = conflict_copy_name(name, who, 1000);
    WL_FUZZ_CHECK(fits(first) && fits(second) && fits(many));
    WL_FUZZ_CHECK(first != second && second != many && first != many);
    WL_FUZZ_CHECK(code_points(first) <= 150 && code_points(many) <= 150);
}
