// The GNOME Files module: one menu provider that offers, for the selected files and folders,
// the extension's "Weftlane" entries and the verbs the client registered, side by side.

// The umbrella header declares the module's entry points without C linkage, so its parts are
// included instead and the entry points defined with the linkage the file manager looks up.
#define NAUTILUS_EXTENSION_H
#include <libnautilus-extension/nautilus-file-info.h>
#include <libnautilus-extension/nautilus-menu-provider.h>
#include <libnautilus-extension/nautilus-menu.h>

#include <exception>
#include <functional>

#include "shellext/files/menu.h"

namespace {

using weftlane_files::MenuEntry;
using weftlane_files::SelectedItem;

struct WeftlaneFilesProvider {
    GObject parent;
};
struct WeftlaneFilesProviderClass {
    GObjectClass parent;
};

GType provider_type = 0;

// Nothing may be thrown into the file manager's C code; what fails is logged and dropped.
template <class F>
auto guarded(F&& f, decltype(f()) otherwise) noexcept {
    try {
        return f();
    } catch (const std::exception& e) {
        g_warning("Weftlane: %s", e.what());
    } catch (...) {
        g_warning("Weftlane: unknown failure");
    }
    return otherwise;
}

void on_activate(NautilusMenuItem*, gpointer data) {
    guarded([&] { return (*static_cast<std::function<void()>*>(data))(), true; }, false);
}

void free_action(gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); }

NautilusMenuItem* to_item(const MenuEntry& entry) {
    NautilusMenuItem* item = nautilus_menu_item_new(entry.name.c_str(), entry.title.c_str(), nullptr, nullptr);
    if (entry.activate) {
        g_signal_connect_data(item, "activate", G_CALLBACK(on_activate), new std::function<void()>(entry.activate),
                              free_action, GConnectFlags(0));
    } else {
        NautilusMenu* menu = nautilus_menu_new();
        for (const auto& child : entry.children) {
            NautilusMenuItem* c = to_item(child);
            nautilus_menu_append_item(menu, c);
            g_object_unref(c);
        }
        nautilus_menu_item_set_submenu(item, menu);
        g_object_unref(menu);
    }
    return item;
}

// The file manager asks on its main thread each time a menu is opened; nothing is kept
// from one menu to the next.
GList* file_items(GList* files) {
    std::vector<SelectedItem> selected;
    for (GList* l = files; l; l = l->next) {
        auto* info = NAUTILUS_FILE_INFO(l->data);
        SelectedItem item;
        item.folder = nautilus_file_info_is_directory(info);
        char* uri = nautilus_file_info_get_uri(info);
        char* host = nullptr;
        // Only a file: URI of this machine names a local path.
        if (char* path = uri ? g_filename_from_uri(uri, &host, nullptr) : nullptr) {
            if (!host || g_ascii_strcasecmp(host, "localhost") == 0) item.path = path;
            g_free(path);
        }
        g_free(host);
        g_free(uri);
        selected.push_back(std::move(item));
    }
    std::vector<MenuEntry> entries = weftlane_files::extension_entries(selected);
    for (auto& e : weftlane_files::registry_entries(selected)) entries.push_back(std::move(e));
    GList* items = nullptr;
    for (const auto& entry : entries) items = g_list_append(items, to_item(entry));
    return items;
}

GList* get_file_items(NautilusMenuProvider*, GList* files) {
    return guarded([&] { return file_items(files); }, static_cast<GList*>(nullptr));
}

GList* get_background_items(NautilusMenuProvider*, NautilusFileInfo*) { return nullptr; }

void provider_iface_init(gpointer iface, gpointer) {
    auto* i = static_cast<NautilusMenuProviderInterface*>(iface);
    i->get_file_items = get_file_items;
    i->get_background_items = get_background_items;
}

void register_provider(GTypeModule* module) {
    const GTypeInfo info = {
        sizeof(WeftlaneFilesProviderClass), nullptr, nullptr, nullptr, nullptr, nullptr,
        sizeof(WeftlaneFilesProvider),      0,       nullptr, nullptr,
    };
    provider_type = g_type_module_register_type(module, G_TYPE_OBJECT, "WeftlaneFilesProvider", &info, GTypeFlags(0));
    const GInterfaceInfo menu = {provider_iface_init, nullptr, nullptr};
    g_type_module_add_interface(module, provider_type, NAUTILUS_TYPE_MENU_PROVIDER, &menu);
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void nautilus_module_initialize(GTypeModule* module) {
    register_provider(module);
}

__attribute__((visibility("default"))) void nautilus_module_shutdown(void) {}

__attribute__((visibility("default"))) void nautilus_module_list_types(const GType** types, int* num_types) {
    static GType list[1];
    list[0] = provider_type;
    *types = list;
    *num_types = 1;
}

}  // extern "C"
