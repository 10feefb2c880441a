#include "config/assets.h"

#include "config/embedded.h"

#include <optional>
#include <string>

namespace wl::config {
namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Undecodable sequences stay as they are; keys are ASCII, so bytes that are not valid UTF-8
// after decoding can match no key whatever they are replaced with.
std::string percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

std::optional<EmbeddedFile> find(std::string_view key) {
    for (const auto& f : embedded_files())
        if (f.key == key) return f;
    return std::nullopt;
}

}  // namespace

std::string_view content_type_for(std::string_view key) {
    if (key.ends_with(".html")) return "text/html";
    if (key.ends_with(".svg")) return "image/svg+xml";
    return "application/octet-stream";
}

Asset resolve_asset(std::string_view request_path) {
    if (auto cut = request_path.find_first_of("?#"); cut != std::string_view::npos)
        request_path = request_path.substr(0, cut);
    if (request_path.ends_with('/')) request_path.remove_suffix(1);
    std::string path = percent_decode(request_path);
    if (!path.empty() && path.front() == '/') path.erase(0, 1);
    if (path.empty()) path = "index.html";
    const std::string key = "/" + path;
    for (const std::string& candidate : {key, key + ".html", key + "/index.html", std::string("/index.html")}) {
        if (auto f = find(candidate)) return Asset{f->key, f->data, content_type_for(f->key)};
    }
    return Asset{"/index.html", {}, "text/html"};  // only before dist/ holds a start page
}

}  // namespace wl::config
