#include "framework/tray.h"

#include <gio/gio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>

#include "framework/log.h"
#include "framework/main_thread.h"

namespace fw {

namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

constexpr const char* kItemXml = R"xml(<node>
 <interface name="org.kde.StatusNotifierItem">
  <property name="Category" type="s" access="read"/>
  <property name="Id" type="s" access="read"/>
  <property name="Title" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="WindowId" type="i" access="read"/>
  <property name="IconName" type="s" access="read"/>
  <property name="IconThemePath" type="s" access="read"/>
  <property name="IconPixmap" type="a(iiay)" access="read"/>
  <property name="OverlayIconName" type="s" access="read"/>
  <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
  <property name="AttentionIconName" type="s" access="read"/>
  <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
  <property name="AttentionMovieName" type="s" access="read"/>
  <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
  <property name="ItemIsMenu" type="b" access="read"/>
  <property name="Menu" type="o" access="read"/>
  <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
  <signal name="NewTitle"/>
  <signal name="NewIcon"/>
  <signal name="NewAttentionIcon"/>
  <signal name="NewOverlayIcon"/>
  <signal name="NewToolTip"/>
  <signal name="NewStatus"><arg name="status" type="s"/></signal>
 </interface>
</node>)xml";

constexpr const char* kMenuXml = R"xml(<node>
 <interface name="com.canonical.dbusmenu">
  <property name="Version" type="u" access="read"/>
  <property name="TextDirection" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="IconThemePath" type="as" access="read"/>
  <method name="GetLayout">
   <arg type="i" name="parentId" direction="in"/>
   <arg type="i" name="recursionDepth" direction="in"/>
   <arg type="as" name="propertyNames" direction="in"/>
   <arg type="u" name="revision" direction="out"/>
   <arg type="(ia{sv}av)" name="layout" direction="out"/>
  </method>
  <method name="GetGroupProperties">
   <arg type="ai" name="ids" direction="in"/>
   <arg type="as" name="propertyNames" direction="in"/>
   <arg type="a(ia{sv})" name="properties" direction="out"/>
  </method>
  <method name="GetProperty">
   <arg type="i" name="id" direction="in"/>
   <arg type="s" name="name" direction="in"/>
   <arg type="v" name="value" direction="out"/>
  </method>
  <method name="Event">
   <arg type="i" name="id" direction="in"/>
   <arg type="s" name="eventId" direction="in"/>
   <arg type="v" name="data" direction="in"/>
   <arg type="u" name="timestamp" direction="in"/>
  </method>
  <method name="EventGroup">
   <arg type="a(isvu)" name="events" direction="in"/>
   <arg type="ai" name="idErrors" direction="out"/>
  </method>
  <method name="AboutToShow">
   <arg type="i" name="id" direction="in"/>
   <arg type="b" name="needUpdate" direction="out"/>
  </method>
  <method name="AboutToShowGroup">
   <arg type="ai" name="ids" direction="in"/>
   <arg type="ai" name="updatesNeeded" direction="out"/>
   <arg type="ai" name="idErrors" direction="out"/>
  </method>
  <signal name="ItemsPropertiesUpdated">
   <arg type="a(ia{sv})" name="updatedProps"/>
   <arg type="a(ias)" name="removedProps"/>
  </signal>
  <signal name="LayoutUpdated">
   <arg type="u" name="revision"/>
   <arg type="i" name="parent"/>
  </signal>
 </interface>
</node>)xml";

std::atomic<unsigned> g_name_counter{0};

std::string error_text(GError* e) {
    std::string s = e ? e->message : "unknown error";
    if (e) g_error_free(e);
    return s;
}

std::expected<void, std::string> check_picture(const TrayPicture& p) {
    if (p.width <= 0 || p.height <= 0)
        return std::unexpected("tray picture: size " + std::to_string(p.width) + "x" +
                               std::to_string(p.height) + " is empty");
    const auto want = std::size_t(p.width) * std::size_t(p.height) * 4;
    if (p.rgba.size() != want)
        return std::unexpected("tray picture: " + std::to_string(p.width) + "x" +
                               std::to_string(p.height) + " needs " + std::to_string(want) +
                               " bytes, got " + std::to_string(p.rgba.size()));
    return {};
}

// Hosts read the label with mnemonics: a single underscore marks the access key and is not
// shown, so a text such as a file name "my_file" must have its underscores doubled.
std::string menu_label(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        out += c;
        if (c == '_') out += '_';
    }
    return out;
}

void invoke_guarded(const char* what, const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        log_line(std::string(what) + ": " + e.what());
    } catch (...) {
        log_line(std::string(what) + " failed");
    }
}

}  // namespace

enum class EntryKind { Item, Check, Separator };

struct MenuItemState {
    EntryKind kind = EntryKind::Item;
    std::string id;
    mutable std::mutex m;
    std::string text;
    bool enabled = true;
    bool checked = false;
    int number = 0;  // the id the host knows the entry by; given when it joins a menu
    std::weak_ptr<TrayMenuState> owner;
};

struct TrayIconState {
    std::string id;
    std::string bus_name;
    GDBusConnection* conn = nullptr;
    bool own_connection = false;
    bool menu_on_left_click = false;
    std::shared_ptr<TrayMenuState> menu;
    std::function<void(const std::string&)> on_menu;
    std::function<void(const TrayIconEvent&)> on_icon_event;
    guint item_registration = 0;
    guint menu_registration = 0;
    guint watch = 0;

    mutable std::mutex m;
    std::string tooltip;
    std::optional<TrayPicture> picture;
    bool removed = false;

    ~TrayIconState() {
        if (conn) g_object_unref(conn);
    }

    bool live() const {
        std::lock_guard lock(m);
        return !removed;
    }

    void emit(const char* path, const char* iface, const char* member, GVariant* params) {
        if (!live()) {
            if (params) g_variant_unref(g_variant_ref_sink(params));
            return;
        }
        g_dbus_connection_emit_signal(conn, nullptr, path, iface, member, params, nullptr);
    }
};

struct TrayMenuState {
    mutable std::mutex m;
    std::vector<std::shared_ptr<MenuItemState>> entries;
    int next_number = 1;
    std::uint32_t revision = 1;
    std::weak_ptr<TrayIconState> tray;
    bool attached = false;

    // Caller holds m.
    std::expected<void, std::string> check_new(const std::shared_ptr<MenuItemState>& e,
                                               const std::set<std::string>& ids) const {
        if (!e) return std::unexpected("menu entry is empty");
        std::lock_guard lock(e->m);
        if (e->owner.lock() || e->number != 0)
            return std::unexpected("menu entry already belongs to a menu: " + e->id);
        if (e->kind == EntryKind::Separator) return {};
        if (e->id.empty()) return std::unexpected("menu item without an id");
        if (ids.contains(e->id)) return std::unexpected("duplicate menu item id: " + e->id);
        return {};
    }

    std::set<std::string> ids_locked() const {
        std::set<std::string> ids;
        for (const auto& e : entries)
            if (e->kind != EntryKind::Separator) ids.insert(e->id);
        return ids;
    }

    std::shared_ptr<MenuItemState> find(int number) const {
        std::lock_guard lock(m);
        for (const auto& e : entries) {
            std::lock_guard el(e->m);
            if (e->number == number) return e;
        }
        return nullptr;
    }
};

namespace {

std::mutex g_trays_mutex;
std::map<std::string, std::shared_ptr<TrayIconState>> g_trays;

GVariant* pixmaps_variant(const std::optional<TrayPicture>& p) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
    if (p) {
        // The host expects ARGB32 in network byte order: A, R, G, B per pixel.
        std::vector<std::uint8_t> argb(p->rgba.size());
        for (std::size_t i = 0; i + 3 < p->rgba.size(); i += 4) {
            argb[i] = p->rgba[i + 3];
            argb[i + 1] = p->rgba[i];
            argb[i + 2] = p->rgba[i + 1];
            argb[i + 3] = p->rgba[i + 2];
        }
        GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
        g_variant_builder_add(&b, "(ii@ay)", p->width, p->height, bytes);
    }
    return g_variant_builder_end(&b);
}

bool wanted(const std::vector<std::string>& names, const char* name) {
    return names.empty() || std::find(names.begin(), names.end(), name) != names.end();
}

GVariant* entry_properties(const MenuItemState& e, const std::vector<std::string>& names) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    std::lock_guard lock(e.m);
    if (e.kind == EntryKind::Separator) {
        if (wanted(names, "type")) g_variant_builder_add(&b, "{sv}", "type", g_variant_new_string("separator"));
    } else {
        if (wanted(names, "label"))
            g_variant_builder_add(&b, "{sv}", "label", g_variant_new_string(menu_label(e.text).c_str()));
        if (wanted(names, "enabled"))
            g_variant_builder_add(&b, "{sv}", "enabled", g_variant_new_boolean(e.enabled));
        if (e.kind == EntryKind::Check) {
            if (wanted(names, "toggle-type"))
                g_variant_builder_add(&b, "{sv}", "toggle-type", g_variant_new_string("checkmark"));
            if (wanted(names, "toggle-state"))
                g_variant_builder_add(&b, "{sv}", "toggle-state", g_variant_new_int32(e.checked ? 1 : 0));
        }
    }
    if (wanted(names, "visible")) g_variant_builder_add(&b, "{sv}", "visible", g_variant_new_boolean(TRUE));
    return g_variant_builder_end(&b);
}

GVariant* entry_layout(const MenuItemState& e, const std::vector<std::string>& names) {
    int number;
    {
        std::lock_guard lock(e.m);
        number = e.number;
    }
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    return g_variant_new("(i@a{sv}av)", number, entry_properties(e, names), &children);
}

std::vector<std::string> string_list(GVariant* as) {
    std::vector<std::string> out;
    GVariantIter it;
    const char* s;
    g_variant_iter_init(&it, as);
    while (g_variant_iter_next(&it, "&s", &s)) out.emplace_back(s);
    return out;
}

void announce_entry(const std::shared_ptr<MenuItemState>& e) {
    std::weak_ptr<TrayMenuState> owner;
    {
        std::lock_guard lock(e->m);
        owner = e->owner;
    }
    if (owner.expired()) return;
    std::weak_ptr<MenuItemState> weak = e;
    run_on_main_thread([owner, weak] {
        auto menu = owner.lock();
        auto entry = weak.lock();
        if (!menu || !entry) return;
        std::shared_ptr<TrayIconState> tray;
        {
            std::lock_guard lock(menu->m);
            tray = menu->tray.lock();
        }
        if (!tray) return;
        GVariantBuilder updated;
        g_variant_builder_init(&updated, G_VARIANT_TYPE("a(ia{sv})"));
        int number;
        {
            std::lock_guard lock(entry->m);
            number = entry->number;
        }
        g_variant_builder_add(&updated, "(i@a{sv})", number, entry_properties(*entry, {}));
        GVariantBuilder removed;
        g_variant_builder_init(&removed, G_VARIANT_TYPE("a(ias)"));
        tray->emit(kMenuPath, kMenuInterface, "ItemsPropertiesUpdated",
                   g_variant_new("(a(ia{sv})a(ias))", &updated, &removed));
    });
}

void announce_layout(const std::shared_ptr<TrayMenuState>& menu) {
    std::weak_ptr<TrayMenuState> owner = menu;
    run_on_main_thread([owner] {
        auto menu = owner.lock();
        if (!menu) return;
        std::shared_ptr<TrayIconState> tray;
        std::uint32_t revision;
        {
            std::lock_guard lock(menu->m);
            tray = menu->tray.lock();
            revision = menu->revision;
        }
        if (tray) tray->emit(kMenuPath, kMenuInterface, "LayoutUpdated", g_variant_new("(ui)", revision, 0));
    });
}

void announce_icon(const std::shared_ptr<TrayIconState>& s, std::vector<const char*> signals) {
    std::weak_ptr<TrayIconState> weak = s;
    run_on_main_thread([weak, signals] {
        if (auto tray = weak.lock())
            for (const char* sig : signals) tray->emit(kItemPath, kItemInterface, sig, nullptr);
    });
}

// ---- the status-notifier item ----

GVariant* item_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                            const gchar* name, GError** error, gpointer user_data) {
    auto& s = **static_cast<std::shared_ptr<TrayIconState>*>(user_data);
    const std::string n = name;
    if (n == "Category") return g_variant_new_string("ApplicationStatus");
    if (n == "Id") return g_variant_new_string(s.id.c_str());
    if (n == "Status") return g_variant_new_string("Active");
    if (n == "WindowId") return g_variant_new_int32(0);
    if (n == "ItemIsMenu") return g_variant_new_boolean(s.menu_on_left_click);
    if (n == "Menu") return g_variant_new_object_path(s.menu ? kMenuPath : "/NO_DBUSMENU");
    if (n == "IconName" || n == "IconThemePath" || n == "OverlayIconName" || n == "AttentionIconName" ||
        n == "AttentionMovieName")
        return g_variant_new_string("");
    if (n == "OverlayIconPixmap" || n == "AttentionIconPixmap") return pixmaps_variant(std::nullopt);
    std::lock_guard lock(s.m);
    if (n == "Title") return g_variant_new_string(s.tooltip.c_str());
    if (n == "IconPixmap") return pixmaps_variant(s.picture);
    if (n == "ToolTip")
        return g_variant_new("(s@a(iiay)ss)", "", pixmaps_variant(std::nullopt), s.tooltip.c_str(), "");
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "unknown property %s", name);
    return nullptr;
}

void item_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                 GVariant* params, GDBusMethodInvocation* inv, gpointer user_data) {
    auto s = *static_cast<std::shared_ptr<TrayIconState>*>(user_data);
    const std::string m = method;
    std::optional<TrayIconEvent> event;
    if (m == "Activate" || m == "SecondaryActivate" || m == "ContextMenu") {
        TrayIconEvent ev;
        g_variant_get(params, "(ii)", &ev.x, &ev.y);
        ev.button = m == "Activate" ? TrayButton::Left : m == "SecondaryActivate" ? TrayButton::Middle
                                                                                  : TrayButton::Right;
        ev.state = TrayButtonState::Up;
        event = ev;
    } else if (m != "Scroll") {
        g_dbus_method_invocation_return_error(inv, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                              "unknown method %s", method);
        return;
    }
    // Answer first: the handler may take its time, and the host waits for the reply.
    g_dbus_method_invocation_return_value(inv, nullptr);
    if (event && s->on_icon_event && s->live())
        invoke_guarded("tray icon handler", [&] { s->on_icon_event(*event); });
}

// ---- the menu ----

GVariant* menu_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                            GError** error, gpointer) {
    const std::string n = name;
    if (n == "Version") return g_variant_new_uint32(3);
    if (n == "TextDirection") return g_variant_new_string("ltr");
    if (n == "Status") return g_variant_new_string("normal");
    if (n == "IconThemePath") return g_variant_new_strv(nullptr, 0);
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "unknown property %s", name);
    return nullptr;
}

// Runs a menu event; false when the host named an entry that does not exist.
bool menu_event(TrayIconState& s, int number, const std::string& event_id,
                std::vector<std::string>& clicked) {
    if (number == 0) return true;  // the root: nothing to do
    auto e = s.menu->find(number);
    if (!e) return false;
    if (event_id != "clicked") return true;
    std::lock_guard lock(e->m);
    // A host may send clicks for entries it shows greyed out; they must not act.
    if (e->kind != EntryKind::Separator && e->enabled) clicked.push_back(e->id);
    return true;
}

void menu_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                 GVariant* params, GDBusMethodInvocation* inv, gpointer user_data) {
    auto s = *static_cast<std::shared_ptr<TrayIconState>*>(user_data);
    auto& menu = *s->menu;
    const std::string m = method;
    auto unknown_id = [&](int id) {
        g_dbus_method_invocation_return_error(inv, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                              "unknown menu entry %d", id);
    };

    if (m == "GetLayout") {
        gint32 parent, depth;
        GVariant* names_v;
        g_variant_get(params, "(ii@as)", &parent, &depth, &names_v);
        auto names = string_list(names_v);
        g_variant_unref(names_v);
        std::uint32_t revision;
        GVariant* layout = nullptr;
        if (parent == 0) {
            GVariantBuilder props;
            g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
            g_variant_builder_add(&props, "{sv}", "children-display", g_variant_new_string("submenu"));
            GVariantBuilder children;
            g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
            std::lock_guard lock(menu.m);
            revision = menu.revision;
            if (depth != 0)
                for (const auto& e : menu.entries)
                    g_variant_builder_add(&children, "v", entry_layout(*e, names));
            layout = g_variant_new("(ia{sv}av)", 0, &props, &children);
        } else {
            auto e = menu.find(parent);
            if (!e) return unknown_id(parent);
            {
                std::lock_guard lock(menu.m);
                revision = menu.revision;
            }
            layout = entry_layout(*e, names);
        }
        g_dbus_method_invocation_return_value(inv, g_variant_new("(u@(ia{sv}av))", revision, layout));
    } else if (m == "GetGroupProperties") {
        GVariant* ids_v;
        GVariant* names_v;
        g_variant_get(params, "(@ai@as)", &ids_v, &names_v);
        auto names = string_list(names_v);
        std::vector<std::shared_ptr<MenuItemState>> picked;
        if (g_variant_n_children(ids_v) == 0) {
            std::lock_guard lock(menu.m);
            picked = menu.entries;
        } else {
            GVariantIter it;
            gint32 id;
            g_variant_iter_init(&it, ids_v);
            while (g_variant_iter_next(&it, "i", &id))
                if (auto e = menu.find(id)) picked.push_back(e);
        }
        g_variant_unref(ids_v);
        g_variant_unref(names_v);
        GVariantBuilder out;
        g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
        for (const auto& e : picked) {
            int number;
            {
                std::lock_guard lock(e->m);
                number = e->number;
            }
            g_variant_builder_add(&out, "(i@a{sv})", number, entry_properties(*e, names));
        }
        g_dbus_method_invocation_return_value(inv, g_variant_new("(a(ia{sv}))", &out));
    } else if (m == "GetProperty") {
        gint32 id;
        const char* name;
        g_variant_get(params, "(i&s)", &id, &name);
        auto e = menu.find(id);
        if (!e) return unknown_id(id);
        GVariant* props = g_variant_ref_sink(entry_properties(*e, {name}));
        GVariant* value = g_variant_lookup_value(props, name, nullptr);
        g_variant_unref(props);
        if (!value) {
            g_dbus_method_invocation_return_error(inv, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                                  "menu entry %d has no property %s", id, name);
            return;
        }
        g_dbus_method_invocation_return_value(inv, g_variant_new("(v)", value));
        g_variant_unref(value);
    } else if (m == "Event") {
        gint32 id;
        const char* event_id;
        GVariant* data;
        guint32 timestamp;
        g_variant_get(params, "(i&svu)", &id, &event_id, &data, &timestamp);
        g_variant_unref(data);
        std::vector<std::string> clicked;
        if (!menu_event(*s, id, event_id, clicked)) return unknown_id(id);
        g_dbus_method_invocation_return_value(inv, nullptr);
        if (s->on_menu && s->live())
            for (const auto& c : clicked) invoke_guarded("tray menu handler", [&] { s->on_menu(c); });
    } else if (m == "EventGroup") {
        GVariantIter* it;
        g_variant_get(params, "(a(isvu))", &it);
        gint32 id;
        const char* event_id;
        GVariant* data;
        guint32 timestamp;
        std::vector<std::string> clicked;
        GVariantBuilder errors;
        g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
        while (g_variant_iter_next(it, "(i&svu)", &id, &event_id, &data, &timestamp)) {
            g_variant_unref(data);
            if (!menu_event(*s, id, event_id, clicked)) g_variant_builder_add(&errors, "i", id);
        }
        g_variant_iter_free(it);
        g_dbus_method_invocation_return_value(inv, g_variant_new("(ai)", &errors));
        if (s->on_menu && s->live())
            for (const auto& c : clicked) invoke_guarded("tray menu handler", [&] { s->on_menu(c); });
    } else if (m == "AboutToShow") {
        g_dbus_method_invocation_return_value(inv, g_variant_new("(b)", FALSE));
    } else if (m == "AboutToShowGroup") {
        GVariantBuilder updates, errors;
        g_variant_builder_init(&updates, G_VARIANT_TYPE("ai"));
        g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
        g_dbus_method_invocation_return_value(inv, g_variant_new("(aiai)", &updates, &errors));
    } else {
        g_dbus_method_invocation_return_error(inv, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                              "unknown method %s", method);
    }
}

const GDBusInterfaceVTable kItemVTable = {item_method, item_get_property, nullptr, {}};
const GDBusInterfaceVTable kMenuVTable = {menu_method, menu_get_property, nullptr, {}};

void free_state_ref(gpointer p) { delete static_cast<std::shared_ptr<TrayIconState>*>(p); }
void free_weak_ref(gpointer p) { delete static_cast<std::weak_ptr<TrayIconState>*>(p); }

void registered_with_watcher(GObject* source, GAsyncResult* res, gpointer) {
    GError* err = nullptr;
    GVariant* r = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &err);
    if (r) {
        g_variant_unref(r);
        return;
    }
    // A connection closed under a pending call means the icon was removed: nothing to say.
    if (g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CLOSED)) {
        g_error_free(err);
        return;
    }
    log_line("tray: the tray host refused the icon: " + error_text(err));
}

// Every time a host's watcher appears (also after a restart of the host) the icon announces
// itself again; a session that starts without a host thus still gets the icon later.
void watcher_appeared(GDBusConnection* conn, const gchar*, const gchar* owner, gpointer user_data) {
    auto s = static_cast<std::weak_ptr<TrayIconState>*>(user_data)->lock();
    if (!s || !s->live()) return;
    g_dbus_connection_call(conn, owner, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
                           g_variant_new("(s)", s->bus_name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                           nullptr, registered_with_watcher, nullptr);
}

GDBusNodeInfo* node_info(const char* xml) {
    // Parsed once; the texts are ours, so a parse failure is a programming fault.
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
    g_assert(info);
    return info;
}

}  // namespace

// ---- MenuItem ----

MenuItem MenuItem::item(std::string id, std::string text, bool enabled) {
    auto s = std::make_shared<MenuItemState>();
    s->kind = EntryKind::Item;
    s->id = std::move(id);
    s->text = std::move(text);
    s->enabled = enabled;
    return MenuItem(std::move(s));
}

MenuItem MenuItem::check(std::string id, std::string text, bool enabled, bool checked) {
    auto s = std::make_shared<MenuItemState>();
    s->kind = EntryKind::Check;
    s->id = std::move(id);
    s->text = std::move(text);
    s->enabled = enabled;
    s->checked = checked;
    return MenuItem(std::move(s));
}

MenuItem MenuItem::separator() {
    auto s = std::make_shared<MenuItemState>();
    s->kind = EntryKind::Separator;
    return MenuItem(std::move(s));
}

std::string MenuItem::id() const { return s_->id; }
bool MenuItem::is_separator() const { return s_->kind == EntryKind::Separator; }
bool MenuItem::is_check() const { return s_->kind == EntryKind::Check; }

std::string MenuItem::text() const {
    std::lock_guard lock(s_->m);
    return s_->text;
}

bool MenuItem::enabled() const {
    std::lock_guard lock(s_->m);
    return s_->enabled;
}

bool MenuItem::checked() const {
    std::lock_guard lock(s_->m);
    return s_->checked;
}

void MenuItem::set_text(std::string text) {
    {
        std::lock_guard lock(s_->m);
        s_->text = std::move(text);
    }
    announce_entry(s_);
}

void MenuItem::set_enabled(bool enabled) {
    {
        std::lock_guard lock(s_->m);
        s_->enabled = enabled;
    }
    announce_entry(s_);
}

std::expected<void, std::string> MenuItem::set_checked(bool checked) {
    if (s_->kind != EntryKind::Check) return std::unexpected("menu entry is not a check item: " + s_->id);
    {
        std::lock_guard lock(s_->m);
        s_->checked = checked;
    }
    announce_entry(s_);
    return {};
}

// ---- TrayMenu ----

std::expected<TrayMenu, std::string> TrayMenu::make(std::vector<MenuItem> entries) {
    auto menu = std::make_shared<TrayMenuState>();
    std::set<std::string> ids;
    std::set<MenuItemState*> seen;
    for (const auto& e : entries) {
        if (!seen.insert(e.s_.get()).second)
            return std::unexpected("menu entry given twice: " + e.s_->id);
        if (auto ok = menu->check_new(e.s_, ids); !ok) return std::unexpected(ok.error());
        if (!e.is_separator()) ids.insert(e.s_->id);
    }
    for (const auto& e : entries) {
        std::lock_guard lock(e.s_->m);
        e.s_->number = menu->next_number++;
        e.s_->owner = menu;
        menu->entries.push_back(e.s_);
    }
    return TrayMenu(std::move(menu));
}

std::expected<void, std::string> TrayMenu::insert(std::size_t position, MenuItem entry) {
    {
        std::lock_guard lock(s_->m);
        if (position > s_->entries.size())
            return std::unexpected("menu position " + std::to_string(position) + " is past the end (" +
                                   std::to_string(s_->entries.size()) + " entries)");
        if (auto ok = s_->check_new(entry.s_, s_->ids_locked()); !ok) return ok;
        {
            std::lock_guard el(entry.s_->m);
            entry.s_->number = s_->next_number++;
            entry.s_->owner = s_;
        }
        s_->entries.insert(s_->entries.begin() + std::ptrdiff_t(position), entry.s_);
        ++s_->revision;
    }
    announce_layout(s_);
    return {};
}

std::vector<MenuItem> TrayMenu::entries() const {
    std::lock_guard lock(s_->m);
    std::vector<MenuItem> out;
    for (const auto& e : s_->entries) out.push_back(MenuItem(e));
    return out;
}

std::size_t TrayMenu::size() const {
    std::lock_guard lock(s_->m);
    return s_->entries.size();
}

// ---- TrayIcon ----

std::string TrayIcon::id() const { return s_->id; }
std::string TrayIcon::bus_name() const { return s_->bus_name; }

void TrayIcon::set_tooltip(std::string text) {
    {
        std::lock_guard lock(s_->m);
        s_->tooltip = std::move(text);
    }
    announce_icon(s_, {"NewToolTip", "NewTitle"});
}

std::expected<void, std::string> TrayIcon::set_picture(std::optional<TrayPicture> picture) {
    if (picture)
        if (auto ok = check_picture(*picture); !ok) return ok;
    {
        std::lock_guard lock(s_->m);
        s_->picture = std::move(picture);
    }
    announce_icon(s_, {"NewIcon"});
    return {};
}

void TrayIcon::remove() {
    {
        std::lock_guard lock(s_->m);
        if (s_->removed) return;
        s_->removed = true;
    }
    {
        std::lock_guard lock(g_trays_mutex);
        auto it = g_trays.find(s_->id);
        if (it != g_trays.end() && it->second == s_) g_trays.erase(it);
    }
    if (s_->watch) g_bus_unwatch_name(s_->watch);
    if (s_->item_registration) g_dbus_connection_unregister_object(s_->conn, s_->item_registration);
    if (s_->menu_registration) g_dbus_connection_unregister_object(s_->conn, s_->menu_registration);
    s_->watch = s_->item_registration = s_->menu_registration = 0;
    if (s_->menu) {
        std::lock_guard lock(s_->menu->m);
        s_->menu->tray.reset();
    }
    if (s_->own_connection) {
        g_dbus_connection_close(s_->conn, nullptr, nullptr, nullptr);
    } else {
        g_dbus_connection_call(s_->conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "ReleaseName", g_variant_new("(s)", s_->bus_name.c_str()), nullptr,
                               G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
    }
}

std::optional<TrayIcon> find_tray(const std::string& id) {
    std::lock_guard lock(g_trays_mutex);
    auto it = g_trays.find(id);
    if (it == g_trays.end()) return std::nullopt;
    return TrayIcon(it->second);
}

std::expected<TrayIcon, std::string> build_tray(TrayOptions options) {
    if (options.id.empty()) return std::unexpected("tray icon without an id");
    if (options.picture)
        if (auto ok = check_picture(*options.picture); !ok) return std::unexpected(ok.error());
    {
        std::lock_guard lock(g_trays_mutex);
        if (g_trays.contains(options.id)) return std::unexpected("a tray icon with the id " + options.id + " exists");
    }

    auto s = std::make_shared<TrayIconState>();
    s->id = options.id;
    s->tooltip = std::move(options.tooltip);
    s->picture = std::move(options.picture);
    s->menu_on_left_click = options.menu_on_left_click;
    s->on_menu = std::move(options.on_menu);
    s->on_icon_event = std::move(options.on_icon_event);
    if (options.menu) {
        s->menu = options.menu->s_;
        std::lock_guard lock(s->menu->m);
        if (s->menu->attached) return std::unexpected("the menu already belongs to a tray icon");
    }

    GError* err = nullptr;
    if (options.bus_address.empty()) {
        s->conn = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    } else {
        s->own_connection = true;
        s->conn = g_dbus_connection_new_for_address_sync(
            options.bus_address.c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &err);
    }
    if (!s->conn) return std::unexpected("cannot connect to the session bus: " + error_text(err));
    // A connection of our own must not take the process down when the bus goes away.
    g_dbus_connection_set_exit_on_close(s->conn, FALSE);

    static GDBusNodeInfo* item_info = node_info(kItemXml);
    static GDBusNodeInfo* menu_info = node_info(kMenuXml);

    auto fail = [&](std::string text) -> std::unexpected<std::string> {
        if (s->item_registration) g_dbus_connection_unregister_object(s->conn, s->item_registration);
        if (s->menu_registration) g_dbus_connection_unregister_object(s->conn, s->menu_registration);
        if (s->own_connection) g_dbus_connection_close(s->conn, nullptr, nullptr, nullptr);
        return std::unexpected(std::move(text));
    };

    s->item_registration = g_dbus_connection_register_object(
        s->conn, kItemPath, item_info->interfaces[0], &kItemVTable, new std::shared_ptr<TrayIconState>(s),
        free_state_ref, &err);
    if (!s->item_registration) return fail("cannot publish the tray icon: " + error_text(err));
    if (s->menu) {
        s->menu_registration = g_dbus_connection_register_object(
            s->conn, kMenuPath, menu_info->interfaces[0], &kMenuVTable, new std::shared_ptr<TrayIconState>(s),
            free_state_ref, &err);
        if (!s->menu_registration) return fail("cannot publish the tray menu: " + error_text(err));
    }

    s->bus_name = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" +
                  std::to_string(++g_name_counter);
    GVariant* r = g_dbus_connection_call_sync(s->conn, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "RequestName",
                                              g_variant_new("(su)", s->bus_name.c_str(), 4u /* do not queue */),
                                              G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &err);
    if (!r) return fail("cannot take the bus name " + s->bus_name + ": " + error_text(err));
    guint32 reply;
    g_variant_get(r, "(u)", &reply);
    g_variant_unref(r);
    if (reply != 1) return fail("the bus name " + s->bus_name + " is taken");

    {
        std::lock_guard lock(g_trays_mutex);
        if (g_trays.contains(s->id)) return fail("a tray icon with the id " + s->id + " exists");
        g_trays.emplace(s->id, s);
    }
    if (s->menu) {
        std::lock_guard lock(s->menu->m);
        s->menu->attached = true;
        s->menu->tray = s;
    }
    s->watch = g_bus_watch_name_on_connection(s->conn, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                              watcher_appeared, nullptr, new std::weak_ptr<TrayIconState>(s),
                                              free_weak_ref);
    return TrayIcon(s);
}

}  // namespace fw
