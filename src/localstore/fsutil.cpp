/*
 * Builds paths under a root from relative ones, and does the metadata looks, reads and renames
 * made on such paths. Path building rests on one check, rel_is_safe, which join_into runs before
 * it writes anything and checked_join inherits; FolderStat::stat leaves that check to its caller.
 * Both stat routes feed one process-wide counter and cut times the same way, so their answers can
 * be compared with each other. A failed look gives an empty optional, a failed open, read or
 * rename an error text made from errno.
 */
#include "localstore/fsutil.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wl::localstore {

// Compares whole components, so "..a" passes while "a/../b" does not. "a//b" gives an empty part
// between the slashes and "a/" one after the last, so both are refused.
bool rel_is_safe(std::string_view rel) {
    if (rel.empty() || rel.front() == '/' || rel.find('\0') != std::string_view::npos) return false;
    std::size_t start = 0;
    for (;;) {
        auto slash = rel.find('/', start);
        auto end = slash == std::string_view::npos ? rel.size() : slash;
        auto part = rel.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

// On refusal `out` keeps its old content. Otherwise it is overwritten in place, which lets a loop
// reuse its capacity.
bool join_into(std::string& out, const std::filesystem::path& root, std::string_view rel) {
    if (!rel_is_safe(rel)) return false;
    out.assign(root.native());
    // A root of "/" already ends in the separator: "a" becomes "/a", not "//a".
    if (out.empty() || out.back() != '/') out += '/';
    out.append(rel);
    return true;
}

std::expected<std::filesystem::path, std::string> checked_join(const std::filesystem::path& root,
                                                               std::string_view rel) {
    std::string joined;
    if (!join_into(joined, root, rel)) return std::unexpected("bad path");
    return std::filesystem::path(std::move(joined));
}

namespace {
// Relaxed order is enough, since the number guards no other memory.
std::atomic<std::uint64_t> g_file_looks{0};
}  // namespace

std::uint64_t file_looks() { return g_file_looks.load(std::memory_order_relaxed); }
void count_file_look() { g_file_looks.fetch_add(1, std::memory_order_relaxed); }

std::optional<FileStat> file_stat(const std::filesystem::path& p) { return file_stat(p.c_str()); }

std::optional<FileStat> file_stat(const char* p) {
    count_file_look();
    struct stat st;
    if (::stat(p, &st) != 0) return std::nullopt;
    if (st.st_mtim.tv_sec < 0) return std::nullopt;
    // The fraction of a second is dropped: 12.9 is kept as 12. Compare it only with times cut the
    // same way.
    return FileStat{static_cast<std::uint64_t>(st.st_size), static_cast<std::int64_t>(st.st_mtim.tv_sec)};
}

std::optional<FileStat> FolderStat::stat(std::string_view rel) {
    const auto slash = rel.rfind('/');
    const std::string_view folder = slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
    // The root's own folder is the empty string, just like a fresh `folder_`. Without `opened_`, a
    // first file directly in the root would match and be looked up with no descriptor.
    if (!opened_ || folder != folder_) {
        std::string path = root_;
        if (!folder.empty()) {
            if (path.empty() || path.back() != '/') path += '/';
            path.append(folder);
        }
        // O_PATH asks for no read permission on the folder, and such a descriptor is enough for
        // fstatat.
        dir_ = base::UniqueFd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        folder_.assign(folder);
        // Set after a failed open too, so further files of that folder get nothing without another
        // attempt.
        opened_ = true;
    }
    if (!dir_) return std::nullopt;
    const std::string name(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
    count_file_look();
    struct stat st;
    // Flags of 0 follow a link in the last component, as file_stat does.
    if (::fstatat(dir_.get(), name.c_str(), &st, 0) != 0) return std::nullopt;
    if (st.st_mtim.tv_sec < 0) return std::nullopt;
    return FileStat{static_cast<std::uint64_t>(st.st_size), static_cast<std::int64_t>(st.st_mtim.tv_sec)};
}

bool path_exists_here(const std::filesystem::path& p) {
    struct stat st;
    if (::lstat(p.c_str(), &st) == 0) return true;
    // Only these two errors prove that nothing is there. Any other, such as a denied search,
    // counts as present.
    return errno != ENOENT && errno != ENOTDIR;
}

std::expected<base::UniqueFd, std::string> open_regular_file(const std::filesystem::path& p) {
    // O_NONBLOCK lets the open of a pipe return without a writer. The type is then checked on the
    // descriptor, so the file checked is the file read.
    base::UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return std::unexpected(os_error_text(errno));
    // Zeroed so that a failed fstat is not taken for a folder and reports EINVAL.
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::unexpected(os_error_text(S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    return fd;
}

std::expected<std::string, std::string> read_whole_file(const std::filesystem::path& p) {
    auto opened = open_regular_file(p);
    if (!opened) return std::unexpected(opened.error());
    const int fd = opened->get();
    std::string out;
    struct stat st;
    // The size is only a hint for the reservation; the loop reads to the end, whatever the file's
    // length by then.
    if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[1 << 16];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_error_text(errno));
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

std::expected<void, std::string> replace_file(const std::filesystem::path& from,
                                              const std::filesystem::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(os_error_text(errno));
    return {};
}

std::expected<void, std::string> create_folders(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    // An existing folder is no error here; the function's bool would be false for it, so only `ec`
    // is asked.
    if (ec) return std::unexpected(os_error_text(ec.value()));
    return {};
}

std::expected<std::filesystem::path, std::string> aside_name(const std::filesystem::path& p) {
    using namespace std::chrono;
    const long long secs =
        std::max<long long>(0, duration_cast<seconds>(system_clock::now().time_since_epoch()).count());
    auto aside = p;
    aside += ".bad-" + std::to_string(secs);
    // Tries the plain name, then "-2" to "-100"; if all 100 are taken, it gives up with an error.
    for (int n = 2; path_exists_here(aside); ++n) {
        if (n > 100) return std::unexpected("no free name to move " + p.filename().string() + " aside");
        aside = p;
        aside += ".bad-" + std::to_string(secs) + "-" + std::to_string(n);
    }
    return aside;
}

std::expected<std::filesystem::path, std::string> move_aside(const std::filesystem::path& p) {
    auto aside = aside_name(p);
    if (!aside) return aside;
    if (::rename(p.c_str(), aside->c_str()) != 0) return std::unexpected(os_error_text(errno));
    return aside;
}

std::expected<std::optional<std::filesystem::path>, std::string> move_aside_unless_file(
    const std::filesystem::path& p) {
    struct stat st;
    // With stat, a link to a regular file would pass as one and stay in place.
    if (::lstat(p.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return std::nullopt;
    return move_aside(p);
}

}  // namespace wl::localstore
