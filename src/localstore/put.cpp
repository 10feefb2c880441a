#include "localstore/put.h"

#include "base/unique_fd.h"
#include "localstore/changes.h"
#include "localstore/hash.h"
#include "localstore/text.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <mutex>
#include <thread>
#include <set>
#include <vector>

namespace wl::localstore {
namespace {

std::vector<UChar32> code_points(std::string_view utf8) {
    std::vector<UChar32> out;
    out.reserve(utf8.size());
    int32_t i = 0;
    const auto n = static_cast<int32_t>(utf8.size());
    while (i < n) {
        UChar32 c;
        U8_NEXT(reinterpret_cast<const uint8_t*>(utf8.data()), i, n, c);
        out.push_back(c < 0 ? 0xFFFD : c);
    }
    return out;
}

std::string to_utf8(const std::vector<UChar32>& cps, std::size_t from, std::size_t to) {
    std::string out;
    for (std::size_t k = from; k < to; ++k) {
        uint8_t buf[4];
        int32_t len = 0;
        U8_APPEND_UNSAFE(buf, len, cps[k]);
        out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(len));
    }
    return out;
}

bool forbidden(UChar32 c) {
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
    switch (c) {
    case '<': case '>': case ':': case '"': case '/': case '\\': case '|': case '?': case '*': return true;
    default: return false;
    }
}

bool reserved_stem(std::string_view stem) {
    std::string up(stem);
    for (char& c : up)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (up == "CON" || up == "PRN" || up == "AUX" || up == "NUL") return true;
    if (up.size() == 4 && (up.starts_with("COM") || up.starts_with("LPT")) && up[3] >= '1' && up[3] <= '9')
        return true;
    return false;
}

// The position of the dot that starts the extension, or npos.
std::size_t extension_dot(std::string_view name) {
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::string_view::npos;
    return dot;
}

// What every part file's name ends with.
constexpr std::string_view kPartExtension = ".weftlane-part";

bool exists_on_disk(const std::filesystem::path& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0;
}

bool taken(const LocalStore& s, const std::string& candidate) {
    if (entries_at(s, candidate) > 0) return true;
    auto p = checked_join(s.root, candidate);
    return p && exists_on_disk(*p);
}

}  // namespace

std::string replace_forbidden_chars(std::string_view name) {
    auto cps = code_points(name);
    for (auto& c : cps)
        if (forbidden(c)) c = '_';
    return to_utf8(cps, 0, cps.size());
}

std::string safe_file_name(std::string_view name) {
    // Most names need no cleaning, and every pass asks again for every file: printable ASCII
    // with nothing to replace, strip, prefix or cut is its own safe name.
    const bool plain = !name.empty() && name.size() <= 150 && name.front() != ' ' && name.back() != ' ' &&
                       name.back() != '.' && std::all_of(name.begin(), name.end(), [](char ch) {
                           const auto c = static_cast<unsigned char>(ch);
                           return c >= 0x20 && c < 0x7F && !forbidden(c);
                       });
    if (plain && !reserved_stem(name.substr(0, name.find('.')))) return std::string(name);
    auto cps = code_points(name);
    for (auto& c : cps)
        if (forbidden(c)) c = '_';
    std::size_t end = cps.size();
    while (end > 0 && (cps[end - 1] == '.' || cps[end - 1] == ' ')) --end;
    std::size_t begin = 0;
    while (begin < end && u_isUWhiteSpace(cps[begin])) ++begin;
    std::string text = to_utf8(cps, begin, end);
    if (!text.empty() && reserved_stem(std::string_view(text).substr(0, text.find('.')))) text.insert(0, "_");
    auto kept = code_points(text);
    if (kept.size() > 150) text = to_utf8(kept, 0, 150);
    // Linux file systems count bytes, not characters: 150 characters of CJK text are 450.
    text.resize(first_bytes_whole(text, max_name_bytes).size());
    if (text.empty()) text = "_";
    return text;
}

std::string place_folder_name(std::string_view platform_name) {
    std::string name = safe_file_name(platform_name);
    // A cut to the length limit can leave a trailing space or dot that the next cleaning
    // drops (and then a bare reserved name that it prefixes). Cleaned until it stays the
    // same, a folder name made again from a folder name is that name. After at most one
    // prefix every change only shortens the name, so this ends.
    for (std::string again = safe_file_name(name); again != name; again = safe_file_name(name))
        name = std::move(again);
    // The store folder is ours alone, in any letter case: the folder may be on a file
    // system that folds case.
    if (equal_ignoring_ascii_case(name, ".weftlane")) name[0] = '_';
    return name;
}

std::string part_file_name(std::string_view name) {
    auto dot = extension_dot(name);
    std::string out(name.substr(0, dot));
    out += kPartExtension;
    return out;
}

std::string clash_name(std::string_view name, unsigned long long n) {
    auto dot = extension_dot(name);
    std::string tail = " (" + std::to_string(n) + ")";
    std::string_view stem = name.substr(0, dot);
    // An extension too long to keep beside the counter is cut with the stem.
    if (dot != std::string_view::npos && tail.size() + (name.size() - dot) < max_name_bytes) {
        tail.append(name.substr(dot));
    } else {
        stem = name;
    }
    std::string out(first_bytes_whole(stem, max_name_bytes - tail.size()));
    out += tail;
    return out;
}

namespace {

struct PathChoice {
    std::string base, name;
};

PathChoice first_choice(const Meta& meta, std::string_view unfiled) {
    const bool no_flow = is_blank(meta.flow);
    std::string base = place_folder_name(meta.workspace);
    base += '/';
    base += place_folder_name(no_flow ? unfiled : std::string_view(meta.flow));
    if (!no_flow && !is_blank(meta.item)) {
        base += '/';
        base += place_folder_name(meta.item);
    }
    return {base, safe_file_name(meta.name)};
}

}  // namespace

std::string choose_local_path(const LocalStore& s, const Meta& meta, std::string_view unfiled) {
    if (auto it = s.manifest.entries.find(meta.id); it != s.manifest.entries.end()) return it->second.rel;
    const auto [base, name] = first_choice(meta, unfiled);
    std::string candidate = base + '/' + name;
    for (unsigned long long n = 2; taken(s, candidate); ++n) candidate = base + '/' + clash_name(name, n);
    return candidate;
}

namespace {

bool holds_unsent_edits(const LocalStore& s, const Entry& e) {
    return is_changed_before_loss(s, e) || online_path_holds_other_file(s, e);
}

// A file no entry claims that holds exactly this content: a download placed just before a
// crash, before it could be recorded. Replacing it with the same bytes loses nothing, and
// placing the download beside it would make a second copy ("name (2)").
bool unrecorded_copy_at(const LocalStore& s, const std::string& rel, const std::string& sha) {
    if (sha.empty()) return false;
    if (entries_at(s, rel) > 0) return false;
    auto p = checked_join(s.root, rel);
    struct stat st;
    if (!p || ::lstat(p->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    auto h = sha256_file(*p);
    return h && equal_ignoring_ascii_case(*h, sha);
}

constexpr const char* kPlaceChanged = "the file's place changed during the download";

// Renames a written part file into place. The part file is removed when the rename fails.
std::expected<void, std::string> rename_part(const DownloadTarget& t) {
    std::expected<void, std::string> moved;
    if (int e = checkpoint("put:before-rename")) moved = std::unexpected(os_error_text(e));
    if (moved) moved = replace_file(t.part, t.file);
    if (!moved) ::unlink(t.part.c_str());
    return moved;
}

// Records the entry of a file just renamed into place with the given digest and the part
// file's size and time (the rename keeps both); saving is the caller's.
void record_placed(LocalStore& s, const Meta& meta, const DownloadTarget& t, const std::string& sha,
                   const FileStat& written) {
    auto known = s.manifest.entries.find(meta.id);
    const bool was_always = known != s.manifest.entries.end() && known->second.keep == Keep::always;
    const Keep keep = (meta.keep == Keep::always || was_always) ? Keep::always : Keep::opened;
    if (s.hooks) s.hooks->mark_local(t.file, meta.id, keep == Keep::always);

    Entry e;
    e.id = meta.id;
    e.rel = t.rel;
    e.version = meta.version;
    e.size = written.size;
    e.mtime = written.mtime;
    e.sha = sha;
    e.keep = keep;
    if (known != s.manifest.entries.end() && meta.org.empty()) {
        e.org = known->second.org;
        e.flow = known->second.flow;
        e.item = known->second.item;
    } else {
        e.org = meta.org;
        e.flow = meta.flow_id;
        e.item = meta.item_id;
    }
    ChangeScope change(s, meta.id);
    s.manifest.entries.insert_or_assign(meta.id, std::move(e));
}

// Renames a written part file into place and records the entry. The part file is on the
// disk before the rename: a crash leaves the old file or the new one whole, never a torn mix
// under the final name.
std::expected<std::string, std::string> commit_part(LocalStore& s, const Meta& meta, const DownloadTarget& t,
                                                    const std::string& sha, const FileStat& written) {
    if (auto moved = rename_part(t); !moved) return std::unexpected(moved.error());
    sync_folder(t.file.parent_path());
    record_placed(s, meta, t, sha, written);
    if (auto r = save_manifest(s); !r) return std::unexpected(r.error());
    return valid_utf8(visible_path(s, t.file).native());
}

}  // namespace

std::expected<DownloadTarget, std::string> choose_download_target(LocalStore& s, const Meta& meta,
                                                                  std::string_view unfiled) {
    auto known = s.manifest.entries.find(meta.id);
    if (known != s.manifest.entries.end() && holds_unsent_edits(s, known->second))
        return std::unexpected("changed_here");
    DownloadTarget t;
    t.id = meta.id;
    t.known = known != s.manifest.entries.end();
    t.rel = choose_local_path(s, meta, unfiled);
    if (!t.known) {
        const auto [base, name] = first_choice(meta, unfiled);
        if (std::string first = base + '/' + name; first != t.rel && unrecorded_copy_at(s, first, meta.sha))
            t.rel = std::move(first);
    }
    auto full = checked_join(s.root, t.rel);
    if (!full) return std::unexpected(full.error());
    t.file = *full;
    t.part = full->parent_path() / part_file_name(full->filename().native());
    return t;
}

std::expected<std::string, std::string> put_file(LocalStore& s, const Meta& meta, std::string_view content,
                                                 std::string_view unfiled) {
    auto t = choose_download_target(s, meta, unfiled);
    if (!t) return std::unexpected(t.error());
    if (auto r = create_folders(t->part.parent_path()); !r) return std::unexpected(r.error());
    // A download may be streaming into a part file of the same name: a new file here never
    // writes into that one.
    ::unlink(t->part.c_str());
    if (auto written = write_file(t->part, content, true); !written) {
        ::unlink(t->part.c_str());
        return std::unexpected(written.error());
    }
    const FileStat st = file_stat(t->part).value_or(FileStat{content.size(), 0});
    return commit_part(s, meta, *t, meta.sha.empty() ? sha256_hex(content) : meta.sha, st);
}

namespace {

// The part files that downloads of this process are writing or placing, by their normal
// path. Taken with the same lock as the sweep's look and removal, so that a sweep never
// removes a part file that a download has begun or is about to begin.
struct LiveParts {
    std::mutex mu;
    std::multiset<std::string> paths;
};
LiveParts& live_parts() {
    static LiveParts parts;
    return parts;
}
std::string part_key(const std::filesystem::path& p) { return p.lexically_normal().native(); }

}  // namespace

PartFile::PartFile(std::filesystem::path part) : path_(std::move(part)) {}

PartFile::~PartFile() {
    discard();
    if (!owned_) return;
    LiveParts& live = live_parts();
    std::lock_guard lock(live.mu);
    if (auto it = live.paths.find(part_key(path_)); it != live.paths.end()) live.paths.erase(it);
}

bool PartFile::open() {
    if (!owned_) {
        LiveParts& live = live_parts();
        std::lock_guard lock(live.mu);
        live.paths.insert(part_key(path_));
        owned_ = true;
    }
    // A leftover of an earlier run, or a link put in its place, is never written through:
    // O_EXCL refuses anything at the name, which is then removed before a second try. The
    // folders are made only when missing, which the first try tells.
    auto create = [&] { return ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644); };
    fd_ = create();
    if (fd_ < 0 && errno == ENOENT) {
        if (auto r = create_folders(path_.parent_path()); !r) {
            error_ = r.error();
            return false;
        }
        fd_ = create();
    }
    if (fd_ < 0 && errno == EEXIST) {
        ::unlink(path_.c_str());
        fd_ = create();
    }
    if (fd_ < 0) {
        error_ = os_error_text(errno);
        return false;
    }
    made_ = true;
    return true;
}

bool PartFile::write(std::span<const char> bytes) {
    if (!error_.empty()) return false;
    if (fd_ < 0 && !open()) return false;
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            error_ = os_error_text(errno);
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    hash_.add(std::string_view(bytes.data(), bytes.size()));
    size_ += bytes.size();
    return true;
}

std::expected<WrittenPart, std::string> PartFile::finish(Flush how) {
    if (error_.empty() && fd_ < 0 && !made_) open();  // an empty file still gets its part file
    if (!error_.empty()) return std::unexpected(error_);
    struct stat st;
    // With its group, place_downloads puts the bytes on the disk with the others'.
    if ((how == Flush::now && ::fsync(fd_) != 0) || ::fstat(fd_, &st) != 0) {
        error_ = os_error_text(errno);
        return std::unexpected(error_);
    }
    ::close(fd_);
    fd_ = -1;
    if (int e = checkpoint("download:part-written")) {
        error_ = os_error_text(e);
        return std::unexpected(error_);
    }
    WrittenPart w;
    w.sha = hash_.hex();
    w.size = size_;
    w.dev = st.st_dev;
    w.ino = st.st_ino;
    w.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    return w;
}

void PartFile::discard() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (made_) ::unlink(path_.c_str());
    made_ = false;
}

void PartFile::release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    made_ = false;
}

bool is_part_file_name(std::string_view name) { return name.ends_with(kPartExtension); }

bool remove_stale_part_file(const LocalStore& s, const std::string& rel, const std::string& path) {
    if (entries_at(s, rel) > 0) return false;
    LiveParts& live = live_parts();
    std::lock_guard lock(live.mu);
    if (live.paths.contains(part_key(path))) return false;
    return ::unlink(path.c_str()) == 0;
}

namespace {

// What place_download checks again before it renames, as it stands now: the size and time to
// record, or why the part file is not placed (it is removed then, unless it is not ours).
std::expected<FileStat, std::string> check_placeable(LocalStore& s, const DownloadTarget& target,
                                                     const WrittenPart& written) {
    auto drop = [&](const char* why) -> std::expected<FileStat, std::string> {
        ::unlink(target.part.c_str());
        return std::unexpected(why);
    };
    // Another writer of the same part name replaced ours: what lies there is not ours to
    // place, nor to remove.
    struct stat st;
    if (::lstat(target.part.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != written.dev ||
        st.st_ino != written.ino || static_cast<std::uint64_t>(st.st_size) != written.size ||
        static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec != written.mtime_ns)
        return std::unexpected(kPlaceChanged);
    auto it = s.manifest.entries.find(target.id);
    const bool known = it != s.manifest.entries.end();
    if (known != target.known) return drop(kPlaceChanged);
    if (known) {
        if (it->second.rel != target.rel) return drop(kPlaceChanged);
        if (holds_unsent_edits(s, it->second)) return drop("changed_here");
    } else if (taken(s, target.rel) && !unrecorded_copy_at(s, target.rel, written.sha)) {
        return drop(kPlaceChanged);
    }
    return FileStat{written.size, static_cast<std::int64_t>(st.st_mtim.tv_sec)};
}

// The kernel's name of the block device that holds a file system ("vda", "dm-0"), from the
// link its device number has under /sys; empty where there is none (tmpfs, overlay, FUSE).
std::string block_device_name(dev_t dev) {
    const std::string link = "/sys/dev/block/" + std::to_string(major(dev)) + ":" + std::to_string(minor(dev));
    char target[PATH_MAX];
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) return {};
    const std::string_view t(target, static_cast<std::size_t>(n));
    const auto slash = t.rfind('/');
    return std::string(slash == std::string_view::npos ? t : t.substr(slash + 1));
}

// Whether a flush of a folder also makes durable the blocks and sizes of the files written
// out before it: true of file systems that journal their metadata in one ordered log (a
// folder's flush commits everything logged before it). ext4 does so only with its journal,
// which it can be made or mounted without; its journal then has no entry under jbd2.
// Elsewhere each file is flushed.
bool folder_flush_covers_files(const std::filesystem::path& dir) {
    struct statfs fs;
    if (::statfs(dir.c_str(), &fs) != 0) return false;
    constexpr long kExt4 = 0xEF53, kXfs = 0x58465342, kTmpfs = 0x01021994;
    if (fs.f_type == kXfs || fs.f_type == kTmpfs) return true;
    if (fs.f_type != kExt4) return false;
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0) return false;
    const std::string device = block_device_name(st.st_dev);
    return !device.empty() && journal_listed("/proc/fs/jbd2", device);
}

// Starts writing a part file's bytes out to the disk. Started for the whole group at once,
// the small writes reach the device together and merge.
void start_write_out(const std::filesystem::path& part) {
    base::UniqueFd fd(::open(part.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd) (void)::sync_file_range(fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
}

// Puts a part file's bytes on the disk before its rename: written out and waited for, where
// the log's flush then covers them, else flushed on their own. Gives 0 or the errno.
int write_out(const char* part, bool folder_flush_covers) {
    base::UniqueFd fd(::open(part, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return errno;
    const int r = folder_flush_covers ? ::sync_file_range(fd.get(), 0, 0,
                                                          SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                                                              SYNC_FILE_RANGE_WAIT_AFTER)
                                      : ::fdatasync(fd.get());
    return r == 0 ? 0 : errno;
}

// A folder's names made durable, as sync_folder does, without allocating: it runs on the
// flushing threads, where a failed allocation could not be reported.
void flush_folder(const char* dir) {
    base::UniqueFd fd(::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd) (void)::fsync(fd.get());  // best effort, as sync_folder: the files are whole already
}

// Runs flush(i) for every i below n from a few threads at once: flushes made one after
// another each wait for the device on their own, made together the device takes them in one
// go. Runs them here, one by one, where no thread can be started.
template <class Flush>
void flush_together(std::size_t n, Flush flush) {
    const std::size_t threads = std::min<std::size_t>(n, 16);
    if (threads <= 1) {
        for (std::size_t i = 0; i < n; ++i) flush(i);
        return;
    }
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (std::size_t i; (i = next.fetch_add(1)) < n;) flush(i);
    };
    std::vector<std::thread> pool;
    pool.reserve(threads);
    for (std::size_t t = 0; t < threads; ++t) {
        try {
            pool.emplace_back(work);
        } catch (...) {
            break;  // the threads started, and this one, do the rest
        }
    }
    work();
    for (auto& t : pool) t.join();
}

}  // namespace

bool journal_listed(const std::filesystem::path& journals_dir, std::string_view device) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(journals_dir, ec)) {
        const std::string name = e.path().filename().string();
        if (name.size() <= device.size() + 1 || !name.starts_with(device) || name[device.size()] != '-') continue;
        const std::string_view rest = std::string_view(name).substr(device.size() + 1);
        if (std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; })) return true;
    }
    return false;
}

DownloadGrouping& download_grouping() {
    static DownloadGrouping g;
    return g;
}

std::expected<std::string, std::string> place_download(LocalStore& s, const Meta& meta, const DownloadTarget& target,
                                                       const WrittenPart& written) {
    auto fs = check_placeable(s, target, written);
    if (!fs) return std::unexpected(fs.error());
    return commit_part(s, meta, target, written.sha, *fs);
}

std::vector<std::expected<std::string, std::string>> place_downloads(LocalStore& s, std::span<const PlacedPart> parts) {
    std::vector<std::expected<std::string, std::string>> out;
    out.reserve(parts.size());
    if (parts.empty()) return out;
    const bool covers = folder_flush_covers_files(s.root);
    // 1. Every part file's bytes on the disk, before any of them takes its final name.
    if (covers)
        for (const auto& p : parts) start_write_out(p.target.part);
    std::vector<int> failed(parts.size(), 0);
    flush_together(parts.size(), [&](std::size_t i) { failed[i] = write_out(parts[i].target.part.c_str(), covers); });
    std::vector<bool> ready(parts.size(), false);
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (failed[i]) ::unlink(parts[i].target.part.c_str());
        ready[i] = failed[i] == 0;
        out.emplace_back(failed[i] ? std::expected<std::string, std::string>(std::unexpected(os_error_text(failed[i])))
                                   : std::expected<std::string, std::string>(std::string()));
    }
    // 2. Checked again and renamed, one by one: a file placed here is on the disk for the
    // checks of the next, so two of the group never take one place.
    std::vector<FileStat> stats(parts.size());
    std::set<std::string> folders;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (!ready[i]) continue;
        const PlacedPart& p = parts[i];
        auto fs = check_placeable(s, p.target, p.written);
        if (fs) {
            if (auto moved = rename_part(p.target); !moved) fs = std::unexpected(moved.error());
        }
        if (!fs) {
            ready[i] = false;
            out[i] = std::unexpected(fs.error());
            continue;
        }
        stats[i] = *fs;
        folders.insert(p.target.file.parent_path().native());
    }
    // 3. The names made durable before the record names them. Where one ordered log holds
    // the changes of every file and folder, the journal's own flush below commits the renames
    // (and the blocks written out above) with its lines, and a crash can never keep the lines
    // without them: one flush for the whole group. Elsewhere each folder is flushed first.
    if (!covers) {
        const std::vector<std::string> names(folders.begin(), folders.end());
        flush_together(names.size(), [&](std::size_t i) { flush_folder(names[i].c_str()); });
    }
    (void)checkpoint("put:group-placed");
    // 4. Recorded, and saved once for the group.
    for (std::size_t i = 0; i < parts.size(); ++i)
        if (ready[i]) record_placed(s, parts[i].meta, parts[i].target, parts[i].written.sha, stats[i]);
    auto saved = save_manifest(s);
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (!ready[i]) continue;
        if (!saved) out[i] = std::unexpected(saved.error());
        else out[i] = valid_utf8(visible_path(s, parts[i].target.file).native());
    }
    return out;
}

}  // namespace wl::localstore
