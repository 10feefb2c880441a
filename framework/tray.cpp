/*
 * Publishes tray icons over D-Bus and keeps the shared state behind the menu entry, menu and icon
 * handles. A build runs in a fixed order: check the options, connect, register the bus objects,
 * take a bus name, enter the icon in the table by id, link the menu, and last watch for a tray
 * host, whose appearance triggers the registration call. Setters store the new value under the
 * object's own mutex, release it, and then call an announce function. Removal marks the icon as
 * removed first and then takes down the watch, the registrations and the name.
 */
#include "framework/tray.h"

#include <gio/gio.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>

#include "framework/tray_internal.h"

// The public handles: menu entries, menus and icons, and how an icon is published.
namespace fw {

using namespace tray_bus;

namespace {

// Incremented before use, so the first icon of process 4242 is named
// org.kde.StatusNotifierItem-4242-1 and the next ends in -2. Icons that share the session
// connection thus still get distinct names.
std::atomic<unsigned> g_name_counter{0};

// Takes ownership of the error and frees it, so the caller must not touch e afterwards. A null
// error gives a generic text.
std::string error_text(GError* e) {
    std::string s = e ? e->message : "unknown error";
    if (e) g_error_free(e);
    return s;
}

// The sign test comes first because a negative int cast to size_t would turn into a huge number.
std::expected<void, std::string> check_picture(const TrayPicture& p) {
    if (p.width <= 0 || p.height <= 0)
        return std::unexpected("tray picture: size " + std::to_string(p.width) + "x" +
                               std::to_string(p.height) + " is empty");
    // Widened before multiplying, since int would overflow on large sizes. A 16x16 picture needs
    // 16 * 16 * 4 = 1024 bytes.
    const auto want = std::size_t(p.width) * std::size_t(p.height) * 4;
    if (p.rgba.size() != want)
        return std::unexpected("tray picture: " + std::to_string(p.width) + "x" +
                               std::to_string(p.height) + " needs " + std::to_string(want) +
                               " bytes, got " + std::to_string(p.rgba.size()));
    return {};
}

// Guards g_trays. The map holds strong references, which keep an icon alive after the caller drops
// its handle. remove() takes this mutex and the icon's own one after the other, never nested.
std::mutex g_trays_mutex;
std::map<std::string, std::shared_ptr<TrayIconState>> g_trays;

// GLib carries only a raw pointer as user data, so a smart pointer is boxed on the heap and
// deleted here when GLib lets go of it. Object registrations box a strong reference, while the
// name watch boxes a weak one and so does not keep the icon alive.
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
    // The state may be gone, or marked removed while a handle still holds it; neither may be
    // announced again.
    auto s = static_cast<std::weak_ptr<TrayIconState>*>(user_data)->lock();
    if (!s || !s->live()) return;
    // Addressed to the owner just reported rather than to the well-known name, so the request
    // reaches the host instance that appeared. The call is asynchronous and does not block the
    // main loop.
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

// The factories set kind and id before a handle exists and no setter here changes them, so these
// three read without the lock. Text, enabled and checked can change on another thread and are
// copied under it.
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

// The inner block ends the lock before the announcement: std::mutex is not recursive, so
// announce_entry could not lock the entry while it was still held here.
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
    // Tested before anything is stored, so a refused call changes nothing and announces nothing.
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
    // The first pass only checks and the second one writes. If the third of three entries is
    // refused, the first two are still unowned and can be used in another menu.
    for (const auto& e : entries) {
        // check_new cannot notice a repeated handle, because numbers are handed out only in the
        // second pass. For separators the id set would not catch it either, as they have no id.
        if (!seen.insert(e.s_.get()).second)
            return std::unexpected("menu entry given twice: " + e.s_->id);
        if (auto ok = menu->check_new(e.s_, ids); !ok) return std::unexpected(ok.error());
        if (!e.is_separator()) ids.insert(e.s_->id);
    }
    for (const auto& e : entries) {
        std::lock_guard lock(e.s_->m);
        // Numbering starts at 1, so 0 keeps meaning "not in a menu". The number is not reset when
        // the menu dies, and check_new goes on refusing such an entry.
        e.s_->number = menu->next_number++;
        // A weak reference, since the menu already owns its entries and a strong one back would
        // form a cycle.
        e.s_->owner = menu;
        menu->entries.push_back(e.s_);
    }
    return TrayMenu(std::move(menu));
}

std::expected<void, std::string> TrayMenu::insert(std::size_t position, MenuItem entry) {
    {
        // Lock order is menu first, then entry, as in TrayMenuState::find; the reverse order could
        // deadlock. Both are released before the layout is announced.
        std::lock_guard lock(s_->m);
        if (position > s_->entries.size())
            return std::unexpected("menu position " + std::to_string(position) + " is past the end (" +
                                   std::to_string(s_->entries.size()) + " entries)");
        if (auto ok = s_->check_new(entry.s_, s_->ids_locked()); !ok) return ok;
        {
            std::lock_guard el(entry.s_->m);
            // Numbers follow the order of joining, not the position. Inserting at 0 into entries
            // 1, 2, 3 gives the display order 4, 1, 2, 3, so the numbers the host already knows
            // stay valid.
            entry.s_->number = s_->next_number++;
            entry.s_->owner = s_;
        }
        s_->entries.insert(s_->entries.begin() + std::ptrdiff_t(position), entry.s_);
        // Raised under the same lock as the insertion, so a reader holding the lock sees a
        // revision that matches the entries.
        ++s_->revision;
    }
    announce_layout(s_);
    return {};
}

// The vector is a snapshot that later insertions do not extend, but its handles refer to the live
// entries.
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
    // An absent picture skips the check and clears the current one; a malformed picture leaves the
    // current one in place.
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
        // The flag makes the teardown run once, whichever copy of the handle asks. It is set first
        // so that live() is false from here on: emit() then drops signals and watcher_appeared
        // returns early.
        std::lock_guard lock(s_->m);
        if (s_->removed) return;
        s_->removed = true;
    }
    {
        std::lock_guard lock(g_trays_mutex);
        auto it = g_trays.find(s_->id);
        // The comparison ensures that only this icon's own entry is erased, not one held by
        // another icon under the same id.
        if (it != g_trays.end() && it->second == s_) g_trays.erase(it);
    }
    if (s_->watch) g_bus_unwatch_name(s_->watch);
    // Each registration holds a strong reference to the state, which in turn holds the connection;
    // unregistering breaks that cycle. An id of 0 means nothing was registered.
    if (s_->item_registration) g_dbus_connection_unregister_object(s_->conn, s_->item_registration);
    if (s_->menu_registration) g_dbus_connection_unregister_object(s_->conn, s_->menu_registration);
    s_->watch = s_->item_registration = s_->menu_registration = 0;
    if (s_->menu) {
        std::lock_guard lock(s_->menu->m);
        // Cuts the menu's link back to the icon. The attached flag stays set, so build_tray
        // refuses this menu for another icon.
        s_->menu->tray.reset();
    }
    // Closing a private connection makes the bus drop its names. The session connection is shared
    // within the process and stays open, so there the name has to be released explicitly.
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
    // The handle shares the state and remains valid as an object even if the icon is removed
    // later.
    return TrayIcon(it->second);
}

std::expected<TrayIcon, std::string> build_tray(TrayOptions options) {
    if (options.id.empty()) return std::unexpected("tray icon without an id");
    if (options.picture)
        if (auto ok = check_picture(*options.picture); !ok) return std::unexpected(ok.error());
    {
        // An early test that spares the bus work for an id already in use. The lock is dropped
        // afterwards, so the test is repeated where the icon is entered.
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
        // Only read here; the flag is set after publishing has succeeded, so a failed build leaves
        // the menu free for another attempt.
        if (s->menu->attached) return std::unexpected("the menu already belongs to a tray icon");
    }

    GError* err = nullptr;
    if (options.bus_address.empty()) {
        s->conn = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    } else {
        s->own_connection = true;
        // Unlike the shared session connection, a connection made from an address must be told to
        // authenticate as a client and to perform the message bus handshake.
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

    // Used for failures after connecting. Registrations still at 0 are skipped; those made must
    // go, because their boxed references would otherwise keep the state alive.
    auto fail = [&](std::string text) -> std::unexpected<std::string> {
        if (s->item_registration) g_dbus_connection_unregister_object(s->conn, s->item_registration);
        if (s->menu_registration) g_dbus_connection_unregister_object(s->conn, s->menu_registration);
        if (s->own_connection) g_dbus_connection_close(s->conn, nullptr, nullptr, nullptr);
        return std::unexpected(std::move(text));
    };

    // The objects are registered before the name is requested, so a client that sees the name can
    // already reach them.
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
    // Only reply 1 counts as owning the name. The request does not queue, so with any other reply
    // there is nothing to wait for.
    if (reply != 1) return fail("the bus name " + s->bus_name + " is taken");

    {
        std::lock_guard lock(g_trays_mutex);
        // This test and the insertion share one lock, so of two builds with the same id only one
        // can enter the table.
        if (g_trays.contains(s->id)) return fail("a tray icon with the id " + s->id + " exists");
        g_trays.emplace(s->id, s);
    }
    if (s->menu) {
        std::lock_guard lock(s->menu->m);
        s->menu->attached = true;
        // Weak, because the icon already holds its menu strongly.
        s->menu->tray = s;
    }
    // Comes last because the callback sends bus_name, which must be owned by then. GLib also
    // reports a watcher that is already running, so a host started earlier is covered too.
    s->watch = g_bus_watch_name_on_connection(s->conn, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                              watcher_appeared, nullptr, new std::weak_ptr<TrayIconState>(s),
                                              free_weak_ref);
    return TrayIcon(s);
}

}  // namespace fw
