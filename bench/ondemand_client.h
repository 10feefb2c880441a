#pragma once
// The client's own files on demand, for the benches that fill placeholders: the sync state
// against the one-file server, the store reaching the real files beneath the filter as the
// application wires it, and the platform's one file known to the store as an online entry.
#include "framework/state.h"
#include "localfiles/local.h"
#include "localstore/store.h"
#include "platform/cloud_files.h"
#include "sync/config.h"
#include "sync/curl_agent.h"
#include "sync/sync.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace wl::bench {

// The run folder's own registrations and runtime folder, so that nothing of the user's is used.
inline void use_run_folder(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir / "data");
    std::filesystem::create_directories(dir / "run");
    ::chmod((dir / "run").c_str(), 0700);
    ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (dir / "run").c_str(), 1);
}

// The sync state with its key and folder, and the store, in `app`.
inline void manage_on_demand_client(fw::StateRegistry& app, const std::filesystem::path& dir,
                                    const std::filesystem::path& folder, const std::string& base) {
    sync::Config config;
    config.key = "sync-key";
    config.folder = folder.string();
    const sync::SyncPaths paths{dir / "cfg/sync.json", dir};
    sync::save_sync_config(paths, config);
    app.manage<sync::Sync>(paths);
    auto state = app.state<sync::Sync>();
    state->links.base_url = [base] { return base; };
    state->links.make_agent = sync::make_curl_agent;
    app.manage<localfiles::Local>(localfiles::RootSource([s = state.get()] { return sync::sync_root(s->config); }),
                                  localfiles::FolderReach(&platform::cf::backing_path));
}

// The platform's file as the store knows it before anything of it is here.
inline localstore::Entry online_entry(const std::string& id, const std::string& rel, std::uint64_t size) {
    localstore::Entry e;
    e.id = id;
    e.rel = rel;
    e.size = size;
    e.keep = localstore::Keep::online;
    return e;
}

}  // namespace wl::bench
