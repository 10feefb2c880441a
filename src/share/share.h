#pragma once
// Files handed to the client for sharing (Explorer's share verbs start it with "--share ID
// PATH"), waiting until the platform's share page takes them: the page lists them with
// share_take and fetches each one's content with share_bytes, which takes it off the list.
#include "framework/guarded.h"
#include "framework/invoke.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wl::share {

// The largest file that is taken for sharing, in bytes.
inline constexpr std::uint64_t kMaxShareBytes = 209'715'200;

struct SharedFile {
    std::string id;  // "s" followed by a number
    std::string name;
    std::uint64_t size = 0;
    std::string mime;
    std::optional<std::string> entry;  // the synced file's id in the local store
    std::filesystem::path path;        // as handed over
    std::chrono::steady_clock::time_point added;
};

// The managed state: the waiting files, in the order they were handed over.
struct Pending {
    fw::Guarded<std::vector<SharedFile>> files;
};

// What tests scale: the wait before the share page opens, and the age at which a waiting
// file is dropped by the next hand-over.
struct Timing {
    std::chrono::milliseconds open_delay{600};
    std::chrono::milliseconds max_age{60'000};
};
Timing& timing();

// The share page for an id of the command line.
std::string share_page_path(std::string_view id);

// Checks the file at `path` and adds it to the list (nothing when it is not a regular file of
// at most kMaxShareBytes, or when that path is waiting already). Gives the page path to open
// when the list was empty before, else nothing. `find_entry` gives the synced file's id.
std::optional<std::string> add_shared_file(
    Pending& pending, std::string_view id, const std::filesystem::path& path,
    const std::function<std::optional<std::string>(const std::filesystem::path&)>& find_entry);

// The waiting files' page fields, in list order.
[[nodiscard]] std::expected<fw::Json, std::string> share_take(Pending& pending);

// The bytes of the waiting file `id`, which then leaves the list; "gone" when no file waits
// under that id. The file is read with the list unlocked.
[[nodiscard]] std::expected<fw::Bytes, std::string> share_bytes(Pending& pending, std::string_view id);

}  // namespace wl::share
