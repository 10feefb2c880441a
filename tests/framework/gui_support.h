#pragma once
// Page driving, shared by the gui tests and the page benchmarks: an application on a private
// scheme with pages served from a table, the main loop driven until a condition holds, a
// window opened and loaded, and page script awaited. No test framework in here, so that the
// benchmarks use the same code.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "framework/app.h"

namespace fwtest {

inline constexpr auto kTimeout = std::chrono::seconds(15);
// For benchmarks, whose timed loops in the page take as long as they take.
inline constexpr std::chrono::milliseconds kNoTimeout = std::chrono::hours(24);

// Iterates the main loop until pred() holds or the time-out passes. A repeating source
// wakes the blocking iteration so the deadline is looked at.
inline bool pump_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = kTimeout) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    guint tick = g_timeout_add(20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    bool ok = pred();
    while (!ok && std::chrono::steady_clock::now() < deadline) {
        g_main_context_iteration(nullptr, TRUE);
        ok = pred();
    }
    g_source_remove(tick);
    return ok;
}

// Lets pending work of the loop run (events queued by the calls just made).
inline void pump_idle() {
    while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
}

inline std::string unique_dir(const std::string& tag) {
    static int n = 0;
    const char* home = std::getenv("HOME");
    return std::string(home ? home : "/tmp") + "/fw-" + tag + "-" + std::to_string(++n);
}

using Pages = std::map<std::string, std::string>;

inline fw::AssetResolver resolver_for(std::shared_ptr<Pages> pages) {
    return [pages](std::string_view path) -> std::optional<fw::Asset> {
        auto it = pages->find(std::string(path));
        if (it == pages->end()) return std::nullopt;
        std::string type = path.ends_with(".html") ? "text/html" : "application/octet-stream";
        return fw::Asset{fw::Bytes(it->second.begin(), it->second.end()), type};
    };
}

// Runs an async function body in the page's top frame and gives its JSON result, or the
// text of a failure. A benchmark that runs long in the page gives a longer limit.
inline std::expected<nlohmann::json, std::string> call_js(fw::Window& w, const std::string& body,
                                                          std::chrono::milliseconds limit = kTimeout) {
    struct Out {
        bool done = false;
        std::expected<nlohmann::json, std::string> value = std::unexpected(std::string("no result"));
    };
    // Left to the callback when the wait times out, so a late answer writes into live memory.
    auto* heap = new Out;
    Out& out = *heap;
    webkit_web_view_call_async_javascript_function(
        w.webview().native(), body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* src, GAsyncResult* res, gpointer data) {
            auto* o = static_cast<Out*>(data);
            GError* err = nullptr;
            JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &err);
            if (!v) {
                o->value = std::unexpected(std::string(err ? err->message : "failed"));
            } else if (jsc_value_is_undefined(v)) {
                o->value = nlohmann::json(nullptr);
            } else {
                char* t = jsc_value_to_json(v, 0);
                o->value = nlohmann::json::parse(t ? t : "null", nullptr, false);
                g_free(t);
            }
            if (err) g_error_free(err);
            if (v) g_object_unref(v);
            o->done = true;
        },
        heap);
    if (!pump_until([&] { return out.done; }, limit)) return std::unexpected(std::string("timed out"));
    auto value = out.value;
    delete heap;
    return value;
}

// Waits until the web view has finished loading an address that starts with prefix.
inline bool wait_loaded(fw::Window& w, const std::string& prefix) {
    return pump_until([&] {
        auto* v = w.webview().native();
        const char* uri = v ? webkit_web_view_get_uri(v) : nullptr;
        return uri && std::string(uri).starts_with(prefix) && !webkit_web_view_is_loading(v) &&
               webkit_web_view_get_estimated_load_progress(v) >= 1.0;
    });
}

// Opens a window and waits until its page (a local path or a full address) has loaded.
inline std::expected<std::shared_ptr<fw::Window>, std::string> open_loaded(fw::App& app, const fw::WindowOptions& o) {
    auto w = app.create_window(o);
    if (!w) return std::unexpected(w.error());
    const std::string url = o.url.find("://") == std::string::npos ? app.local_url(o.url) : o.url;
    if (!wait_loaded(**w, url)) return std::unexpected("did not load " + url);
    return *w;
}
inline std::expected<std::shared_ptr<fw::Window>, std::string> open_loaded(fw::App& app, const std::string& label,
                                                                           const std::string& url,
                                                                           int width = fw::WindowOptions{}.width,
                                                                           int height = fw::WindowOptions{}.height) {
    fw::WindowOptions o;
    o.label = label;
    o.url = url;
    o.width = width;
    o.height = height;
    return open_loaded(app, o);
}

}  // namespace fwtest
