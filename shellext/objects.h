#pragma once
// The server's objects and what they share: the live-object and lock counts that decide
// whether the library may be unloaded, and the module handle set at load.
#include <atomic>

#include "platform/com.h"
#include "shellext/class_id.h"

namespace shellext {

extern std::atomic<long> g_objects;
extern std::atomic<long> g_locks;
extern std::atomic<com::HMODULE> g_module;

// Counts itself among the live objects for as long as it exists.
struct Counted {
    Counted() { g_objects.fetch_add(1); }
    ~Counted() { g_objects.fetch_sub(1); }
    Counted(const Counted&) = delete;
    Counted& operator=(const Counted&) = delete;
};

// The base of every object of the server: its reference count, its place among the live
// objects, and the answers every object gives besides its own interface `Iface`: IUnknown,
// IInspectable (no runtime class) and IAgileObject (callable from any thread as it is).
template <class Iface>
class Object : public Iface, public com::IInspectable, Counted {
public:
    com::ULONG AddRef() override { return ++refs_; }
    com::ULONG Release() override {
        com::ULONG n = --refs_;
        if (n == 0) delete this;
        return n;
    }
    com::HRESULT QueryInterface(com::REFIID iid, void** out) override {
        if (!iid || !out) return com::E_POINTER;
        if (*iid == com::IID_IUnknown || *iid == com::IID_IAgileObject || *iid == own_iid()) {
            *out = static_cast<Iface*>(this);
        } else if (*iid == com::IID_IInspectable) {
            *out = static_cast<com::IInspectable*>(this);
        } else {
            *out = nullptr;
            return com::E_NOINTERFACE;
        }
        AddRef();
        return com::S_OK;
    }
    com::HRESULT GetIids(com::ULONG* count, com::GUID** iids) override {
        if (!count || !iids) return com::E_POINTER;
        *count = 0;
        *iids = nullptr;
        return com::S_OK;
    }
    com::HRESULT GetRuntimeClassName(com::HSTRING* name) override {
        if (!name) return com::E_POINTER;
        *name = nullptr;
        return com::S_OK;
    }
    com::HRESULT GetTrustLevel(com::TrustLevel* level) override {
        if (!level) return com::E_POINTER;
        *level = com::BaseTrust;
        return com::S_OK;
    }

protected:
    virtual ~Object() = default;
    virtual const com::GUID& own_iid() const = 0;

private:
    std::atomic<com::ULONG> refs_{1};
};

com::HRESULT make_root_command(com::REFIID iid, void** out);

}  // namespace shellext
