#include "localstore/scan.h"

#include "localstore/text.h"

#include <algorithm>
#include <dirent.h>
#include <sys/stat.h>
#include <unordered_set>

namespace wl::localstore {

bool scan_skips_name(std::string_view name) {
    const std::string low = unicode_lower(name);
    if (low.starts_with('.') || low.starts_with('~')) return true;
    static constexpr std::string_view suffixes[] = {".tmp",      ".temp", ".crdownload", ".part",
                                                    ".partial",  ".download", ".weftlane-part",
                                                    ".swp",      ".lnk",  ".bak"};
    for (auto s : suffixes)
        if (low.ends_with(s)) return true;
    return low == "desktop.ini" || low == "thumbs.db" || low == "icon\r";
}

std::vector<ScannedFile> scan_folder(const LocalStore& s) {
    std::unordered_set<std::string> known;
    known.reserve(s.manifest.entries.size() * 2);
    // Where the folder keeps case apart, a file renamed only in case is a new path, which the
    // pass pairs with its vanished entry as a rename; where it folds case it is the same file.
    for (const auto& [id, e] : s.manifest.entries) known.insert(lower_path_key(s, e.rel));

    struct Folder {
        std::string path;
        std::string prefix;
    };
    std::vector<Folder> work{{s.root.native(), ""}};
    std::vector<ScannedFile> rows;
    while (!work.empty()) {
        Folder f = std::move(work.back());
        work.pop_back();
        DIR* dir = ::opendir(f.path.c_str());
        if (!dir) continue;
        while (dirent* d = ::readdir(dir)) {
            std::string_view raw = d->d_name;
            if (raw == "." || raw == "..") continue;
            const std::string name = valid_utf8(raw);
            if (scan_skips_name(name)) continue;
            std::string rel = f.prefix.empty() ? name : f.prefix + "/" + name;
            std::string abs = f.path;
            if (abs.empty() || abs.back() != '/') abs += '/';
            abs.append(raw);
            unsigned char type = d->d_type;
            if (type == DT_UNKNOWN) {
                struct stat st;
                if (::lstat(abs.c_str(), &st) != 0) continue;
                type = S_ISLNK(st.st_mode) ? DT_LNK : S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
            }
            // Links are neither followed nor listed: they may lead out of the folder.
            if (type == DT_LNK) continue;
            if (type == DT_DIR) {
                work.push_back({std::move(abs), std::move(rel)});
                continue;
            }
            if (known.contains(lower_path_key(s, rel))) continue;
            auto st = file_stat(abs);
            if (!st) continue;
            rows.push_back({std::move(rel), st->size, st->mtime});
        }
        ::closedir(dir);
    }
    std::stable_sort(rows.begin(), rows.end(),
                     [](const ScannedFile& a, const ScannedFile& b) { return a.rel < b.rel; });
    return rows;
}

}  // namespace wl::localstore
