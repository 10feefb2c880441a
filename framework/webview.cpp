#include "framework/webview.h"

#include <libsoup/soup.h>

#include <cstring>
#include <memory>
#include <utility>

#include "framework/app_internal.h"
#include "framework/frame_navigation.h"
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
    static bool ask_policy(WebView& wv, const NavigationRequest& nr) {
        auto policy = wv.policy_;  // the hook may replace itself
        try {
            return policy(*wv.window_, nr) == NavigationDecision::allow;
        } catch (const std::exception& e) {
            log_line(std::string("navigation policy failed: ") + e.what());
            return false;
        }
    }

    static void decide_for_top(WebView& wv, WebKitPolicyDecision* d, const NavigationRequest& nr) {
        if (!ask_policy(wv, nr)) {
            webkit_policy_decision_ignore(d);
            return;
        }
        if (wv.checked_main_.size() >= 32) wv.checked_main_.clear();  // loads that never answered
        wv.checked_main_.insert(without_fragment(nr.url));
        webkit_policy_decision_use(d);
    }

    struct FrameProbe {
        std::weak_ptr<Window> window;
        WebKitPolicyDecision* decision;
        NavigationRequest request;
    };

    static void probe_answered(GObject* source, GAsyncResult* res, gpointer data) {
        std::unique_ptr<FrameProbe> probe(static_cast<FrameProbe*>(data));
        GError* err = nullptr;
        JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), res, &err);
        const bool framed = v && jsc_value_is_boolean(v) && jsc_value_to_boolean(v);
        if (v) g_object_unref(v);
        if (err) g_error_free(err);
        auto w = probe->window.lock();
        if (!w || !w->alive()) webkit_policy_decision_ignore(probe->decision);
        else if (framed) webkit_policy_decision_use(probe->decision);
        else decide_for_top(w->webview(), probe->decision, probe->request);
        g_object_unref(probe->decision);
    }

    // Holds the decision until the top document has said whether one of its frames is about to
    // load the address; false when it cannot be asked.
    static bool ask_page(WebView& wv, WebKitPolicyDecision* d, const NavigationRequest& nr) {
        auto self = wv.window_->app().window(wv.window_->label());
        if (!self || self.get() != wv.window_ || !wv.view_) return false;
        const std::string script = frame_source_probe(nr.url);
        g_object_ref(d);
        webkit_web_view_evaluate_javascript(wv.view_, script.c_str(), static_cast<gssize>(script.size()), kFrameWorld,
                                            nullptr, nullptr, probe_answered, new FrameProbe{self, d, nr});
        return true;
    }

    static NavigationFacts facts_of(WebView& wv, WebKitNavigationAction* action) {
        NavigationFacts f;
        const char* target = webkit_navigation_action_get_frame_name(action);
        f.target = target ? target : "";
        f.redirect = webkit_navigation_action_is_redirect(action);
        f.main_loading = wv.main_loading_;
        const char* current = wv.view_ ? webkit_web_view_get_uri(wv.view_) : nullptr;
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        f.current_address = current && uri && std::strcmp(current, uri) == 0;
        f.top_link = uri && wv.top_links_.erase(without_fragment(uri)) > 0;
        SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(webkit_navigation_action_get_request(action));
        f.initiator_origin = origin_of(headers ? soup_message_headers_get_one(headers, "Referer") : nullptr);
        f.main_origin = wv.main_origin_;
        f.frame_origins = wv.frame_origins_;
        return f;
    }

    // The answer that settles which frame a load was for. A load of the top document that was
    // taken for a frame's meets the policy here, before anything of it is shown.
    static gboolean on_response(WebView& wv, WebKitResponsePolicyDecision* r) {
        const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(r));
        if (!uri) return FALSE;
        if (!webkit_response_policy_decision_is_main_frame_main_resource(r)) {
            if (auto origin = origin_of(uri); !origin.empty()) wv.frame_origins_.insert(std::move(origin));
            return FALSE;
        }
        if (!wv.policy_ || wv.checked_main_.erase(without_fragment(uri))) return FALSE;
        NavigationRequest nr;
        nr.url = uri;
        if (ask_policy(wv, nr)) return FALSE;
        webkit_policy_decision_ignore(WEBKIT_POLICY_DECISION(r));
        return TRUE;
    }

    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type,
                                     gpointer data) {
        auto* wv = static_cast<WebView*>(data);
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return on_response(*wv, WEBKIT_RESPONSE_POLICY_DECISION(d));
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
        NavigationRequest nr;
        nr.url = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        nr.new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
        nr.user_gesture = webkit_navigation_action_is_user_gesture(action);
        if (!nr.new_window && wv->policy_) {
            switch (guess_frame(facts_of(*wv, action))) {
                case FrameGuess::subframe: webkit_policy_decision_use(d); return TRUE;
                case FrameGuess::ask_page:
                    if (ask_page(*wv, d, nr)) return TRUE;
                    break;
                case FrameGuess::main: break;
            }
            decide_for_top(*wv, d, nr);
            return TRUE;
        }
        // Without a hook, navigations go ahead and new windows are not made.
        bool allow = !nr.new_window;
        if (wv->policy_) allow = ask_policy(*wv, nr);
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

    static void on_top_link(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
        auto* wv = static_cast<WebView*>(data);
        char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
        if (wv->top_links_.size() >= 16) wv->top_links_.clear();  // links whose navigation never came
        if (text) wv->top_links_.insert(without_fragment(text));
        g_free(text);
    }

    // Answers TRUE whenever there is a hook: the engine's default handler would load its error
    // page for the failed address, and that load lands after (and so replaces) a navigation the
    // hook starts in the meantime, for failures of page-started loads above all.
    static gboolean on_load_failed(WebKitWebView* view, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
        auto* wv = static_cast<WebView*>(data);
        wv->main_loading_ = false;
        LoadFailure f{uri ? uri : "", failure_kind(error), error ? error->message : ""};
        const bool superseded = f.kind == LoadFailure::Kind::cancelled || f.kind == LoadFailure::Kind::policy;
        // A load of the top document taken for a frame's that fails before any answer meets the
        // policy now: an address the window may not go to is then handed on as it would have
        // been at first, not shown as a failure of the window's.
        if (wv->policy_ && uri && !wv->checked_main_.erase(without_fragment(uri)) && !superseded) {
            NavigationRequest nr;
            nr.url = uri;
            if (!ask_policy(*wv, nr)) return TRUE;
        }
        if (!wv->load_failed_) return FALSE;
        auto hook = wv->load_failed_;
        bool taken = false;
        try {
            taken = hook(*wv->window_, f);
        } catch (const std::exception& e) {
            log_line(std::string("load-failed hook failed: ") + e.what());
        }
        // A stopped or replaced load is no failure to show: the view goes on with what came next.
        if (!taken && !superseded && uri) webkit_web_view_load_alternate_html(view, "", uri, nullptr);
        return TRUE;
    }

    static void on_load_changed(WebKitWebView* view, WebKitLoadEvent ev, gpointer data) {
        auto* wv = static_cast<WebView*>(data);
        if (ev == WEBKIT_LOAD_STARTED) wv->main_loading_ = true;
        if (ev != WEBKIT_LOAD_COMMITTED) return;
        // A new document has none of the old one's listeners, and none of its frames yet.
        wv->listeners_.clear();
        wv->main_loading_ = false;
        wv->main_origin_ = origin_of(webkit_web_view_get_uri(view));
        wv->frame_origins_.clear();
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
            allow = ask_policy(*wv, nr);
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
    WebKitUserContentManager* ucm = webkit_web_view_get_user_content_manager(wv.native());
    if (ucm && webkit_user_content_manager_register_script_message_handler_in_world(ucm, "fwTopLink", kFrameWorld)) {
        const std::string watch = top_link_watch("fwTopLink");
        WebKitUserScript* us = webkit_user_script_new_for_world(watch.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                                                kFrameWorld, nullptr, nullptr);
        webkit_user_content_manager_add_script(ucm, us);
        webkit_user_script_unref(us);
        g_signal_connect(ucm, "script-message-received::fwTopLink", G_CALLBACK(WebViewSignals::on_top_link), &wv);
    }
}

}  // namespace fw
