#pragma once
// The folder scan: files in the synchronised folder that the record does not know yet.
#include "localstore/store.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wl::localstore {

struct ScannedFile {
    std::string rel;
    std::uint64_t size = 0;
    std::int64_t mtime = 0;
    bool operator==(const ScannedFile&) const = default;
};

// Whether a directory entry of this name is passed over (the store's folder, temporary,
// partial and system files), judged on its Unicode lower-case form.
bool scan_skips_name(std::string_view name);

// What the walk found of the record's own files: the stat each got where the walk met it at
// exactly the path its entry records (in the record's own spelling, not a folded or repaired
// one). The change walk takes these instead of looking at every file a second time; a file
// the walk did not meet so (gone, renamed, in another case, below a folder it passes over) is
// looked at afresh. Points into the record's paths: valid while no entry changes its path.
class WalkFindings {
public:
    // The stat the walk took of the file at `rel`, or nothing when it met none there.
    std::optional<FileStat> file_stat_at(std::string_view rel) const;
    // The same for the entry at `index` in the record's order, whose path is `rel`: a walk
    // over the record in its order asks without a search for each path.
    std::optional<FileStat> file_stat_of_entry(std::size_t index, std::string_view rel) const;

    // For the walk: the record's paths, and whether a path found is one of them. A path
    // known as it stands gives its slot, where `found` puts what the walk found of it.
    void know(const LocalStore& s);
    static constexpr std::size_t kUnknown = static_cast<std::size_t>(-1);
    static constexpr std::size_t kKnownInAnotherCase = static_cast<std::size_t>(-2);
    std::size_t slot_of_found(std::string_view rel) const;
    void found(std::size_t slot, const FileStat& st);

private:
    // Open addressing over one array: a node for each of a hundred thousand paths made an
    // ordinary set cost as much as the walk itself. A path is never a null view, which marks
    // a free slot; never more than half full.
    struct Paths {
        std::vector<std::string_view> slots;
        void size_for(std::size_t n);
        // The slot that holds `path`, else the free one where it would go.
        std::size_t slot_of(std::string_view path) const;
        // Gives the slot that holds it.
        std::size_t insert(std::string_view path);
        bool contains(std::string_view path) const { return !slots.empty() && slots[slot_of(path)].data(); }
    };
    Paths exact_;                  // the record's paths as they stand
    std::vector<FileStat> stats_;  // by slot of `exact_`
    // By slot of `exact_`; bytes, not bits: walkers on several threads mark their slots.
    std::vector<std::uint8_t> met_;
    std::vector<std::uint32_t> slot_by_entry_;  // in the record's order
    // Where the folder's file system folds case, a path found is known in any case: every
    // record path in its Unicode lower case, those that lower-casing changes held again.
    bool folds_case_ = false;
    Paths folded_;
    std::vector<std::string> lowered_;  // reserved once: `folded_` points into it
};

// Never fails, changes nothing in the record and touches no file; rows in byte order of rel.
// With `found`, also what it met of the record's files. With `part_files`, also the part
// files it met (by their extension), below the folders the scan passes over too: a platform
// name may begin with a dot.
std::vector<ScannedFile> scan_folder(const LocalStore& s, WalkFindings* found = nullptr,
                                     std::vector<MetPartFile>* part_files = nullptr);

// Removes those of the part files met that no PartFile of this process owns: what a download
// cut short by the end of its process left behind, which a later download may never come
// back for (its file renamed, removed or kept online since). A part file that is an entry's
// own file stays. Gives how many were removed.
std::size_t remove_stale_part_files(const LocalStore& s, std::span<const MetPartFile> met);
// The same for every part file of the folder, walking it for that alone.
std::size_t remove_stale_part_files(const LocalStore& s);

}  // namespace wl::localstore
