#pragma once
// Putting a platform file into the synchronised folder: where it goes, under which name,
// written through a part file and recorded.
#include "localstore/hash.h"
#include "localstore/meta.h"
#include "localstore/store.h"

#include <sys/types.h>

#include <chrono>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wl::localstore {

// Every forbidden character (controls, <>:"/\|?*) becomes one '_'.
std::string replace_forbidden_chars(std::string_view name);

// Longest name in bytes that a file system takes (255) with room for the part file's
// ".weftlane-part" in place of a shorter extension.
inline constexpr std::size_t max_name_bytes = 255 - std::string_view(".weftlane-part").size();

// A name that every file system of the platform's users accepts; never empty. At most 150
// code points and at most max_name_bytes bytes.
std::string safe_file_name(std::string_view name);

// The folder of a place from its platform name (a workspace, flow, item or the unfiled
// name): safe_file_name, cleaned again until it stays the same, and never the store's own
// folder ".weftlane" in any letter case ("_weftlane" instead). Downloads and the moves
// that follow the platform both name their folders with it, so a file is never moved
// between two spellings of one place, and no platform name leads into the store folder.
std::string place_folder_name(std::string_view platform_name);

// The part file's name: the final name with its last extension replaced by
// "weftlane-part" (report.pdf -> report.weftlane-part, README -> README.weftlane-part).
std::string part_file_name(std::string_view name);

// "report (2).pdf" for a clash of "report.pdf" at counter 2. The stem gives way so that the
// name stays within max_name_bytes with its counter and extension.
std::string clash_name(std::string_view name, unsigned long long n);

// Where a file goes: a known id stays at its rel; a new one gets
// workspace/flow[/item]/name with a counter on clashes. Reads entries and the disk only.
std::string choose_local_path(const LocalStore& s, const Meta& meta, std::string_view unfiled);

// Writes the content, records the entry and saves the record. Returns the full path, as
// other programs see it (below the visible root).
[[nodiscard]] std::expected<std::string, std::string> put_file(LocalStore& s, const Meta& meta, std::string_view content,
                                                 std::string_view unfiled);

// A download is written in three steps so that the store lock is not held while the bytes
// arrive: the target is chosen under the lock, the content streamed into its part file
// without it, and the part file placed under the lock again once everything is checked.
struct DownloadTarget {
    std::string id;
    std::string rel;
    std::filesystem::path file;  // where the content goes
    std::filesystem::path part;  // what it is written to first
    bool known = false;          // the id had an entry when the target was chosen
};

// "changed_here" when the entry's file has edits that a download would overwrite.
[[nodiscard]] std::expected<DownloadTarget, std::string> choose_download_target(LocalStore& s, const Meta& meta,
                                                                                std::string_view unfiled);

// What was written to a part file, and which file it was: placing checks that the part
// file is still that one, so another writer of the same part name is never taken for it.
struct WrittenPart {
    std::string sha;
    std::uint64_t size = 0;
    dev_t dev = 0;
    ino_t ino = 0;
    std::int64_t mtime_ns = 0;
};

// A part file being written and hashed, made with its folders on the first write (a
// download refused before any byte leaves the disk as it was). Removed unless placed.
class PartFile {
public:
    explicit PartFile(std::filesystem::path part);
    ~PartFile();
    PartFile(const PartFile&) = delete;
    PartFile& operator=(const PartFile&) = delete;

    // False when the bytes could not be written; error() says why.
    bool write(std::span<const char> bytes);
    // now: flushes the content to the disk; with_group: place_downloads makes it durable
    // with the rest of its group. Closes the file.
    enum class Flush { now, with_group };
    [[nodiscard]] std::expected<WrittenPart, std::string> finish(Flush how = Flush::now);
    void discard();
    // The part file was handed to place_download, which placed or removed it.
    void release();
    const std::string& error() const { return error_; }

private:
    bool open();
    std::filesystem::path path_;
    int fd_ = -1;
    bool made_ = false;
    bool owned_ = false;  // counted among the part files of downloads under way
    std::uint64_t size_ = 0;
    Sha256Stream hash_;
    std::string error_;
};

// Whether a file of this name is a part file, by its extension as downloads give it.
bool is_part_file_name(std::string_view name);

// Removes the part file at `rel` (`path` on the disk) unless a PartFile of this process owns
// it or it is an entry's own file: what a download cut short by the end of its process left
// behind. True when it was removed.
bool remove_stale_part_file(const LocalStore& s, const std::string& rel, const std::string& path);

// Places a downloaded part file at its target and records the entry with the digest of
// what was written, after checking again what may have changed while the bytes arrived:
// unsent edits give "changed_here", a target no longer free (or an entry moved or added
// meanwhile) gives "the file's place changed during the download". The part file is gone
// afterwards whatever the outcome. Returns the full path, as put_file does.
[[nodiscard]] std::expected<std::string, std::string> place_download(LocalStore& s, const Meta& meta,
                                                                     const DownloadTarget& target,
                                                                     const WrittenPart& written);

// How many downloads wait in their part files to be placed together, in one place so that
// tests can scale it: a group is placed once it holds `files`, or once its first file has
// waited `age`. Each group costs one flush of the disk.
struct DownloadGrouping {
    std::size_t files = 256;
    std::chrono::milliseconds age{50};
};
DownloadGrouping& download_grouping();

// Whether the kernel's list of running journals (its jbd2 folder under /proc/fs) holds the
// journal of this block device: an entry named for the device and the journal's inode,
// "vda-8". An ext4 without one has no ordered log that a folder's flush could commit.
bool journal_listed(const std::filesystem::path& journals_dir, std::string_view device);

// A downloaded part file (finished with its group) waiting to be placed.
struct PlacedPart {
    Meta meta;
    DownloadTarget target;
    WrittenPart written;
};

// Places a group of downloads as place_download places each, with one flush of the disk for
// the group instead of three for each file: the part files' bytes are put on the disk, each
// is checked again and renamed, each folder that got a file is flushed once, and the entries
// are recorded with one save. One result for each part file, in order; every part file is
// gone afterwards whatever its outcome. A crash before the save leaves files placed but not
// recorded, each whole and holding the platform's bytes, which a later download adopts.
[[nodiscard]] std::vector<std::expected<std::string, std::string>> place_downloads(LocalStore& s,
                                                                                   std::span<const PlacedPart> parts);

}  // namespace wl::localstore
