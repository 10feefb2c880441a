#include "app/context.h"

namespace wl {

namespace {

// Stands in for the embedded page table until it is generated from the front-end folder.
constexpr std::string_view kStartPage = R"(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Weftlane</title></head>
<body><h1>Weftlane</h1></body></html>
)";

}  // namespace

Context build_context() {
    Context c;
    c.version = WL_VERSION;
    c.assets = [](std::string_view) -> std::optional<fw::Asset> {
        return fw::Asset{fw::Bytes(kStartPage.begin(), kStartPage.end()), "text/html"};
    };
    // Until the command-access table is part of the context: the client's own pages only.
    c.access = [](std::string_view, const fw::Caller& caller) { return caller.local; };
    return c;
}

}  // namespace wl
