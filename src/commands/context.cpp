#include "commands/context.h"

namespace wl::commands {

std::string client_version() { return WL_APP_VERSION; }

void register_stand_in_states(fw::StateRegistry& registry) {
    // Kept when setup registered the store's state with the sync folder first.
    registry.manage<localfiles::Local>(
        localfiles::RootSource([]() -> std::expected<std::filesystem::path, std::string> {
            return std::unexpected("not available");
        }));
    // Without a configuration file: nothing is read or written.
    registry.manage<states::SyncStandIn>(sync::SyncPaths{});
    registry.manage<states::ShareStandIn>();
    registry.manage<states::NearbyStandIn>();
    registry.manage<states::ShotStandIn>();
    registry.manage<states::PinsStandIn>();
}

}  // namespace wl::commands
