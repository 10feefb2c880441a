#pragma once
// GNOME Files as its modules meet it: a module opened with GModule by a type module of the
// host's own, initialised, its types listed and one object of each made; file objects of the
// file manager's file-info interface handed to the menu providers; the items they give read
// back as a user sees them (titles, submenus) and activated as a click does.
#include <gmodule.h>
#include <nautilus-extension.h>

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace files_host {

// ---- the type module that loads a module file ----

struct HostModule {
    GTypeModule parent;
    char* path;
    GModule* library;
    void (*initialize)(GTypeModule*);
    void (*shutdown)();
    void (*list_types)(const GType**, int*);
};
struct HostModuleClass {
    GTypeModuleClass parent;
};

inline std::string& load_error() {
    static std::string e;
    return e;
}

G_DEFINE_TYPE(HostModule, host_module, G_TYPE_TYPE_MODULE)

inline gboolean host_module_load(GTypeModule* gmodule) {
    auto* m = reinterpret_cast<HostModule*>(gmodule);
    m->library = g_module_open(m->path, GModuleFlags(G_MODULE_BIND_LAZY | G_MODULE_BIND_LOCAL));
    if (!m->library) {
        load_error() = g_module_error();
        return FALSE;
    }
    if (!g_module_symbol(m->library, "nautilus_module_initialize", reinterpret_cast<gpointer*>(&m->initialize)) ||
        !g_module_symbol(m->library, "nautilus_module_shutdown", reinterpret_cast<gpointer*>(&m->shutdown)) ||
        !g_module_symbol(m->library, "nautilus_module_list_types", reinterpret_cast<gpointer*>(&m->list_types))) {
        load_error() = g_module_error();
        g_module_close(m->library);
        m->library = nullptr;
        return FALSE;
    }
    // Once its types are registered, a module stays for the process's life.
    g_module_make_resident(m->library);
    m->initialize(gmodule);
    return TRUE;
}

inline void host_module_unload(GTypeModule* gmodule) {
    auto* m = reinterpret_cast<HostModule*>(gmodule);
    m->shutdown();
    m->library = nullptr;
}

inline void host_module_init(HostModule*) {}
inline void host_module_class_init(HostModuleClass* c) {
    auto* tm = G_TYPE_MODULE_CLASS(c);
    tm->load = host_module_load;
    tm->unload = host_module_unload;
}

// The menu providers of the module file, made as the file manager makes them at its start.
inline std::expected<std::vector<NautilusMenuProvider*>, std::string> load_menu_providers(
    const std::filesystem::path& file) {
    auto* m = static_cast<HostModule*>(g_object_new(host_module_get_type(), nullptr));
    m->path = g_strdup(file.c_str());
    g_type_module_set_name(G_TYPE_MODULE(m), m->path);
    if (!g_type_module_use(G_TYPE_MODULE(m))) return std::unexpected("cannot load " + file.string() + ": " + load_error());
    const GType* types = nullptr;
    int count = 0;
    m->list_types(&types, &count);
    std::vector<NautilusMenuProvider*> providers;
    for (int i = 0; i < count; ++i) {
        GObject* o = static_cast<GObject*>(g_object_new(types[i], nullptr));
        if (NAUTILUS_IS_MENU_PROVIDER(o)) providers.push_back(NAUTILUS_MENU_PROVIDER(o));
        else g_object_unref(o);
    }
    g_type_module_unuse(G_TYPE_MODULE(m));
    return providers;
}

// ---- file objects ----

struct FakeFile {
    GObject parent;
    char* uri;
    gboolean folder;
};
struct FakeFileClass {
    GObjectClass parent;
};

inline void fake_file_info_init(NautilusFileInfoInterface* iface);
G_DEFINE_TYPE_WITH_CODE(FakeFile, fake_file, G_TYPE_OBJECT,
                        G_IMPLEMENT_INTERFACE(NAUTILUS_TYPE_FILE_INFO, fake_file_info_init))

inline FakeFile* fake(NautilusFileInfo* i) { return reinterpret_cast<FakeFile*>(i); }

inline void fake_file_finalize(GObject* o) {
    g_free(reinterpret_cast<FakeFile*>(o)->uri);
    G_OBJECT_CLASS(fake_file_parent_class)->finalize(o);
}
inline void fake_file_init(FakeFile*) {}
inline void fake_file_class_init(FakeFileClass* c) { G_OBJECT_CLASS(c)->finalize = fake_file_finalize; }

inline void fake_file_info_init(NautilusFileInfoInterface* i) {
    i->is_gone = [](NautilusFileInfo*) -> gboolean { return FALSE; };
    i->get_name = [](NautilusFileInfo* f) -> char* {
        GFile* g = g_file_new_for_uri(fake(f)->uri);
        char* name = g_file_get_basename(g);
        g_object_unref(g);
        return name;
    };
    i->get_uri = [](NautilusFileInfo* f) -> char* { return g_strdup(fake(f)->uri); };
    i->get_parent_uri = [](NautilusFileInfo* f) -> char* {
        GFile* g = g_file_new_for_uri(fake(f)->uri);
        GFile* p = g_file_get_parent(g);
        char* uri = p ? g_file_get_uri(p) : g_strdup("");
        if (p) g_object_unref(p);
        g_object_unref(g);
        return uri;
    };
    i->get_uri_scheme = [](NautilusFileInfo* f) -> char* { return g_uri_parse_scheme(fake(f)->uri); };
    i->get_mime_type = [](NautilusFileInfo* f) -> char* {
        return g_strdup(fake(f)->folder ? "inode/directory" : "application/octet-stream");
    };
    i->is_mime_type = [](NautilusFileInfo* f, const char* type) -> gboolean {
        return g_strcmp0(type, fake(f)->folder ? "inode/directory" : "application/octet-stream") == 0;
    };
    i->is_directory = [](NautilusFileInfo* f) -> gboolean { return fake(f)->folder; };
    i->add_emblem = [](NautilusFileInfo*, const char*) {};
    i->get_string_attribute = [](NautilusFileInfo*, const char*) -> char* { return nullptr; };
    i->add_string_attribute = [](NautilusFileInfo*, const char*, const char*) {};
    i->invalidate_extension_info = [](NautilusFileInfo*) {};
    i->get_activation_uri = [](NautilusFileInfo* f) -> char* { return g_strdup(fake(f)->uri); };
    i->get_file_type = [](NautilusFileInfo* f) -> GFileType {
        return fake(f)->folder ? G_FILE_TYPE_DIRECTORY : G_FILE_TYPE_REGULAR;
    };
    i->get_location = [](NautilusFileInfo* f) -> GFile* { return g_file_new_for_uri(fake(f)->uri); };
    i->get_parent_location = [](NautilusFileInfo* f) -> GFile* {
        GFile* g = g_file_new_for_uri(fake(f)->uri);
        GFile* p = g_file_get_parent(g);
        g_object_unref(g);
        return p;
    };
    i->get_parent_info = [](NautilusFileInfo*) -> NautilusFileInfo* { return nullptr; };
    i->get_mount = [](NautilusFileInfo*) -> GMount* { return nullptr; };
    i->can_write = [](NautilusFileInfo*) -> gboolean { return TRUE; };
}

// A selected item: a local path as GNOME Files gives it (a file: URI), or any other URI.
struct Selected {
    std::string uri;
    bool folder = false;
};
inline Selected local(const std::filesystem::path& p, bool folder = false) {
    char* uri = g_filename_to_uri(p.c_str(), nullptr, nullptr);
    Selected s{uri ? uri : "", folder};
    g_free(uri);
    return s;
}

// ---- the items a provider gives ----

// The menu a provider gives for one selection, for as long as it is shown.
class Menu {
public:
    Menu(NautilusMenuProvider* provider, const std::vector<Selected>& selection) {
        GList* files = nullptr;
        for (const auto& s : selection) {
            auto* f = static_cast<FakeFile*>(g_object_new(fake_file_get_type(), nullptr));
            f->uri = g_strdup(s.uri.c_str());
            f->folder = s.folder;
            files = g_list_append(files, f);
        }
        items_ = nautilus_menu_provider_get_file_items(provider, files);
        g_list_free_full(files, g_object_unref);
    }
    ~Menu() { nautilus_menu_item_list_free(items_); }
    Menu(const Menu&) = delete;
    Menu& operator=(const Menu&) = delete;

    // What a user sees: top-level entries parted by " | ", a submenu as "Title[a; b]".
    std::string text() const { return text_of(items_, " | "); }
    // Every item's name, submenus included.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        names_of(items_, out);
        return out;
    }
    // The items reached by these titles, one per level (a title may be shown twice, as the
    // two sets of verbs have a "Weftlane" submenu each), in menu order.
    std::vector<NautilusMenuItem*> find(const std::vector<std::string>& titles) const {
        std::vector<NautilusMenuItem*> out;
        find_in(items_, titles, 0, out);
        return out;
    }

private:
    static std::string prop(NautilusMenuItem* item, const char* name) {
        char* v = nullptr;
        g_object_get(item, name, &v, nullptr);
        std::string s = v ? v : "";
        g_free(v);
        return s;
    }
    // The submenu's items (a new list with references), or nothing.
    static GList* children(NautilusMenuItem* item) {
        NautilusMenu* menu = nullptr;
        g_object_get(item, "menu", &menu, nullptr);
        if (!menu) return nullptr;
        GList* list = nautilus_menu_get_items(menu);
        g_object_unref(menu);
        return list;
    }
    static std::string text_of(GList* list, const char* between) {
        std::string out;
        for (GList* l = list; l; l = l->next) {
            auto* item = NAUTILUS_MENU_ITEM(l->data);
            if (!out.empty()) out += between;
            out += prop(item, "label");
            if (GList* sub = children(item)) {
                out += "[" + text_of(sub, "; ") + "]";
                nautilus_menu_item_list_free(sub);
            }
        }
        return out;
    }
    static void names_of(GList* list, std::vector<std::string>& out) {
        for (GList* l = list; l; l = l->next) {
            auto* item = NAUTILUS_MENU_ITEM(l->data);
            out.push_back(prop(item, "name"));
            if (GList* sub = children(item)) {
                names_of(sub, out);
                nautilus_menu_item_list_free(sub);
            }
        }
    }
    static void find_in(GList* list, const std::vector<std::string>& titles, std::size_t level,
                        std::vector<NautilusMenuItem*>& out) {
        for (GList* l = list; l; l = l->next) {
            auto* item = NAUTILUS_MENU_ITEM(l->data);
            if (prop(item, "label") != titles[level]) continue;
            if (level + 1 == titles.size()) {
                out.push_back(item);
                continue;
            }
            if (GList* sub = children(item)) {
                // The submenu holds its items, and the item its submenu, while the menu lives.
                find_in(sub, titles, level + 1, out);
                nautilus_menu_item_list_free(sub);
            }
        }
    }

    GList* items_ = nullptr;
};

}  // namespace files_host
