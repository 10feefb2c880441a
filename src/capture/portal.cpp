#include "capture/portal.h"

#include "base/os_error.h"
#include "base/unique_fd.h"
#include "capture/png.h"

#include <gio/gio.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

namespace wl::capture {

bool x11_root_shows_every_window(const char* display, const char* wayland_display) {
    const bool x11 = display && *display;
    const bool wayland = wayland_display && *wayland_display;
    return x11 && !wayland;
}

namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kRequestInterface = "org.freedesktop.portal.Request";

// What the Request object's Response signal said. Lives on the asking thread's stack; the
// subscriptions that write to it are gone before it is.
struct Answer {
    bool done = false;
    guint32 response = 2;
    std::string uri;
    int subscriptions = 0;  // subscribed and not yet released by the bus connection
};

void on_response(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                 gpointer data) {
    auto* answer = static_cast<Answer*>(data);
    if (answer->done || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) return;
    guint32 response = 2;
    GVariant* results = nullptr;
    g_variant_get(parameters, "(u@a{sv})", &response, &results);
    const char* uri = nullptr;
    if (g_variant_lookup(results, "uri", "&s", &uri) && uri) answer->uri = uri;
    g_variant_unref(results);
    answer->response = response;
    answer->done = true;
}

void on_released(gpointer data) { --static_cast<Answer*>(data)->subscriptions; }

// The asking thread's own main context: the Response signal is delivered to the context that
// was the thread's default when the subscription was made, and only this thread runs it.
class AskingContext {
public:
    AskingContext() : context_(g_main_context_new()) { g_main_context_push_thread_default(context_); }
    ~AskingContext() {
        g_main_context_pop_thread_default(context_);
        g_main_context_unref(context_);
    }
    AskingContext(const AskingContext&) = delete;
    AskingContext& operator=(const AskingContext&) = delete;

    // Runs the context until `until` holds or `limit` has passed; false when the time ran out.
    template <typename Pred>
    bool run(Pred until, std::chrono::milliseconds limit) {
        bool late = false;
        GSource* timer = g_timeout_source_new(static_cast<guint>(std::max<std::int64_t>(limit.count(), 0)));
        g_source_set_callback(
            timer,
            [](gpointer flag) -> gboolean {
                *static_cast<bool*>(flag) = true;
                return G_SOURCE_REMOVE;
            },
            &late, nullptr);
        g_source_attach(timer, context_);
        while (!until() && !late) g_main_context_iteration(context_, TRUE);
        g_source_destroy(timer);
        g_source_unref(timer);
        return until();
    }
    void drain(const Answer& answer) {
        // The connection releases a subscription through this context; until it has, the
        // callback may still be queued here and must not outlive the answer.
        while (answer.subscriptions > 0) g_main_context_iteration(context_, TRUE);
    }

private:
    GMainContext* context_;
};

class ResponseSubscription {
public:
    ResponseSubscription(GDBusConnection* bus, Answer& answer) : bus_(bus), answer_(answer) {}
    ~ResponseSubscription() { reset(); }
    ResponseSubscription(const ResponseSubscription&) = delete;
    ResponseSubscription& operator=(const ResponseSubscription&) = delete;

    // The bus takes the messages of one connection in order: the match rule that this adds is
    // in place before a call sent after it reaches the portal.
    void watch(const std::string& request_path) {
        reset();
        ++answer_.subscriptions;
        id_ = g_dbus_connection_signal_subscribe(bus_, kPortalName, kRequestInterface, "Response",
                                                 request_path.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                 on_response, &answer_, on_released);
    }
    void reset() {
        if (id_ != 0) g_dbus_connection_signal_unsubscribe(bus_, id_);
        id_ = 0;
    }

private:
    GDBusConnection* bus_;
    Answer& answer_;
    guint id_ = 0;
};

std::string error_text(GError* e, const char* fallback) {
    std::string out = e && e->message ? e->message : fallback;
    if (e) g_error_free(e);
    return out;
}

// The token names the request object; it must be new for every request of this connection.
std::string new_token() {
    static std::atomic<unsigned> counter{0};
    return "weftlane" + std::to_string(++counter) + "_" + std::to_string(g_random_int());
}

// "/org/freedesktop/portal/desktop/request/SENDER/TOKEN", the sender being the connection's
// unique name without its ':' and with '_' for every '.'.
std::string request_path(const char* unique_name, const std::string& token) {
    std::string sender = unique_name && *unique_name == ':' ? unique_name + 1 : (unique_name ? unique_name : "");
    for (char& c : sender)
        if (c == '.') c = '_';
    return std::string(kPortalPath) + "/request/" + sender + "/" + token;
}

}  // namespace

std::expected<std::string, std::string> portal_screenshot(std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    AskingContext context;
    GError* e = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &e);
    if (!bus) return std::unexpected("no session bus for the desktop portal: " + error_text(e, "unknown error"));

    Answer answer;
    std::expected<std::string, std::string> out = std::unexpected(std::string());
    {
        ResponseSubscription subscription(bus, answer);
        const std::string token = new_token();
        std::string expected_path = request_path(g_dbus_connection_get_unique_name(bus), token);
        // Subscribed before the call: the portal may send its answer before the call returns.
        subscription.watch(expected_path);

        GVariantBuilder options;
        g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
        g_variant_builder_add(&options, "{sv}", "interactive", g_variant_new_boolean(FALSE));
        g_variant_builder_add(&options, "{sv}", "modal", g_variant_new_boolean(FALSE));
        GVariant* reply = g_dbus_connection_call_sync(
            bus, kPortalName, kPortalPath, "org.freedesktop.portal.Screenshot", "Screenshot",
            g_variant_new("(sa{sv})", "", &options), G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE,
            static_cast<int>(std::max<std::int64_t>(wait.count(), 1)), nullptr, &e);
        if (!reply) {
            out = std::unexpected("the desktop portal cannot take a screenshot: " + error_text(e, "unknown error"));
        } else {
            const char* handle = nullptr;
            g_variant_get(reply, "(&o)", &handle);
            // Portals older than the handle token choose the path themselves.
            if (handle && expected_path != handle && !answer.done) {
                expected_path = handle;
                subscription.watch(expected_path);
            }
            g_variant_unref(reply);
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (!context.run([&] { return answer.done; }, left)) {
                g_dbus_connection_call(bus, kPortalName, expected_path.c_str(), kRequestInterface, "Close", nullptr,
                                       nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
                out = std::unexpected(std::string("the desktop portal did not answer"));
            } else if (answer.response == 1) {
                out = std::unexpected(std::string("the screenshot was cancelled"));
            } else if (answer.response != 0) {
                out = std::unexpected(std::string("the desktop portal could not take the screenshot"));
            } else if (answer.uri.empty()) {
                out = std::unexpected(std::string("the desktop portal gave no screenshot"));
            } else {
                out = answer.uri;
            }
        }
    }
    context.drain(answer);
    g_object_unref(bus);
    return out;
}

std::expected<Image, std::string> read_portal_picture(std::string_view uri) {
    const std::string text(uri);
    GError* e = nullptr;
    char* host = nullptr;
    char* name = g_filename_from_uri(text.c_str(), &host, &e);
    if (e) g_error_free(e);
    const bool local = name && (!host || !*host || std::strcmp(host, "localhost") == 0);
    std::string path = name ? name : "";
    g_free(name);
    g_free(host);
    if (!local) return std::unexpected(std::string("the screenshot is not a file on this computer"));

    // Not blocking: a named pipe in the file's place must not hold the grab.
    base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd) return std::unexpected("the screenshot cannot be opened: " + base::os_error_text(errno));
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected("the screenshot cannot be read: " + base::os_error_text(errno));
    if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("the screenshot is not a regular file"));
    const auto too_large = [] {
        return std::unexpected("the screenshot is larger than " + std::to_string(kMaxPortalFile >> 20) + " MiB");
    };
    if (static_cast<std::uint64_t>(st.st_size) > kMaxPortalFile) return too_large();

    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    // A file that grows while it is read is read only up to the limit.
    for (;;) {
        if (got == bytes.size()) {
            if (bytes.size() > kMaxPortalFile) return too_large();
            bytes.resize(std::min<std::size_t>(bytes.size() + 65536, kMaxPortalFile + 1));
        }
        const ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected("the screenshot cannot be read: " + base::os_error_text(errno));
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got > kMaxPortalFile) return too_large();
    bytes.resize(got);
    auto picture = decode_png(bytes);
    if (!picture) return std::unexpected("the screenshot is no readable PNG: " + picture.error());
    return picture;
}

}  // namespace wl::capture
