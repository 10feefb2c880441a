/*
 * Carries out one file verb for a local path by way of the local store, the caller's links and the
 * sync. run_file_verb sends "open" and "link" to open_or_link_file, which looks up the entry and
 * stops with a notice when there is none. The other verbs become a keep mode, set on the path
 * first and then on its flow if it has one. On that side a failure stays silent and ends in a sync
 * kick.
 */
#include "sync/verbs.h"

#include "localfiles/operations.h"
#include "sync/commands.h"
#include "sync/notify.h"

#include <chrono>

namespace wl::sync {

namespace {

// Whole minutes, rounded down: 119 seconds give 1 and 120 give 2. A negative clock gives 0.
std::int64_t minutes_now(const FileVerbLinks& links) {
    std::int64_t seconds = links.unix_seconds
                               ? links.unix_seconds()
                               : std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count();
    return seconds < 0 ? 0 : seconds / 60;
}

// Any word but "always" and "online" means keep as opened, an unknown one included.
localstore::Keep keep_for_verb(std::string_view verb) {
    if (verb == "always") return localstore::Keep::always;
    if (verb == "online") return localstore::Keep::online;
    return localstore::Keep::opened;
}

}  // namespace

std::string file_page(std::string_view id) { return "/dashboard/files?file=" + std::string(id); }

std::optional<std::string> find_entry_for_path(localfiles::Local& local, std::string_view path) {
    auto id = localfiles::with_store_entry_for_path(local, std::string(path));
    if (!id) return std::nullopt;
    return *id;
}

void open_or_link_file(Sync& sync, localfiles::Local& local, std::string_view verb, std::string_view path,
                       const FileVerbLinks& links) {
    auto id = find_entry_for_path(local, path);
    if (!id) {
        // The minute in the tag lets the notice come back once a minute, not at every click.
        const std::string tag = "sync:notyet:" + std::string(path) + ":" + std::to_string(minutes_now(links));
        show_sync_toast(sync, tag, "Not in Weftlane yet",
                        "This file has not been sent to Weftlane yet. It will be within a minute or two.",
                        std::nullopt);
        return;
    }
    if (verb == "open") {
        if (links.open_path_later) links.open_path_later(file_page(*id));
        return;
    }
    if (!links.platform_address || !links.copy_text) return;
    // file_page starts with a slash, so the address must end without one, or the link would hold
    // two in a row.
    std::string address = links.platform_address();
    while (!address.empty() && address.back() == '/') address.pop_back();
    links.copy_text(address + file_page(*id));
}

void run_file_verb(Sync& sync, localfiles::Local& local, std::string_view verb, std::string_view path,
                   const FileVerbLinks& links) {
    if (verb == "open" || verb == "link") {
        open_or_link_file(sync, local, verb, path, links);
        return;
    }
    const localstore::Keep keep = keep_for_verb(verb);
    // The store's lock is released before the flow's keep mode is set, which takes it again.
    auto flow = localfiles::with_store_keep_path(local, std::string(path), keep);
    if (flow && *flow) {
        if (set_flow_keep(sync, local, **flow, keep)) return;  // it kicked the sync itself
    }
    // Reached when the store call failed, the path has no flow, or set_flow_keep returned false.
    kick_sync(sync);
}

}  // namespace wl::sync
