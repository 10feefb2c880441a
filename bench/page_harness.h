#pragma once
// Shared by the page benchmarks: runs an async function body in a window's page and waits,
// driving the main loop, for its JSON result (a failure comes back as its text).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <string>

#include "framework/app.h"

namespace bench {

inline nlohmann::json await_js(fw::Window& w, const std::string& body) {
    struct Out {
        bool done = false;
        nlohmann::json value;
    } out;
    webkit_web_view_call_async_javascript_function(
        w.webview().native(), body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* src, GAsyncResult* res, gpointer data) {
            auto* o = static_cast<Out*>(data);
            GError* err = nullptr;
            JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &err);
            if (v) {
                char* t = jsc_value_to_json(v, 0);
                o->value = nlohmann::json::parse(t ? t : "null", nullptr, false);
                g_free(t);
                g_object_unref(v);
            } else {
                o->value = std::string(err ? err->message : "failed");
            }
            if (err) g_error_free(err);
            o->done = true;
        },
        &out);
    while (!out.done) g_main_context_iteration(nullptr, TRUE);
    return out.value;
}

// Opens a window on the local index.html and waits until it has loaded.
inline std::shared_ptr<fw::Window> open_loaded(fw::App& app, const std::string& label) {
    fw::WindowOptions o;
    o.label = label;
    o.url = "index.html";
    auto w = app.create_window(o);
    if (!w) return nullptr;
    while (webkit_web_view_is_loading((*w)->webview().native()) ||
           webkit_web_view_get_estimated_load_progress((*w)->webview().native()) < 1.0)
        g_main_context_iteration(nullptr, TRUE);
    return *w;
}

}  // namespace bench
