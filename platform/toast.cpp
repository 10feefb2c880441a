/*
 * Sends notifications over D-Bus and brings the server's signals back to the handlers. show asks
 * for the server's capabilities, builds the Notify call and files the handler under the id in the
 * reply. on_signal finds that entry again on a click and drops it when the server reports the
 * notification closed. The two meet in a Registry with its own mutex, which the notifier and the
 * signal subscription share through a shared_ptr. Failed calls come back as error texts.
 */
#include "platform/toast.h"
#include "platform/utf8.h"

#include "framework/main_thread.h"

#include <gio/gio.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>

namespace platform {
namespace {

constexpr char kName[] = "org.freedesktop.Notifications";
constexpr char kPath[] = "/org/freedesktop/Notifications";
// The action key servers run for a click on the body.
constexpr char kBodyAction[] = "default";

// Frees the error, so the caller must not use it afterwards. For an error sent by the server, the
// D-Bus error name that GDBus puts in front is stripped and the server's own message remains.
std::string take_error(GError* error) {
    if (!error) return "no reply";
    if (g_dbus_error_is_remote_error(error)) g_dbus_error_strip_remote_error(error);
    std::string text = error->message;
    g_error_free(error);
    return text;
}

// What the signal callbacks share with the notifier; it outlives the notifier while GDBus
// still holds the subscription.
struct Shown {
    ToastHandler handler;
    std::vector<std::string> activations;  // by button index
};
// m guards shown, since show may run on any thread while signals arrive on another. The key is the
// id the server returned from Notify.
struct Registry {
    std::mutex m;
    std::map<uint32_t, Shown> shown;
};

void on_signal(GDBusConnection*, const char*, const char*, const char*, const char* signal, GVariant* parameters,
               gpointer data) {
    // data is the heap-allocated shared_ptr made in connect: the first dereference reaches the
    // pointer, the second the registry.
    auto& registry = **static_cast<std::shared_ptr<Registry>*>(data);
    // The type is checked before unpacking because g_variant_get requires a format that matches
    // the value.
    if (g_strcmp0(signal, "NotificationClosed") == 0 && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
        guint32 id = 0, reason = 0;
        g_variant_get(parameters, "(uu)", &id, &reason);
        std::lock_guard lock(registry.m);
        registry.shown.erase(id);
        return;
    }
    if (g_strcmp0(signal, "ActionInvoked") != 0 || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)")))
        return;
    guint32 id = 0;
    const char* key = nullptr;
    // "&s" borrows the string from parameters instead of copying it, so key must not be kept
    // beyond this call.
    g_variant_get(parameters, "(u&s)", &id, &key);
    // Both are copied out under the lock, because the posted call may run after a close signal has
    // erased the entry.
    ToastHandler handler;
    std::optional<std::string> activation;
    {
        std::lock_guard lock(registry.m);
        auto it = registry.shown.find(id);
        if (it == registry.shown.end()) return;
        std::string_view k = key;
        // A body click skips this block and leaves activation without a value, which is how the
        // handler tells it from a button.
        if (k != kBodyAction) {
            // Button keys are "b0".."b4": the activation texts themselves never go to the
            // server, so one that reads "default" cannot pose as a body click.
            if (k.size() != 2 || k[0] != 'b' || k[1] < '0' || size_t(k[1] - '0') >= it->second.activations.size())
                return;
            // With three buttons, "b2" gives index 2 and is accepted, while "b3" gives 3 and was
            // turned away above.
            activation = it->second.activations[size_t(k[1] - '0')];
        }
        handler = it->second.handler;
    }
    if (handler) fw::run_on_main_thread([handler, activation] { handler(activation); });
}

}  // namespace

bool theme_has_icon(std::string_view name) {
    if (name.empty() || name.find('/') != std::string_view::npos) return false;
    std::vector<std::filesystem::path> bases{std::filesystem::path(g_get_user_data_dir()) / "icons"};
    for (auto dir = g_get_system_data_dirs(); dir && *dir; ++dir) bases.push_back(std::filesystem::path(*dir) / "icons");
    const std::string file(name);
    for (const auto& base : bases) {
        // A base without a hicolor folder sets ec, which ends the walk there and moves on to the
        // next base.
        std::error_code ec;
        for (std::filesystem::directory_iterator it(base / "hicolor", ec), end; !ec && it != end; it.increment(ec)) {
            // A separate error code, so that a missing candidate file does not stop the walk over
            // the size folders.
            std::error_code unreadable;
            for (const char* ext : {".png", ".svg"})
                if (std::filesystem::is_regular_file(it->path() / "apps" / (file + ext), unreadable)) return true;
        }
    }
    return false;
}

struct Notifier::Impl {
    GDBusConnection* connection = nullptr;
    // True for a private connection opened by address. The one from g_bus_get_sync is shared by
    // the whole process, so it is unreferenced but not closed.
    bool owned = false;
    int timeout_ms = kToastCallTimeoutMs;
    guint subscription = 0;
    std::shared_ptr<Registry> registry = std::make_shared<Registry>();
    // Guards body_markup; the registry has its own mutex.
    std::mutex m;
    std::optional<bool> body_markup;  // the server's capability, asked once

    // Unsubscribing needs the connection, so it comes before the close and the final unref. A
    // failed connect leaves no connection and nothing to undo.
    ~Impl() {
        if (!connection) return;
        if (subscription) g_dbus_connection_signal_unsubscribe(connection, subscription);
        if (owned) g_dbus_connection_close_sync(connection, nullptr, nullptr);
        g_object_unref(connection);
    }

    // Blocks for at most timeout_ms. The caller owns the returned variant and must unref it. A
    // reply of another type than `reply` is an error too, so callers can unpack without checking.
    std::expected<GVariant*, std::string> call(const char* method, GVariant* args, const GVariantType* reply) {
        GError* error = nullptr;
        GVariant* r = g_dbus_connection_call_sync(connection, kName, kPath, kName, method, args, reply,
                                                  G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, &error);
        if (!r) return std::unexpected("no notification server: " + take_error(error));
        return r;
    }
};

Notifier::Notifier(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Notifier::~Notifier() = default;

std::expected<std::unique_ptr<Notifier>, std::string> Notifier::connect(std::string_view bus_address,
                                                                        int call_timeout_ms) {
    auto impl = std::make_unique<Impl>();
    impl->timeout_ms = call_timeout_ms;
    GError* error = nullptr;
    if (bus_address.empty()) {
        impl->connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    } else {
        // A plain connection by address does not register with a bus; the message-bus flag makes
        // GDBus send the Hello that gives it a unique name.
        impl->connection = g_dbus_connection_new_for_address_sync(
            std::string(bus_address).c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        impl->owned = true;
    }
    if (!impl->connection) return std::unexpected("no session bus: " + take_error(error));
    // The subscription gets its own shared_ptr on the heap, and GDBus runs the deleter once it no
    // longer needs it. A callback still under way during destruction thus has a live registry.
    impl->subscription = g_dbus_connection_signal_subscribe(
        impl->connection, kName, kName, nullptr, kPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_signal,
        new std::shared_ptr<Registry>(impl->registry),
        [](gpointer p) { delete static_cast<std::shared_ptr<Registry>*>(p); });
    return std::unique_ptr<Notifier>(new Notifier(std::move(impl)));
}

std::expected<uint32_t, std::string> Notifier::show(const Toast& toast, ToastHandler on_activated) {
    bool markup = false;
    {
        // Held across the query, so that simultaneous first calls ask the server once. A failed
        // query leaves body_markup unset, and the next show asks again.
        std::lock_guard lock(impl_->m);
        if (!impl_->body_markup) {
            auto caps = impl_->call("GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"));
            if (!caps) return std::unexpected(caps.error());
            const char** list = nullptr;
            // "^a&s" allocates the array but borrows its strings from the reply, hence g_free for
            // the array alone, and the reply released after the search.
            g_variant_get(*caps, "(^a&s)", &list);
            bool found = false;
            for (auto p = list; p && *p; ++p) found = found || g_strcmp0(*p, "body-markup") == 0;
            g_free(list);
            g_variant_unref(*caps);
            impl_->body_markup = found;
        }
        markup = *impl_->body_markup;
    }
    // A server that reads the body as markup would swallow "<" and "&" of plain text.
    std::string body = make_valid_utf8(toast.body), title = make_valid_utf8(toast.title);
    const std::string app_name = make_valid_utf8(toast.app_name), icon = make_valid_utf8(toast.icon);
    const std::string desktop_entry = make_valid_utf8(toast.desktop_entry);
    // Escaping follows the UTF-8 repair, as g_markup_escape_text expects valid text. The title is
    // sent unescaped.
    if (markup) {
        char* escaped = g_markup_escape_text(body.c_str(), static_cast<gssize>(body.size()));
        body = escaped;
        g_free(escaped);
    }
    Shown shown{std::move(on_activated), {}};
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    // The action list is flat, alternating key and label: two buttons give "default", "", "b0",
    // first label, "b1", second label.
    g_variant_builder_add(&actions, "s", kBodyAction);
    g_variant_builder_add(&actions, "s", "");
    for (size_t i = 0; i < toast.buttons.size() && i < kMaxToastButtons; ++i) {
        std::string key = "b" + std::to_string(i);
        g_variant_builder_add(&actions, "s", key.c_str());
        g_variant_builder_add(&actions, "s", make_valid_utf8(toast.buttons[i].label).c_str());
        // Pushed in step with the keys, so activations[i] belongs to button "b" plus i. on_signal
        // reads a single digit, which holds while kMaxToastButtons is at most ten.
        shown.activations.push_back(toast.buttons[i].activation);
    }
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    if (!desktop_entry.empty())
        g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(desktop_entry.c_str()));
    // The 0 replaces no earlier notification and the -1 leaves the expiry to the server.
    // g_variant_new consumes both builders, so they need no clearing.
    auto reply = impl_->call("Notify",
                             g_variant_new("(susssasa{sv}i)", app_name.c_str(), 0u, icon.c_str(), title.c_str(),
                                           body.c_str(), &actions, &hints, -1),
                             G_VARIANT_TYPE("(u)"));
    if (!reply) return std::unexpected(reply.error());
    guint32 id = 0;
    g_variant_get(*reply, "(u)", &id);
    g_variant_unref(*reply);
    std::lock_guard lock(impl_->registry->m);
    // An id the server hands out again replaces the older entry and its handler.
    impl_->registry->shown[id] = std::move(shown);
    return id;
}

}  // namespace platform
