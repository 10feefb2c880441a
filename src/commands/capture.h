#pragma once
// The capture commands' bodies, over the application's capture services.
#include "commands/context.h"

namespace wl::commands {

void wire_capture(Bodies& bodies);

}  // namespace wl::commands
