#pragma once
// What the tray's files share: the state behind the public handles, and the two bus
// protocols that publish it (tray_item.cpp the status-notifier item, tray_menu.cpp its menu).
// Not for applications.
#include "framework/tray.h"

#include <gio/gio.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "framework/log.h"

namespace fw {

inline constexpr const char* kItemPath = "/StatusNotifierItem";
inline constexpr const char* kMenuPath = "/MenuBar";
inline constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
inline constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
inline constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
inline constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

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
    [[nodiscard]] std::expected<void, std::string> check_new(const std::shared_ptr<MenuItemState>& e,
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

namespace tray_bus {

// A handler of the application runs inside a bus callback: nothing it throws may reach GLib.
inline void invoke_guarded(const char* what, const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        log_line(std::string(what) + ": " + e.what());
    } catch (...) {
        log_line(std::string(what) + " failed");
    }
}

// The status-notifier item (tray_item.cpp).
extern const char* const kItemXml;
extern const GDBusInterfaceVTable kItemVTable;
// Tells the host that these properties of the icon changed; from any thread.
void announce_icon(const std::shared_ptr<TrayIconState>& s, std::vector<const char*> signals);

// The menu (tray_menu.cpp).
extern const char* const kMenuXml;
extern const GDBusInterfaceVTable kMenuVTable;
// Tells the host that an entry, or the menu's layout, changed; from any thread.
void announce_entry(const std::shared_ptr<MenuItemState>& e);
void announce_layout(const std::shared_ptr<TrayMenuState>& menu);

}  // namespace tray_bus
}  // namespace fw
