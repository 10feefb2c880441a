/*
 * Plays the desktop's tray so that a test can watch and drive a tray item over D-Bus. start takes
 * the watcher name; callbacks then collect the items that register and the signals they send into
 * lists, and the other methods call an item by its bus name. The callbacks need the main context
 * to be iterated, so the methods that wait go through pump_until. The lists have no lock, so the
 * host belongs on the one thread that iterates that context.
 */
#include "fakes/fake_tray_host.h"

#include <chrono>

namespace fakes {

namespace {

constexpr const char* kWatcherXml = R"xml(<node>
 <interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
 </interface>
</node>)xml";

// Consumes the error: the message is copied before it is freed, so callers must not use e again.
std::string take_error(GError* e) {
    std::string s = e ? e->message : "unknown error";
    if (e) g_error_free(e);
    return s;
}

// Properties that are absent or of another type leave the entry's defaults, because
// g_variant_lookup then writes nothing. The strings borrow from props and are copied here.
FakeMenuEntry entry_from(gint32 id, GVariant* props) {
    FakeMenuEntry e;
    e.id = id;
    const char* s;
    gboolean b;
    gint32 i;
    if (g_variant_lookup(props, "type", "&s", &s)) e.type = s;
    if (g_variant_lookup(props, "label", "&s", &s)) e.label = s;
    if (g_variant_lookup(props, "enabled", "b", &b)) e.enabled = b;
    if (g_variant_lookup(props, "toggle-type", "&s", &s)) e.toggle_type = s;
    if (g_variant_lookup(props, "toggle-state", "i", &i)) e.toggle_state = i;
    return e;
}

}  // namespace

// Runs the default main context until pred holds or 20 seconds have gone by; true means it held. A
// pred that is true at the start returns without dispatching anything.
bool pump_until(const std::function<bool()>& pred) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // A ticking source keeps the blocking iteration from waiting past the deadline.
    guint tick = g_timeout_add(20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    bool ok = true;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) {
            ok = false;
            break;
        }
        g_main_context_iteration(nullptr, TRUE);
    }
    g_source_remove(tick);
    return ok;
}

// ---- TrayBus ----

std::expected<std::unique_ptr<TrayBus>, std::string> TrayBus::start() {
    std::unique_ptr<TrayBus> bus(new TrayBus);
    if (bus->address().empty()) return std::unexpected("dbus-daemon: " + bus->bus_.error());
    return bus;
}

// ---- FakeTrayHost ----

std::expected<std::unique_ptr<FakeTrayHost>, std::string> FakeTrayHost::start(const std::string& bus_address) {
    // Held by a smart pointer from the start, so the early returns below run the destructor, which
    // undoes as much as was set up.
    std::unique_ptr<FakeTrayHost> host(new FakeTrayHost);
    GError* err = nullptr;
    host->conn_ = g_dbus_connection_new_for_address_sync(
        bus_address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    if (!host->conn_) return std::unexpected("fake tray host: " + take_error(err));
    // With exit-on-close set, losing the bus would end the test process by a signal.
    g_dbus_connection_set_exit_on_close(host->conn_, FALSE);

    static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    static const GDBusInterfaceVTable vtable = {on_watcher_call, nullptr, nullptr, {}};
    // Object and subscription come before the name: an item may register as soon as the name
    // appears, and its call and signals must find them in place.
    host->registration_ = g_dbus_connection_register_object(host->conn_, "/StatusNotifierWatcher",
                                                            info->interfaces[0], &vtable, host.get(), nullptr, &err);
    if (!host->registration_) return std::unexpected("fake tray host: " + take_error(err));
    // No filter is set, so signals from any sender reach on_signal, which picks by interface.
    host->subscription_ = g_dbus_connection_signal_subscribe(host->conn_, nullptr, nullptr, nullptr, nullptr,
                                                             nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_signal,
                                                             host.get(), nullptr);
    // Flag 4 tells the bus not to queue the request, so a name held by another owner gives a reply
    // other than 1 instead of a later handover.
    GVariant* r = g_dbus_connection_call_sync(host->conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "RequestName",
                                              g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u),
                                              G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &err);
    if (!r) return std::unexpected("fake tray host: " + take_error(err));
    guint32 reply;
    g_variant_get(r, "(u)", &reply);
    g_variant_unref(r);
    if (reply != 1) return std::unexpected("fake tray host: the watcher name is taken");
    return host;
}

// start can fail halfway, so each step is undone only if it was done. The callbacks hold a raw
// pointer to this object and are removed before the connection goes.
FakeTrayHost::~FakeTrayHost() {
    if (!conn_) return;
    if (subscription_) g_dbus_connection_signal_unsubscribe(conn_, subscription_);
    if (registration_) g_dbus_connection_unregister_object(conn_, registration_);
    g_dbus_connection_close_sync(conn_, nullptr, nullptr);
    g_object_unref(conn_);
}

void FakeTrayHost::on_watcher_call(GDBusConnection* conn, const char* sender, const char*, const char*,
                                   const char* method, GVariant* params, GDBusMethodInvocation* inv,
                                   void* user_data) {
    auto* host = static_cast<FakeTrayHost*>(user_data);
    const char* service;
    g_variant_get(params, "(&s)", &service);
    if (std::string(method) == "RegisterStatusNotifierItem") {
        // An item may give its object path instead of a name; the caller is then the item.
        std::string name = service[0] == '/' ? sender : service;
        // For a call from ":1.5" with service "/StatusNotifierItem" this stores ":1.5", which the
        // calling methods can take as item.
        host->registered_.push_back(name);
        g_dbus_connection_emit_signal(conn, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                      "StatusNotifierItemRegistered", g_variant_new("(s)", name.c_str()), nullptr);
    }
    g_dbus_method_invocation_return_value(inv, nullptr);
}

void FakeTrayHost::on_signal(GDBusConnection*, const char* sender, const char*, const char* iface,
                             const char* member, GVariant* params, void* user_data) {
    auto* host = static_cast<FakeTrayHost*>(user_data);
    const std::string i = iface;
    if (i != "org.kde.StatusNotifierItem" && i != "com.canonical.dbusmenu") return;
    host->signals_.push_back({sender ? sender : "", i, member});
    if (std::string(member) == "ItemsPropertiesUpdated") {
        GVariantIter* it;
        // The second array, of removed properties, is skipped by the null.
        g_variant_get(params, "(a(ia{sv})a(ias))", &it, nullptr);
        gint32 id;
        GVariant* props;
        while (g_variant_iter_next(it, "(i@a{sv})", &id, &props)) {
            // An update carries just the properties that changed, so the other fields of this
            // entry are defaults and not the menu's current values.
            host->updates_.push_back(entry_from(id, props));
            g_variant_unref(props);
        }
        g_variant_iter_free(it);
    }
}

int FakeTrayHost::count_signals(const std::string& member) const {
    int n = 0;
    for (const auto& s : signals_) n += s.member == member;
    return n;
}

// Counts registrations since start, so an item that registers twice counts as two.
bool FakeTrayHost::wait_for_items(std::size_t count) {
    return pump_until([&] { return registered_.size() >= count; });
}

// Sends the call asynchronously and pumps the main context meanwhile, so an item living on this
// same thread can answer; a blocking call would stop it. The caller owns the returned variant and
// must unref it. A floating params is consumed.
std::expected<GVariant*, std::string> FakeTrayHost::call(const std::string& item, const char* path,
                                                         const char* iface, const char* method, GVariant* params) {
    struct Pending {
        bool done = false;
        GVariant* reply = nullptr;
        std::string error;
    } pending;
    g_dbus_connection_call(
        conn_, item.c_str(), path, iface, method, params, nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer data) {
            auto* p = static_cast<Pending*>(data);
            GError* err = nullptr;
            p->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &err);
            if (!p->reply) p->error = take_error(err);
            p->done = true;
        },
        &pending);
    // The call's own timeout ends it well before the pump's deadline, so pending outlives it.
    if (!pump_until([&] { return pending.done; })) return std::unexpected("no reply to " + std::string(method));
    if (!pending.reply) return std::unexpected(pending.error);
    return pending.reply;
}

std::expected<std::string, std::string> FakeTrayHost::call_text(const std::string& item, const char* path,
                                                               const char* iface, const char* method,
                                                               GVariant* params) {
    auto r = call(item, path, iface, method, params);
    if (!r) return std::unexpected(r.error());
    // Printed without type annotations: an empty reply gives "()" and a single integer 5 gives
    // "(5,)".
    gchar* text = g_variant_print(*r, FALSE);
    std::string out = text;
    g_free(text);
    g_variant_unref(*r);
    return out;
}

std::expected<FakeItemProperties, std::string> FakeTrayHost::properties(const std::string& item) {
    auto r = call(item, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "GetAll",
                  g_variant_new("(s)", "org.kde.StatusNotifierItem"));
    if (!r) return std::unexpected(r.error());
    GVariant* all;
    g_variant_get(*r, "(@a{sv})", &all);
    FakeItemProperties p;
    const char* s;
    gboolean b;
    if (g_variant_lookup(all, "Id", "&s", &s)) p.id = s;
    if (g_variant_lookup(all, "Category", "&s", &s)) p.category = s;
    if (g_variant_lookup(all, "Status", "&s", &s)) p.status = s;
    if (g_variant_lookup(all, "Title", "&s", &s)) p.title = s;
    if (g_variant_lookup(all, "Menu", "&o", &s)) p.menu = s;
    if (g_variant_lookup(all, "ItemIsMenu", "b", &b)) p.item_is_menu = b;
    if (GVariant* tip = g_variant_lookup_value(all, "ToolTip", G_VARIANT_TYPE("(sa(iiay)ss)"))) {
        // Picks the title, third of the four parts; s points into tip, so it is copied before the
        // unref.
        g_variant_get(tip, "(&sa(iiay)&s&s)", nullptr, nullptr, &s, nullptr);
        p.tooltip_title = s;
        g_variant_unref(tip);
    }
    if (GVariant* icons = g_variant_lookup_value(all, "IconPixmap", G_VARIANT_TYPE("a(iiay)"))) {
        p.icon_count = int(g_variant_n_children(icons));
        if (p.icon_count > 0) {
            GVariant* bytes;
            // Just the first pixmap is read, though icon_count covers the whole list. At four
            // bytes per ARGB pixel, a 22 by 22 icon gives 22 * 22 * 4 = 1936 bytes.
            g_variant_get_child(icons, 0, "(ii@ay)", &p.icon_width, &p.icon_height, &bytes);
            gsize n;
            auto* data = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(bytes, &n, 1));
            p.icon_argb.assign(data, data + n);
            g_variant_unref(bytes);
        }
        g_variant_unref(icons);
    }
    g_variant_unref(all);
    g_variant_unref(*r);
    return p;
}

// Asks for the tree from root 0, at full depth (-1) and with all properties (an empty name list),
// but returns just the root's direct children.
std::expected<std::vector<FakeMenuEntry>, std::string> FakeTrayHost::layout(const std::string& item) {
    auto r = call(item, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                  g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    if (!r) return std::unexpected(r.error());
    guint32 revision;
    gint32 root;
    GVariant* root_props;
    GVariant* children;
    g_variant_get(*r, "(u(i@a{sv}@av))", &revision, &root, &root_props, &children);
    std::vector<FakeMenuEntry> out;
    GVariantIter it;
    g_variant_iter_init(&it, children);
    GVariant* child;
    // Each child is boxed in a variant; g_variant_iter_next hands over a reference, so it is
    // released in each round.
    while (g_variant_iter_next(&it, "v", &child)) {
        gint32 id;
        GVariant* props;
        g_variant_get(child, "(i@a{sv}av)", &id, &props, nullptr);
        out.push_back(entry_from(id, props));
        g_variant_unref(props);
        g_variant_unref(child);
    }
    g_variant_unref(root_props);
    g_variant_unref(children);
    g_variant_unref(*r);
    return out;
}

std::expected<void, std::string> FakeTrayHost::click(const std::string& item, int id) {
    auto r = call(item, "/MenuBar", "com.canonical.dbusmenu", "Event",
                  g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
    if (!r) return std::unexpected(r.error());
    g_variant_unref(*r);
    return {};
}

// Reads the layout afresh, so the id is the item's current one, and clicks the first entry with
// this exact label. It does not look at enabled, so a disabled entry gets the event too.
std::expected<void, std::string> FakeTrayHost::click_label(const std::string& item, const std::string& label) {
    auto entries = layout(item);
    if (!entries) return std::unexpected(entries.error());
    for (const auto& e : *entries)
        if (e.label == label) return click(item, e.id);
    return std::unexpected("no entry " + label);
}

// method must take two integers, as Activate does; success means that the item replied.
std::expected<void, std::string> FakeTrayHost::press(const std::string& item, const std::string& method, int x,
                                                     int y) {
    auto r = call(item, "/StatusNotifierItem", "org.kde.StatusNotifierItem", method.c_str(),
                  g_variant_new("(ii)", x, y));
    if (!r) return std::unexpected(r.error());
    g_variant_unref(*r);
    return {};
}

}  // namespace fakes
