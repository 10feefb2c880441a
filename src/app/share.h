#pragma once
// A file handed over with "--share ID PATH", at start or by a second launch: it waits in
// share::Pending, and the platform's share page for the id opens a moment later when nothing
// was waiting, so that files handed over together reach one page.
#include "commands/context.h"
#include "framework/app.h"

#include <string_view>

namespace wl {

// Main thread.
void share_file(fw::App& app, std::string_view id, std::string_view path);

// The bodies of the page commands `share_take` and `share_bytes`.
void wire_share(commands::Bodies& bodies);

}  // namespace wl
