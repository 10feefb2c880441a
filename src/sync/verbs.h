#pragma once
// The file verbs that Explorer hands over with "--sync-keep": keep a file (or a folder's
// flow) always, free it, keep it as opened, open its platform page or copy that page's
// address. A verb never reports an error: whatever it cannot do, the sync is woken.
#include "localfiles/local.h"
#include "sync/sync.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace wl::sync {

// What the verbs reach in the application; an empty one does nothing.
struct FileVerbLinks {
    std::function<void(const std::string& page)> open_path_later;  // a platform page, in its window
    std::function<std::string()> platform_address;                 // the platform's web address as text
    std::function<void(const std::string& text)> copy_text;        // to the clipboard; failures ignored
    std::function<std::int64_t()> unix_seconds;                    // the clock; none: the system's
};

// The platform page of a synced file.
std::string file_page(std::string_view id);

// The id of the store's entry for a local path (ASCII case ignored), none for a path
// outside the sync folder, a file the store does not know, or a store that cannot be used.
std::optional<std::string> find_entry_for_path(localfiles::Local& local, std::string_view path);

// "open" opens the file's platform page, any other verb ("link") copies its address; a file
// the platform does not know yet gets a notice instead, at most once a minute per path.
void open_or_link_file(Sync& sync, localfiles::Local& local, std::string_view verb, std::string_view path,
                       const FileVerbLinks& links);

void run_file_verb(Sync& sync, localfiles::Local& local, std::string_view verb, std::string_view path,
                   const FileVerbLinks& links);

}  // namespace wl::sync
