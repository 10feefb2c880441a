#include "framework/webview.h"

#include <libsoup/soup.h>

#include <utility>

#include "framework/app_internal.h"
#include "framework/json_depth.h"
#include "framework/log.h"

namespace fw {

void WebView::navigate(const std::string& url) {
    if (view_) webkit_web_view_load_uri(view_, url.c_str());
}

std::string WebView::url() const {
    if (!view_) return {};
    const char* u = webkit_web_view_get_uri(view_);
    return u ? u : "";
}

namespace {
struct EvalCall {
    std::function<void(ScriptResult)> done;
};

void eval_finished(GObject* source, GAsyncResult* res, gpointer data) {
    std::unique_ptr<EvalCall> call(static_cast<EvalCall*>(data));
    GError* err = nullptr;
    JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), res, &err);
    if (!call->done) {
        if (err) g_error_free(err);
        if (v) g_object_unref(v);
        return;
    }
    ScriptResult result;
    if (!v) {
        result = std::unexpected(std::string(err ? err->message : "the script failed"));
    } else if (jsc_value_is_undefined(v)) {
        result = Json(nullptr);
    } else {
        char* text = jsc_value_to_json(v, 0);
        if (text && !json_nesting_within(text)) result = std::unexpected(std::string("the script result is nested too deeply"));
        else result = text ? Json::parse(text, nullptr, false) : Json(nullptr);
        if (result && result->is_discarded()) result = Json(nullptr);
        g_free(text);
    }
    if (err) g_error_free(err);
    if (v) g_object_unref(v);
    try {
        call->done(std::move(result));
    } catch (const std::exception& e) {
        log_line(std::string("script result handler failed: ") + e.what());
    }
}
}  // namespace

void WebView::eval(const std::string& script, std::function<void(ScriptResult)> done) {
    if (!view_) {
        if (done) done(std::unexpected(std::string("the window is gone")));
        return;
    }
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, eval_finished, new EvalCall{std::move(done)});
}

void WebView::add_start_script(const std::string& source) {
    if (!view_) return;
    WebKitUserScript* us = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(view_), us);
    webkit_user_script_unref(us);
}

namespace {

LoadFailure::Kind failure_kind(const GError* e) {
    if (!e) return LoadFailure::Kind::other;
    if (e->domain == WEBKIT_NETWORK_ERROR) {
        if (e->code == WEBKIT_NETWORK_ERROR_CANCELLED) return LoadFailure::Kind::cancelled;
        if (e->code == WEBKIT_NETWORK_ERROR_TRANSPORT) return LoadFailure::Kind::connection;
        return LoadFailure::Kind::other;
    }
    if (e->domain == WEBKIT_POLICY_ERROR) return LoadFailure::Kind::policy;
    if (e->domain == G_RESOLVER_ERROR) return LoadFailure::Kind::host_not_found;
    if (e->domain == G_TLS_ERROR) return LoadFailure::Kind::tls;
    if (e->domain == G_IO_ERROR) {
        switch (e->code) {
            case G_IO_ERROR_CANCELLED: return LoadFailure::Kind::cancelled;
            case G_IO_ERROR_CONNECTION_REFUSED:
            case G_IO_ERROR_HOST_UNREACHABLE:
            case G_IO_ERROR_NETWORK_UNREACHABLE:
            case G_IO_ERROR_TIMED_OUT:
            case G_IO_ERROR_CONNECTION_CLOSED:
            case G_IO_ERROR_NOT_CONNECTED:
            // What the HTTP stack reports when the server closes the connection before it
            // answers ("Connection terminated unexpectedly").
            case G_IO_ERROR_PARTIAL_INPUT: return LoadFailure::Kind::connection;
            case G_IO_ERROR_HOST_NOT_FOUND: return LoadFailure::Kind::host_not_found;
            default: return LoadFailure::Kind::other;
        }
    }
    return LoadFailure::Kind::other;
}

}  // namespace

struct WebViewSignals {
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type,
                                     gpointer data) {
        auto* wv = static_cast<WebView*>(data);
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
        NavigationRequest nr;
        nr.url = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        nr.new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
        nr.user_gesture = webkit_navigation_action_is_user_gesture(action);
        // Without a hook, navigations go ahead and new windows are not made.
        bool allow = !nr.new_window;
        if (wv->policy_) {
            auto policy = wv->policy_;  // the hook may replace itself
            try {
                allow = policy(*wv->window_, nr) == NavigationDecision::allow;
            } catch (const std::exception& e) {
                log_line(std::string("navigation policy failed: ") + e.what());
                allow = false;
            }
        }
        if (nr.new_window && allow && wv->popups_) {
            // WebKit now asks for the view to load it in (the create signal).
            wv->popup_allowed_ = true;
            webkit_policy_decision_use(d);
            return TRUE;
        }
        if (nr.new_window || !allow) {
            webkit_policy_decision_ignore(d);
            return TRUE;
        }
        return FALSE;
    }

    // Answers TRUE whenever there is a hook: the engine's default handler would load its error
    // page for the failed address, and that load lands after (and so replaces) a navigation the
    // hook starts in the meantime, for failures of page-started loads above all.
    static gboolean on_load_failed(WebKitWebView* view, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
        auto* wv = static_cast<WebView*>(data);
        if (!wv->load_failed_) return FALSE;
        LoadFailure f{uri ? uri : "", failure_kind(error), error ? error->message : ""};
        auto hook = wv->load_failed_;
        bool taken = false;
        try {
            taken = hook(*wv->window_, f);
        } catch (const std::exception& e) {
            log_line(std::string("load-failed hook failed: ") + e.what());
        }
        // A stopped or replaced load is no failure to show: the view goes on with what came next.
        const bool superseded = f.kind == LoadFailure::Kind::cancelled || f.kind == LoadFailure::Kind::policy;
        if (!taken && !superseded && uri) webkit_web_view_load_alternate_html(view, "", uri, nullptr);
        return TRUE;
    }

    static void on_load_changed(WebKitWebView*, WebKitLoadEvent ev, gpointer data) {
        // A new document has none of the old one's listeners.
        if (ev == WEBKIT_LOAD_COMMITTED) static_cast<WebView*>(data)->listeners_.clear();
    }

    // window.open() comes here without a policy decision first, a link with a target after
    // the decision above allowed it. The hook hears of the first as a new-window request all
    // the same; the popup is made only for windows that asked for popups.
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
        auto* wv = static_cast<WebView*>(data);
        bool decided = std::exchange(wv->popup_allowed_, false);
        if (!action) return nullptr;
        bool allow = decided;
        if (!decided) {
            if (!wv->policy_) return nullptr;
            NavigationRequest nr;
            nr.url = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
            nr.new_window = true;
            nr.user_gesture = webkit_navigation_action_is_user_gesture(action);
            auto policy = wv->policy_;
            try {
                allow = policy(*wv->window_, nr) == NavigationDecision::allow;
            } catch (const std::exception& e) {
                log_line(std::string("navigation policy failed: ") + e.what());
                allow = false;
            }
        }
        if (!allow || !wv->popups_) return nullptr;
        return open_popup(*wv->window_, action);
    }
};

void install_webview_signals(WebView& wv) {
    g_signal_connect(wv.native(), "decide-policy", G_CALLBACK(WebViewSignals::on_decide_policy), &wv);
    g_signal_connect(wv.native(), "load-failed", G_CALLBACK(WebViewSignals::on_load_failed), &wv);
    g_signal_connect(wv.native(), "load-changed", G_CALLBACK(WebViewSignals::on_load_changed), &wv);
    g_signal_connect(wv.native(), "create", G_CALLBACK(WebViewSignals::on_create), &wv);
}

}  // namespace fw
