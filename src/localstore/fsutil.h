#pragma once
// File-system helpers every store operation shares: error texts, the checked join of a
// relative path, the (size, seconds) pair of a file and durable writes.
#include "base/atomic_file.h"
#include "base/os_error.h"
#include "base/unique_fd.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace wl::localstore {

using base::os_error_text;

// Joins a relative path from a page, the server or the record to a folder. Refuses what
// could leave the folder or name it in another way: an absolute path, empty, "." or ".."
// components and NUL, with "bad path". '/' separates components; '\' is a name character.
[[nodiscard]] std::expected<std::filesystem::path, std::string> checked_join(const std::filesystem::path& root,
                                                               std::string_view rel);

// True when checked_join would accept the relative path.
bool rel_is_safe(std::string_view rel);

// checked_join into a caller's buffer, for walks over many entries; false for "bad path".
bool join_into(std::string& out, const std::filesystem::path& root, std::string_view rel);

struct FileStat {
    std::uint64_t size = 0;
    std::int64_t mtime = 0;
    bool operator==(const FileStat&) const = default;
};

// Size and last-write seconds with links followed; nothing when the metadata cannot be
// read or the time lies before 1970.
std::optional<FileStat> file_stat(const std::filesystem::path& p);
std::optional<FileStat> file_stat(const char* p);

// How many times the scan, the change walk and file_stat have looked at a file's metadata
// since the process began; tests count the looks a walk takes.
std::uint64_t file_looks();
void count_file_look();

// file_stat for many entries of one folder: each file is looked up from a descriptor of
// the folder that holds it, as `find` does, so a walk over the record costs one lookup per
// file rather than one per component of its path. The last folder's descriptor is kept:
// entries taken in path order share it. `rel` must be one that checked_join accepts.
class FolderStat {
public:
    explicit FolderStat(const std::filesystem::path& root) : root_(root.native()) {}
    std::optional<FileStat> stat(std::string_view rel);

private:
    std::string root_;
    std::string folder_;  // the rel of the folder `dir_` holds
    bool opened_ = false;
    base::UniqueFd dir_;
};

// True when something is at the path (links not followed): a dangling link or a file in an
// unreadable folder exists even though its metadata or content cannot be read.
bool path_exists_here(const std::filesystem::path& p);

// Opens a regular file for reading. Anything else (a folder, a pipe, a device) is refused
// at once: a pipe would block the store lock until somebody writes to it.
[[nodiscard]] std::expected<base::UniqueFd, std::string> open_regular_file(const std::filesystem::path& p);

// Reads a whole file into memory.
[[nodiscard]] std::expected<std::string, std::string> read_whole_file(const std::filesystem::path& p);

// Writes bytes to a new or emptied file, flushes them to the disk when `sync` and closes it.
// The mode applies to a new file and to one that is emptied.
[[nodiscard]] inline std::expected<void, std::string> write_file(const std::filesystem::path& p, std::string_view bytes,
                                                   bool sync, unsigned mode = 0644) {
    return base::write_whole_file(p, bytes, sync, static_cast<mode_t>(mode));
}

// Renames `from` onto `to`, replacing it.
[[nodiscard]] std::expected<void, std::string> replace_file(const std::filesystem::path& from,
                                              const std::filesystem::path& to);

// Flushes a folder's entries, so that a rename inside it survives a power cut.
using base::sync_folder;

// A free name beside `p` for what stood there: "<name>.bad-<seconds>", or "-2", "-3" ...
// after that when taken.
[[nodiscard]] std::expected<std::filesystem::path, std::string> aside_name(const std::filesystem::path& p);

// Renames whatever stands at `p` to its aside_name, with all it holds, and returns that.
[[nodiscard]] std::expected<std::filesystem::path, std::string> move_aside(const std::filesystem::path& p);

// Frees a path for a file that is written under it: anything but a regular file there (a
// folder, a pipe, a link) would fail every write or lead it elsewhere, so it is moved
// aside as move_aside does, and its new path is returned. Nothing is done when the path is free or a regular
// file, or when what is there cannot be looked at (the write then says why).
[[nodiscard]] std::expected<std::optional<std::filesystem::path>, std::string> move_aside_unless_file(
    const std::filesystem::path& p);

// Creates a folder and every missing folder above it.
[[nodiscard]] std::expected<void, std::string> create_folders(const std::filesystem::path& dir);

}  // namespace wl::localstore
