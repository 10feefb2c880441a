#pragma once
// What the cycle hands to a sync pass, and what a pass that succeeded gives back.
#include "sync/config.h"
#include "sync/exchange.h"
#include "sync/status.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace fw {
class StateRegistry;
}

namespace wl::sync {

struct Sync;

// Made afresh for every pass.
struct PassContext {
    Sync* sync = nullptr;                 // for the status routines (counts, recent files)
    fw::StateRegistry* states = nullptr;  // the application's managed states, the store's among them
    std::string base;                     // the platform's address; may end in "/"
    std::string key;                      // the sync key the pass's requests carry
    std::filesystem::path store_folder;   // the sync folder's ".weftlane"; empty when unknown
    std::unique_ptr<Agent> agent;
};

struct PassSummary {
    std::vector<std::string> problems;
    std::vector<SyncPlace> places;
    std::uint32_t sent = 0;
    std::uint32_t fetched = 0;
    std::uint32_t waiting = 0;  // changed a moment ago: left for a later cycle
};

// One sync pass over the configuration copied at the start of the cycle.
using PassRunner = std::function<SyncResult<PassSummary>(PassContext& ctx, const Config& config)>;

}  // namespace wl::sync
