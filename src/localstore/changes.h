#pragma once
// Change detection: whether a recorded file has edits the platform has not received.
// Cheap first (size and whole seconds), exact second (SHA-256 of the content, streamed).
#include "localstore/store.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wl::localstore {

class WalkFindings;

struct LocalChange {
    std::string id;
    std::string what;  // "gone" or "changed"
    std::string base;
    std::string sha;
    std::uint64_t size = 0;
    bool operator==(const LocalChange&) const = default;
};

nlohmann::ordered_json to_json(const LocalChange& c);

// What the change walk found at each recorded path it looked at. A pass asks about the same
// files again (how much room they take, whether each is here), and a second and third stat
// of every file made an unchanged folder cost three times what listing it does. The later
// questions take an answer from here only for an entry that still records the path and the
// size and time that were found, so a file the pass has moved, sent or written since is
// looked at afresh.
struct SeenFile {
    std::string id;
    std::uint64_t rel_hash = 0;   // of the entry's rel when it was looked at
    std::optional<FileStat> st;   // nothing: no file could be stat'ed there
    bool stale = false;           // acted on since: to be looked at afresh
};
// In id order.
using SeenFiles = std::vector<SeenFile>;

std::uint64_t seen_rel_hash(std::string_view rel);

// The walk's finding for an entry while it still holds (see SeenFiles); nothing otherwise:
// then only a fresh look at the file answers. The outer optional is whether the finding
// holds, the inner one whether a file was there.
std::optional<std::optional<FileStat>> seen_stat(const SeenFiles* seen, const Entry& e);
// seen_stat for entries asked in id order: `from` is where the last one was looked for (0 at
// the start), so that a walk over the whole record costs one step per finding, not a search
// for each entry.
std::optional<std::optional<FileStat>> seen_stat_in_order(const SeenFiles* seen, const Entry& e, std::size_t& from);

// Marks an id's finding as no longer to be trusted (its file was acted on).
void forget_seen(SeenFiles& seen, std::string_view id);

bool is_online_only(const LocalStore& s, std::string_view rel);

// True when the entry's file has content other than the recorded one. A file that cannot
// be stat'ed or read counts as unchanged: this answer is for status and listings.
bool is_changed(const LocalStore& s, const Entry& e);

// The question to ask before content is destroyed (overwritten, freed, deleted): a file
// that is there but cannot be stat'ed or read counts as changed, since its edits cannot be
// ruled out. Only a file that is really absent (or an online entry) counts as unchanged.
bool is_changed_before_loss(const LocalStore& s, const Entry& e);

// True when an `online` entry's path holds a regular file that is no placeholder without
// content and whose content is not the recorded one (or cannot be read). Change detection
// passes online entries over, so such a file can only be the user's own, put where a file
// was freed: nothing may overwrite or delete it.
bool online_path_holds_other_file(const LocalStore& s, const Entry& e);

// Walks every entry; records new size and time of files touched without a change (one
// save per walk, its failure ignored) and lists the changed and gone ones in id order.
// With `seen`, also what was found of every file looked at. With `found`, the scan's walk
// just before answers for the files it met (WalkFindings); only the others are looked at.
// A touched file whose content is the recorded one gets its new time recorded; with
// `adopt_later`, the time is put there instead, for adopt_times, and nothing is saved.
std::vector<LocalChange> local_changes(LocalStore& s, SeenFiles* seen = nullptr, const WalkFindings* found = nullptr,
                                       std::vector<AdoptedTime>* adopt_later = nullptr);
// Records those times, each only onto its entry as it was when its file was looked at.
void adopt_times(LocalStore& s, std::span<const AdoptedTime> times);

}  // namespace wl::localstore
