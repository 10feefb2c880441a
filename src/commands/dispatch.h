#pragma once
// The page commands' one entry. Selects the command by its name, reads its parameters in
// order (the first that cannot be read rejects the call and nothing else runs), runs the body
// inline, or as a task on the runtime, and answers exactly once.
#include "commands/context.h"
#include "framework/invoke.h"

namespace wl {

// True when the name is one of the page commands: the call is then answered, before the
// return or later from a task (which owns the invocation from then on). False leaves the
// invocation untouched and unanswered. Main thread; ctx must outlive the runtime's tasks.
bool invoke_handler(commands::CommandContext& ctx, fw::Invocation& inv);

// The dispatcher to install with the framework.
fw::Dispatcher make_dispatcher(commands::CommandContext& ctx);

}  // namespace wl
