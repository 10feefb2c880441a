/*
 * Moves the files of entries to new names or folders and keeps the entries in step. Renames and
 * moves share one course: test for edits, work out the new relative path, give up quietly when an
 * entry or something on the disk holds that place, move the file if it is there, then change the
 * entry and save the manifest. A conflict copy takes the opposite order: the entry is marked and
 * saved first, then its file is moved aside while the entry keeps its path.
 */
#include "localstore/rename.h"

#include "localstore/changes.h"
#include "localstore/put.h"
#include "localstore/record.h"
#include "localstore/text.h"

#include <unicode/utf8.h>

#include <cerrno>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

namespace wl::localstore {
namespace {

// The result views into `rel`, which must outlive it; a name without a slash has an empty folder.
std::string_view folder_part(std::string_view rel) {
    auto slash = rel.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
}

std::string_view name_part(std::string_view rel) {
    auto slash = rel.rfind('/');
    return slash == std::string_view::npos ? rel : rel.substr(slash + 1);
}

// An empty folder gives the bare name, without a leading slash that would make the path absolute.
std::string in_folder(std::string_view folder, std::string_view name) {
    std::string out;
    if (!folder.empty()) {
        out.assign(folder);
        out += '/';
    }
    out.append(name);
    return out;
}

// Anything at the path, as the system looks it up (a dangling link included).
bool exists_at(const std::filesystem::path& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0;
}

// Whether an entry other than `except_id` holds this place. The excepted entry is taken off the
// count only if it lies there itself; with a null `except_id` no entry is left out.
bool rel_taken_by_entry(const LocalStore& s, std::string_view rel, const std::string* except_id) {
    std::size_t n = entries_at(s, rel);
    if (n > 0 && except_id) {
        auto it = s.manifest.entries.find(*except_id);
        if (it != s.manifest.entries.end() && same_path(s, it->second.rel, rel)) --n;
    }
    return n > 0;
}

std::size_t count_code_points(std::string_view s) {
    std::size_t n = 0;
    // Bytes of the form 10xxxxxx continue a character, so the two bytes of "é" count as one.
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

// The first `n` code points of valid UTF-8.
std::string_view first_code_points(std::string_view s, std::size_t n) {
    std::size_t i = 0;
    for (std::size_t k = 0; k < n && i < s.size(); ++k) {
        ++i;
        while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    }
    return s.substr(0, i);
}

// Longest name that safe_file_name keeps whole, less one for the '_' it may put before a
// reserved device name.
constexpr std::size_t name_budget = 149;
// These two limits keep the code point arithmetic from wrapping: the longest tail is 2 + 50 + 7 +
// 11 + 1 + 50 = 121 (opening, owner, "'s copy", a ten-digit number with its space, bracket,
// extension), which leaves 28 of 149 for the stem.
constexpr std::size_t max_who = 50;
constexpr std::size_t max_extension = 50;
// The same in bytes; a few bytes of the stem stay even beside the longest owner.
constexpr std::size_t name_bytes_budget = max_name_bytes - 1;
constexpr std::size_t min_stem_bytes = 4;

// Climbs from `folder` towards the root, removing folders while they are empty, and stops at the
// first that is not or cannot be read or removed. From ws/flow/item it may remove item and then
// flow, but ws stays, being a single component below the root.
void remove_emptied_folders(const LocalStore& s, std::filesystem::path folder) {
    for (;;) {
        auto rel = folder.lexically_relative(s.root);
        if (rel.empty() || *rel.begin() == "..") return;
        std::size_t parts = 0;
        for (const auto& c : rel) {
            if (c == ".") return;
            ++parts;
        }
        if (parts < 2) return;
        DIR* d = ::opendir(folder.c_str());
        if (!d) return;
        if (dir_has_entries(d)) return;
        if (::rmdir(folder.c_str()) != 0) return;
        folder = folder.parent_path();
    }
}

// Shared body of the two moves: the file keeps its name and changes folder. nullopt means that
// nothing was moved, because the file has edits, is already there or the place is taken. A null
// `flow` leaves the entry's flow as it is.
std::expected<std::optional<std::string>, std::string> move_into(LocalStore& s, const std::string& id,
                                                                  std::string_view target_folder,
                                                                  const std::string* flow, const std::string& item,
                                                                  bool clean_up) {
    auto it = s.manifest.entries.find(id);
    if (it == s.manifest.entries.end()) return std::unexpected("unknown");
    const bool changed = is_changed(s, it->second);
    const std::string old_rel = it->second.rel;
    const std::string new_rel = std::string(target_folder) + "/" + std::string(name_part(old_rel));
    if (changed) return std::nullopt;
    if (same_path(s, new_rel, old_rel)) return std::nullopt;
    if (rel_taken_by_entry(s, new_rel, &id)) return std::nullopt;
    auto to = checked_join(s.root, new_rel);
    if (!to) return std::unexpected(to.error());
    // Asked before any folder is created, so a move that is turned down leaves no empty folders
    // behind.
    if (exists_at(*to)) return std::nullopt;
    auto from = checked_join(s.root, old_rel);
    if (!from) return std::unexpected(from.error());
    // An entry without a file still moves, in the record alone.
    if (exists_at(*from)) {
        if (auto r = create_folders(to->parent_path()); !r) return std::unexpected(r.error());
        if (auto r = replace_file(*from, *to); !r) return std::unexpected(r.error());
        if (clean_up) remove_emptied_folders(s, from->parent_path());
    }
    {
        ChangeScope change(s, id);
        Entry& e = s.manifest.entries.at(id);
        e.rel = new_rel;
        if (flow) e.flow = *flow;
        e.item = item;
        // With no file at the target the recorded size and time stay, so a set_aside_mtime mark is
        // not lost by the move.
        if (auto st = file_stat(*to)) {
            e.size = st->size;
            e.mtime = st->mtime;
        }
    }
    // The file has moved by now and the entry in memory says so; an error here concerns the saved
    // record alone.
    if (auto r = save_manifest(s); !r) return std::unexpected(r.error());
    return new_rel;
}

}  // namespace

// Takes over `listing` and closes it, so the caller must not use it again.
bool dir_has_entries(DIR* listing) {
    // readdir returns null both at the end and on failure, and errno alone tells them apart, so it
    // has to be cleared first.
    errno = 0;
    dirent* d;
    bool any = false;
    while ((d = ::readdir(listing)) != nullptr) {
        std::string_view n = d->d_name;
        if (n == "." || n == "..") continue;
        any = true;
        break;
    }
    // A listing that broke off counts as not empty, which keeps remove_emptied_folders from trying
    // to remove that folder.
    if (!d && errno != 0) any = true;
    ::closedir(listing);
    return any;
}

// Renames within the same folder. False means nothing was done: the file has edits, the cleaned
// name equals the old one, or the new place is taken. The name passes through safe_file_name
// first, so the result may differ from what was asked for.
std::expected<bool, std::string> rename_entry_file(LocalStore& s, const std::string& id, std::string_view name) {
    auto it = s.manifest.entries.find(id);
    if (it == s.manifest.entries.end()) return std::unexpected("unknown");
    const bool changed = is_changed(s, it->second);
    const std::string old_rel = it->second.rel;
    const std::string new_rel = in_folder(folder_part(old_rel), safe_file_name(name));
    if (changed || new_rel == old_rel) return false;
    auto to = checked_join(s.root, new_rel);
    if (!to) return std::unexpected(to.error());
    // Looked up without following links, so even a dangling link at the new name stops the rename.
    if (exists_at(*to)) return false;
    if (rel_taken_by_entry(s, new_rel, nullptr)) return false;
    auto from = checked_join(s.root, old_rel);
    if (!from) return std::unexpected(from.error());
    if (exists_at(*from))
        if (auto r = replace_file(*from, *to); !r) return std::unexpected(r.error());
    (void)checkpoint("rename:file-renamed");
    {
        ChangeScope change(s, id);
        s.manifest.entries.at(id).rel = new_rel;
    }
    if (auto r = save_manifest(s); !r) return std::unexpected(r.error());
    return true;
}

// Moves the file to another flow's folder, records the new flow and item, and clears away folders
// left empty.
std::expected<std::optional<std::string>, std::string> rename_in_folder(LocalStore& s, const std::string& id,
                                                                        std::string_view target_folder,
                                                                        const std::string& flow,
                                                                        const std::string& item) {
    return move_into(s, id, target_folder, &flow, item, true);
}

// Records the item but leaves the flow untouched, and leaves an emptied source folder in place.
std::expected<std::optional<std::string>, std::string> move_entry_file(LocalStore& s, const std::string& id,
                                                                       std::string_view target_folder,
                                                                       const std::string& item) {
    return move_into(s, id, target_folder, nullptr, item, false);
}

// Builds "report (guest's copy 2).pdf" from "report.pdf", "guest" and 2; at 1 the number is left
// out. Here the tail has 21 code points, so the stem may use up to 149 - 21 = 128 and needs 6.
std::string conflict_copy_name(std::string_view name, std::string_view who, unsigned n) {
    const std::string clean = replace_forbidden_chars(name);
    std::string_view stem = clean, ext;
    auto dot = stem.rfind('.');
    // A leading dot starts a hidden file's name, not an extension, so ".profile" is all stem. An
    // ending of more than 50 code points, dot included, is also left in the stem, where it can be
    // cut.
    if (dot != std::string_view::npos && dot != 0 && count_code_points(stem.substr(dot)) <= max_extension) {
        ext = stem.substr(dot);
        stem = stem.substr(0, dot);
    }
    std::string number = n > 1 ? " " + std::to_string(n) : std::string();
    // The fixed words, the number and the extension take their bytes first (the number must
    // survive, or every candidate would be the same name); the owner may use what is left.
    const std::size_t fixed = std::string_view(" ('s copy)").size() + number.size() + ext.size();
    const std::string owner_text = replace_forbidden_chars(first_code_points(valid_utf8(who), max_who));
    // The subtraction cannot wrap for valid UTF-8: an extension of 50 code points has at most 200
    // bytes, so 240 - (10 + 11 + 200) - 4 still leaves 15 for the owner.
    const std::string owner(first_bytes_whole(owner_text, name_bytes_budget - fixed - min_stem_bytes));
    std::string tail = " (" + owner + "'s copy" + number + ")";
    tail.append(ext);
    // The stem gives way so that the owner, the number and the extension always survive.
    const std::size_t room = name_budget - count_code_points(tail);
    // Cut twice, by code points and then by bytes, since either limit may be the tighter one:
    // plain ASCII meets 149 code points first, while three-byte characters meet 240 bytes first.
    std::string out(first_bytes_whole(first_code_points(stem, room), name_bytes_budget - tail.size()));
    out += tail;
    return safe_file_name(out);
}

// Moves the entry's file to the first free conflict name beside it and returns that name's
// relative path. The entry keeps its own path and, on success, the set_aside_mtime mark, which
// set_aside_for_conflict reads.
std::expected<std::string, std::string> keep_conflict_copy(LocalStore& s, const std::string& id,
                                                           std::string_view who) {
    auto it = s.manifest.entries.find(id);
    if (it == s.manifest.entries.end()) return std::unexpected("unknown");
    const std::string rel = it->second.rel;
    const std::string_view folder = folder_part(rel);
    // Made valid first because conflict_copy_name counts code points and relies on their byte
    // lengths.
    const std::string name = valid_utf8(name_part(rel));
    for (unsigned n = 1; n <= max_conflict_candidates; ++n) {
        const std::string candidate = in_folder(folder, conflict_copy_name(name, who, n));
        auto to = checked_join(s.root, candidate);
        if (!to) return std::unexpected(to.error());
        if (exists_at(*to)) continue;
        auto from = checked_join(s.root, rel);
        if (!from) return std::unexpected(from.error());
        // Made durable before the file moves: a pass that ends between the rename and the
        // download of the platform's version leaves an entry without its file, which must
        // read as that download still to come, never as the user's deletion.
        const std::int64_t recorded = it->second.mtime;
        // The inner braces end the ChangeScope before save_manifest runs.
        auto mark = [&](std::int64_t mtime) {
            {
                ChangeScope change(s, id);
                s.manifest.entries.at(id).mtime = mtime;
            }
            return save_manifest(s);
        };
        // Undone when the file stays where it was; an undo that cannot be saved only costs
        // a hash of the file at the next look, and is saved with the next change.
        if (auto r = mark(set_aside_mtime); !r) {
            (void)mark(recorded);
            return std::unexpected(r.error());
        }
        if (auto r = replace_file(*from, *to); !r) {
            (void)mark(recorded);
            return std::unexpected(r.error());
        }
        (void)checkpoint("conflict:copy-kept");
        return candidate;
    }
    return std::unexpected("no free name for a conflict copy");
}

// True while the entry still waits for the platform's version after its file was set aside. An
// online entry is left out, as it is expected to have no content here.
bool set_aside_for_conflict(const LocalStore& s, const std::string& id) {
    auto it = s.manifest.entries.find(id);
    return it != s.manifest.entries.end() && it->second.mtime == set_aside_mtime && it->second.keep != Keep::online;
}

}  // namespace wl::localstore
