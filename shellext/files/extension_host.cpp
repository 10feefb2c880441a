// The module as the extension's host: it asks the library for its class object and root
// command as any host of an in-process server does, and hands it the selection as shell items
// of its own.
#include <glib.h>

#include <atomic>
#include <new>
#include <utility>

#include "platform/com.h"
#include "shellext/class_id.h"
#include "shellext/files/menu.h"
#include "shellext/rules.h"

namespace weftlane_files {

namespace {

// Holds one reference, so that a menu entry keeps what it invokes for as long as it lives.
template <class T>
class Ref {
public:
    Ref() = default;
    // Takes over a reference the caller already owns, without AddRef. Pointers returned by COM
    // calls and fresh objects arrive that way; a borrowed pointer would be released once too
    // often.
    explicit Ref(T* adopted) : p_(adopted) {}
    Ref(const Ref& o) : p_(o.p_) {
        if (p_) p_->AddRef();
    }
    // The parameter is already a copy with its own reference. After the swap it holds the old
    // pointer and releases it on return, which also makes self-assignment harmless.
    Ref& operator=(Ref o) {
        std::swap(p_, o.p_);
        return *this;
    }
    ~Ref() {
        if (p_) p_->Release();
    }
    T* get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }

private:
    T* p_ = nullptr;
};

// Reference counting for the objects the module hands to the extension. The count starts at 1 for
// the creator, and the protected destructor leaves Release as the way to destroy one.
template <class Iface>
class Counted : public Iface {
public:
    com::ULONG AddRef() override { return ++refs_; }
    com::ULONG Release() override {
        com::ULONG n = --refs_;
        if (n == 0) delete this;
        // Returns the local copy, because refs_ is gone once the object has deleted itself.
        return n;
    }

protected:
    virtual ~Counted() = default;
    // Answers for IUnknown alone, with a new reference for the caller; another interface gives
    // E_NOINTERFACE and a null pointer.
    com::HRESULT answer_unknown(com::REFIID iid, void** out) {
        if (!iid || !out) return com::E_POINTER;
        if (*iid == com::IID_IUnknown) {
            *out = static_cast<Iface*>(this);
            AddRef();
            return com::S_OK;
        }
        *out = nullptr;
        return com::E_NOINTERFACE;
    }

private:
    std::atomic<com::ULONG> refs_{1};
};

// One selected item. Only a local path whose bytes are UTF-8 is a file-system path here: the
// host hands texts over as UTF-16, and a path that does not convert would name another file.
class ShellItem final : public Counted<com::IShellItem> {
public:
    explicit ShellItem(const std::optional<std::string>& path) {
        if (path && shellext::valid_utf8(*path)) path_ = shellext::to_utf16(*path);
    }
    com::HRESULT QueryInterface(com::REFIID iid, void** out) override { return answer_unknown(iid, out); }
    com::HRESULT GetDisplayName(com::SIGDN kind, com::LPWSTR* name) override {
        if (!name) return com::E_POINTER;
        *name = nullptr;
        // An item without a usable path fails here, and the extension's selected_paths then leaves
        // it out.
        if (kind != com::SIGDN_FILESYSPATH || !path_) return com::E_FAIL;
        // Allocated with CoTaskMemAlloc because the extension frees the name with CoTaskMemFree.
        auto* p = static_cast<com::LPWSTR>(com::CoTaskMemAlloc((path_->size() + 1) * sizeof(char16_t)));
        if (!p) return com::E_OUTOFMEMORY;
        std::copy(path_->begin(), path_->end(), p);
        p[path_->size()] = 0;
        *name = p;
        return com::S_OK;
    }

private:
    std::optional<std::u16string> path_;
};

// The selection in its original order. Items without a path stay in, so the count matches what the
// user selected.
class ShellItemArray final : public Counted<com::IShellItemArray> {
public:
    explicit ShellItemArray(const std::vector<SelectedItem>& items) {
        // Ref adopts the reference each new ShellItem starts with.
        for (const auto& i : items) items_.emplace_back(new ShellItem(i.path));
    }
    com::HRESULT QueryInterface(com::REFIID iid, void** out) override { return answer_unknown(iid, out); }
    com::HRESULT GetCount(com::DWORD* count) override {
        if (!count) return com::E_POINTER;
        *count = com::DWORD(items_.size());
        return com::S_OK;
    }
    com::HRESULT GetItemAt(com::DWORD index, com::IShellItem** item) override {
        if (!item) return com::E_POINTER;
        *item = nullptr;
        if (index >= items_.size()) return com::E_FAIL;
        // The reference for the caller; the array keeps its own.
        items_[index]->AddRef();
        *item = items_[index].get();
        return com::S_OK;
    }

private:
    std::vector<Ref<ShellItem>> items_;
};

// Takes ownership of the title buffer and frees it after conversion. A failed call or a null title
// gives nullopt, and the entry is left out.
std::optional<std::string> title_of(com::IExplorerCommand* command, com::IShellItemArray* items) {
    com::LPWSTR title = nullptr;
    if (command->GetTitle(items, &title) != com::S_OK || !title) return std::nullopt;
    std::string out = shellext::to_utf8(title);
    com::CoTaskMemFree(title);
    return out;
}

// A command whose state cannot be read counts as hidden. Only the hidden bit is tested, so other
// state flags do not remove an entry.
bool shown(com::IExplorerCommand* command, com::IShellItemArray* items) {
    com::EXPCMDSTATE state = com::ECS_HIDDEN;
    // The menu is being opened: the commands must answer at once.
    if (command->GetState(items, 0, &state) != com::S_OK) return false;
    return (state & com::ECS_HIDDEN) == 0;
}

}  // namespace

// Goes from class factory to root command to the list of verbs, and builds one menu with a child
// for each visible verb. A step that fails before the list is there gives no entries. Every
// pointer received goes into a Ref at once, so the early returns release what was obtained.
std::vector<MenuEntry> extension_entries(const std::vector<SelectedItem>& selected) {
    Ref<com::IShellItemArray> items(new (std::nothrow) ShellItemArray(selected));
    if (!items) return {};
    com::IClassFactory* factory_out = nullptr;
    if (DllGetClassObject(&shellext::EXTENSION_CLSID, &com::IID_IClassFactory, reinterpret_cast<void**>(&factory_out)) !=
            com::S_OK ||
        !factory_out)
        return {};
    Ref<com::IClassFactory> factory(factory_out);
    com::IExplorerCommand* root_out = nullptr;
    if (factory->CreateInstance(nullptr, &com::IID_IExplorerCommand, reinterpret_cast<void**>(&root_out)) != com::S_OK ||
        !root_out)
        return {};
    Ref<com::IExplorerCommand> root(root_out);
    // Asked before the verbs are listed: a hidden root means none of them applies to this
    // selection.
    if (!shown(root.get(), items.get())) return {};
    auto root_title = title_of(root.get(), items.get());
    if (!root_title) return {};

    MenuEntry menu{"WeftlaneFiles-extension", *root_title, {}, {}};
    com::IEnumExplorerCommand* list_out = nullptr;
    if (root->EnumSubCommands(&list_out) != com::S_OK || !list_out) return {};
    Ref<com::IEnumExplorerCommand> list(list_out);
    // position also counts verbs that are skipped, so a verb's entry name does not depend on the
    // others: with the first two hidden, the third is still "WeftlaneFiles-extension-3".
    for (int position = 1;; ++position) {
        com::IExplorerCommand* verb_out = nullptr;
        com::ULONG fetched = 0;
        // Asking for one at a time, the end of the list shows as S_FALSE with nothing fetched.
        if (list->Next(1, &verb_out, &fetched) != com::S_OK || fetched != 1 || !verb_out) break;
        Ref<com::IExplorerCommand> verb(verb_out);
        if (!shown(verb.get(), items.get())) continue;
        auto title = title_of(verb.get(), items.get());
        if (!title) continue;
        // The callback captures the Refs by copy, so the verb and the selection stay alive until
        // the menu entry is gone, long after this function has returned.
        menu.children.push_back({"WeftlaneFiles-extension-" + std::to_string(position), *title,
                                 [verb, items, title = *title] {
                                     if (verb->Invoke(items.get(), nullptr) != com::S_OK)
                                         g_warning("Weftlane: \"%s\" could not start the client", title.c_str());
                                 },
                                 {}});
    }
    // A submenu without children is not offered, for instance when no visible verb gave a title.
    if (menu.children.empty()) return {};
    return {std::move(menu)};
}

}  // namespace weftlane_files
