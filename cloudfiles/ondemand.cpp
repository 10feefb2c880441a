#include "cloudfiles/ondemand.h"

#include "cloudfiles/wrapper.h"
#include "localfiles/operations.h"
#include "localstore/fsutil.h"
#include "platform/cloud_files.h"
#include "platform/utf8.h"

#include <algorithm>
#include <set>
#include <system_error>
#include <utility>

namespace wl::cloudfiles {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDisplayName = "Weftlane";

localstore::PlaceholderState store_state(const PlaceholderState& s) {
    return {s.placeholder, s.in_sync, s.dehydrated, s.pinned, s.unpinned};
}

// The folder part of a '/'-separated path: everything before its last '/'.
std::string_view folder_part(std::string_view rel) {
    auto slash = rel.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
}

// The rest of `path` after `root` when the path's components begin with the root's.
std::optional<fs::path> rest_under(const fs::path& path, const fs::path& root) {
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (r->empty()) continue;  // a trailing separator of the root
        if (p == path.end() || *p != *r) return std::nullopt;
    }
    fs::path rest;
    for (; p != path.end(); ++p) rest /= *p;
    return rest;
}

std::set<std::string> registered_ids() {
    std::set<std::string> ids;
    for (const auto& r : platform::cf::registered_sync_roots()) ids.insert(r.id);
    return ids;
}

}  // namespace

localstore::PlaceholderState CloudPlaceholderFiles::placeholder_state(const fs::path& file) {
    return store_state(cloudfiles::placeholder_state(file));
}

std::expected<void, std::string> CloudPlaceholderFiles::revert_placeholder(const fs::path& file) {
    return cloudfiles::revert_placeholder(file);
}

bool CloudHooks::is_online_only(const fs::path& file) { return placeholder_state(file).dehydrated; }

std::expected<void, std::string> CloudHooks::fill(const fs::path& file) { return hydrate_placeholder(file); }

std::expected<void, std::string> CloudHooks::free_up_space(const fs::path& file) {
    // The store marks the file with its entry's id before it frees it; a file that still has
    // no identity (a plain file the mark could not convert, a placeholder made without one)
    // keeps its content.
    if (!placeholder_state(file).placeholder || !cloudfiles::placeholder_identity(file))
        return std::unexpected("no identity");
    if (auto r = dehydrate_placeholder(file); !r) return r;
    return set_pin_state(file, std::nullopt);
}

std::optional<std::string> CloudHooks::placeholder_identity(const fs::path& file) {
    auto id = cloudfiles::placeholder_identity(file);
    if (id && id->empty()) return std::nullopt;
    return id;
}

void CloudHooks::mark_local(const fs::path& file, std::string_view identity, bool pinned) {
    if (auto rest = rest_under(file, root)) {
        std::string rel = platform::make_valid_utf8(rest->string());
        std::replace(rel.begin(), rel.end(), '\\', '/');
        (void)ensure_dirs(root, folder_part(rel));
    }
    (void)mark_in_sync(file, identity);
    // Never unpinned here: freeing a file's space is the user's choice alone.
    (void)set_pin_state(file, pinned ? std::optional<bool>(true) : std::nullopt);
}

std::expected<void, std::string> CloudHooks::create_placeholder_at(const fs::path& at, std::string_view rel,
                                                                   std::string_view identity, std::uint64_t size,
                                                                   std::int64_t mtime) {
    const auto slash = rel.rfind('/');
    const std::string_view folder = slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
    const std::string_view name = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
    if (auto r = ensure_dirs(at, folder); !r) return r;
    const fs::path base = folder.empty() ? at : at / fs::path(std::string(folder));
    return create_placeholder(base, name, identity, static_cast<std::int64_t>(size), mtime);
}

std::string icon_resource(std::string_view program) { return std::string(program) + ",0"; }

std::expected<void, std::string> start_on_demand(const OnDemandStart& start) {
    auto folder = start.sync_root();
    if (!folder) return std::unexpected(folder.error());
    // A filter left by a run that ended without taking it away answers nothing: the folder
    // must show its files again before it can be made, registered or connected.
    if (auto recovered = platform::cf::recover_stale_filter(*folder); !recovered)
        return std::unexpected(recovered.error());
    // Already under the filter when this process is connected: made through the real folder.
    if (auto made = localstore::create_folders(platform::cf::backing_path(*folder)); !made)
        return std::unexpected(made.error());

    const auto before = registered_ids();
    const std::string previous_id = start.sync_root_id ? start.sync_root_id() : std::string();
    auto id = register_sync_root(*folder, kDisplayName, icon_resource(start.program), start.version);
    if (!id) return std::unexpected(id.error());
    const bool registered_here = !before.contains(*id);
    start.set_sync_root_id(*id);

    // A failed switch takes back the registration it made and the connection it opened,
    // nothing older: placeholders of an earlier start stay served.
    auto undo = [&](bool connected_here) {
        if (!start.undo_on_failure) return;
        if (connected_here) disconnect_sync_root();
        if (registered_here) {
            (void)unregister_sync_root(*id);
            start.set_sync_root_id(previous_id);
        }
    };

    const bool was_connected = sync_root_connected();
    if (auto connected = connect_sync_root(*folder, start.handler); !connected) {
        undo(false);
        return std::unexpected(connected.error());
    }
    if (!start.local) {
        undo(!was_connected);
        return std::unexpected("not available");
    }
    // From its next operation on, the store reaches the real files beneath the filter just
    // mounted (its reach follows the mount); the hooks work on the paths it hands them.
    auto hooks_for = [](const fs::path& root) { return std::make_shared<CloudHooks>(root); };
    CloudPlaceholderFiles files;
    if (auto attached = localfiles::with_store_attach_hooks(*start.local, hooks_for, files); !attached) {
        undo(!was_connected);
        return std::unexpected(attached.error());
    }
    return {};
}

std::expected<void, std::string> stop_on_demand(localfiles::Local& local, const std::optional<std::string>& sync_root_id) {
    CloudPlaceholderFiles files;
    if (auto detached = localfiles::with_store_detach_hooks(local, files); !detached) return detached;
    disconnect_sync_root();
    if (sync_root_id) (void)unregister_sync_root(*sync_root_id);
    return {};
}

}  // namespace wl::cloudfiles
