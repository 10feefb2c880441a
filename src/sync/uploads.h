#pragma once
// Sending a file's content to the platform: the announcement, the content to the storage
// address the platform hands out (one PUT, or a resumable multipart upload above 16 MiB),
// and the registration that makes it a version of a file. A multipart upload cut part-way
// resumes with the parts that were accepted, which `uploads.json` remembers.
#include "base/unique_fd.h"
#include "sync/requests.h"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace wl::sync {

inline constexpr std::uint64_t kResumableThreshold = std::uint64_t{16} << 20;
inline constexpr std::uint64_t kPartSize = std::uint64_t{8} << 20;
// The waits before the second and the third attempt of one part.
inline constexpr std::chrono::milliseconds kPartRetryWaits[] = {std::chrono::seconds(2), std::chrono::seconds(4)};

// The content of one upload: the file held open and read in place, its size and time of
// change as they were when it was hashed, so that what is recorded afterwards is what was
// sent.
struct UploadContent {
    base::UniqueFd fd;
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
    std::string sha256;  // 64 lower-case hexadecimal digits
};

// Opens and hashes the file as it is read (never whole in memory). Fails with the system's
// error text, or kChangedWhileRead when the file changed while it was read.
[[nodiscard]] std::expected<UploadContent, std::string> open_upload_content(const std::filesystem::path& file);
inline constexpr std::string_view kChangedWhileRead = "the file changed while it was read";

// Whether the file at the path is no longer what `content` read (saved again, replaced or
// gone): an upload that failed for that reason is tried again once the file has settled.
bool changed_since_read(const std::filesystem::path& file, const UploadContent& content);

// One pending multipart upload.
struct Partial {
    std::string upload_id;
    std::map<std::uint32_t, std::string> parts;  // part number -> ETag
    bool operator==(const Partial&) const = default;
};

struct UploadResult {
    std::string entry_id;
    std::optional<std::string> version;
    bool operator==(const UploadResult&) const = default;
};

// A platform's 403 to the announcement or the registration comes back with `refused` set.
SyncResult<UploadResult> upload_file(const RequestContext& context, std::string_view organization_id,
                                     std::string_view folder_id, std::string_view name,
                                     const UploadContent& content, const std::optional<std::string>& entry_id);

// Failed "no_mpu": the storage takes no multipart uploads.
SyncResult<void> upload_multipart(const RequestContext& context, std::string_view url, std::string_view sha256,
                                  std::string_view name, const UploadContent& content);

// A failed exchange with the storage: no answer is Offline, a status "storage " with the
// status, one space and the first 120 characters of the body.
SyncError map_storage_result(const HttpOutcome& failed);

// The `parts` of the completion: {"etag", "partNumber"} in ascending part number.
nlohmann::json multipart_parts_json(const std::map<std::uint32_t, std::string>& parts);

// `uploads.json` of the store folder; empty when missing or not of the expected form.
std::map<std::string, Partial> load_pending_uploads(const std::filesystem::path& store_folder);
std::map<std::string, Partial> parse_pending_uploads(std::string_view text);
std::string write_pending_uploads(const std::map<std::string, Partial>& uploads);
// Stores the digest's entry, or removes it without one. Failures are ignored: a lost entry
// only means the upload starts afresh.
void save_pending_upload(const std::filesystem::path& store_folder, const std::string& sha256,
                         const std::optional<Partial>& partial);

}  // namespace wl::sync
