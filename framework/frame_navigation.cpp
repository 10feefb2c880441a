#include "framework/frame_navigation.h"

#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

namespace fw {

FrameGuess guess_frame(const NavigationFacts& f) {
    // A target names the frame outright: the top one, or a frame of the page by its name.
    if (f.top_link || f.target == "_top" || f.target == "_parent") return FrameGuess::main;
    if (!f.target.empty() && f.target != "_self") return FrameGuess::subframe;
    // The top document redirects only while it loads; a redirect at any other time is a frame's.
    if (f.redirect) return f.main_loading ? FrameGuess::main : FrameGuess::subframe;
    // Before the first document there are no frames.
    if (f.main_origin.empty() || f.current_address) return FrameGuess::main;
    // Started by a document of another site that loaded in a frame: that frame moving on.
    if (!f.initiator_origin.empty() && f.initiator_origin != f.main_origin &&
        f.frame_origins.contains(f.initiator_origin))
        return FrameGuess::subframe;
    return FrameGuess::ask_page;
}

std::string frame_source_probe(std::string_view url) {
    const std::string target =
        nlohmann::json(without_fragment(url)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return "(function (target) {"
           "  function bare(u) { var i = u.indexOf('#'); return i < 0 ? u : u.slice(0, i); }"
           "  function search(doc, depth) {"
           "    if (!doc || depth > 8) return false;"
           "    var frames = doc.querySelectorAll('iframe, frame');"
           "    for (var i = 0; i < frames.length; ++i) {"
           "      if (bare(frames[i].src || '') === target) return true;"
           "      var inner = null;"
           "      try { inner = frames[i].contentDocument; } catch (e) {}"
           "      if (search(inner, depth + 1)) return true;"
           "    }"
           "    return false;"
           "  }"
           "  return search(document, 0);"
           "})(" +
           target + ")";
}

std::string top_link_watch(std::string_view handler) {
    return "(function () {"
           "  if (window === window.top) return;"
           "  document.addEventListener('click', function (e) {"
           "    var a = e.target && e.target.closest ? e.target.closest('a[href], area[href]') : null;"
           "    var t = a ? String(a.target || '').toLowerCase() : '';"
           "    if (t !== '_top' && t !== '_parent') return;"
           "    try { window.webkit.messageHandlers." + std::string(handler) + ".postMessage(String(a.href)); } catch (x) {}"
           "  }, true);"
           "})();";
}

std::string origin_of(const char* uri) {
    if (!uri || !*uri) return {};
    WebKitSecurityOrigin* o = webkit_security_origin_new_for_uri(uri);
    if (!o) return {};
    std::string out;
    if (webkit_security_origin_get_host(o)) {
        char* text = webkit_security_origin_to_string(o);
        if (text) out = text;
        g_free(text);
    }
    webkit_security_origin_unref(o);
    return out;
}

std::string without_fragment(std::string_view url) { return std::string(url.substr(0, url.find('#'))); }

}  // namespace fw
