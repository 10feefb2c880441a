#pragma once
// File helpers shared by the stand-ins.
#include <expected>
#include <filesystem>
#include <string>
#include <sys/types.h>

namespace platform {

// "No such file or directory (os error 2)"
std::string os_error_text(int code);

// Writes through a temporary beside the file, fsync and rename: a crash or a full disk
// half-way leaves the earlier file whole. The temporary has a fixed name ("<file>.tmp"), so
// writers of one file take turns (the registry holds its lock; shortcuts are written on the
// main thread).
std::expected<void, std::string> write_file_atomically(const std::filesystem::path& file,
                                                       const std::string& text, mode_t mode = 0600);

}  // namespace platform
