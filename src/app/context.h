#pragma once
// The application context: what the client hands the framework besides code, built once on
// a thread of its own and read-only afterwards.
#include <string>

#include "framework/app.h"

namespace wl {

struct Context {
    std::string name = "Weftlane";
    std::string version;
    std::string identifier = "com.weftlane.desktop";
    std::string scheme = "weftlane";  // local origin weftlane://localhost
    std::string page_api = "weftlane";
    fw::AssetResolver assets;  // the embedded pages of the local origin
    fw::AccessCheck access;    // the command-access table
};

// Runs on the context thread; may throw (the thread then reports the failure).
Context build_context();

}  // namespace wl
