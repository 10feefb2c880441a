/*
 * Gives pages two commands, one that opens an address and one that reveals an item, plus a start
 * script that turns certain link clicks into the first. An address passes from text_argument()
 * through checked_url() to open_url(), and the text opened is the very one the scope was asked
 * about. Revealing may block on D-Bus, so it runs on its own thread and answers from there. The
 * address command keeps a pointer to this facility, which therefore has to outlive the command's
 * use.
 */
#include "framework/opener_facility.h"

#include <glib.h>

#include <memory>
#include <thread>

#include "framework/opener.h"

namespace fw {

namespace {

constexpr std::string_view kOpenUrl = "plugin:opener|open_url";
constexpr std::string_view kRevealItem = "plugin:opener|reveal_item_in_dir";

// The string argument `key` of a page command, or the refusal the page sees.
std::expected<std::string, std::string> text_argument(const Invocation& inv, std::string_view command,
                                                      std::string_view key) {
    auto invalid = [&](const std::string& why) {
        return std::unexpected("invalid args `" + std::string(key) + "` for command `" + std::string(command) +
                               "`: " + why);
    };
    // A body of raw bytes gives null here and is reported as a missing key, like JSON that is no
    // object.
    const Json* args = std::get_if<Json>(&inv.body);
    if (!args || !args->is_object() || !args->contains(key))
        return invalid("command " + std::string(command) + " missing required key " + std::string(key));
    // The const operator[] requires the key to exist, which the contains() check above guarantees.
    const Json& v = (*args)[std::string(key)];
    if (!v.is_string()) return invalid(std::string("invalid type: ") + v.type_name() + ", expected a string");
    return v.get<std::string>();
}

}  // namespace

OpenerFacility::OpenerFacility(std::vector<std::string> url_scope) : scope_(std::move(url_scope)) {}

std::expected<std::string, std::string> OpenerFacility::checked_url(std::string_view url) const {
    std::string text(url);
    // Parsed strictly and written out again, so the scope looks at the address as the handler
    // will get it: a scheme in capitals or an address that is none cannot slip past a pattern.
    GError* error = nullptr;
    // ENCODED keeps percent escapes as they were written instead of decoding them. Scheme
    // normalizing also turns an empty web path into "/" and drops a default port, so patterns have
    // to be written for that form.
    GUri* parsed = g_uri_parse(text.c_str(), static_cast<GUriFlags>(G_URI_FLAGS_ENCODED | G_URI_FLAGS_SCHEME_NORMALIZE),
                               &error);
    if (!parsed) {
        std::string why = error ? error->message : "not an address";
        if (error) g_error_free(error);
        return std::unexpected("not a valid address: " + why);
    }
    char* written = g_uri_to_string(parsed);
    std::string normal = written ? written : "";
    g_free(written);
    g_uri_unref(parsed);
    if (!opener_scope_allows(normal, scope_)) return std::unexpected("Not allowed to open url " + normal);
    // Callers must open this text and not their own input, or the scope would have judged a
    // different address.
    return normal;
}

std::expected<void, std::string> OpenerFacility::init(App& app) {
    app.add_command(std::string(kOpenUrl), [this](Invocation& inv) {
        auto url = text_argument(inv, "open_url", "url");
        if (!url) return inv.responder.error(url.error());
        auto checked = checked_url(*url);
        if (!checked) return inv.responder.error(checked.error());
        auto opened = open_url(*checked);
        if (!opened) return inv.responder.error(opened.error());
        // Opening has no result to return, so success resolves the page's promise with null.
        inv.responder.json(nullptr);
    });
    app.add_command(std::string(kRevealItem), [](Invocation& inv) {
        auto path = text_argument(inv, "reveal_item_in_dir", "path");
        if (!path) return inv.responder.error(path.error());
        // A relative path would be taken against the process's working folder, which means
        // nothing to a page.
        if (!g_path_is_absolute(path->c_str())) return inv.responder.error("the path is not absolute: " + *path);
        // The file manager may take up to the call's time-out to answer; the loop goes on.
        auto responder = std::make_shared<Responder>(std::move(inv.responder));
        // The thread is detached and holds just its own path and responder, with no reference to
        // the facility or the invocation.
        std::thread([item = std::move(*path), responder] {
            auto shown = reveal_item(item);
            if (shown) responder->json(nullptr);
            else responder->error(shown.error());
        }).detach();
    });
    // The API name and origin are written into the script here, so the app must have their final
    // values by now.
    app.add_start_script(link_script(app.page_api(), app.local_origin()));
    return {};
}

// The script takes a primary-button click on a link that targets "_blank" or is made with Ctrl or
// Shift held; other clicks stay with the engine. It cancels the click only after the address has
// parsed and its scheme is in SCHEMES. That set is separate from the scope given to the
// constructor: a link that passes the first but not the second is cancelled, refused by the
// command and logged as a console warning.
std::string OpenerFacility::link_script(std::string_view page_api, std::string_view local_origin) {
    // A JSON string is also a valid script literal, so quotes and backslashes in the value cannot
    // end it early: a"b is written as "a\"b". The replace handler substitutes invalid UTF-8, where
    // the default would throw.
    auto literal = [](std::string_view text) {
        return Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
    };
    return "(function () {\n"
           "  'use strict';\n"
           "  const NAME = " + literal(page_api) + ", ORIGIN = " + literal(local_origin) + ";\n"
           R"JS(
  // Only the application's own pages may call the opener. Anywhere else a taken click would
  // be refused and lost, where the engine would have asked the window's navigation policy.
  if (location.protocol + '//' + location.host !== ORIGIN) return;
  // Taken now: a page that replaces the global later cannot redirect the clicks.
  const api = window[NAME];
  const invoke = api && api.invoke;
  if (typeof invoke !== 'function') return;
  const SCHEMES = new Set(['http:', 'https:', 'mailto:', 'tel:']);
  function linkOf(event) {
    const path = typeof event.composedPath === 'function' ? event.composedPath() : [event.target];
    for (const node of path) {
      if (node instanceof HTMLAnchorElement || node instanceof HTMLAreaElement) return node.href ? node : null;
    }
    return null;
  }
  // On the window and in the bubbling phase: the page's own handlers have had their turn.
  window.addEventListener('click', function (event) {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    const link = linkOf(event);
    if (!link) return;
    const blank = String(link.target).toLowerCase() === '_blank';
    if (!blank && !event.ctrlKey && !event.shiftKey) return;
    let url;
    try { url = new URL(link.href); } catch (e) { return; }
    if (!SCHEMES.has(url.protocol)) return;
    event.preventDefault();
    invoke.call(api, 'plugin:opener|open_url', { url: url.href }).catch(function (e) { console.warn(e); });
  });
})();
)JS";
}

}  // namespace fw
