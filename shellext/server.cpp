// The library's exports: the load hook, the class object and the unload question.
#include <dlfcn.h>

#include <new>

#include "shellext/objects.h"

namespace shellext {

std::atomic<long> g_objects{0};
std::atomic<long> g_locks{0};
std::atomic<com::HMODULE> g_module{nullptr};

namespace {

class ExplorerCommandFactory final : public Object<com::IClassFactory> {
public:
    const com::GUID& own_iid() const override { return com::IID_IClassFactory; }
    com::HRESULT CreateInstance(com::IUnknown* outer, com::REFIID iid, void** out) override {
        if (outer) {
            if (out) *out = nullptr;
            return com::CLASS_E_NOAGGREGATION;
        }
        return make_root_command(iid, out);
    }
    com::HRESULT LockServer(com::BOOL lock) override {
        if (lock) g_locks.fetch_add(1);
        else g_locks.fetch_sub(1);
        return com::S_OK;
    }
};

}  // namespace

}  // namespace shellext

using namespace shellext;

extern "C" {

__attribute__((visibility("default"))) com::BOOL DllMain(com::HMODULE module, com::DWORD reason, void*) {
    if (reason == com::DLL_PROCESS_ATTACH) g_module.store(module);
    return 1;
}

__attribute__((visibility("default"))) com::HRESULT DllGetClassObject(com::REFCLSID clsid, com::REFIID iid, void** out) {
    if (!clsid || !iid || !out) return com::E_POINTER;
    *out = nullptr;
    if (!(*clsid == EXTENSION_CLSID)) return com::CLASS_E_CLASSNOTAVAILABLE;
    auto* factory = new (std::nothrow) ExplorerCommandFactory;
    if (!factory) return com::E_OUTOFMEMORY;
    com::HRESULT hr = factory->QueryInterface(iid, out);
    factory->Release();
    return hr;
}

__attribute__((visibility("default"))) com::HRESULT DllCanUnloadNow() {
    return g_locks.load() != 0 || g_objects.load() != 0 ? com::S_FALSE : com::S_OK;
}

}  // extern "C"

// The system's loader calls DllMain; here the library's constructor does, with the start of
// the library's image as its module handle (what dladdr names the file of).
__attribute__((constructor)) static void on_load() {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&on_load), &info) != 0)
        DllMain(info.dli_fbase, com::DLL_PROCESS_ATTACH, nullptr);
}
