/*
 * Serves a flat menu over the com.canonical.dbusmenu interface: a root numbered 0 with the entries
 * directly beneath it. menu_method finds the handler by name in kMenuMethods; the handler unpacks
 * its arguments, reads the entries and answers. Clicks are gathered by menu_event and reach
 * on_menu only after the answer is sent and the entry's lock is released. In the other direction,
 * announce_entry and announce_layout signal changes from the main thread. The menu and its entries
 * have separate locks; get_layout holds both, taking the menu's first, and new code must keep that
 * order.
 */
#include "framework/tray_internal.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "framework/main_thread.h"

// The menu of the icon, as hosts read it over the bus: its layout, the entries' properties
// and the clicks on them.
namespace fw::tray_bus {
namespace {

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

// An empty list means no filter, so passing {} yields all the properties an entry has.
bool wanted(const std::vector<std::string>& names, const char* name) {
    return names.empty() || std::find(names.begin(), names.end(), name) != names.end();
}

// Builds the a{sv} dictionary of one entry, limited to the names asked for. It takes e.m itself,
// so callers release that lock first. A separator has only type and visible; a check entry adds
// two toggle keys to the ordinary ones. For a checked entry "Wrap" and the names label and
// toggle-state, the result is label "Wrap" and toggle-state 1.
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

// Builds one (ia{sv}av) node. The child list is part of the type and stays empty, since entries
// have no submenus.
GVariant* entry_layout(const MenuItemState& e, const std::vector<std::string>& names) {
    int number;
    {
        // Released before entry_properties is called, which locks e.m again.
        std::lock_guard lock(e.m);
        number = e.number;
    }
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    return g_variant_new("(i@a{sv}av)", number, entry_properties(e, names), &children);
}

// Copies the strings, because &s only lends pointers into the array and the callers unref it
// before they use the names.
std::vector<std::string> string_list(GVariant* as) {
    std::vector<std::string> out;
    GVariantIter it;
    const char* s;
    g_variant_iter_init(&it, as);
    while (g_variant_iter_next(&it, "&s", &s)) out.emplace_back(s);
    return out;
}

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
    // Other events are accepted without effect. This comes after the lookup, so an unknown number
    // is reported whatever the event.
    if (event_id != "clicked") return true;
    // The id is copied under the entry's lock and the handler is left to the caller, so a handler
    // that changes the entry does not run into this lock.
    std::lock_guard lock(e->m);
    // A host may send clicks for entries it shows greyed out; they must not act.
    if (e->kind != EntryKind::Separator && e->enabled) clicked.push_back(e->id);
    return true;
}

// This is the answer to the call, so callers return right after it.
void unknown_entry(GDBusMethodInvocation* inv, int id) {
    g_dbus_method_invocation_return_error(inv, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "unknown menu entry %d", id);
}

// Each method of the menu interface: the icon whose menu is asked, the call's arguments and
// the call to answer, exactly once.
using MenuMethod = void (*)(TrayIconState& s, GVariant* params, GDBusMethodInvocation* inv);

// Answers with the revision and a tree: parent 0 gives the root with its entries, another number
// gives that entry alone. In a menu with entries 1 and 2, parent 0 with depth -1 yields the root
// and two children, and with depth 0 the root and none. Other depths make no difference, as
// entries have no children. The name filter applies to the entries, not to the root.
void get_layout(TrayIconState& s, GVariant* params, GDBusMethodInvocation* inv) {
    auto& menu = *s.menu;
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
        // Revision and entries are read under one lock, so the number sent belongs to the list of
        // entries sent.
        std::lock_guard lock(menu.m);
        revision = menu.revision;
        if (depth != 0)
            for (const auto& e : menu.entries)
                g_variant_builder_add(&children, "v", entry_layout(*e, names));
        layout = g_variant_new("(ia{sv}av)", 0, &props, &children);
    } else {
        auto e = menu.find(parent);
        if (!e) return unknown_entry(inv, parent);
        {
            std::lock_guard lock(menu.m);
            revision = menu.revision;
        }
        layout = entry_layout(*e, names);
    }
    g_dbus_method_invocation_return_value(inv, g_variant_new("(u@(ia{sv}av))", revision, layout));
}

// Answers with number and properties for the ids asked for, or for all entries if the id list is
// empty. Unknown ids are left out without an error: asking for 1 and 99 where only 1 exists
// returns one pair.
void get_group_properties(TrayIconState& s, GVariant* params, GDBusMethodInvocation* inv) {
    auto& menu = *s.menu;
    GVariant* ids_v;
    GVariant* names_v;
    g_variant_get(params, "(@ai@as)", &ids_v, &names_v);
    auto names = string_list(names_v);
    std::vector<std::shared_ptr<MenuItemState>> picked;
    if (g_variant_n_children(ids_v) == 0) {
        std::lock_guard lock(menu.m);
        // The copied shared pointers keep the entries alive once menu.m is released, so their
        // properties are read without holding it.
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
}

void get_property(TrayIconState& s, GVariant* params, GDBusMethodInvocation* inv) {
    auto& menu = *s.menu;
    gint32 id;
    const char* name;
    g_variant_get(params, "(i&s)", &id, &name);
    auto e = menu.find(id);
    if (!e) return unknown_entry(inv, id);
    // Filtering the dictionary down to one name leaves the rules on which entry has which property
    // to entry_properties. ref_sink turns the floating result into a reference that this method
    // owns and can drop.
    GVariant* props = g_variant_ref_sink(entry_properties(*e, {name}));
    GVariant* value = g_variant_lookup_value(props, name, nullptr);
    g_variant_unref(props);
    // Covers unknown names as well as those the entry's kind lacks, such as label on a separator.
    if (!value) {
        g_dbus_method_invocation_return_error(inv, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                              "menu entry %d has no property %s", id, name);
        return;
    }
    g_dbus_method_invocation_return_value(inv, g_variant_new("(v)", value));
    // The lookup returned a full reference, not a floating one, so the tuple took its own and this
    // one must still be dropped.
    g_variant_unref(value);
}

void event(TrayIconState& s, GVariant* params, GDBusMethodInvocation* inv) {
    gint32 id;
    const char* event_id;
    GVariant* data;
    guint32 timestamp;
    g_variant_get(params, "(i&svu)", &id, &event_id, &data, &timestamp);
    // The payload is not used, but v hands over a reference to it. event_id is only lent and stays
    // valid as long as params.
    g_variant_unref(data);
    std::vector<std::string> clicked;
    if (!menu_event(s, id, event_id, clicked)) return unknown_entry(inv, id);
    g_dbus_method_invocation_return_value(inv, nullptr);
    if (s.on_menu && s.live())
        for (const auto& c : clicked) invoke_guarded("tray menu handler", [&] { s.on_menu(c); });
}

// Unknown ids are collected for the reply instead of failing the whole call: given clicks on 1 and
// 99 where only 1 exists and is enabled, idErrors is [99] and the click on 1 still reaches the
// handler. Handlers run in the order of the events.
void event_group(TrayIconState& s, GVariant* params, GDBusMethodInvocation* inv) {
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
        if (!menu_event(s, id, event_id, clicked)) g_variant_builder_add(&errors, "i", id);
    }
    g_variant_iter_free(it);
    g_dbus_method_invocation_return_value(inv, g_variant_new("(ai)", &errors));
    if (s.on_menu && s.live())
        for (const auto& c : clicked) invoke_guarded("tray menu handler", [&] { s.on_menu(c); });
}

// FALSE tells the host that the layout it has needs no refresh before it is shown; changes are
// signalled by announce_layout.
void about_to_show(TrayIconState&, GVariant*, GDBusMethodInvocation* inv) {
    g_dbus_method_invocation_return_value(inv, g_variant_new("(b)", FALSE));
}

void about_to_show_group(TrayIconState&, GVariant*, GDBusMethodInvocation* inv) {
    GVariantBuilder updates, errors;
    g_variant_builder_init(&updates, G_VARIANT_TYPE("ai"));
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    g_dbus_method_invocation_return_value(inv, g_variant_new("(aiai)", &updates, &errors));
}

// The names must match the methods in kMenuXml; one declared there but not listed here is answered
// as unknown.
constexpr std::pair<std::string_view, MenuMethod> kMenuMethods[] = {
    {"GetLayout", get_layout},
    {"GetGroupProperties", get_group_properties},
    {"GetProperty", get_property},
    {"Event", event},
    {"EventGroup", event_group},
    {"AboutToShow", about_to_show},
    {"AboutToShowGroup", about_to_show_group},
};

void menu_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                 GVariant* params, GDBusMethodInvocation* inv, gpointer user_data) {
    // Held for the call: a handler may remove the icon.
    auto s = *static_cast<std::shared_ptr<TrayIconState>*>(user_data);
    for (const auto& [name, run] : kMenuMethods)
        if (name == method) return run(*s, params, inv);
    g_dbus_method_invocation_return_error(inv, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "unknown method %s",
                                          method);
}

}  // namespace

// The argument types must match the g_variant_get formats and the replies in the handlers above,
// because GDBus checks both against the introspection data.
const char* const kMenuXml = R"xml(<node>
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

const GDBusInterfaceVTable kMenuVTable = {menu_method, menu_get_property, nullptr, {}};

// Sends an entry's properties to the hosts. Weak pointers go to the main thread, so a waiting call
// does not keep a removed entry or its menu alive. The properties are read when the call runs, so
// it sends the state of that moment, not that of the change.
void announce_entry(const std::shared_ptr<MenuItemState>& e) {
    std::weak_ptr<TrayMenuState> owner;
    {
        std::lock_guard lock(e->m);
        owner = e->owner;
    }
    // An entry that belongs to no menu has no host to tell.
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
        // The signal's type has two lists, so the one for removed properties is sent even though
        // it is empty.
        GVariantBuilder removed;
        g_variant_builder_init(&removed, G_VARIANT_TYPE("a(ias)"));
        tray->emit(kMenuPath, kMenuInterface, "ItemsPropertiesUpdated",
                   g_variant_new("(a(ia{sv})a(ias))", &updated, &removed));
    });
}

// Parent 0 names the root, which asks the host to read the whole layout again. The revision is not
// raised here, so that has to happen before the call. It is read when the queued work runs: if it
// goes from 4 to 6 before then, 6 is sent.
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

}  // namespace fw::tray_bus
