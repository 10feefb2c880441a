#include "config/assets.h"
#include "config/url.h"

#include "config/desktop_texts.h"
#include "config/embedded.h"

#include <optional>
#include <string>

namespace wl::config {
namespace {

std::optional<EmbeddedFile> find(std::string_view key) {
    // The one served file that is not in dist/: the pages' texts come from the program's table.
    if (key == kDesktopTextsScriptKey) return EmbeddedFile{kDesktopTextsScriptKey, desktop_texts_script()};
    for (const auto& f : embedded_files())
        if (f.key == key) return f;
    return std::nullopt;
}

}  // namespace

std::string_view content_type_for(std::string_view key) {
    if (key.ends_with(".html")) return "text/html";
    if (key.ends_with(".svg")) return "image/svg+xml";
    if (key.ends_with(".js")) return "text/javascript";
    return "application/octet-stream";
}

Asset resolve_asset(std::string_view request_path) {
    if (auto cut = request_path.find_first_of("?#"); cut != std::string_view::npos)
        request_path = request_path.substr(0, cut);
    if (request_path.ends_with('/')) request_path.remove_suffix(1);
    // Bytes that are not UTF-8 after decoding are left as they are: every key is ASCII, so
    // such a path matches no key whatever they would be replaced with.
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
