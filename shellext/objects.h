#pragma once
// The server's objects and what they share: the live-object and lock counts that decide
// whether the library may be unloaded, and the module handle set at load.
#include <atomic>

#include "platform/com.h"

namespace shellext {

inline constexpr com::GUID EXTENSION_CLSID{0x7C3F2D41, 0x9A6E, 0x4B8F, {0xA1, 0xD2, 0x6E, 0x5B, 0x9C, 0x0F, 0x4A, 0x17}};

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

// QueryInterface for an object with one interface of its own (`own`), besides IUnknown and
// IAgileObject.
template <class Iface>
com::HRESULT query(Iface* self, const com::GUID& own, com::REFIID iid, void** out) {
    if (!iid || !out) return com::E_POINTER;
    if (*iid == com::IID_IUnknown || *iid == com::IID_IAgileObject || *iid == own) {
        self->AddRef();
        *out = self;
        return com::S_OK;
    }
    *out = nullptr;
    return com::E_NOINTERFACE;
}

com::HRESULT make_root_command(com::REFIID iid, void** out);

}  // namespace shellext
