#include "sync/sync.h"

#include "framework/app.h"

namespace wl::sync {

std::expected<std::filesystem::path, std::string> sync_root(fw::App& app) {
    auto state = app.state<Sync>();
    if (!state) return std::unexpected("not available");
    state->config.ensure_loaded();
    return sync_root(state->config);
}

}  // namespace wl::sync
