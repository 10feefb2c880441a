#pragma once
// Cloud files: sync roots whose files may be placeholders, files that stand for content kept
// by a provider program and that the provider fills (hydrates) when someone asks for it.
//
// The numbers (state flags, attributes, pin states, the flags of each call) are the ones the
// clients of this layer were written against. What Linux lacks is kept by us:
// - registrations: one JSON file, sync-roots.json under $XDG_DATA_HOME/cloud-files;
// - placeholder state, identity and pin: user extended attributes of the file or folder;
// - a dehydrated file keeps its size as a sparse file (all of it a hole). It is marked
//   dehydrated before its blocks are freed and stays so until a hydration has written every
//   byte, so it is never taken for content: open_for_reading refuses it.
// - hydration: the connected provider listens on a Unix socket per sync root (in
//   $XDG_RUNTIME_DIR, else a 0700 folder of ours under /tmp), next to an flock'ed lock file
//   that makes one provider per root. A request from the provider's own process is a call;
//   from another process (the stand-in command) it goes through the socket, from the same
//   user only. Either way the provider's fetch-data callback is called, and the request is
//   done when execute_transfer has delivered every byte of the file or a failure status.
//
// Errors are texts, as the system's: errno texts for file-system failures, and the texts
// below (cf_error_text) for what only this layer refuses.
#include "base/unique_fd.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform::cf {

// Placeholder state flags.
inline constexpr std::uint32_t kStatePlaceholder = 0x1;
inline constexpr std::uint32_t kStateInSync = 0x8;

// File attributes.
inline constexpr std::uint32_t kAttributeReadonly = 0x1;
inline constexpr std::uint32_t kAttributeDirectory = 0x10;
inline constexpr std::uint32_t kAttributeNormal = 0x80;
inline constexpr std::uint32_t kAttributeOffline = 0x1000;
inline constexpr std::uint32_t kAttributePinned = 0x80000;
inline constexpr std::uint32_t kAttributeUnpinned = 0x100000;
inline constexpr std::uint32_t kAttributeRecallOnDataAccess = 0x400000;

enum class PinState : std::uint32_t { unspecified = 0, pinned = 1, unpinned = 2 };
enum class InSyncState : std::uint32_t { not_in_sync = 0, in_sync = 1 };

// Placeholder create flags.
inline constexpr std::uint32_t kCreateDisableOnDemandPopulation = 0x1;
inline constexpr std::uint32_t kCreateMarkInSync = 0x2;
// Convert flags.
inline constexpr std::uint32_t kConvertMarkInSync = 0x1;
inline constexpr std::uint32_t kConvertDehydrate = 0x2;
inline constexpr std::uint32_t kConvertEnableOnDemandPopulation = 0x4;
// Update flags.
inline constexpr std::uint32_t kUpdateMarkInSync = 0x2;
inline constexpr std::uint32_t kUpdateDehydrate = 0x4;
// Connect flags (accepted; the process id and the full path are always given).
inline constexpr std::uint32_t kConnectRequireProcessInfo = 0x2;
inline constexpr std::uint32_t kConnectRequireFullFilePath = 0x4;

// Completion statuses of a transfer.
inline constexpr std::uint32_t kStatusSuccess = 0;
inline constexpr std::uint32_t kStatusUnsuccessful = 0xC0000001;

// Codes of the refusals of this layer, and their texts ("The file is not a cloud file.
// (os error 376)").
inline constexpr int kErrorInvalidParameter = 87;
inline constexpr int kErrorProviderNotRunning = 362;
inline constexpr int kErrorNotACloudFile = 376;
inline constexpr int kErrorNotInSync = 377;
inline constexpr int kErrorAlreadyConnected = 378;
inline constexpr int kErrorInvalidRequest = 380;
inline constexpr int kErrorUnsuccessful = 389;
inline constexpr int kErrorProviderTerminated = 404;
inline constexpr int kErrorNotASyncRoot = 405;
inline constexpr int kErrorRequestTimeout = 426;
std::string cf_error_text(int code);

// The longest identity a placeholder keeps.
inline constexpr std::size_t kMaxIdentityLength = 4096;

// Times as file times: 100 ns steps since 1601-01-01 UTC. 0 means "leave as it is".
inline constexpr std::int64_t kFileTimeUnixEpoch = 116'444'736'000'000'000;
// Saturates at the ends of the range rather than overflowing.
constexpr std::int64_t file_time_from_unix_seconds(std::int64_t s) {
    std::int64_t t = 0;
    if (__builtin_mul_overflow(s, 10'000'000, &t) || __builtin_add_overflow(t, kFileTimeUnixEpoch, &t))
        return s < 0 ? INT64_MIN : INT64_MAX;
    return t;
}

struct BasicInfo {
    std::int64_t creation_time = 0;
    std::int64_t last_access_time = 0;
    std::int64_t last_write_time = 0;
    std::int64_t change_time = 0;
    std::uint32_t attributes = 0;
};

struct FsMetadata {
    BasicInfo basic;
    std::int64_t file_size = 0;
};

// ---- sync roots -----------------------------------------------------------------------

struct SyncRootInfo {
    std::string id;
    std::filesystem::path path;
    std::string display_name;
    std::string icon_resource;
    std::string version;
    std::uint32_t hydration_policy = 0;
    std::uint32_t hydration_policy_modifier = 0;
    std::uint32_t population_policy = 0;
    std::uint32_t in_sync_policy = 0;
    std::uint32_t hardlink_policy = 0;
    std::uint32_t protection_mode = 0;
    bool show_siblings_as_group = false;
    bool operator==(const SyncRootInfo&) const = default;
};

// $XDG_DATA_HOME/cloud-files/sync-roots.json ($HOME/.local/share/...); nothing without HOME.
std::optional<std::filesystem::path> registrations_file();

// Registers (or registers again, replacing the earlier record of the id or of the folder) an
// existing folder as a sync root. A folder inside or above another root is refused.
[[nodiscard]] std::expected<void, std::string> register_sync_root(const SyncRootInfo& info);
// A failure when the id is not registered.
[[nodiscard]] std::expected<void, std::string> unregister_sync_root(std::string_view id);
// Every registration, in the file's order; empty when there is no file or it is unreadable.
std::vector<SyncRootInfo> registered_sync_roots();
// The registration whose root holds the path (or is the path).
std::optional<SyncRootInfo> sync_root_of(const std::filesystem::path& path);

// ---- provider connection --------------------------------------------------------------

using ConnectionKey = std::int64_t;

// What a fetch-data callback learns of the request. The keys name the request in
// execute_transfer and report_provider_progress.
struct CallbackInfo {
    ConnectionKey connection_key = 0;
    void* callback_context = nullptr;
    std::filesystem::path normalized_path;
    std::string file_identity;  // the bytes stored with the placeholder; empty for none
    std::int64_t file_size = 0;
    std::int64_t transfer_key = 0;
    std::int64_t request_key = 0;
    std::uint32_t process_id = 0;  // the process that asked for the content
};

struct FetchDataParameters {
    std::int64_t required_file_offset = 0;
    std::int64_t required_length = 0;
};

// Called on a thread of the layer, once per request; it should return soon and serve the
// request from a thread of its own.
using FetchDataCallback = void (*)(const CallbackInfo& info, const FetchDataParameters& params);

// Makes this process the provider of a registered sync root. One provider per root,
// machine-wide: a second one is refused with kErrorAlreadyConnected.
[[nodiscard]] std::expected<ConnectionKey, std::string> connect_sync_root(const std::filesystem::path& root,
                                                                          FetchDataCallback fetch_data,
                                                                          void* callback_context,
                                                                          std::uint32_t flags);
// Stops listening; requests still open are completed with kErrorProviderTerminated.
[[nodiscard]] std::expected<void, std::string> disconnect_sync_root(ConnectionKey key);

struct TransferData {
    std::uint32_t completion_status = kStatusSuccess;
    std::string_view buffer;  // length = buffer.size()
    std::int64_t offset = 0;
    // The provider has nothing after this transfer's end.
    bool last = false;
};

// Writes content of an open request. The content is gathered beside the placeholder and takes
// its place only when it is whole, so no program ever sees part of it. A success status with
// bytes places them at the offset, also past the placeholder's size (the file then grows to
// the content's). The request completes with the transfer marked last: filled when every byte
// before its end was given and the content is at least the placeholder's size, failed
// otherwise. Any other status ends the request as failed; the placeholder stays online only.
[[nodiscard]] std::expected<void, std::string> execute_transfer(ConnectionKey key, std::int64_t transfer_key,
                                                                std::int64_t request_key, const TransferData& data);
// Tells the waiting side how far the provider is; every report (and every transfer)
// restarts the request's time-out.
[[nodiscard]] std::expected<void, std::string> report_provider_progress(ConnectionKey key,
                                                                        std::int64_t transfer_key,
                                                                        std::int64_t total,
                                                                        std::int64_t completed);

// A request that sees neither a transfer nor a progress report for this long fails with
// kErrorRequestTimeout. 60 s; tests shorten it.
void set_request_timeout(std::chrono::milliseconds timeout);

// ---- placeholders -----------------------------------------------------------------------

struct PlaceholderCreateInfo {
    std::string relative_file_name;  // one name, no separators
    FsMetadata metadata;             // attributes: kAttributeDirectory for a folder
    std::string identity;
    std::uint32_t flags = 0;
};

// Creates each placeholder in the base folder; the first failure ends the call. A file
// placeholder is created dehydrated, with its size. An existing name is a failure.
[[nodiscard]] std::expected<void, std::string> create_placeholders(const std::filesystem::path& base,
                                                                   std::span<const PlaceholderCreateInfo> items);

// A handle for the calls below: files open for reading and writing, folders for reading. A
// dehydrated placeholder keeps every program out of its real file; the handle lets this
// process, its owner, in for as long as it is open.
class PlaceholderHandle {
public:
    PlaceholderHandle() = default;
    PlaceholderHandle(base::UniqueFd fd, std::shared_ptr<void> access) : fd_(std::move(fd)), access_(std::move(access)) {}
    int get() const { return fd_.get(); }
    explicit operator bool() const { return static_cast<bool>(fd_); }

private:
    base::UniqueFd fd_;
    std::shared_ptr<void> access_;
};
[[nodiscard]] std::expected<PlaceholderHandle, std::string> open_for_placeholder(const std::filesystem::path& path);

[[nodiscard]] std::expected<void, std::string> convert_to_placeholder(int fd, std::string_view identity,
                                                                      std::uint32_t flags);
// Refused (kErrorNotACloudFile) for a plain file.
[[nodiscard]] std::expected<void, std::string> set_in_sync_state(int fd, InSyncState state);
// New times (0 leaves one as it is) and, for a file that is or becomes dehydrated, a new
// size; the content of a full file is never cut, so a new size needs kUpdateDehydrate
// there. The identity stays unless one is given.
[[nodiscard]] std::expected<void, std::string> update_placeholder(int fd, const FsMetadata* metadata,
                                                                  std::optional<std::string_view> identity,
                                                                  std::uint32_t flags);
// Blocks until the provider has filled the file (at once when it is full).
[[nodiscard]] std::expected<void, std::string> hydrate_placeholder(int fd, std::int64_t offset, std::int64_t length);
// Frees the content; only an in-sync placeholder can be emptied, so unsent changes stay.
[[nodiscard]] std::expected<void, std::string> dehydrate_placeholder(int fd, std::int64_t offset, std::int64_t length);
// Back to a plain file or folder with its content; refused while the file is dehydrated,
// which would leave a plain file of zeros.
[[nodiscard]] std::expected<void, std::string> revert_placeholder(int fd);
[[nodiscard]] std::expected<void, std::string> set_pin_state(int fd, PinState state);

struct PlaceholderBasicInfo {
    PinState pin_state = PinState::unspecified;
    InSyncState in_sync_state = InSyncState::not_in_sync;
    std::uint32_t identity_length = 0;  // the whole identity's length
    std::string identity;               // at most identity_capacity bytes of it
};
[[nodiscard]] std::expected<PlaceholderBasicInfo, std::string> placeholder_basic_info(int fd,
                                                                                      std::size_t identity_capacity);

// The attributes of the path, nothing when it cannot be read.
std::optional<std::uint32_t> file_attributes(const std::filesystem::path& path);
// The placeholder state flags of the path; 0 for a plain file.
[[nodiscard]] std::expected<std::uint32_t, std::string> placeholder_state(const std::filesystem::path& path);

// Opens a file's content for reading, as uploads and hashing must: a dehydrated placeholder
// has none here and is refused with "No data available (os error 61)".
[[nodiscard]] std::expected<base::UniqueFd, std::string> open_for_reading(const std::filesystem::path& path);

// ---- the filter: how every other program sees a connected root ----
// While this process is connected as a root's provider, a FUSE file system of ours is mounted
// over the root's folder: programs see the real files through it, and reading or writing a
// dehydrated placeholder first fills it through the provider's fetch-data callback. This
// process reaches the real files beneath through a descriptor of the folder that it opened
// before mounting, never through the mount, so that its own work never waits on itself.
// Where the machine has no FUSE, the connection goes on without the filter (logged): its
// placeholders then open only through hydrate_placeholder, and never read as zeros.

// Whether this process has the filter mounted over the root now.
bool filter_mounted(const std::filesystem::path& root);
// The path by which this process reaches the real file of a path inside a root that it has
// the filter mounted over (/proc/self/fd/N/rest); any other path as it is. Never give such a
// path to another program: it means something else there.
std::filesystem::path backing_path(const std::filesystem::path& path);
// The path other programs use for a path that backing_path gave; any other path as it is.
std::filesystem::path visible_path(const std::filesystem::path& path);
// Takes away a mount of the filter that a provider left over the folder when it ended without
// unmounting (the folder then fails with "Transport endpoint is not connected"), so that the
// folder shows its real files again. Nothing to do is a success; a mount whose provider still
// serves it is left alone.
[[nodiscard]] std::expected<void, std::string> recover_stale_filter(const std::filesystem::path& root);

}  // namespace platform::cf
