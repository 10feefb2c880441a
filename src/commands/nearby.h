#pragma once
// The nearby_ commands' bodies come from the nearby module; this fills their slots.
#include "commands/context.h"

namespace wl::commands {

// Fills the nearby_ slots of the context's bodies.
void wire_nearby(CommandContext& ctx);

// Stops the nearby run, if any: its tasks must end before the runtime that runs them.
void release_nearby(CommandContext& ctx);

}  // namespace wl::commands
