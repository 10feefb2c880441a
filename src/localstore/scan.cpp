#include "localstore/scan.h"

#include "localstore/text.h"

#include <algorithm>
#include <bit>
#include <functional>
#include <string>
#include <string_view>
#include <vector>
#include <dirent.h>
#include <sys/stat.h>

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

// The record's paths, for the walk's one question of each file it finds: is it known? Open
// addressing over one array: a node for each of a hundred thousand paths made building an
// ordinary set cost as much as the walk itself. A path is never a null view, which marks a
// free slot.
class KnownPaths {
public:
    explicit KnownPaths(std::size_t n) : slots_(std::bit_ceil(2 * n + 2)) {}

    void insert(std::string_view path) {
        std::string_view& slot = slots_[slot_of(path)];
        if (!slot.data()) slot = path.data() ? path : std::string_view("", 0);
    }
    bool contains(std::string_view path) const { return slots_[slot_of(path)].data() != nullptr; }

private:
    // The slot that holds `path`, else the free one where it would go.
    std::size_t slot_of(std::string_view path) const {
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = std::hash<std::string_view>{}(path) & mask;; i = (i + 1) & mask)
            if (!slots_[i].data() || slots_[i] == path) return i;
    }

    std::vector<std::string_view> slots_;  // never more than half full
};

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

std::vector<ScannedFile> scan_folder(const LocalStore& s) {
    // Where the folder keeps case apart, a file renamed only in case is a new path, which the
    // pass pairs with its vanished entry as a rename; where it folds case it is the same file.
    // The set refers to the record's own paths; only those that lower-casing changes are
    // held again, folded.
    KnownPaths known(s.manifest.entries.size());
    std::vector<std::string> folded;
    if (s.folds_case) folded.reserve(s.manifest.entries.size());  // no reallocation: the set points into it
    for (const auto& [id, e] : s.manifest.entries) {
        if (!s.folds_case || is_ascii_lower(e.rel)) {
            known.insert(e.rel);
        } else {
            folded.push_back(unicode_lower(e.rel));
            known.insert(folded.back());
        }
    }

    struct Folder {
        std::string path;
        std::string prefix;
    };
    std::vector<Folder> work{{s.root.native(), ""}};
    std::vector<ScannedFile> rows;
    std::string rel, abs, repaired;
    while (!work.empty()) {
        Folder f = std::move(work.back());
        work.pop_back();
        DIR* dir = ::opendir(f.path.c_str());
        if (!dir) continue;
        while (dirent* d = ::readdir(dir)) {
            std::string_view raw = d->d_name;
            if (raw == "." || raw == "..") continue;
            std::string_view name = raw;
            if (!is_ascii(raw)) {
                repaired = valid_utf8(raw);
                name = repaired;
            }
            if (scan_skips_name(name)) continue;
            rel.assign(f.prefix);
            if (!rel.empty()) rel += '/';
            rel.append(name);
            auto abs_path = [&]() -> const std::string& {
                abs.assign(f.path);
                if (abs.empty() || abs.back() != '/') abs += '/';
                abs.append(raw);
                return abs;
            };
            unsigned char type = d->d_type;
            if (type == DT_UNKNOWN) {
                struct stat st;
                if (::lstat(abs_path().c_str(), &st) != 0) continue;
                type = S_ISLNK(st.st_mode) ? DT_LNK : S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
            }
            // Links are neither followed nor listed: they may lead out of the folder.
            if (type == DT_LNK) continue;
            if (type == DT_DIR) {
                work.push_back({abs_path(), rel});
                continue;
            }
            if (!s.folds_case || is_ascii_lower(rel) ? known.contains(rel) : known.contains(unicode_lower(rel)))
                continue;
            auto st = file_stat(abs_path().c_str());
            if (!st) continue;
            rows.push_back({rel, st->size, st->mtime});
        }
        ::closedir(dir);
    }
    std::stable_sort(rows.begin(), rows.end(),
                     [](const ScannedFile& a, const ScannedFile& b) { return a.rel < b.rel; });
    return rows;
}

}  // namespace wl::localstore
