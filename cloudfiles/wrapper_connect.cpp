// The process's one connection to the sync root, kept apart from the placeholder calls: only
// this part needs the hydration requests that the connection serves.
#include "cloudfiles/wrapper.h"

#include <memory>
#include <mutex>
#include <vector>

namespace wl::cloudfiles {

namespace fs = std::filesystem;
namespace cf = platform::cf;

namespace {

struct SyncRootConnection {
    bool connected = false;
    cf::ConnectionKey connection_key = 0;
};

std::mutex g_connection_mutex;
SyncRootConnection g_connection;
// The handler cells of every connection made. They are never released: a request still
// being served after a disconnect keeps finding its handler through the callback context.
auto& g_handler_cells = *new std::vector<std::unique_ptr<FetchHandler>>;

}  // namespace

std::expected<void, std::string> connect_sync_root(const fs::path& folder, FetchHandler handler) {
    std::lock_guard l(g_connection_mutex);
    if (g_connection.connected) return {};
    auto cell = std::make_unique<FetchHandler>(std::move(handler));
    auto key = cf::connect_sync_root(folder, &on_fetch_data, cell.get(),
                                     cf::kConnectRequireProcessInfo | cf::kConnectRequireFullFilePath);
    if (!key) return std::unexpected(key.error());
    g_handler_cells.push_back(std::move(cell));
    g_connection = {true, *key};
    return {};
}

bool sync_root_connected() {
    std::lock_guard l(g_connection_mutex);
    return g_connection.connected;
}

void disconnect_sync_root() {
    std::lock_guard l(g_connection_mutex);
    bool was = g_connection.connected;
    g_connection.connected = false;
    if (was) (void)cf::disconnect_sync_root(g_connection.connection_key);
}

}  // namespace wl::cloudfiles
