// Loaded by the engine into every web process of the client. Byte replies of page commands
// reach the top frame through here: the UI process sends the bytes in a shared-memory file,
// and the page gets an ArrayBuffer filled from it in one copy, where the resource loader
// would carry them in small pieces, each in a shared-memory segment of its own.
//
// The message "fw-bytes" carries (call id, caller's origin, size) and one file descriptor. The
// call id is the one the page's bridge sent with the request, and the bridge takes only ids it
// waits for; bytes that come after the top document has changed to another origin go nowhere.
#include <webkit2/webkit-web-extension.h>

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace {

std::string lower(const char* s) {
    std::string out = s ? s : "";
    for (auto& c : out) c = g_ascii_tolower(c);
    return out;
}

// scheme://host[:port] of an address, as the channel names a caller's origin.
std::string origin_of(const char* url) {
    GUri* u = url ? g_uri_parse(url, G_URI_FLAGS_NONE, nullptr) : nullptr;
    if (!u) return {};
    const std::string scheme = lower(g_uri_get_scheme(u));
    std::string out;
    if (const char* host = g_uri_get_host(u); host && *host) {
        out = scheme + "://" + lower(host);
        const int port = g_uri_get_port(u);
        const bool default_port = (scheme == "http" && port == 80) || (scheme == "https" && port == 443);
        if (port > 0 && !default_port) out += ":" + std::to_string(port);
    }
    g_uri_unref(u);
    return out;
}

// Hands the bytes to the bridge of the page's top frame; false when there is none to take them.
// The buffer is the engine's own, filled from the mapping: a buffer over memory from outside
// its heap is refused in the web process.
bool deliver(WebKitWebPage* page, const char* call, int fd, gsize size) {
    auto* ctx = static_cast<JSCContext*>(g_object_get_data(G_OBJECT(page), "fw-top-context"));
    if (!ctx) return false;
    JSCValue* take = jsc_context_get_value(ctx, "__fwTakeBytes");
    JSCValue* make = jsc_context_get_value(ctx, "ArrayBuffer");
    JSCValue* buffer = nullptr;
    void* data = MAP_FAILED;
    if (take && make && jsc_value_is_function(take) && jsc_value_is_constructor(make)) {
        buffer = jsc_value_constructor_call(make, G_TYPE_DOUBLE, static_cast<double>(size), G_TYPE_NONE);
        data = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);  // one fault, not one a page
    }
    gsize got = 0;
    void* into = buffer && jsc_value_is_array_buffer(buffer) ? jsc_value_array_buffer_get_data(buffer, &got) : nullptr;
    const bool ok = into && got == size && data != MAP_FAILED;
    if (ok) {
        std::memcpy(into, data, size);
        JSCValue* r = jsc_value_function_call(take, G_TYPE_STRING, call, JSC_TYPE_VALUE, buffer, G_TYPE_NONE);
        if (r) g_object_unref(r);
    }
    if (data != MAP_FAILED) munmap(data, size);
    if (buffer) g_object_unref(buffer);
    if (make) g_object_unref(make);
    if (take) g_object_unref(take);
    return ok;
}

gboolean on_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
    if (g_strcmp0(webkit_user_message_get_name(message), "fw-bytes") != 0) return FALSE;
    GVariant* params = webkit_user_message_get_parameters(message);
    GUnixFDList* fds = webkit_user_message_get_fd_list(message);
    if (!params || !fds || !g_variant_is_of_type(params, G_VARIANT_TYPE("(sst)"))) return TRUE;
    const char* call = nullptr;
    const char* origin = nullptr;
    guint64 size = 0;
    g_variant_get(params, "(&s&st)", &call, &origin, &size);
    // The top document may have changed since it called; one of another origin gets nothing,
    // whatever it has put in place of the bridge.
    if (origin_of(webkit_web_page_get_uri(page)) != origin) return TRUE;
    int fd = g_unix_fd_list_get(fds, 0, nullptr);
    if (fd < 0) return TRUE;
    struct stat st {};
    if (fstat(fd, &st) != 0 || static_cast<guint64>(st.st_size) < size) {
        close(fd);
        return TRUE;
    }
    deliver(page, call, fd, static_cast<gsize>(size));
    close(fd);
    return TRUE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
    g_signal_connect(page, "user-message-received", G_CALLBACK(on_message), nullptr);
}

// Keeps the script context of each new top document, the only one bytes are handed to, and
// tells its bridge that byte replies can come this way.
void on_window_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
    if (world != webkit_script_world_get_default() || !webkit_frame_is_main_frame(frame)) return;
    JSCContext* ctx = webkit_frame_get_js_context_for_script_world(frame, world);
    JSCValue* yes = jsc_value_new_boolean(ctx, TRUE);
    jsc_context_set_value(ctx, "__fwBytesRoad", yes);
    g_object_unref(yes);
    g_object_set_data_full(G_OBJECT(page), "fw-top-context", ctx, g_object_unref);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
    g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
    g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_cleared),
                     nullptr);
}
