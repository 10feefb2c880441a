// The page command channel and the local origin. A page's invoke() is a fetch() POST to
// <local origin>/.ipc/<command>: the body is the JSON arguments or the raw bytes, the page's
// headers travel as request headers, and the reply's status and content type tell JSON,
// bytes and errors apart. The engine sets the Origin header, so it tells which frame called.
// Byte replies go to the top frame through the web process extension when its bridge says
// it has one (the call id header): the scheme's response carries them far slower.
#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <libsoup/soup.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <limits>

#include "framework/app_internal.h"
#include "framework/command_names.h"
#include "framework/json_depth.h"
#include "framework/log.h"
#include "framework/main_thread.h"

namespace fw {

namespace {

// page_script puts this prefix into the page's BASE address and on_request strips it again, so
// both sides change together. A request path that begins with it does not reach the asset
// resolver.
constexpr std::string_view kIpcPrefix = "/.ipc/";
// Headers of the channel's own; pages never see them among the request headers.
constexpr std::string_view kBodyKindHeader = "x-fw-body";
// The bridge's id of the call, sent when the page can take byte replies through the web
// process extension.
constexpr std::string_view kCallHeader = "x-fw-call";

// Works byte by byte, with the cast to unsigned char because std::tolower is undefined for
// negative values. Bytes of a multi-byte UTF-8 character are not folded as characters, which is
// enough for header names, schemes and hosts.
std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The replace handler turns bytes that are not UTF-8 into the replacement character, where the
// default handler would throw. The text serves both as a JSON reply and as an expression spliced
// into the page's scripts.
std::string js_literal(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Form stays empty for assets and preflight answers, and finish then sends no form header. There
// is also a fourth value, "sent", set in handle_invoke once the bytes have left by the other way;
// the body is then empty.
struct Answer {
    int status = 200;
    std::string content_type;
    Bytes body;
    std::string form;  // "json", "bytes" or "error" for command replies
};

// Completes the request, so it must run once per request. It does not drop a reference on req; a
// caller that took one releases it afterwards. An empty allow_origin leaves out the cross-origin
// headers.
void finish(WebKitURISchemeRequest* req, Answer a, const std::string& allow_origin,
            const std::vector<std::pair<std::string, std::string>>& extra = {}) {
    auto* heap = new Bytes(std::move(a.body));
    // The GBytes borrows the vector's storage without copying, so the vector has to live on the
    // heap until the free function deletes it. The stream holds its own reference, which is why
    // the unref at the end does not pull the data away while the engine reads.
    GBytes* bytes = g_bytes_new_with_free_func(heap->data(), heap->size(),
                                               [](gpointer p) { delete static_cast<Bytes*>(p); }, heap);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(resp, static_cast<guint>(a.status), nullptr);
    if (!a.content_type.empty()) webkit_uri_scheme_response_set_content_type(resp, a.content_type.c_str());
    SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // The caller's own origin is echoed back, so the answer differs from origin to origin, and
    // Vary says so to caches.
    if (!allow_origin.empty()) {
        soup_message_headers_append(h, "Access-Control-Allow-Origin", allow_origin.c_str());
        soup_message_headers_append(h, "Vary", "Origin");
    }
    // The reply's form in a header of its own: the engine may drop or sniff the content type
    // of an empty or binary body.
    if (!a.form.empty()) {
        soup_message_headers_append(h, "X-Fw-Reply", a.form.c_str());
        // Script on a page of another origin can read only the response headers listed here.
        // Without this line its r.headers.get('X-Fw-Reply') would give null and a byte reply would
        // be parsed as JSON.
        soup_message_headers_append(h, "Access-Control-Expose-Headers", "X-Fw-Reply");
    }
    for (auto& [k, v] : extra) soup_message_headers_append(h, k.c_str(), v.c_str());
    // The response takes ownership of the header object, so h has no unref here, unlike the
    // response, the stream and the bytes.
    webkit_uri_scheme_response_set_http_headers(resp, h);
    webkit_uri_scheme_request_finish_with_response(req, resp);
    g_object_unref(resp);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// Status 400 makes r.ok false in the page script, which then throws this body as a plain string.
// The text is therefore exactly what the page's catch receives.
Answer error_answer(const std::string& text) {
    return {400, "text/plain; charset=utf-8", Bytes(text.begin(), text.end()), "error"};
}

// Consumes the reply: bytes are moved, not copied. The json case leaves the switch and is turned
// into text below it.
Answer reply_answer(Reply r) {
    switch (r.kind) {
        case Reply::Kind::bytes: return {200, "application/octet-stream", std::move(r.bytes), "bytes"};
        case Reply::Kind::error: return error_answer(r.error);
        case Reply::Kind::json: break;
    }
    std::string text = js_literal(r.json);
    return {200, "application/json", Bytes(text.begin(), text.end()), "json"};
}

// Sends a byte reply to the top frame of `view` in a shared-memory file, for the web process
// extension to hand to the bridge as the answer of call `call`, if the top document is still
// of the caller's `origin`; false when it could not be sent, and the reply then goes the
// ordinary way.
bool send_reply_bytes(WebKitWebView* view, const std::string& call, const std::string& origin, const Bytes& bytes) {
    // An empty reply takes the ordinary way, where the form "bytes" makes the page return an
    // ArrayBuffer of length 0.
    if (!view || bytes.empty()) return false;
    int fd = memfd_create("fw-reply", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) return false;
    bool ok = ftruncate(fd, static_cast<off_t>(bytes.size())) == 0;
    // One pwrite may store less than asked: Linux caps a call at 2,147,479,552 bytes, so a 3 GiB
    // reply needs at least two passes. Each pass continues at offset done. A result of 0 or -1
    // ends the loop and sends the reply the ordinary way.
    for (std::size_t done = 0; ok && done < bytes.size();) {
        ssize_t n = pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (n <= 0) ok = false;
        else done += static_cast<std::size_t>(n);
    }
    // The web process maps it: a file cut short under that mapping would kill it on access.
    if (ok) ok = fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) == 0;
    GUnixFDList* fds = ok ? g_unix_fd_list_new_from_array(&fd, 1) : nullptr;  // takes the descriptor
    // The list is missing only when an earlier step failed, and the descriptor is then still ours
    // to close. Once the list exists it owns the descriptor, and closing it here as well would be
    // a double close.
    if (!fds) {
        close(fd);
        return false;
    }
    // The size goes through C varargs, so the cast must match the 64-bit "t" of the format. The
    // variant starts with a floating reference that the message takes over, so it is not released
    // here.
    GVariant* params = g_variant_new("(sst)", call.c_str(), origin.c_str(), static_cast<guint64>(bytes.size()));
    // No callback is given, so a true result means the message was handed over, not that the page
    // has received it.
    webkit_web_view_send_message_to_page(view, webkit_user_message_new_with_fd_list("fw-bytes", params, fds),
                                         nullptr, nullptr, nullptr);
    g_object_unref(fds);
    return true;
}

// A request without a body stream gives empty bytes, while nullopt is kept for a read error. The
// reads are synchronous and hold up the calling thread until the stream ends. The stream is owned
// here and released on both ways out of the loop.
std::optional<Bytes> read_body(WebKitURISchemeRequest* req) {
    Bytes out;
    GInputStream* in = webkit_uri_scheme_request_get_http_body(req);
    if (!in) return out;
    std::uint8_t buf[64 * 1024];
    for (;;) {
        GError* err = nullptr;
        gssize n = g_input_stream_read(in, buf, sizeof buf, nullptr, &err);
        if (n < 0) {
            if (err) g_error_free(err);
            g_object_unref(in);
            return std::nullopt;
        }
        if (n == 0) break;
        out.insert(out.end(), buf, buf + n);
    }
    g_object_unref(in);
    return out;
}

// handle_invoke uses this one text for an unknown window, a foreign frame and a refusal by the
// access check, so the page cannot tell them apart.
std::string refusal(const std::string& name) { return "Command " + name + " not allowed by ACL"; }

// ---- the framework's own commands ---------------------------------------------------------

std::expected<Json, std::string> window_command(App& app, Window& caller, std::string_view cmd, const Json& args) {
    // Holding a shared pointer keeps the window object in existence for the whole command.
    std::shared_ptr<Window> target;
    // Only a label that is a string selects another window. A missing label, or one of another
    // type such as a number, means the caller's own window.
    if (args.is_object() && args.contains("label") && args["label"].is_string()) {
        target = app.window(args["label"].get<std::string>());
        if (!target) return std::unexpected("window not found");
    } else {
        target = app.window(caller.label());
        if (!target) return std::unexpected("window not found");
    }
    Window& w = *target;
    auto size = [](Size s) { return Json{{"width", s.width}, {"height", s.height}}; };
    auto pos = [](Position p) { return Json{{"x", p.x}, {"y", p.y}}; };
    // Scales to physical pixels and cuts the fraction off: a width of 801 at a factor of 1.5 is
    // 1201.5 and becomes 1201. Only outer_size and inner_position need these helpers, since the
    // other two getters already return physical values.
    auto phys = [&](Size s) {
        double f = w.scale_factor();
        return Size{static_cast<int>(s.width * f), static_cast<int>(s.height * f)};
    };
    auto physp = [&](Position p) {
        double f = w.scale_factor();
        return Position{static_cast<int>(p.x * f), static_cast<int>(p.y * f)};
    };
    // The comma runs the action first and then yields JSON null, so the page's invoke() resolves
    // with null.
    if (cmd == "minimize") return w.minimize(), Json(nullptr);
    if (cmd == "toggle_maximize" || cmd == "internal_toggle_maximize") {
        // The drag region's double click asks with the internal form; a window that cannot be
        // resized is not maximized from there either.
        if (cmd == "internal_toggle_maximize" && !w.is_resizable()) return Json(nullptr);
        return w.toggle_maximize(), Json(nullptr);
    }
    if (cmd == "start_dragging") return w.start_dragging(), Json(nullptr);
    if (cmd == "is_maximized") return Json(w.is_maximized());
    if (cmd == "is_minimized") return Json(w.is_minimized());
    if (cmd == "is_fullscreen") return Json(w.is_fullscreen());
    if (cmd == "is_focused") return Json(w.is_focused());
    if (cmd == "is_visible") return Json(w.is_visible());
    if (cmd == "is_decorated") return Json(w.is_decorated());
    // Maximizable follows resizable, in step with the internal toggle above, which does nothing
    // for a window that cannot be resized.
    if (cmd == "is_resizable" || cmd == "is_maximizable") return Json(w.is_resizable());
    if (cmd == "is_minimizable" || cmd == "is_closable" || cmd == "is_movable" || cmd == "is_enabled")
        return Json(true);
    if (cmd == "is_always_on_top") return Json(w.is_always_on_top());
    if (cmd == "title") return Json(w.title());
    if (cmd == "label") return Json(w.label());
    if (cmd == "scale_factor") return Json(w.scale_factor());
    if (cmd == "inner_size") return size(w.physical_inner_size());
    if (cmd == "outer_size") return size(phys(w.outer_size()));
    if (cmd == "inner_position") return pos(physp(w.inner_position()));
    if (cmd == "outer_position") return pos(w.physical_outer_position());
    if (cmd == "list") return Json(app.window_labels());
    // handle_invoke compares this exact text to word its own error. Changing it here, in
    // event_command or in framework_command means changing that comparison too.
    return std::unexpected("not implemented");
}

std::expected<Json, std::string> event_command(App& app, Window& caller, std::string_view cmd, const Json& args) {
    if (!args.is_object() || !args.contains("event") || !args["event"].is_string())
        return std::unexpected("the event name is missing or not a string");
    std::string event = args["event"].get<std::string>();
    if (cmd == "listen" || cmd == "unlisten") {
        // Both fields carry the same number, the id the page script gave the handler: listen sends
        // it as "handler", unlisten as "eventId".
        const char* key = cmd == "listen" ? "handler" : "eventId";
        if (!args.contains(key) || !args[key].is_number_integer())
            return std::unexpected(std::string("the listener id ") + key + " is missing or not an integer");
        long long id = args[key].get<long long>();
        // Only the caller's own web view is touched, so ids need to be unique within one page and
        // not across windows.
        Channel::set_listener(caller.webview(), event, id, cmd == "listen");
        return cmd == "listen" ? Json(id) : Json(nullptr);
    }
    Json payload = args.contains("payload") ? args["payload"] : Json(nullptr);
    if (cmd == "emit") {
        Channel::emit_now(app, event, payload, nullptr);
        return Json(nullptr);
    }
    if (cmd == "emit_to") {
        // The target may be a plain string or an object with a label: "main" and {"label": "main"}
        // mean the same window. A label that no window has is not an error; the event then reaches
        // nobody and the answer is still null.
        const Json* t = args.contains("target") ? &args["target"] : nullptr;
        std::string label;
        if (t && t->is_string()) label = t->get<std::string>();
        else if (t && t->is_object() && t->contains("label") && (*t)["label"].is_string())
            label = (*t)["label"].get<std::string>();
        else return std::unexpected("the target window label is missing");
        Channel::emit_now(app, event, payload, &label);
        return Json(nullptr);
    }
    return std::unexpected("not implemented");
}

// Routes by family. An app or webview command without a branch falls through to the last line,
// just like an unknown family.
std::expected<Json, std::string> framework_command(App& app, Window& caller, std::string_view family,
                                                   std::string_view cmd, const Json& args) {
    if (family == "window") return window_command(app, caller, cmd, args);
    if (family == "event") return event_command(app, caller, cmd, args);
    if (family == "app") {
        if (cmd == "name") return Json(app.name());
        if (cmd == "version") return Json(app.version());
        if (cmd == "identifier") return Json(app.identifier());
        if (cmd == "supports_multiple_windows") return Json(true);
    }
    // Each window has one web view that shares its label, so both fields hold the same text.
    if (family == "webview" && cmd == "list") {
        Json out = Json::array();
        for (auto& l : app.window_labels()) out.push_back({{"label", l}, {"windowLabel", l}});
        return out;
    }
    return std::unexpected("not implemented");
}

// Lets handle_invoke tell a name outside the default table ("not found") from one that is listed
// but has no code here ("not implemented").
bool is_known_framework_key(std::string_view key) {
    return std::any_of(kDefaultCommands.begin(), kDefaultCommands.end(),
                       [&](const FrameworkCommand& c) { return command_key(c) == key; });
}

// ---- the command path ---------------------------------------------------------------------

void handle_invoke(App& app, WebKitURISchemeRequest* req, const char* encoded_name,
                   const AccessCheck& access, const Dispatcher& dispatcher,
                   const std::map<std::string, App::CommandHandler, std::less<>>& commands) {
    // The order matters: preflight, method, name, window, origin and access check come first, and
    // the body is read only for an admitted caller. With no headers at all the origin stays empty
    // and the request counts as one from the scheme's own documents.
    SoupMessageHeaders* hs = webkit_uri_scheme_request_get_http_headers(req);
    const char* origin_header = hs ? soup_message_headers_get_one(hs, "Origin") : nullptr;
    std::string origin = origin_header ? origin_header : "";
    // For the early exits before the responder exists. After that, answers go through the
    // responder, since it also releases the reference taken on the request.
    auto fail = [&](const std::string& text) { finish(req, error_answer(text), origin); };

    const char* method = webkit_uri_scheme_request_get_http_method(req);
    // The engine sends this preflight by itself before a cross-origin POST with the channel's
    // headers. It runs no command, so it is answered before the window and access checks, which
    // the POST itself still has to pass. The engine may reuse the answer for 600 seconds.
    if (method && std::strcmp(method, "OPTIONS") == 0) {
        const char* asked = hs ? soup_message_headers_get_one(hs, "Access-Control-Request-Headers") : nullptr;
        finish(req, {204, "", {}, ""}, origin,
               {{"Access-Control-Allow-Methods", "POST"},
                {"Access-Control-Allow-Headers", asked ? asked : "*"},
                {"Access-Control-Max-Age", "600"}});
        return;
    }
    if (!method || std::strcmp(method, "POST") != 0) return fail("invalid invocation: commands are sent with POST");

    // Undoes the page's encodeURIComponent: "plugin%3Awindow%7Ctitle" becomes
    // "plugin:window|title". The result is null for a malformed escape or an escaped NUL. The
    // UTF-8 check has to run before g_free, as it reads the decoded buffer.
    char* decoded = g_uri_unescape_string(encoded_name, nullptr);
    std::string name = decoded ? decoded : "";
    bool name_ok = decoded && g_utf8_validate(decoded, -1, nullptr);
    g_free(decoded);
    if (!name_ok) return fail("invalid invocation: the command name is not text");
    if (name.empty()) return fail("invalid invocation: no command name");

    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(req);
    auto* window = view ? static_cast<Window*>(g_object_get_data(G_OBJECT(view), "fw-window")) : nullptr;
    // The window must still be the one registered under its label; one that was removed, or whose
    // label now belongs to another window, is refused. The shared pointer also keeps the window
    // object in existence if the command closes it.
    auto keep = window ? app.window(window->label()) : nullptr;
    if (!keep || keep.get() != window) return fail(refusal(name));

    Caller caller;
    caller.app = &app;
    caller.window_label = window->label();
    caller.webview_label = window->label();
    // This is the address of the top document now, not of the frame that sent the request; the
    // comparison below settles whether the two agree.
    caller.url = window->webview().url();
    caller.origin = origin_of(caller.url);
    caller.local = caller.origin == app.local_origin();
    // Only the top frame speaks for the window. A frame of another origin can reach the
    // scheme too, but the engine then names that frame's origin in the header; a request of
    // the scheme's own documents is same-origin and comes without one.
    std::string from = origin.empty() ? app.local_origin() : origin;
    // A remote top page calling for itself passes here, because the header names its own origin,
    // and is left to the access check. A top page without a host has an empty origin, which never
    // equals from, so it is refused.
    if (from != caller.origin) return fail(refusal(name));

    // With no access check installed, only pages of the local origin may run commands.
    bool admitted = access ? access(name, caller) : caller.local;
    if (!admitted) return fail(refusal(name));

    Invocation inv;
    inv.command = name;
    inv.caller = caller;
    std::string body_kind;
    std::string call_id;
    std::string bad_header;
    if (hs) {
        // soup_message_headers_foreach takes a plain function pointer, so the lambda cannot
        // capture and reaches its outputs through this struct.
        struct Ctx {
            Headers* out;
            std::string* kind;
            std::string* call;
            std::string* bad;
        } ctx{&inv.headers, &body_kind, &call_id, &bad_header};
        soup_message_headers_foreach(hs, [](const char* k, const char* v, gpointer d) {
            auto* c = static_cast<Ctx*>(d);
            // The iteration cannot be stopped from inside, so the first header that is not UTF-8
            // is remembered and the call fails after the loop.
            if (!g_utf8_validate(k, -1, nullptr) || !g_utf8_validate(v, -1, nullptr)) {
                if (c->bad->empty()) *c->bad = g_utf8_validate(k, -1, nullptr) ? k : "(a name that is not text)";
                return;
            }
            // Header names ignore case, so the comparison uses a lowered copy and the two
            // constants must stay in lower case. The command sees other headers with the spelling
            // they arrived in.
            std::string lk = lower(k);
            if (lk == kBodyKindHeader) *c->kind = v;
            else if (lk == kCallHeader) *c->call = v;
            else c->out->items.emplace_back(k, v);
        }, &ctx);
    }
    if (!bad_header.empty()) return fail("invalid invocation: header " + bad_header + " is not text");
    auto raw = read_body(req);
    if (!raw) return fail("invalid invocation: the body could not be read");
    // The page script always sends the kind, and "{}" as the body when there are no arguments, so
    // an empty JSON body does not come from it. A request without the kind header ends in the last
    // branch.
    if (body_kind == "bytes") {
        inv.body = std::move(*raw);
    } else if (body_kind == "json") {
        const std::string_view text(reinterpret_cast<const char*>(raw->data()), raw->size());
        // The depth is measured on the text before the parser builds a value from it. Parsing then
        // runs with exceptions off, so bad input shows up as a discarded value.
        if (!json_nesting_within(text)) return fail("invalid invocation: the body is nested too deeply");
        Json j = Json::parse(text, nullptr, false);
        if (j.is_discarded()) return fail("invalid invocation: the body is not valid JSON");
        inv.body = std::move(j);
    } else {
        return fail("invalid invocation: the body is neither JSON nor bytes");
    }

    // The answer may come after this function has returned, so the request is kept in existence
    // until send has finished it and dropped this reference.
    g_object_ref(req);
    inv.responder = Responder([req, origin, call_id, caller_origin = caller.origin](Reply r) {
        // Behind a shared pointer, send can change the answer although its lambda is not mutable,
        // and copying the lambda does not copy the body.
        auto answer = std::make_shared<Answer>(reply_answer(std::move(r)));
        auto send = [req, origin, call_id, caller_origin, answer] {
            // Only the top frame calls (checked above), so the bytes go to the top frame.
            if (answer->form == "bytes" && !call_id.empty() &&
                send_reply_bytes(webkit_uri_scheme_request_get_web_view(req), call_id, caller_origin, answer->body)) {
                // The page registered its promise before the fetch, so it does not matter whether
                // the bytes or this response arrive first. "sent" makes it wait for the bytes.
                // Clearing the body keeps them from travelling twice.
                answer->body.clear();
                answer->body.shrink_to_fit();
                answer->form = "sent";
            }
            // Moves the answer out and then gives up the reference, so send may run only once.
            finish(req, std::move(*answer), origin);
            g_object_unref(req);
        };
        // An answer given on the main thread goes out at once: a trip through the main loop
        // would add a wake-up to every command that answers inline.
        if (is_main_thread()) send();
        else run_on_main_thread(std::move(send));
    });

    // Added commands are looked up first, which is how a facility replaces a built-in one of the
    // same name.
    if (auto it = commands.find(name); it != commands.end()) {
        auto handler = it->second;  // a copy: the handler may add or replace commands while it runs
        try {
            handler(inv);
        } catch (const std::exception& e) {
            // After a throw the error goes out only if inv still holds a responder that has not
            // answered, so that the request is not answered twice.
            if (inv.responder && !inv.responder.answered())
                inv.responder.error("command " + name + " failed: " + e.what());
        }
        // A handler that returns without answering is not an error here: it may have kept the
        // responder to answer later.
        return;
    }
    if (name.starts_with("plugin:")) {
        auto bar = name.find('|');
        // For "plugin:window|title" the bar is at index 13, so the family is the 13 - 7 = 6
        // characters "window" and the command is "title". Without a bar both are empty. They are
        // views into name, which must outlive them.
        std::string_view family = std::string_view(name).substr(7, bar == std::string::npos ? 0 : bar - 7);
        std::string_view cmd = bar == std::string::npos ? std::string_view{} : std::string_view(name).substr(bar + 1);
        if (!is_known_framework_key(name)) return inv.responder.error("Command " + name + " not found");
        const Json empty = Json::object();
        // A raw byte body counts as no arguments. A JSON body is passed on whatever its type,
        // which is why the command functions test is_object themselves.
        const Json& args = std::holds_alternative<Json>(inv.body) ? std::get<Json>(inv.body) : empty;
        auto r = framework_command(app, *window, family, cmd, args);
        if (r) return inv.responder.json(std::move(*r));
        if (r.error() == "not implemented")
            return inv.responder.error("command " + name + " is not implemented by this framework");
        return inv.responder.error(r.error());
    }

    bool handled = false;
    // Names that begin with "plugin:" do not get this far, as every path of the branch above
    // returns. A dispatcher that returns true takes on the duty to answer, now or later.
    if (dispatcher) {
        try {
            handled = dispatcher(inv);
        } catch (const std::exception& e) {
            if (inv.responder && !inv.responder.answered())
                inv.responder.error("command " + name + " failed: " + e.what());
            return;
        }
    }
    if (!handled && inv.responder && !inv.responder.answered()) inv.responder.error("Command " + name + " not found");
}

}  // namespace

// Gives the form the engine uses in the Origin header, so the two can be compared as text: path
// and query are dropped, and port 80 is left out for http while 8080 is kept. The port is -1 when
// none was written. An address that cannot be parsed or has no host gives an empty string.
std::string origin_of(const std::string& url) {
    GUri* u = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr);
    if (!u) return {};
    std::string scheme = lower(g_uri_get_scheme(u) ? g_uri_get_scheme(u) : "");
    const char* host = g_uri_get_host(u);
    int port = g_uri_get_port(u);
    std::string out;
    if (host && *host) {
        out = scheme + "://" + lower(host);
        bool default_port = (scheme == "http" && port == 80) || (scheme == "https" && port == 443);
        if (port > 0 && !default_port) out += ":" + std::to_string(port);
    }
    g_uri_unref(u);
    return out;
}

void Channel::on_request(WebKitURISchemeRequest* req, App& app) {
    const char* path = webkit_uri_scheme_request_get_path(req);
    std::string_view p = path ? path : "/";
    auto& cfg = app.impl_->cfg;
    if (p.starts_with(kIpcPrefix)) {
        // Copies: a hook may replace itself while it runs. The command table is not copied
        // whole for every call; the one handler called is.
        auto access = cfg.access;
        auto dispatcher = cfg.dispatcher;
        // The pointer arithmetic is valid because a null path was replaced by "/" above, which
        // does not match the prefix.
        handle_invoke(app, req, path + kIpcPrefix.size(), access, dispatcher, app.impl_->commands);
        return;
    }
    std::optional<Asset> asset;
    if (cfg.resolver) {
        // A resolver that throws is logged and treated as a missing asset, so the exception does
        // not travel up into the engine's C callback.
        try {
            asset = cfg.resolver(p);
        } catch (const std::exception& e) {
            log_line(std::string("asset resolver failed: ") + e.what());
        }
    }
    if (!asset) {
        GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path ? path : "/");
        webkit_uri_scheme_request_finish_error(req, err);
        // The request does not take ownership of the error, so it is freed here.
        g_error_free(err);
        return;
    }
    // The empty origin leaves out the cross-origin headers, so scripts of other origins cannot
    // read assets by fetch.
    finish(req, {200, asset->content_type, std::move(asset->data), ""}, "");
}

// The script's listen() stores the handler before it sends the command, so an event that arrives
// before the reply already finds it; a failed command removes it again. Its invoke() drops the
// waiting entry in a finally block, whether the call succeeds or throws.
std::string Channel::page_script(const App& app, const std::string& label) {
    // The name, base and label enter the script as JSON literals, so a quote or backslash in them
    // stays inside its string and cannot break the script.
    const std::string api = js_literal(Json(app.page_api()));
    const std::string base = js_literal(Json(app.local_origin() + std::string(kIpcPrefix)));
    return "(function () {\n"
           "  'use strict';\n"
           "  const NAME = " + api + ", BASE = " + base + ", LABEL = " + js_literal(Json(label)) + ";\n"
           R"JS(
  if (window[NAME] && window[NAME].__fw) return;
  const handlers = new Map();
  let nextId = 1;
  // Calls whose byte reply may come from the web process extension, by call id. The ids
  // begin with this document's own random part, so bytes meant for an earlier document never
  // answer a call of this one.
  const waiting = new Map();
  const callBase = Array.from(crypto.getRandomValues(new Uint8Array(16)), (b) => b.toString(16).padStart(2, '0')).join('') + '-';
  let nextCall = 1;
  Object.defineProperty(window, '__fwTakeBytes', { value: (call, buffer) => {
    const resolve = waiting.get(call);
    if (resolve) { waiting.delete(call); resolve(buffer); }
  } });
  function bad(text) { return 'invalid invocation: ' + text; }
  async function invoke(cmd, args, options) {
    if (typeof cmd !== 'string' || cmd === '') throw bad('the command name must be a non-empty string');
    let body, kind;
    if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
      body = args; kind = 'bytes';
    } else {
      try { body = JSON.stringify(args === undefined ? {} : args); } catch (e) { body = undefined; }
      if (typeof body !== 'string') throw bad('the arguments are neither JSON nor bytes');
      kind = 'json';
    }
    const headers = new Headers();
    const given = options == null ? undefined : options.headers;
    if (given != null) {
      if (typeof given !== 'object') throw bad('headers must be an object of texts');
      const entries = given instanceof Headers ? Array.from(given.entries()) : Object.entries(given);
      for (const [k, v] of entries) {
        if (typeof v !== 'string') throw bad('header ' + k + ' is not text');
        try { headers.append(k, v); } catch (e) { throw bad('header ' + k + ' is not valid: ' + e.message); }
      }
    }
    headers.set('X-Fw-Body', kind);
    let call, sent;
    if (window.__fwBytesRoad === true) {
      call = callBase + nextCall++;
      sent = new Promise((resolve) => waiting.set(call, resolve));
      headers.set('X-Fw-Call', call);
    }
    try {
      let r;
      try {
        r = await fetch(BASE + encodeURIComponent(cmd), { method: 'POST', body, headers });
      } catch (e) {
        throw 'the command channel failed: ' + (e && e.message);
      }
      if (!r.ok) throw await r.text();
      const form = r.headers.get('X-Fw-Reply');
      if (form === 'sent' && sent) return await sent;
      if (form === 'bytes') return await r.arrayBuffer();
      return JSON.parse(await r.text());
    } finally {
      if (call) waiting.delete(call);
    }
  }
  function listen(event, handler) {
    if (typeof handler !== 'function') return Promise.reject(bad('listen needs a handler function'));
    const id = nextId++;
    handlers.set(id, { event, handler });
    return invoke('plugin:event|listen', { event, handler: id }).then(
      () => () => {
        if (!handlers.delete(id)) return Promise.resolve(null);
        return invoke('plugin:event|unlisten', { event, eventId: id });
      },
      (e) => { handlers.delete(id); throw e; });
  }
  function dispatch(event, payload) {
    for (const [id, h] of Array.from(handlers)) {
      if (h.event !== event) continue;
      try { h.handler({ event, id, payload }); } catch (e) { console.error(e); }
    }
  }
  window[NAME] = Object.assign(window[NAME] || {}, { invoke, listen, label: LABEL, __fw: { dispatch } });
})();
)JS";
}

// Entries are pairs sorted by event and then id, an order emit_now relies on. Removing a pair that
// is not there changes nothing.
void Channel::set_listener(WebView& wv, const std::string& event, long long id, bool on) {
    if (on) wv.listeners_.emplace(event, id);
    else wv.listeners_.erase({event, id});
}

void Channel::emit_now(App& app, const std::string& event, const Json& payload, const std::string* only_label) {
    // The script tests for the page API first, so a page that does not have it ignores the event
    // without an error.
    const std::string script = "(function(){const a=window[" + js_literal(Json(app.page_api())) +
                               "];if(a&&a.__fw)a.__fw.dispatch(" + js_literal(Json(event)) + "," +
                               js_literal(payload) + ");})()";
    // The labels are a copy, so each window is looked up again and skipped if it has gone or is no
    // longer alive.
    for (auto& label : app.window_labels()) {
        if (only_label && label != *only_label) continue;
        auto w = app.window(label);
        if (!w || !w->alive()) continue;
        auto& l = w->webview().listeners_;
        // The smallest id makes the search land on the event's first listener. With ("a",5),
        // ("b",2), ("b",7), looking for "b" finds ("b",2); looking for "aa" also lands there, and
        // the differing name shows that nobody listens. One hit is enough, as dispatch in the page
        // calls all the matching handlers.
        auto it = l.lower_bound({event, std::numeric_limits<long long>::min()});
        if (it == l.end() || it->first != event) continue;
        w->webview().eval(script);
    }
}

}  // namespace fw
