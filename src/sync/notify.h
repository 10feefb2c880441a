#pragma once
// The notifications of the folder sync: each tag is shown once, a click opens the
// platform's sync page, and one with a file offers to show it in its folder.
#include <optional>
#include <string>

namespace wl::sync {

struct Sync;

// `rel` is relative to the sync folder, "/" between parts.
void show_sync_toast(Sync& sync, const std::string& tag, const std::string& title, const std::string& body,
                     const std::optional<std::string>& rel);

}  // namespace wl::sync
