/*
 * Answers a tray host's D-Bus calls for one icon through GLib's GDBus. The host reads the icon's
 * state through item_get_property and sends clicks to item_method, which replies and then passes
 * them to on_icon_event. Both receive a pointer to a shared_ptr<TrayIconState> as user_data, which
 * must stay valid for as long as calls can arrive. Changes go the other way: announce_icon emits
 * signals that carry no values, so a host has to read the property again.
 */
#include "framework/tray_internal.h"

#include <optional>

#include "framework/main_thread.h"

// The status-notifier item: the icon, its tooltip and the clicks on it.
namespace fw::tray_bus {
namespace {

// Without a picture the list is empty but still has the type a(iiay) that the property declares.
// The result is floating: the caller returns it or packs it into another value and does not unref
// it.
GVariant* pixmaps_variant(const std::optional<TrayPicture>& p) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
    if (p) {
        // The host expects ARGB32 in network byte order: A, R, G, B per pixel.
        std::vector<std::uint8_t> argb(p->rgba.size());
        // The bound is i + 3 < size because size is unsigned and size - 3 would wrap for an empty
        // picture. The RGBA bytes 10 20 30 FF become FF 10 20 30.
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

GVariant* item_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                            const gchar* name, GError** error, gpointer user_data) {
    auto& s = **static_cast<std::shared_ptr<TrayIconState>*>(user_data);
    const std::string n = name;
    if (n == "Category") return g_variant_new_string("ApplicationStatus");
    if (n == "Id") return g_variant_new_string(s.id.c_str());
    if (n == "Status") return g_variant_new_string("Active");
    if (n == "WindowId") return g_variant_new_int32(0);
    if (n == "ItemIsMenu") return g_variant_new_boolean(s.menu_on_left_click);
    // The property has type o and an empty string is no valid object path, so an icon without a
    // menu still needs a path here.
    if (n == "Menu") return g_variant_new_object_path(s.menu ? kMenuPath : "/NO_DBUSMENU");
    if (n == "IconName" || n == "IconThemePath" || n == "OverlayIconName" || n == "AttentionIconName" ||
        n == "AttentionMovieName")
        return g_variant_new_string("");
    if (n == "OverlayIconPixmap" || n == "AttentionIconPixmap") return pixmaps_variant(std::nullopt);
    // The tooltip and the picture are read under s.m. The GVariants hold copies, so they stay
    // valid once the lock is released.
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
    // Copied rather than referenced, so the state lives until the handler returns even if the
    // handler removes the icon.
    auto s = *static_cast<std::shared_ptr<TrayIconState>*>(user_data);
    const std::string m = method;
    std::optional<TrayIconEvent> event;
    if (m == "Activate" || m == "SecondaryActivate" || m == "ContextMenu") {
        TrayIconEvent ev;
        g_variant_get(params, "(ii)", &ev.x, &ev.y);
        ev.button = m == "Activate" ? TrayButton::Left : m == "SecondaryActivate" ? TrayButton::Middle
                                                                                  : TrayButton::Right;
        // One call stands for a whole click, so the handler gets the release alone, with no press
        // before it.
        ev.state = TrayButtonState::Up;
        event = ev;
    } else if (m != "Scroll") {
        g_dbus_method_invocation_return_error(inv, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                              "unknown method %s", method);
        return;
    }
    // Answer first: the handler may take its time, and the host waits for the reply.
    g_dbus_method_invocation_return_value(inv, nullptr);
    // Scroll leaves event empty: it is answered above like the clicks but reaches no handler.
    if (event && s->on_icon_event && s->live())
        invoke_guarded("tray icon handler", [&] { s->on_icon_event(*event); });
}

}  // namespace

// The types must match the values built and unpacked above, because GDBus checks arguments and
// replies against the introspection data. A property added here also needs a branch in
// item_get_property.
const char* const kItemXml = R"xml(<node>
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

const GDBusInterfaceVTable kItemVTable = {item_method, item_get_property, nullptr, {}};

// The signal names are kept as bare pointers until the main thread uses them, so pass string
// literals. They are emitted without arguments, which suits NewIcon but not NewStatus, which
// declares a string. If the icon is gone by then, nothing is sent.
void announce_icon(const std::shared_ptr<TrayIconState>& s, std::vector<const char*> signals) {
    std::weak_ptr<TrayIconState> weak = s;
    run_on_main_thread([weak, signals] {
        if (auto tray = weak.lock())
            for (const char* sig : signals) tray->emit(kItemPath, kItemInterface, sig, nullptr);
    });
}

}  // namespace fw::tray_bus
