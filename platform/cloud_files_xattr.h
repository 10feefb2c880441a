#pragma once
// Inside the cloud files layer: how a placeholder's state is kept on the file, shared by the
// placeholder calls and the provider side that fills files.
#include "platform/cloud_files.h"

#include <cerrno>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <sys/stat.h>

namespace platform::cf::detail {

inline constexpr const char* kStateAttr = "user.cloudfiles.state";
inline constexpr const char* kIdentityAttr = "user.cloudfiles.identity";
inline constexpr const char* kPinAttr = "user.cloudfiles.pin";
// The permissions a dehydrated placeholder shows through the filter. Its real file has none,
// so that no program reads its holes as content while the filter is not mounted.
inline constexpr const char* kModeAttr = "user.cloudfiles.mode";

// Present on every placeholder; a plain file has no state attribute at all.
struct Stored {
    bool in_sync = false;
    bool dehydrated = false;
    bool population = false;  // folders: filled on demand
};

std::string format_stored(const Stored& s);
Stored parse_stored(std::string_view text);

// Lets this process, the files' owner, reach the attributes and content of a real file whose
// permissions keep everyone out (a dehydrated placeholder), for as long as the grant lives.
// Grants of one file share one change of its mode; the last one puts the mode back, unless
// set_mode gave the mode it must keep. Needless for a file that is open to this process
// (root, or permissions that allow it): nothing is changed then.
class OwnerAccess {
public:
    OwnerAccess() = default;
    // A path of the file itself (not followed when it is a symbolic link).
    static OwnerAccess grant(const std::filesystem::path& path);
    OwnerAccess(OwnerAccess&& o) noexcept { *this = std::move(o); }
    OwnerAccess& operator=(OwnerAccess&& o) noexcept;
    ~OwnerAccess() { release(); }

private:
    void release();
    int opath_ = -1;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
};

// Runs op() (an int-returning system call wrapper that sets errno); when it fails with EACCES
// on a regular file of ours whose permissions are all off, runs it again under a grant.
template <class Op>
auto with_owner_access(const std::filesystem::path& path, Op op) -> decltype(op()) {
    auto r = op();
    if (r >= 0 || errno != EACCES) return r;
    OwnerAccess access = OwnerAccess::grant(path);
    return op();
}

// One attribute's value (nothing when absent), and the names of all of them.
std::expected<std::optional<std::string>, std::string> fd_attr(int fd, const char* name);
std::expected<std::vector<std::string>, std::string> fd_attr_names(int fd);

// Nothing for a plain file (or a file system without user attributes).
std::expected<std::optional<Stored>, std::string> read_stored(int fd);
std::expected<std::optional<Stored>, std::string> read_stored(const std::filesystem::path& path);
std::expected<void, std::string> write_stored(int fd, const Stored& s);

// fchmod, also when the file is under a grant: its last one leaves this mode behind.
int set_mode(int fd, mode_t mode);
// The permissions the placeholder shows; 0644 when none were kept.
mode_t logical_mode(int fd);
mode_t logical_mode(const std::filesystem::path& path);
std::expected<void, std::string> write_logical_mode(int fd, mode_t mode);
// Turns a dehydrated placeholder into an empty changed local file, for a program that replaces
// its content whole: no longer dehydrated nor in sync, its permissions back. The fd is open
// for writing.
std::expected<void, std::string> materialize(int fd);

// Frees every block of the file and keeps its size.
std::expected<void, std::string> free_content(int fd, std::int64_t size);
// Puts back access and modification times that writing or freeing blocks moved.
void restore_times(int fd, const struct stat& before);

// The path the descriptor was opened with, as the kernel resolved it.
std::expected<std::filesystem::path, std::string> fd_path(int fd);

std::string errno_text();

// A refusal of this layer's own, as its text.
inline std::unexpected<std::string> cf_fail(int code) { return std::unexpected(cf_error_text(code)); }

// The stored identity's bytes; empty when there is none.
std::expected<std::string, std::string> read_identity(int fd);

// The root is the path or one of its folders, compared by whole components.
bool path_within(const std::filesystem::path& root, const std::filesystem::path& p);

// ---- between the provider's connection and the filter mounted over its root ----

// Fills a dehydrated placeholder (a path this process reaches the real file by) through the
// provider connected to the root, as a request of the process `pid`; at once when it is full.
std::expected<void, std::string> fill_placeholder(const std::filesystem::path& root,
                                                  const std::filesystem::path& file, std::uint32_t pid);

struct Filter;
// The mount table's type of the filter.
inline constexpr const char* kFilterFsType = "fuse.cloud-files";
// How many mounts of the filter the mount table lists right at the path (its escapes, \040
// for a space and so on, taken out).
int filters_listed_at(const std::filesystem::path& p);
std::string unescape_mount_field(std::string_view s);
// Mounts the filter over the (canonical) root, also known by the name given; its files are
// served from beneath the mount.
std::expected<std::shared_ptr<Filter>, std::string> mount_filter(const std::filesystem::path& root,
                                                                 const std::filesystem::path& given);
// Unmounts and ends the filter's threads. Requests still waiting for a fill must be ended first.
void unmount_filter(const std::shared_ptr<Filter>& filter);

}  // namespace platform::cf::detail
