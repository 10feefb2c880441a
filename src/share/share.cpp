/*
 * Keeps the files handed over for sharing in one guarded list until their content is fetched.
 * add_shared_file checks a file and appends it, and gives a page path only to the call that found
 * the list empty, so a batch opens one page. share_take describes the waiting files without
 * removing them; share_bytes reads one and then removes it. Disk checks and reads run outside the
 * lock, which is why share_bytes looks its entry up a second time. A lock that cannot be had
 * leaves the result of `with` empty.
 */
#include "share/share.h"

#include "base/json_text.h"
#include "base/os_error.h"
#include "base/unique_fd.h"
#include "sync/mime.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace wl::share {

namespace {

// The next id after the n files still waiting; an id a waiting file still has is skipped, so
// that share_bytes never serves one file for another.
std::string next_id(const std::vector<SharedFile>& files) {
    // With s2 and s3 waiting, the count suggests s3, which is in use, so the new file gets s4. Ids
    // come back once their files have left: an empty list starts at s1 again.
    for (std::size_t k = files.size() + 1;; ++k) {
        std::string id = "s" + std::to_string(k);
        if (std::none_of(files.begin(), files.end(), [&](const SharedFile& f) { return f.id == id; })) return id;
    }
}

std::expected<fw::Bytes, std::string> read_shared(const std::filesystem::path& path) {
    base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::unexpected(base::os_error_text(errno));
    // The file may have changed since it was handed over: it is checked again on the open
    // descriptor, so what is read is what was checked.
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(base::os_error_text(errno));
    // Opening a directory read-only succeeds on Linux, so it has to be refused here.
    if (S_ISDIR(st.st_mode)) return std::unexpected(base::os_error_text(EISDIR));
    if (!S_ISREG(st.st_mode)) return std::unexpected("not a regular file");
    if (static_cast<std::uint64_t>(st.st_size) > kMaxShareBytes) return std::unexpected("too big");
    // The size is only a first guess; the loop reads until the end of the file, whatever its
    // length by then.
    fw::Bytes bytes(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    for (;;) {
        // One byte beyond the limit tells a file that grew past it while being read.
        if (got == bytes.size()) {
            if (bytes.size() > kMaxShareBytes) return std::unexpected("too big");
            // Room is made before each read, because a read into zero bytes returns 0 and would
            // pass for the end of the file. An empty file gets 4096 bytes of room, a file of
            // exactly the limit gets one byte more.
            bytes.resize(std::min<std::size_t>(std::max<std::size_t>(bytes.size() * 2, 4096), kMaxShareBytes + 1));
        }
        ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(base::os_error_text(errno));
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got > kMaxShareBytes) return std::unexpected("too big");
    // Cuts off the unused room: a file of 1000 bytes ends with a buffer of 4096.
    bytes.resize(got);
    return bytes;
}

}  // namespace

Timing& timing() {
    static Timing t;
    return t;
}

std::string share_page_path(std::string_view id) {
    if (id == "studio") return "/dashboard/studio?pc=1";
    if (id == "chat" || id == "mail" || id == "item" || id == "ask") return "/dashboard/share?do=" + std::string(id);
    // An unknown id is never copied into the path.
    return "/dashboard/share?do=chat";
}

std::optional<std::string> add_shared_file(
    Pending& pending, std::string_view id, const std::filesystem::path& path,
    const std::function<std::optional<std::string>(const std::filesystem::path&)>& find_entry) {
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    if (ec || !std::filesystem::is_regular_file(status)) return std::nullopt;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec || size > kMaxShareBytes) return std::nullopt;
    const std::string file_name = path.filename().string();
    // Only the name shown to the page is made valid UTF-8; the path stays as given, since the file
    // is opened by it later.
    std::string name = file_name.empty() ? "file" : base::valid_utf8(file_name);
    std::optional<std::string> entry = find_entry ? find_entry(path) : std::nullopt;

    const auto now = std::chrono::steady_clock::now();
    const auto max_age = timing().max_age;
    auto waiting = pending.files.with([&](std::vector<SharedFile>& files) {
        // Old entries go before the count and the duplicate check. A page that never fetched its
        // files therefore stops blocking after max_age: the next hand-over counts 0 and opens a
        // page again, even for the same path.
        std::erase_if(files, [&](const SharedFile& f) { return now - f.added >= max_age; });
        // Counted before the new file is added: three files in quick succession see 0, 1 and 2,
        // and only the first opens the page.
        const std::size_t n = files.size();
        if (std::none_of(files.begin(), files.end(), [&](const SharedFile& f) { return f.path == path; })) {
            // Worked out before the name is moved into the entry below.
            std::string mime = sync::mime_type_for_name(name);
            files.push_back(SharedFile{next_id(files), std::move(name), size, std::move(mime), std::move(entry), path, now});
        }
        return n;
    });
    if (!waiting || *waiting > 0) return std::nullopt;
    return share_page_path(id);
}

std::expected<fw::Json, std::string> share_take(Pending& pending) {
    auto r = pending.files.with([](std::vector<SharedFile>& files) {
        fw::Json out = fw::Json::array();
        for (const auto& f : files) {
            out.push_back(fw::Json{{"id", f.id},
                                   {"name", f.name},
                                   {"size", f.size},
                                   {"mime", f.mime},
                                   {"entry", f.entry ? fw::Json(*f.entry) : fw::Json(nullptr)}});
        }
        return out;
    });
    if (!r) return std::unexpected("busy");
    return std::move(*r);
}

std::expected<fw::Bytes, std::string> share_bytes(Pending& pending, std::string_view id) {
    auto same = [&](const SharedFile& f) { return f.id == id; };
    // Two layers of optional: the outer one is empty when the lock failed, the inner one when no
    // file has the id. The entry is copied because the list may change once it is unlocked.
    auto found = pending.files.with([&](std::vector<SharedFile>& files) -> std::optional<SharedFile> {
        auto it = std::find_if(files.begin(), files.end(), same);
        if (it == files.end()) return std::nullopt;
        return *it;
    });
    if (!found) return std::unexpected("busy");
    if (!*found) return std::unexpected("gone");
    const SharedFile item = std::move(**found);

    // Read unlocked: a large file must not hold up the hand-overs and listings meanwhile.
    auto bytes = read_shared(item.path);
    // A failed read leaves the entry on the list, so the page can ask for it again.
    if (!bytes) return std::unexpected(bytes.error());

    // Another call may have taken the file while it was read: only one of them gets it.
    auto taken = pending.files.with([&](std::vector<SharedFile>& files) {
        // The id alone is not enough: if another call took s1 during the read, a newly added file
        // may already be s1. The time and path tell the two apart, so the new one is not removed
        // unread.
        auto it = std::find_if(files.begin(), files.end(),
                               [&](const SharedFile& f) { return same(f) && f.added == item.added && f.path == item.path; });
        if (it == files.end()) return false;
        files.erase(it);
        return true;
    });
    if (!taken) return std::unexpected("busy");
    if (!*taken) return std::unexpected("gone");
    return std::move(*bytes);
}

}  // namespace wl::share
