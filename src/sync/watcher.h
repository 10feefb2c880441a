#pragma once
// A recursive watcher of the sync folder over inotify. Folders that appear later get their
// own watch (and are scanned, so files made before the watch was in place are still seen);
// a folder moved inside the tree keeps its watch under its new name; a full event queue is
// reported as one change of the whole folder.
#include "sync/kick.h"

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace wl::sync {

enum class WatchKind { access, create, modify, remove, rename, other };

struct WatchEvent {
    WatchKind kind = WatchKind::other;
    std::vector<std::filesystem::path> paths;  // absolute
};
struct WatchError {
    std::string text;
};
using WatchResult = std::variant<WatchEvent, WatchError>;
// Runs on the watcher's own thread.
using WatchCallback = std::function<void(const WatchResult&)>;

class FolderWatcher {
public:
    [[nodiscard]] static std::expected<std::unique_ptr<FolderWatcher>, std::string> create(WatchCallback callback);
    ~FolderWatcher();
    FolderWatcher(const FolderWatcher&) = delete;
    FolderWatcher& operator=(const FolderWatcher&) = delete;

    // Watches the folder and everything under it; once per watcher.
    [[nodiscard]] std::expected<void, std::string> watch(const std::filesystem::path& root);

    struct Impl;

private:
    explicit FolderWatcher(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
    std::thread thread_;
};

// Whether a path names something the sync cares about: not the store's own folder
// (".weftlane", compared exactly, below `root`) and no partial download (".weftlane-part").
bool counts_as_change(const std::filesystem::path& path, const std::filesystem::path& root);

// The watcher's callback: one kick for an event with at least one path that counts, unless
// the event only read a file. Errors are dropped.
void watch_event_filter(const WatchResult& result, const KickSender& kick, const std::filesystem::path& root);

}  // namespace wl::sync
