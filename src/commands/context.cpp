#include "commands/context.h"

namespace wl::commands {

std::string client_version() { return WL_APP_VERSION; }

void register_stand_in_states(fw::StateRegistry& registry) {
    registry.manage<states::LocalStandIn>();
    registry.manage<states::SyncStandIn>();
    registry.manage<states::ShareStandIn>();
    registry.manage<states::NearbyStandIn>();
    registry.manage<states::ShotStandIn>();
    registry.manage<states::PinsStandIn>();
}

}  // namespace wl::commands
