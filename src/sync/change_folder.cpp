#include "sync/change_folder.h"

#include "base/json_text.h"
#include "localstore/fsutil.h"
#include "localstore/store.h"
#include "localstore/text.h"
#include "platform/cloud_files.h"

#include <atomic>
#include <cerrno>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

namespace wl::sync {

namespace fs = std::filesystem;

namespace {

// Two moves at once would each read the old folder as theirs and could strand files
// between them.
std::atomic<bool> g_changing{false};

std::string lossy_text(const fs::path& p) { return base::valid_utf8(p.string()); }

// The form both folders are compared in: lower case, "/" for "\".
std::string comparable(const fs::path& p) {
    std::string t = localstore::unicode_lower(lossy_text(p));
    for (char& c : t)
        if (c == '\\') c = '/';
    return t;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// Another product's synchronised folder would fight ours over every file in it.
bool belongs_to_other_sync(const fs::path& p) {
    for (const auto& part : p) {
        const std::string name = localstore::unicode_lower(lossy_text(part));
        if (name.starts_with("onedrive") || name == "google drive" || name == "icloud drive" || name == "dropbox" ||
            name == "mobile documents")
            return true;
    }
    return false;
}

// The checks that change nothing, in the order that decides which code a page sees.
std::expected<void, std::string> check_target(Sync& sync, const fs::path& cur, const fs::path& target) {
    const std::string t = comparable(target);
    const std::string c = comparable(cur);
    if (t.starts_with("//")) return std::unexpected("network");
    if (t == c || t.starts_with(c + "/") || c.starts_with(t + "/")) return std::unexpected("inside");
    if (belongs_to_other_sync(target)) return std::unexpected("other_sync");
    std::error_code ec;
    if ((void)fs::status(target, ec); !ec) {
        fs::directory_iterator it(target, ec);
        if (ec || it != fs::directory_iterator()) return std::unexpected("not_empty");
    }
    auto on_demand = sync.config.config.with([](Config& cfg) { return cfg.on_demand; });
    if (!on_demand) return std::unexpected("lock");
    // The switch is stored only once it has succeeded: the filter may be mounted over the
    // folder before the setting says so, and a mounted folder cannot be moved.
    if (*on_demand || platform::cf::filter_mounted(cur)) return std::unexpected("on_demand");
    return {};
}

// A pass that is still running after the wait would write into a folder being moved.
bool wait_for_idle(Sync& sync, const FolderChangeWait& wait) {
    for (unsigned i = 0; i < wait.polls; ++i) {
        if (!sync.running.load()) return true;
        std::this_thread::sleep_for(wait.poll);
    }
    return !sync.running.load();
}

std::string error_text(const std::error_code& ec) { return localstore::os_error_text(ec.value()); }

// Moves the folder (rename, else copy) and opens the store there. On any failure the old
// folder is left as it was: a store left naming a folder whose files are gone would read
// every file as deleted.
std::expected<localstore::LocalStore, std::string> move_and_open(const fs::path& cur, const fs::path& target) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(cur, ec))) {
        auto opened = localstore::open_store(target);
        if (!opened) return std::unexpected(opened.error());
        return std::move(*opened);
    }
    fs::rename(cur, target, ec);
    if (!ec) {
        auto opened = localstore::open_store(target);
        if (opened) return std::move(*opened);
        std::error_code back;
        fs::rename(target, cur, back);
        return std::unexpected(opened.error());
    }
    if (auto copied = copy_folder_tree(cur, target); !copied) {
        std::error_code ignored;
        fs::remove_all(target, ignored);
        return std::unexpected("copy: " + copied.error());
    }
    auto opened = localstore::open_store(target);
    if (!opened) {
        std::error_code ignored;
        fs::remove_all(target, ignored);
        return std::unexpected(opened.error());
    }
    // Both folders stay when the old one cannot be removed; the sync goes on in the new one.
    std::error_code ignored;
    fs::remove_all(cur, ignored);
    return std::move(*opened);
}

std::expected<std::string, std::string> move_under_store_lock(Sync& sync, localfiles::Local& local,
                                                              const fs::path& cur, const fs::path& target) {
    return local.with_store([&](localstore::LocalStore& s) -> std::expected<std::string, std::string> {
        // The record in memory may hold changes whose save failed: they reach the record file,
        // with the journal folded in, or the folder does not move.
        if (auto saved = localstore::flush_record(s); !saved) return std::unexpected(saved.error());
        stop_folder_watcher(sync);
        std::error_code ec;
        if (auto parent = target.parent_path(); !parent.empty()) {
            fs::create_directories(parent, ec);
            if (ec) return std::unexpected(error_text(ec));
        }
        if (fs::exists(fs::status(target, ec))) {
            fs::remove(target, ec);  // empty, as the checks found it
            if (ec) return std::unexpected(error_text(ec));
        }
        auto opened = move_and_open(cur, target);
        if (!opened) return std::unexpected(opened.error());
        s = std::move(*opened);
        const std::string text = lossy_text(target);
        (void)sync.config.config.with([&](Config& c) {
            c.folder = text;
            save_sync_config(sync.config.paths(), c);
        });
        return text;
    });
}

}  // namespace

std::expected<fs::path, std::string> folder_for_choice(const std::optional<fs::path>& chosen) {
    if (!chosen || chosen->empty() || !chosen->is_absolute()) return std::unexpected("cancelled");
    fs::path p = *chosen;
    // "/data/" names the folder "data": its last part would otherwise be empty.
    while (p.has_relative_path() && p.filename().empty()) p = p.parent_path();
    if (ascii_iequal(p.filename().string(), "Weftlane")) return p;
    return p / "Weftlane";
}

std::expected<std::string, std::string> change_sync_folder(Sync& sync, localfiles::Local& local,
                                                           const fs::path& target, const FolderChangeWait& wait) {
    if (g_changing.exchange(true)) return std::unexpected("busy");
    struct Release {
        ~Release() { g_changing.store(false); }
    } release;

    auto cur = sync_root(sync.config);
    if (!cur) return std::unexpected(cur.error());
    if (auto checked = check_target(sync, *cur, target); !checked) return std::unexpected(checked.error());

    SYNC_HOLD.store(true);
    std::expected<std::string, std::string> result = std::unexpected("busy");
    if (wait_for_idle(sync, wait)) result = move_under_store_lock(sync, local, *cur, target);

    SYNC_HOLD.store(false);
    start_folder_watcher(sync);
    if (sync.links.register_explorer_verbs) sync.links.register_explorer_verbs();
    kick_sync(sync);
    return result;
}

std::expected<void, std::string> copy_folder_tree(const fs::path& source, const fs::path& target) {
    std::error_code ec;
    fs::create_directories(target, ec);
    if (ec) return std::unexpected(error_text(ec));
    fs::directory_iterator it(source, ec);
    if (ec) return std::unexpected(error_text(ec));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path from = it->path();
        const fs::path to = target / from.filename();
        const fs::file_status st = fs::symlink_status(from, ec);
        if (ec) return std::unexpected(error_text(ec));
        if (fs::is_symlink(st)) {
            auto link = fs::read_symlink(from, ec);
            if (ec) return std::unexpected(error_text(ec));
            fs::remove(to, ec);
            fs::create_symlink(link, to, ec);
            if (ec) return std::unexpected(error_text(ec));
        } else if (fs::is_directory(st)) {
            if (auto copied = copy_folder_tree(from, to); !copied) return copied;
        } else if (fs::is_regular_file(st)) {
            fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
            if (ec) return std::unexpected(error_text(ec));
            // The store tells changed files by their times too: a copy must not look edited.
            auto when = fs::last_write_time(from, ec);
            if (!ec) fs::last_write_time(to, when, ec);
            if (ec) return std::unexpected(error_text(ec));
        }
        // A pipe, socket or device holds no content to copy, and reading one could hang.
    }
    if (ec) return std::unexpected(error_text(ec));
    return {};
}

}  // namespace wl::sync
