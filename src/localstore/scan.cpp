#include "localstore/scan.h"

#include "localstore/put.h"
#include "localstore/text.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <condition_variable>
#include <exception>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

namespace wl::localstore {
namespace {

bool is_ascii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Text that Unicode lower-casing leaves as it is: ASCII without capitals. Only other text
// needs the full mapping, which costs a copy; the names of most folders are all this kind.
bool is_ascii_lower(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x80 && !(u >= 'A' && u <= 'Z');
    });
}

bool ends_with_ascii_folded(std::string_view s, std::string_view lower_suffix) {
    return s.size() >= lower_suffix.size() &&
           equal_ignoring_ascii_case(s.substr(s.size() - lower_suffix.size()), lower_suffix);
}

bool skips_lower_or_ascii(std::string_view name) {
    if (name.starts_with('.') || name.starts_with('~')) return true;
    static constexpr std::string_view suffixes[] = {".tmp",      ".temp", ".crdownload", ".part",
                                                    ".partial",  ".download", ".weftlane-part",
                                                    ".swp",      ".lnk",  ".bak"};
    for (auto s : suffixes)
        if (ends_with_ascii_folded(name, s)) return true;
    return equal_ignoring_ascii_case(name, "desktop.ini") || equal_ignoring_ascii_case(name, "thumbs.db") ||
           equal_ignoring_ascii_case(name, "icon\r");
}

}  // namespace

bool scan_skips_name(std::string_view name) {
    // For ASCII the Unicode lower case is the ASCII one, and the rules compare ASCII only.
    if (is_ascii(name)) return skips_lower_or_ascii(name);
    return skips_lower_or_ascii(unicode_lower(name));
}

void WalkFindings::Paths::size_for(std::size_t n) {
    slots.assign(std::bit_ceil(2 * n + 2), std::string_view());
}

std::size_t WalkFindings::Paths::slot_of(std::string_view path) const {
    const std::size_t mask = slots.size() - 1;
    for (std::size_t i = std::hash<std::string_view>{}(path) & mask;; i = (i + 1) & mask)
        if (!slots[i].data() || slots[i] == path) return i;
}

std::size_t WalkFindings::Paths::insert(std::string_view path) {
    const std::size_t at = slot_of(path);
    std::string_view& slot = slots[at];
    if (!slot.data()) slot = path.data() ? path : std::string_view("", 0);
    return at;
}

void WalkFindings::know(const LocalStore& s) {
    const std::size_t n = s.manifest.entries.size();
    exact_.size_for(n);
    stats_.assign(exact_.slots.size(), FileStat{});
    met_.assign(exact_.slots.size(), false);
    folds_case_ = s.folds_case;
    folded_.slots.clear();
    lowered_.clear();
    if (folds_case_) {
        folded_.size_for(n);
        lowered_.reserve(n);
    }
    slot_by_entry_.clear();
    slot_by_entry_.reserve(n);
    for (const auto& [id, e] : s.manifest.entries) {
        slot_by_entry_.push_back(static_cast<std::uint32_t>(exact_.insert(e.rel)));
        if (!folds_case_) continue;
        if (is_ascii_lower(e.rel)) {
            folded_.insert(e.rel);
        } else {
            lowered_.push_back(unicode_lower(e.rel));
            folded_.insert(lowered_.back());
        }
    }
}

std::size_t WalkFindings::slot_of_found(std::string_view rel) const {
    if (exact_.slots.empty()) return kUnknown;
    const std::size_t slot = exact_.slot_of(rel);
    if (exact_.slots[slot].data()) return slot;
    // Where the folder keeps case apart, a file renamed only in case is a new path, which the
    // pass pairs with its vanished entry as a rename; where it folds case it is the same file.
    if (!folds_case_) return kUnknown;
    const bool known = is_ascii_lower(rel) ? folded_.contains(rel) : folded_.contains(unicode_lower(rel));
    return known ? kKnownInAnotherCase : kUnknown;
}

void WalkFindings::found(std::size_t slot, const FileStat& st) {
    if (slot >= stats_.size()) return;
    stats_[slot] = st;
    met_[slot] = 1;
}

std::optional<FileStat> WalkFindings::file_stat_at(std::string_view rel) const {
    if (exact_.slots.empty()) return std::nullopt;
    const std::size_t slot = exact_.slot_of(rel);
    if (!exact_.slots[slot].data() || !met_[slot]) return std::nullopt;
    return stats_[slot];
}

std::optional<FileStat> WalkFindings::file_stat_of_entry(std::size_t index, std::string_view rel) const {
    if (index >= slot_by_entry_.size()) return file_stat_at(rel);
    const std::size_t slot = slot_by_entry_[index];
    if (!met_[slot] || exact_.slots[slot] != rel) return std::nullopt;
    return stats_[slot];
}

namespace {

// A folder the walk is to read.
struct ScanWork {
    std::string path;    // as the disk spells it
    std::string prefix;  // its rel, as the scan lists paths
    // A folder the scan passes over (its name, or one above it, is skipped), read only for
    // the part files left behind in it.
    bool parts_only = false;
    // Its name, or one above it, was repaired to list it: its rel may be the path of an entry
    // that is another file, so nothing below it stands for an entry.
    bool repaired = false;
};

std::optional<FileStat> stat_of(const struct stat& st) {
    if (st.st_mtim.tv_sec < 0) return std::nullopt;
    return FileStat{static_cast<std::uint64_t>(st.st_size), static_cast<std::int64_t>(st.st_mtim.tv_sec)};
}

// A folder as the walk found it just before reading it.
struct ReadFolder {
    std::string path;
    struct timespec mtime, ctime;
    dev_t dev;
    ino_t ino;
    // Changed a moment before: a later change may leave its times as they were, where the
    // file system keeps them coarsely (to the second, or two), so its names are listed again.
    bool unsettled;
    std::uint64_t names = 0;  // name_sum over the names the read listed that the scan counts
};

// What one walker found.
struct WalkerFindings {
    std::vector<ScannedFile> rows;
    std::vector<MetPartFile> part_files;
    std::vector<ReadFolder> folders;
};

bool same_time(const struct timespec& a, const struct timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// The coarsest times a folder's file system keeps (FAT's two seconds).
constexpr std::int64_t kCoarsestTimeNs = 2'000'000'000;

std::int64_t ns_of(const struct timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

// A name's share of a folder's names, summed in no particular order as readdir lists them.
std::uint64_t name_sum(std::string_view name) { return std::hash<std::string_view>{}(name) * 0x9E3779B97F4A7C15ull + 1; }

// A name as the scan lists it: as the disk spells it, or repaired where that is no UTF-8.
std::string_view listed_name(std::string_view raw, std::string& repaired) {
    if (is_ascii(raw)) return raw;
    repaired = valid_utf8(raw);
    return repaired;
}

// Whether the scan lists what stands at this name (as a file or a folder to go into): only
// such a name coming or going matters; a lock or swap file beside an edited file does not.
bool counted_name(std::string_view raw, std::string& repaired) {
    return raw != "." && raw != ".." && !scan_skips_name(listed_name(raw, repaired));
}

// Notes the folder open in `fd` as it stands before its names are read; nothing when its
// times cannot be read.
ReadFolder* note_folder(int fd, const std::string& path, std::vector<ReadFolder>& folders) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return nullptr;
    // The clock the kernel takes a folder's times from, which may lag the precise one by a tick.
    struct timespec now{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    const std::int64_t settled_before = ns_of(now) - kCoarsestTimeNs;
    return &folders.emplace_back(ReadFolder{path, st.st_mtim, st.st_ctim, st.st_dev, st.st_ino,
                                            ns_of(st.st_mtim) >= settled_before || ns_of(st.st_ctim) >= settled_before});
}

// name_sum of the folder's counted names as they are now; nothing when it cannot be read.
std::optional<std::uint64_t> names_now(const std::string& path) {
    DIR* dir = ::opendir(path.c_str());
    if (!dir) return std::nullopt;
    std::uint64_t sum = 0;
    std::string repaired;
    while (dirent* d = ::readdir(dir))
        if (counted_name(d->d_name, repaired)) sum += name_sum(d->d_name);
    ::closedir(dir);
    return sum;
}

// Once the whole walk is done: whether a counted name was added to, removed from or renamed
// in the folder since it was read. A file moved from a folder not read yet into one read
// already would be met at neither place, and one moved the other way at both.
bool changed_since_read(const ReadFolder& f) {
    struct stat st;
    // Followed, as the read followed it: the folder may be reached through a link (one chosen
    // as the folder, or the descriptor path below the on-demand mount).
    if (::stat(f.path.c_str(), &st) != 0 || st.st_dev != f.dev || st.st_ino != f.ino) return true;
    if (!f.unsettled && same_time(st.st_mtim, f.mtime) && same_time(st.st_ctim, f.ctime)) return false;
    return names_now(f.path) != f.names;
}

// Reads one folder: its files into `out`, its folders into `more`.
void read_folder(const ScanWork& f, WalkFindings& known, bool finding, bool part_files, WalkerFindings& out,
                 std::vector<ScanWork>& more) {
    DIR* dir = ::opendir(f.path.c_str());
    if (!dir) return;
    const int fd = ::dirfd(dir);
    // A folder passed over is read only for part files, which may wait for a later run.
    ReadFolder* noted = f.parts_only ? nullptr : note_folder(fd, f.path, out.folders);
    std::uint64_t names = 0;
    std::string rel, abs, repaired;
    while (dirent* d = ::readdir(dir)) {
        std::string_view raw = d->d_name;
        if (raw == "." || raw == "..") continue;
        const std::string_view name = listed_name(raw, repaired);
        const bool passed_over = f.parts_only || scan_skips_name(name);
        if (!passed_over) names += name_sum(raw);
        if (passed_over && !part_files) continue;
        rel.assign(f.prefix);
        if (!rel.empty()) rel += '/';
        rel.append(name);
        auto abs_path = [&]() -> const std::string& {
            abs.assign(f.path);
            if (abs.empty() || abs.back() != '/') abs += '/';
            abs.append(raw);
            return abs;
        };
        // Looked at once: where the folder's listing tells no type, the look that tells it
        // stands for the file too.
        struct stat st;
        bool have_stat = false;
        unsigned char type = d->d_type;
        if (type == DT_UNKNOWN) {
            count_file_look();
            if (::fstatat(fd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            have_stat = true;
            type = S_ISLNK(st.st_mode)  ? DT_LNK
                   : S_ISDIR(st.st_mode) ? DT_DIR
                   : S_ISREG(st.st_mode) ? DT_REG
                                         : DT_UNKNOWN;
        }
        // Links are neither followed nor listed: they may lead out of the folder.
        if (type == DT_LNK) continue;
        if (type == DT_DIR) {
            // The store's folder is never looked into, in any letter case.
            if (passed_over && f.prefix.empty() && equal_ignoring_ascii_case(name, ".weftlane")) continue;
            more.push_back({abs_path(), rel, passed_over, f.repaired || name != raw});
            continue;
        }
        if (part_files && type == DT_REG && is_part_file_name(raw)) out.part_files.push_back({rel, abs_path()});
        if (passed_over) continue;
        const std::size_t slot = known.slot_of_found(rel);
        const bool is_known = slot != WalkFindings::kUnknown;
        // Only a path the disk spells as the record does can be an entry's own.
        if (is_known && (!finding || slot == WalkFindings::kKnownInAnotherCase || f.repaired || name != raw))
            continue;
        if (!have_stat) {
            count_file_look();
            if (::fstatat(fd, d->d_name, &st, 0) != 0) continue;
        }
        auto file = stat_of(st);
        if (!file) continue;
        if (is_known) {
            known.found(slot, *file);
            continue;
        }
        out.rows.push_back({rel, file->size, file->mtime});
    }
    ::closedir(dir);
    if (noted) noted->names = names;
}

// Folders shared out to the walkers: a warm tree's walk is the kernel's lookups, one after
// another on one core; read side by side, a large tree is walked in a fraction of the time.
class FolderQueue {
public:
    explicit FolderQueue(ScanWork root) { work_.push_back(std::move(root)); }

    // The next folder to read, or nothing once every folder is read or the walk stopped.
    std::optional<ScanWork> take() {
        std::unique_lock lock(mu_);
        ready_.wait(lock, [&] { return stopped_ || !work_.empty() || reading_ == 0; });
        if (stopped_ || work_.empty()) return std::nullopt;
        ScanWork f = std::move(work_.back());
        work_.pop_back();
        ++reading_;
        return f;
    }

    // The folder taken last is read; `more` are the folders found in it. The folder is given
    // up before they are added, which may fail.
    void read(std::vector<ScanWork>& more) {
        std::lock_guard lock(mu_);
        --reading_;
        ready_.notify_all();
        if (!stopped_)
            for (auto& f : more) work_.push_back(std::move(f));
        more.clear();
    }

    // A walker failed (no memory): every walker stops, and the walk fails with its error.
    // `reading`: it had not given up the folder it took.
    void stop(std::exception_ptr error, bool reading) {
        std::lock_guard lock(mu_);
        if (!error_) error_ = std::move(error);
        stopped_ = true;
        if (reading) --reading_;
        ready_.notify_all();
    }

    void rethrow_if_stopped() const {
        if (error_) std::rethrow_exception(error_);
    }

private:
    std::mutex mu_;
    std::condition_variable ready_;
    std::vector<ScanWork> work_;
    std::size_t reading_ = 0;
    bool stopped_ = false;
    std::exception_ptr error_;
};

// As many walkers as there are cores, up to a few: past that the kernel's own locks on the
// tree take the gain.
std::size_t walkers() { return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 4); }

// One walk of the whole folder, its findings by walker; `moved`: a folder changed while the
// walk read the tree (changed_since_read).
std::vector<WalkerFindings> walk_folder(const LocalStore& s, WalkFindings& known, bool finding, bool part_files,
                                        bool& moved) {
    known.know(s);
    FolderQueue queue({s.root.native(), "", false, false});
    std::vector<WalkerFindings> findings(walkers());
    std::atomic<bool> changed{false};
    // What fails on a walker's thread is the walk's error on this one, as when one thread
    // walked.
    auto walk = [&](WalkerFindings& out) {
        bool reading = false;
        try {
            std::vector<ScanWork> more;
            while (auto f = queue.take()) {
                reading = true;
                read_folder(*f, known, finding, part_files, out, more);
                reading = false;
                queue.read(more);
            }
            // No folder is read any more: each walker looks again at the folders it read, side
            // by side as they were read.
            for (const auto& f : out.folders) {
                if (changed.load(std::memory_order_relaxed)) break;
                if (changed_since_read(f)) changed.store(true, std::memory_order_relaxed);
            }
        } catch (...) {
            queue.stop(std::current_exception(), reading);
        }
    };
    std::vector<std::thread> threads;
    threads.reserve(findings.size() - 1);
    for (std::size_t t = 1; t < findings.size(); ++t) {
        try {
            threads.emplace_back(walk, std::ref(findings[t]));
        } catch (...) {
            break;  // the walkers started, and this one, read every folder
        }
    }
    walk(findings[0]);
    for (auto& t : threads) t.join();
    queue.rethrow_if_stopped();
    moved = changed.load();
    return findings;
}

// A tree whose listed names keep changing is walked a few times at most; then what the last
// walk found stands, unchecked.
constexpr int kWalks = 3;

}  // namespace

std::vector<ScannedFile> scan_folder(const LocalStore& s, WalkFindings* found, std::vector<MetPartFile>* part_files) {
    WalkFindings own;
    WalkFindings& known = found ? *found : own;
    std::vector<WalkerFindings> findings;
    for (int walk = 1;; ++walk) {
        bool moved = false;
        findings = walk_folder(s, known, found != nullptr, part_files != nullptr, moved);
        if (walk == kWalks || !moved) break;
    }

    std::vector<ScannedFile> rows = std::move(findings[0].rows);
    for (std::size_t t = 1; t < findings.size(); ++t)
        rows.insert(rows.end(), std::make_move_iterator(findings[t].rows.begin()),
                    std::make_move_iterator(findings[t].rows.end()));
    if (part_files)
        for (auto& w : findings)
            part_files->insert(part_files->end(), std::make_move_iterator(w.part_files.begin()),
                               std::make_move_iterator(w.part_files.end()));
    // Rows of one path (names repaired alike) in one order whatever walker met them first.
    std::sort(rows.begin(), rows.end(), [](const ScannedFile& a, const ScannedFile& b) {
        return std::tie(a.rel, a.size, a.mtime) < std::tie(b.rel, b.size, b.mtime);
    });
    return rows;
}

std::size_t remove_stale_part_files(const LocalStore& s, std::span<const MetPartFile> met) {
    std::size_t removed = 0;
    for (const auto& p : met)
        if (remove_stale_part_file(s, p.rel, p.path)) ++removed;
    return removed;
}

std::size_t remove_stale_part_files(const LocalStore& s) {
    std::vector<MetPartFile> met;
    (void)scan_folder(s, nullptr, &met);
    return remove_stale_part_files(s, met);
}

}  // namespace wl::localstore
