/*
 * Answers the sync page: it gathers a snapshot of configuration, store and status, changes
 * settings, and opens the folder or a file in it. The setters share one path: load the
 * configuration, change and save it under its lock, then kick the sync. Configuration, store and
 * status are visited one after another, so a snapshot can mix slightly different moments.
 */
#include "sync/commands.h"

#include "base/json_text.h"
#include "config/desktop_texts.h"
#include "localfiles/operations.h"
#include "localstore/fsutil.h"
#include "localstore/keep.h"
#include "platform/cloud_files.h"

#include <cstdlib>
#include <set>
#include <sys/stat.h>

namespace wl::sync {

namespace {

std::optional<std::string> env_text(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    std::string text = v;
    // Text that is not valid UTF-8 counts as unset, so device_name goes on to its next source.
    if (base::valid_utf8(text) != text) return std::nullopt;
    return text;
}

// A place key that names no place would match every file lacking that field.
bool names_a_place(const std::string& key) { return !key.empty() && key != "ws:" && key != "unfiled:"; }

}  // namespace

std::string device_name() {
    auto name = env_text("COMPUTERNAME");
    if (!name) name = env_text("HOSTNAME");
    constexpr auto system = config::desktop_text("sync.device_system");
    if (!name || name->empty()) return std::string(system);
    return *name + " (" + std::string(system) + ")";
}

std::expected<fw::Json, std::string> collect_sync_info(Sync& sync, localfiles::Local& local, bool background) {
    sync.config.ensure_loaded();
    auto config = sync.config.config.with([](Config& c) { return c; });
    if (!config) return std::unexpected("lock");
    auto store = localfiles::with_store_sync_info(local);
    if (!store) return std::unexpected(store.error());
    // A status that cannot be read is replaced by a default one below, while a missing
    // configuration or store fails the whole reply.
    auto status = sync.status.with([](SyncStatus& s) { return s; });
    fw::Json j = fw::Json::object();
    j["device_id"] = config->device_id;
    j["device_name"] = device_name();
    j["has_key"] = !config->key.empty();
    j["user_id"] = config->user_id;
    j["paused"] = config->paused;
    j["background"] = background;
    j["root"] = store->root;
    j["used"] = store->used;
    j["limit"] = store->limit;
    j["status"] = status_json(status ? *status : SyncStatus{});
    j["on_demand"] = config->on_demand;
    j["on_demand_supported"] = true;
    return j;
}

void set_sync_paused(Sync& sync, bool paused) {
    // The whole configuration is saved, not just this field, so the stored one has to be loaded
    // first.
    sync.config.ensure_loaded();
    (void)sync.config.config.with([&](Config& c) {
        c.paused = paused;
        save_sync_config(sync.config.paths(), c);
    });
    kick_sync(sync);
}

std::expected<void, std::string> set_sync_key(Sync& sync, const std::string& key, const std::string& user_id) {
    if (key.size() < 4 || key.size() > 200 || !key.starts_with(kSyncKeyPrefix)) return std::unexpected("bad key");
    sync.config.ensure_loaded();
    (void)sync.config.config.with([&](Config& c) {
        // Compared before user_id is overwritten. Going from user "7" to "8" clears the choices; a
        // first key, or a new key for "7", keeps them.
        if (!c.user_id.empty() && c.user_id != user_id) c.flows.clear();
        c.key = key;
        c.user_id = user_id;
        save_sync_config(sync.config.paths(), c);
    });
    kick_sync(sync);
    return {};
}

std::expected<void, std::string> open_synced_file(Sync& sync, const std::string& rel, localfiles::Opener& opener) {
    // Checked before the folder is asked for: an absolute path, "." or ".." would name a
    // file outside the sync folder.
    if (!localstore::rel_is_safe(rel)) return std::unexpected("bad path");
    auto root = sync_root(sync.config);
    if (!root) return std::unexpected(root.error());
    auto path = localstore::checked_join(*root, rel);
    if (!path) return std::unexpected(path.error());
    // Looked at beneath files on demand's filter; the opened program goes through it.
    struct stat st;
    // Any failure of stat counts as "not_here", including a link whose target is gone.
    if (::stat(platform::cf::backing_path(*path).c_str(), &st) != 0) return std::unexpected("not_here");
    return opener.open_path(*path);
}

std::expected<void, std::string> set_flow_keep(Sync& sync, localfiles::Local& local, const std::string& key,
                                               localstore::Keep keep) {
    if (!names_a_place(key)) return std::unexpected("unknown");
    auto places = sync.status.with([](SyncStatus& s) { return s.places; }).value_or(std::vector<SyncPlace>{});
    std::set<std::string> affected{key};
    // Places may be listed in any order, so the passes repeat until one adds nothing. For key A
    // with C (parent B) listed before B (parent A), the first pass adds B, the second C, and the
    // third ends the loop. Known keys do not count as growth, so even a circle of parents ends.
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& p : places)
            if (affected.contains(p.parent) && affected.insert(p.key).second) grew = true;
    }
    sync.config.ensure_loaded();
    (void)sync.config.config.with([&](Config& c) {
        // Everything below the place loses its own choice and inherits again. The key is in the
        // set too, so its new mode must be stored after the erasing.
        for (const auto& k : affected) c.flows.erase(k);
        c.flows[key] = keep;
        save_sync_config(sync.config.paths(), c);
    });
    localstore::PlaceSelection sel;
    // The prefix decides which field selects the files: "ws:12" gives workspace "12", and
    // "unfiled:12" gives unfiled "12". The check at the top ensures that something follows the
    // prefix. Only other keys pass on the set of places below them.
    if (key.starts_with("unfiled:")) sel.unfiled = key.substr(8);
    else if (key.starts_with("ws:")) sel.workspace = key.substr(3);
    else {
        sel.key = key;
        sel.keys = affected;
    }
    // The choice is already saved at this point; a store error is returned without undoing it and
    // without a kick.
    if (auto applied = localfiles::with_store_keep_flow(local, sel, keep); !applied) return applied;
    kick_sync(sync);
    return {};
}

std::expected<void, std::string> open_sync_folder(localfiles::Local& local, localfiles::Opener& opener) {
    // The folder comes from the store here, whereas open_synced_file asks the configuration.
    auto root = localfiles::with_store_root(local);
    if (!root) return std::unexpected(root.error());
    return opener.open_path(*root);
}

}  // namespace wl::sync
