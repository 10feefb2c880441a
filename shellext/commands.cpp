// The context menu's root command "Weftlane", its eight sub-commands and their list.
#include <dlfcn.h>

#include <new>
#include <string>
#include <vector>

#include "shellext/objects.h"
#include "shellext/rules.h"
#include "shellext/start.h"

namespace shellext {

namespace {

// Hands out a UTF-16 copy that the receiver frees with CoTaskMemFree, as COM expects of returned
// strings. *out is null whenever the allocation fails.
com::HRESULT to_co_task_wide(std::string_view text, com::LPWSTR* out) {
    if (!out) return com::E_POINTER;
    *out = nullptr;
    auto wide = to_utf16(text);
    // One extra unit for the terminator: "Weftlane" has 8 units, so 9 are allocated, 18 bytes.
    auto* p = static_cast<com::LPWSTR>(com::CoTaskMemAlloc((wide.size() + 1) * sizeof(char16_t)));
    if (!p) return com::E_OUTOFMEMORY;
    std::copy(wide.begin(), wide.end(), p);
    p[wide.size()] = 0;
    *out = p;
    return com::S_OK;
}

// Starts from the folder of this very library, which dladdr finds through the address in g_module.
// If the module is unset or unknown, main_program_in gets an empty path.
std::filesystem::path find_main_program() {
    Dl_info info{};
    std::filesystem::path self;
    if (void* module = g_module.load(); module && ::dladdr(module, &info) != 0 && info.dli_fname)
        self = info.dli_fname;
    return main_program_in(self.parent_path());
}

// Unreadable items are skipped, so the result can be shorter than the array's count. A null array
// or a failed count gives an empty list.
std::vector<std::string> selected_paths(com::IShellItemArray* items) {
    std::vector<std::string> out;
    if (!items) return out;
    com::DWORD count = 0;
    if (items->GetCount(&count) != com::S_OK) count = 0;
    for (com::DWORD i = 0; i < count; ++i) {
        com::IShellItem* item = nullptr;
        if (items->GetItemAt(i, &item) != com::S_OK || !item) continue;
        com::LPWSTR name = nullptr;
        // Items without a file-system path (virtual folders) are left out.
        if (item->GetDisplayName(com::SIGDN_FILESYSPATH, &name) == com::S_OK && name) {
            out.push_back(to_utf8(name));
            com::CoTaskMemFree(name);
        }
        // GetItemAt returned a reference of our own, which must be dropped whether or not the item
        // had a path.
        item->Release();
    }
    return out;
}

// One sub-command, driven by its own copy of a kVerbs entry. It does no work in this process:
// Invoke starts the main program.
class ExplorerVerb final : public Object<com::IExplorerCommand> {
public:
    explicit ExplorerVerb(const VerbEntry& e) : entry_(e) {}
    const com::GUID& own_iid() const override { return com::IID_IExplorerCommand; }
    com::HRESULT GetTitle(com::IShellItemArray*, com::LPWSTR* name) override { return to_co_task_wide(entry_.title, name); }
    com::HRESULT GetIcon(com::IShellItemArray*, com::LPWSTR*) override { return com::E_NOTIMPL; }
    com::HRESULT GetToolTip(com::IShellItemArray*, com::LPWSTR*) override { return com::E_NOTIMPL; }
    com::HRESULT GetCanonicalName(com::GUID*) override { return com::E_NOTIMPL; }
    com::HRESULT GetState(com::IShellItemArray* items, com::BOOL, com::EXPCMDSTATE* state) override {
        // The selection and the sync folder are read anew on each call. A verb that does not apply
        // is hidden rather than greyed out.
        if (!state) return com::E_POINTER;
        *state = verb_applies(entry_, selected_paths(items), read_sync_folder()) ? com::ECS_ENABLED : com::ECS_HIDDEN;
        return com::S_OK;
    }
    // Starts one process per selected path. The first failed start ends the loop with E_FAIL, but
    // programs already started for earlier paths keep running. With no usable path nothing starts
    // and the result is still S_OK.
    com::HRESULT Invoke(com::IShellItemArray* items, com::IBindCtx*) override {
        std::string exe = find_main_program().string();
        for (const auto& path : selected_paths(items)) {
            // An argument vector: the program receives exactly these three arguments.
            if (!start_detached({exe, entry_.arg, entry_.id, path})) return com::E_FAIL;
        }
        return com::S_OK;
    }
    com::HRESULT GetFlags(com::EXPCMDFLAGS* flags) override {
        if (!flags) return com::E_POINTER;
        *flags = com::ECF_DEFAULT;
        return com::S_OK;
    }
    com::HRESULT EnumSubCommands(com::IEnumExplorerCommand**) override { return com::E_NOTIMPL; }

private:
    VerbEntry entry_;
};

// Owns one reference to each command in items_. The constructor takes over references its caller
// already holds, and the destructor releases them.
class ExplorerVerbList final : public Object<com::IEnumExplorerCommand> {
public:
    ExplorerVerbList(std::vector<com::IExplorerCommand*> items, com::ULONG cursor) : items_(std::move(items)), cursor_(cursor) {}
    ~ExplorerVerbList() override {
        for (auto* i : items_) i->Release();
    }
    const com::GUID& own_iid() const override { return com::IID_IEnumExplorerCommand; }
    com::HRESULT Next(com::ULONG count, com::IExplorerCommand** out, com::ULONG* fetched) override {
        if (!out) return com::E_POINTER;
        com::ULONG put = 0;
        for (com::ULONG slot = 0; slot < count; ++slot) {
            // Taking the index and advancing are one atomic step, so two callers on different
            // threads get different items.
            com::ULONG at = cursor_.fetch_add(1);
            if (at >= items_.size()) break;
            // The caller receives its own reference and must release it; the list keeps the one it
            // holds.
            items_[at]->AddRef();
            out[slot] = items_[at];
            ++put;
        }
        if (fetched) *fetched = put;
        // S_FALSE tells the caller that the list ran out. With eight commands and the cursor at 6,
        // Next(4) fills two slots, sets fetched to 2 and returns S_FALSE.
        return put < count ? com::S_FALSE : com::S_OK;
    }
    com::HRESULT Skip(com::ULONG count) override {
        cursor_.fetch_add(count);
        return com::S_OK;
    }
    com::HRESULT Reset() override {
        cursor_.store(0);
        return com::S_OK;
    }
    // The copy starts at the current position and moves independently from then on.
    com::HRESULT Clone(com::IEnumExplorerCommand** copy) override {
        if (!copy) return com::E_POINTER;
        // The copy's destructor will release every item, so it needs references of its own. They
        // are taken first and given back if the allocation fails.
        for (auto* i : items_) i->AddRef();
        auto* list = new (std::nothrow) ExplorerVerbList(items_, cursor_.load());
        if (!list) {
            for (auto* i : items_) i->Release();
            *copy = nullptr;
            return com::E_OUTOFMEMORY;
        }
        *copy = list;
        return com::S_OK;
    }

private:
    std::vector<com::IExplorerCommand*> items_;
    std::atomic<com::ULONG> cursor_;
};

// The entry the host shows in its menu. It carries the title and icon, and leaves the actions to
// the sub-commands it lists.
class ExplorerCommandRoot final : public Object<com::IExplorerCommand> {
public:
    const com::GUID& own_iid() const override { return com::IID_IExplorerCommand; }
    com::HRESULT GetTitle(com::IShellItemArray*, com::LPWSTR* name) override { return to_co_task_wide("Weftlane", name); }
    com::HRESULT GetIcon(com::IShellItemArray*, com::LPWSTR* icon) override {
        return to_co_task_wide(find_main_program().string() + ",0", icon);
    }
    com::HRESULT GetToolTip(com::IShellItemArray*, com::LPWSTR*) override { return com::E_NOTIMPL; }
    com::HRESULT GetCanonicalName(com::GUID* name) override {
        if (!name) return com::E_POINTER;
        *name = EXTENSION_CLSID;
        return com::S_OK;
    }
    // Shown when at least one verb applies, by the same test each verb uses for itself, so the
    // submenu does not open empty. Paths and folder are read once for all verbs.
    com::HRESULT GetState(com::IShellItemArray* items, com::BOOL, com::EXPCMDSTATE* state) override {
        if (!state) return com::E_POINTER;
        auto paths = selected_paths(items);
        auto folder = read_sync_folder();
        *state = com::ECS_HIDDEN;
        for (const auto& e : kVerbs) {
            if (verb_applies(e, paths, folder)) {
                *state = com::ECS_ENABLED;
                break;
            }
        }
        return com::S_OK;
    }
    // Choosing the root only opens the submenu, so there is nothing to start.
    com::HRESULT Invoke(com::IShellItemArray*, com::IBindCtx*) override { return com::S_OK; }
    com::HRESULT GetFlags(com::EXPCMDFLAGS* flags) override {
        if (!flags) return com::E_POINTER;
        *flags = com::ECF_HASSUBCOMMANDS;
        return com::S_OK;
    }
    // Lists all verbs whatever the selection, since this call does not receive it; each verb hides
    // itself later through GetState.
    com::HRESULT EnumSubCommands(com::IEnumExplorerCommand** commands) override {
        if (!commands) return com::E_POINTER;
        *commands = nullptr;
        std::vector<com::IExplorerCommand*> items;
        for (const auto& e : kVerbs) {
            auto* v = new (std::nothrow) ExplorerVerb(e);
            if (!v) {
                // The list that would own the verbs does not exist yet, so the ones made so far
                // are released here.
                for (auto* i : items) i->Release();
                return com::E_OUTOFMEMORY;
            }
            items.push_back(v);
        }
        auto* list = new (std::nothrow) ExplorerVerbList(std::move(items), 0);
        if (!list) return com::E_OUTOFMEMORY;
        *commands = list;
        return com::S_OK;
    }
};

}  // namespace

// Returns the root command as the interface asked for.
com::HRESULT make_root_command(com::REFIID iid, void** out) {
    if (!iid || !out) return com::E_POINTER;
    *out = nullptr;
    auto* root = new (std::nothrow) ExplorerCommandRoot;
    if (!root) return com::E_OUTOFMEMORY;
    // QueryInterface adds the caller's reference and the Release below drops the one from
    // creation. If the interface is refused, that Release destroys the object.
    com::HRESULT hr = root->QueryInterface(iid, out);
    root->Release();
    return hr;
}

}  // namespace shellext
