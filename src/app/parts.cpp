/*
 * Turns window labels into window looks, start scripts and icon paths, and turns page paths into
 * the label of the window that owns them. Labels are either fixed words such as "chat" or a family
 * prefix plus an id, such as "mail-" and "doc-", which part_for_path builds. The ids are the
 * leading key characters of untrusted page text, cut by part_key_prefix. Nothing here keeps state,
 * so the functions can be called in any order.
 */
#include "app/parts.h"

#include "app/icons.h"
#include "base/json_text.h"
#include "config/description.h"

#include <array>

namespace wl {
namespace {

// Explicit ranges keep the test independent of the locale, and the bytes of non-ASCII characters
// fail it.
bool is_key_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// P equals X, or continues X with a "/".
bool path_matches(std::string_view p, std::string_view x) {
    // "/dashboard/chat/5" matches "/dashboard/chat", but "/dashboard/chats" does not. The size
    // test must come before the index, which would otherwise reach past the end.
    return p == x || (p.starts_with(x) && p.size() > x.size() && p[x.size()] == '/');
}

// The mail id of a "/mail-window" page: the first "t=" piece of the query, as far as it is an id.
std::string_view mail_id(std::string_view page_path) {
    auto q = page_path.find('?');
    if (q == std::string_view::npos) return {};
    std::string_view query = page_path.substr(q + 1);
    // Without a "#", find gives npos and substr keeps the whole query.
    query = query.substr(0, query.find('#'));
    for (;;) {
        auto amp = query.find('&');
        std::string_view piece = query.substr(0, amp);
        // The first "t=" piece decides even when its id is empty: "t=&t=5" gives no id.
        if (piece.starts_with("t=")) return part_key_prefix(piece.substr(2));
        if (amp == std::string_view::npos) return {};
        // A trailing "&" leaves an empty query, and the next round ends the loop.
        query.remove_prefix(amp + 1);
    }
}

}  // namespace

// The titles view string literals, so the result may outlive `label`.
PartWindowLook part_window_look(std::string_view label) {
    // A label without a family leaves this empty, so the family tests below fail and only exact
    // labels can match.
    const std::string_view family = part_family(label) ? part_family(label)->group : std::string_view();
    if (label == "day") return {"My day \u00B7 Weftlane", 980, 820, 360, 420};
    if (label == "chat") return {"Messenger \u00B7 Weftlane", 1180, 820, 380, 420};
    if (family == "mail") return {"Mail \u00B7 Weftlane", 920, 860, 420, 420};
    if (label == "studio" || family == "doc") return {"Weftlane Studio", 1180, 860, 480, 420};
    if (label == "share") return {"Send \u00B7 Weftlane", 640, 760, 420, 480};
    return {"Weftlane", 1280, 840, 420, 520};
}

// Address, label and version are written as JSON strings, which also serve as JavaScript literals;
// the flags are bare true or false. The globals are set before the document attributes.
std::string part_start_script(std::string_view address, std::string_view label, bool separate) {
    std::string s = "window.__WEFTLANE_URL__ = ";
    base::append_json_string(s, address);
    s += "; window.__WEFTLANE_DESKTOP__ = {\"frameless\":true,\"mac\":false,\"part\":";
    base::append_json_string(s, label);
    s += ",\"separate\":";
    s += separate ? "true" : "false";
    s += ",\"version\":";
    base::append_json_string(s, config::kVersion);
    s += "}; document.documentElement.setAttribute('data-wl-frameless','');";
    // The main window and one-window mode get no part attributes, only the frameless one.
    if (separate && label != "main") {
        s += " document.documentElement.setAttribute('data-wl-part','part'); "
             "document.documentElement.setAttribute('data-wl-app','";
        // The attribute takes the label held by part_info, while "part" in the object above
        // carries the window's own label.
        s += part_info(label).label;
        s += "');";
    }
    return s;
}

std::filesystem::path part_icon_path(const std::filesystem::path& icons, std::string_view label) {
    return desktop_icon(part_info(label).app_id, icons);
}

std::string_view part_key_prefix(std::string_view text) {
    std::size_t n = 0;
    while (n < text.size() && is_key_char(text[n])) ++n;
    // The result views `text` and must not outlive it. "ab-1%20" gives "ab-1"; a text that starts
    // with another character gives an empty view.
    return text.substr(0, n);
}

std::string part_for_path(std::string_view page_path) {
    // Paths are compared without query and fragment, but mail_id needs the full page_path because
    // its id sits in the query.
    const std::string_view p = page_path.substr(0, page_path.find_first_of("?#"));
    if (path_matches(p, "/dashboard/day") || path_matches(p, "/dashboard/calendar") ||
        path_matches(p, "/dashboard/me/hours") || path_matches(p, "/dashboard/todo"))
        return "day";
    if (path_matches(p, "/dashboard/chat") || path_matches(p, "/dashboard/me/mail")) return "chat";
    if (p == "/mail-window") {
        // Without an id no later rule matches "/mail-window", so the page goes to "main".
        if (auto id = mail_id(page_path); !id.empty()) return "mail-" + std::string(id);
    }
    if (path_matches(p, "/dashboard/studio")) return "studio";
    if (path_matches(p, "/dashboard/share")) return "share";
    constexpr std::string_view kDocuments = "/dashboard/documents/";
    // The prefix ends in "/", so "/dashboard/documents" itself belongs to "main", while
    // "/dashboard/documents/a1/edit" gives "doc-a1".
    if (p.starts_with(kDocuments)) {
        if (auto id = part_key_prefix(p.substr(kDocuments.size())); !id.empty()) return "doc-" + std::string(id);
    }
    return "main";
}

// The result suits part_for_path: path "/mail-window" with query "t=5" gives "/mail-window?t=5",
// which maps to "mail-5".
std::string path_of_url(const config::Url& url) {
    std::string s = url.path;
    if (url.query) s += "?" + *url.query;
    return s;
}

}  // namespace wl
