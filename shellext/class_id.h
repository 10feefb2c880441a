#pragma once
// The one class the extension serves, and what its hosts ask it for.
#include "platform/com.h"

namespace shellext {

inline constexpr com::GUID EXTENSION_CLSID{0x7C3F2D41, 0x9A6E, 0x4B8F, {0xA1, 0xD2, 0x6E, 0x5B, 0x9C, 0x0F, 0x4A, 0x17}};

}  // namespace shellext

// The library's exports, for a host that links it rather than looking them up.
extern "C" {
com::BOOL DllMain(com::HMODULE module, com::DWORD reason, void* reserved);
com::HRESULT DllGetClassObject(com::REFCLSID clsid, com::REFIID iid, void** out);
com::HRESULT DllCanUnloadNow();
}
