#pragma once
// How the local origin answers: every request path resolves to one embedded file, at the
// latest to the start page, so the client's own origin has no not-found answer.
#include <string_view>

namespace wl::config {

struct Asset {
    std::string_view key;           // the embedded file served, "/index.html"
    std::string_view bytes;         // its content, as written; lives as long as the program
    std::string_view content_type;  // "text/html", "image/svg+xml"
};

// `request_path` is the path of the request; a query or fragment on it plays no part.
Asset resolve_asset(std::string_view request_path);

// The content type by the key's extension.
std::string_view content_type_for(std::string_view key);

}  // namespace wl::config
