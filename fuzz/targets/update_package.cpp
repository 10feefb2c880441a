// The update package's unpacking: whatever the archive holds (this target gzips the input, so
// that the tar layer is what varies), it unpacks or fails cleanly, and nothing it makes lies
// outside the folder it was given, or points outside it.
#include "update/package/package_archive.h"

#include "fuzz/target.h"

#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace fs = std::filesystem;

namespace {

// Lexically, from `folder` (relative to the root), stays inside.
bool inside(const fs::path& folder, const fs::path& target) {
    if (target.is_absolute()) return false;
    int depth = 0;
    for (const auto& part : folder) (void)part, ++depth;
    for (const auto& part : target) {
        if (part == "..") {
            if (--depth < 0) return false;
        } else if (part != "." && !part.empty()) {
            ++depth;
        }
    }
    return true;
}

}  // namespace

WL_FUZZ_TARGET(update_package) {
    static const fs::path base = [] {
        const char* tmp = std::getenv("TMPDIR");
        fs::path b = fs::path(tmp && *tmp ? tmp : "/tmp") / ("wl-fuzz-package-" + std::to_string(::getpid()));
        fs::create_directories(b);
        return b;
    }();
    const fs::path archive = base / "package.tar.gz";
    const fs::path outside = base / "outside";
    const fs::path into = outside / "into";
    std::error_code ec;
    fs::remove_all(outside, ec);
    fs::create_directories(into);
    gzFile gz = gzopen(archive.c_str(), "wb1");
    WL_FUZZ_CHECK(gz != nullptr);
    if (!input.empty()) gzwrite(gz, input.data(), unsigned(input.size()));
    gzclose(gz);

    wl::update::UnpackLimits limits;
    limits.max_bytes = 1 << 20;
    (void)wl::update::unpack_package(archive, into, limits);

    // Whatever happened: only the folder was written to, and its links stay inside it.
    for (const auto& e : fs::directory_iterator(outside)) WL_FUZZ_CHECK(e.path() == into);
    for (auto it = fs::recursive_directory_iterator(into); it != fs::recursive_directory_iterator(); ++it) {
        if (!it->is_symlink()) continue;
        fs::path rel = fs::relative(it->path().parent_path(), into);
        if (rel == ".") rel.clear();
        WL_FUZZ_CHECK(inside(rel, fs::read_symlink(it->path())));
    }
    fs::remove_all(outside, ec);
}
