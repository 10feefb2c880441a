#pragma once
// The one way state files are written.
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace base {

struct AtomicWrite {
    // The file's mode when it is made; a mode other than 0644 is also set on a temporary left
    // behind by an earlier run, so a secret never lands in a file readable by others.
    mode_t mode = 0644;
    // Appended to the file's name for the temporary. A fixed suffix means writers of one file
    // take turns; a per-process one lets processes write side by side.
    std::string temp_suffix = ".tmp";
    // Runs after the temporary is on disk and before the rename; a non-zero errno value
    // stops the write with that error (tests stop it there).
    std::function<int()> before_rename;
};

// Writes through a temporary beside the file, fsync, rename and fsync of the folder: a
// crash, a power cut or a full disk half-way leaves the earlier file whole. The temporary is
// removed when the write fails before the rename. Errors as os_error_text.
[[nodiscard]] std::expected<void, std::string> write_file_atomically(const std::filesystem::path& file,
                                                                     std::string_view bytes,
                                                                     const AtomicWrite& how = {});

// Writes bytes to a new or emptied file, flushes them to the disk when `sync` and closes it.
// The mode applies to a new file and, when it is not 0644, to one that is emptied. A pipe
// or other file that would block is refused rather than waited on.
[[nodiscard]] std::expected<void, std::string> write_whole_file(const std::filesystem::path& file,
                                                                std::string_view bytes, bool sync,
                                                                mode_t mode = 0644);

// Flushes a folder's entries, so that a rename inside it survives a power cut. Best effort.
void sync_folder(const std::filesystem::path& dir);

}  // namespace base
