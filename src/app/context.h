#pragma once
// The application context: what the client hands the framework besides code, built once on
// a thread of its own and read-only afterwards (the access table changes once more, when
// setup adds its run-time rule).
#include <memory>
#include <optional>
#include <string>

#include "config/access.h"
#include "framework/app.h"

namespace wl {

struct Context {
    std::string name;
    std::string version;
    std::string identifier;
    std::string scheme;    // local origin scheme://localhost
    std::string page_api;  // window.<page_api>.invoke / listen
    fw::AssetResolver assets;  // the embedded pages of the local origin
    // The command-access table; `access` reads it, so the table lives as long as the hook.
    std::shared_ptr<config::AccessTable> table;
    fw::AccessCheck access;
    // What windows without an icon of their own and the tray show; none when it does not decode.
    std::optional<fw::TrayPicture> default_icon;
};

// Runs on the context thread; may throw (the thread then reports the failure).
Context build_context();

// The table of the running client's context, for setup's run-time rule; nullptr before run
// has built the context.
config::AccessTable* access_table();
void set_access_table(std::shared_ptr<config::AccessTable> table);

}  // namespace wl
