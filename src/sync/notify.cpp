#include "sync/notify.h"

#include "sync/sync.h"

namespace wl::sync {

void show_sync_toast(Sync& sync, const std::string& tag, const std::string& title, const std::string& body,
                     const std::optional<std::string>& rel) {
    if (!sync.links.toast) return;
    std::optional<std::string> reveal;
    if (rel) {
        // The rel's "/" stay as they are: the file manager takes them as they come.
        if (auto root = sync_root(sync.config)) reveal = root->string() + "/" + *rel;
    }
    sync.links.toast(tag, title, body, reveal);
}

}  // namespace wl::sync
