#pragma once
// Inside the cloud files layer: how a placeholder's state is kept on the file, shared by the
// placeholder calls and the provider side that fills files.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/stat.h>

namespace platform::cf::detail {

inline constexpr const char* kStateAttr = "user.cloudfiles.state";
inline constexpr const char* kIdentityAttr = "user.cloudfiles.identity";
inline constexpr const char* kPinAttr = "user.cloudfiles.pin";

// Present on every placeholder; a plain file has no state attribute at all.
struct Stored {
    bool in_sync = false;
    bool dehydrated = false;
    bool population = false;  // folders: filled on demand
};

std::string format_stored(const Stored& s);
Stored parse_stored(std::string_view text);

// Nothing for a plain file (or a file system without user attributes).
std::expected<std::optional<Stored>, std::string> read_stored(int fd);
std::expected<std::optional<Stored>, std::string> read_stored(const std::filesystem::path& path);
std::expected<void, std::string> write_stored(int fd, const Stored& s);

// Frees every block of the file and keeps its size.
std::expected<void, std::string> free_content(int fd, std::int64_t size);
// Puts back access and modification times that writing or freeing blocks moved.
void restore_times(int fd, const struct stat& before);

// The path the descriptor was opened with, as the kernel resolved it.
std::expected<std::filesystem::path, std::string> fd_path(int fd);

std::string errno_text();

// The stored identity's bytes; empty when there is none.
std::expected<std::string, std::string> read_identity(int fd);

// The root is the path or one of its folders, compared by whole components.
bool path_within(const std::filesystem::path& root, const std::filesystem::path& p);

}  // namespace platform::cf::detail
