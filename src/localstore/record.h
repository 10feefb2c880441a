#pragma once
// Recording synced versions: the operations that write an agreement between a local file
// and the platform into its entry, or add and drop entries without moving content.
#include "localstore/meta.h"
#include "localstore/store.h"

#include <cstdint>
#include <expected>
#include <limits>
#include <string>

namespace wl::localstore {

// The time recorded when size and time could not be shown to belong to the recorded
// content: no file has it, so the next change test hashes the file.
inline constexpr std::int64_t unverified_mtime = -1;
// The time recorded, before the rename, for an entry whose file is being set aside as a
// conflict copy: until the platform's version is put in its place, a missing file is that
// download still to come, not a deletion, and a pass killed in between must not take it for
// one. No file has this time either, so a file found at the path is hashed as usual.
inline constexpr std::int64_t set_aside_mtime = std::numeric_limits<std::int64_t>::min();

// What an upload read of a file: the digest of the bytes sent and the file's size and time
// (in nanoseconds) as they were while it was read. Recorded in place of what the file holds
// once the upload is done, so that an edit saved meanwhile still shows as a change.
struct ReadStamp {
    std::string sha;
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
};

[[nodiscard]] std::expected<void, std::string> mark_synced(LocalStore& s, const std::string& id, const std::string& version,
                                             const std::string& sha);
// mark_synced for content an upload read: the stamp's digest, size and time are recorded
// (the time only while the file still has it); a file gone meanwhile makes the entry online.
[[nodiscard]] std::expected<void, std::string> mark_synced_read(LocalStore& s, const std::string& id,
                                                  const std::string& version, const ReadStamp& read);
// "gone" when the file is no longer there.
[[nodiscard]] std::expected<void, std::string> record_entry(LocalStore& s, const std::string& id, const std::string& rel,
                                              const std::string& version, const ReadStamp& read,
                                              const std::string& org, const std::string& flow,
                                              const std::string& item);
[[nodiscard]] std::expected<void, std::string> update_entry_version(LocalStore& s, const std::string& id,
                                                      const std::string& version, const std::string& sha);
[[nodiscard]] std::expected<void, std::string> add_online_entry(LocalStore& s, const Meta& meta, std::uint64_t size,
                                                  std::int64_t mtime, std::string_view unfiled);
void mark_opened(LocalStore& s, const std::string& id);
// mark_opened's change of the record in memory, for operations that save once at their end;
// true when the entry changed. `written_here`: the content is the user's own, not the
// platform's filled in, so its time never stands for the recorded content and the next change
// test reads the file.
bool mark_opened_unsaved(LocalStore& s, const std::string& id, bool written_here = false);
[[nodiscard]] std::expected<void, std::string> forget_entry(LocalStore& s, const std::string& id);

}  // namespace wl::localstore
