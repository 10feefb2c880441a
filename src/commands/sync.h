#pragma once
// The sync_ commands' bodies come from the sync engine; this fills their slots and the
// kick hook of sync_now and sync_set_limit.
#include "commands/context.h"
#include "commands/local_files.h"

#include <memory>

namespace wl::commands {

// The files and folder that sync_open_rel and sync_open_folder open go to `opener`.
void wire_sync(CommandContext& ctx, std::shared_ptr<localfiles::Opener> opener = std::make_shared<DesktopOpener>());

}  // namespace wl::commands
