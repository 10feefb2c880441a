/*
 * Answers the desktop notification D-Bus interface for a test. One handler, given to a BusService,
 * replies to the client's method calls and records Notify and CloseNotification in two lists; the
 * test reads copies of them or blocks until enough calls are in. What the user does goes the other
 * way, as signals emitted through the same service. One mutex guards both lists and the id
 * counter.
 */
#include "fakes/fake_notifications.h"

#include "fakes/bus_service.h"

namespace fakes {
namespace {

const char kInterface[] = R"(<node><interface name="org.freedesktop.Notifications">
  <method name="GetCapabilities"><arg direction="out" type="as"/></method>
  <method name="Notify">
    <arg direction="in" type="s"/><arg direction="in" type="u"/><arg direction="in" type="s"/>
    <arg direction="in" type="s"/><arg direction="in" type="s"/><arg direction="in" type="as"/>
    <arg direction="in" type="a{sv}"/><arg direction="in" type="i"/><arg direction="out" type="u"/>
  </method>
  <method name="CloseNotification"><arg direction="in" type="u"/></method>
  <method name="GetServerInformation">
    <arg direction="out" type="s"/><arg direction="out" type="s"/>
    <arg direction="out" type="s"/><arg direction="out" type="s"/>
  </method>
  <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
  <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
</interface></node>)";

}  // namespace

FakeNotifications::FakeNotifications(const std::string& bus_address, std::vector<std::string> capabilities)
    : capabilities_(std::move(capabilities)) {
    // A method with out arguments returns its reply as a tuple; nullptr stands for no out
    // arguments. The type strings used here must agree with the signatures in kInterface.
    auto handler = [this](const std::string& method, GVariant* p) -> GVariant* {
        if (method == "GetCapabilities") {
            GVariantBuilder b;
            g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
            for (const auto& c : capabilities_) g_variant_builder_add(&b, "s", c.c_str());
            return g_variant_new("(as)", &b);
        }
        if (method == "GetServerInformation") return g_variant_new("(ssss)", "fake", "tests", "1", "1.2");
        if (method == "CloseNotification") {
            guint32 id = 0;
            g_variant_get(p, "(u)", &id);
            std::lock_guard lock(m_);
            closed_.push_back(id);
            return nullptr;
        }
        NotifyCall call;
        const char *app, *icon, *summary, *body;
        GVariant *actions, *hints;
        // The & strings point into p and are copied into call below, while the @ values are new
        // references that must be unreffed here.
        g_variant_get(p, "(&su&s&s&s@as@a{sv}i)", &app, &call.replaces_id, &icon, &summary, &body, &actions,
                      &hints, &call.expire_timeout);
        call.app_name = app;
        call.app_icon = icon;
        call.summary = summary;
        call.body = body;
        gsize n = 0;
        // Only the array is allocated; the strings still belong to `actions`, so they are copied
        // before it is released.
        const char** keys = g_variant_get_strv(actions, &n);
        for (gsize i = 0; i < n; ++i) call.actions.emplace_back(keys[i]);
        g_free(keys);
        GVariantIter iter;
        const char* key;
        GVariant* value;
        g_variant_iter_init(&iter, hints);
        while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
            // Printing a string would add quotes, so strings are taken as they are; a uint32 5 is
            // stored as "5", with no type prefix.
            if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) {
                call.hints[key] = g_variant_get_string(value, nullptr);
            } else {
                char* text = g_variant_print(value, FALSE);
                call.hints[key] = text;
                g_free(text);
            }
            g_variant_unref(value);
        }
        g_variant_unref(actions);
        g_variant_unref(hints);
        // Taking the id and storing the call under one lock keeps ids rising in the order of
        // calls_, from 1.
        std::lock_guard lock(m_);
        call.id = next_id_++;
        calls_.push_back(call);
        cv_.notify_all();
        return g_variant_new("(u)", call.id);
    };
    service_ = std::make_unique<BusService>(bus_address, "org.freedesktop.Notifications",
                                            "/org/freedesktop/Notifications", kInterface, handler);
}

// The handler holds `this`, so the service goes before the lists and the mutex it uses.
FakeNotifications::~FakeNotifications() { service_.reset(); }

bool FakeNotifications::ok() const { return service_->ok(); }
std::string FakeNotifications::error() const { return service_->error(); }

std::vector<NotifyCall> FakeNotifications::calls() const {
    std::lock_guard lock(m_);
    return calls_;
}

std::vector<uint32_t> FakeNotifications::closed_by_client() const {
    std::lock_guard lock(m_);
    return closed_;
}

// Calls recorded before the wait count too, as the predicate is tested first.
bool FakeNotifications::wait_for_calls(size_t n, std::chrono::milliseconds bound) const {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, bound, [&] { return calls_.size() >= n; });
}

bool FakeNotifications::invoke_action(uint32_t id, const std::string& key) {
    return service_->emit("ActionInvoked", g_variant_new("(us)", id, key.c_str()));
}

// Leaves closed_ alone: that list holds only ids the client itself asked to close.
bool FakeNotifications::close(uint32_t id, uint32_t reason) {
    return service_->emit("NotificationClosed", g_variant_new("(uu)", id, reason));
}

}  // namespace fakes
