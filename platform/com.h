#pragma once
// A minimal COM of our own: the few types, result codes and interfaces that an in-process
// server for the file manager's context menu and its host exchange. Interfaces are abstract
// classes whose virtual functions form the vtable, in the order declared; both sides are
// built with the same compiler, so the layout agrees. Texts are NUL-terminated UTF-16, and
// memory handed across is allocated and freed with the process's one allocator.
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace com {

using HRESULT = std::int32_t;
using ULONG = std::uint32_t;
using DWORD = std::uint32_t;
using BOOL = std::int32_t;
using WCHAR = char16_t;
using LPWSTR = WCHAR*;
using HMODULE = void*;

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_NOTIMPL = HRESULT(0x80004001u);
inline constexpr HRESULT E_NOINTERFACE = HRESULT(0x80004002u);
inline constexpr HRESULT E_POINTER = HRESULT(0x80004003u);
inline constexpr HRESULT E_FAIL = HRESULT(0x80004005u);
inline constexpr HRESULT E_OUTOFMEMORY = HRESULT(0x8007000Eu);
inline constexpr HRESULT CLASS_E_NOAGGREGATION = HRESULT(0x80040110u);
inline constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = HRESULT(0x80040111u);

inline constexpr DWORD DLL_PROCESS_DETACH = 0;
inline constexpr DWORD DLL_PROCESS_ATTACH = 1;

struct GUID {
    std::uint32_t data1;
    std::uint16_t data2;
    std::uint16_t data3;
    std::uint8_t data4[8];
};
inline bool operator==(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }
using REFIID = const GUID*;
using REFCLSID = const GUID*;

inline constexpr GUID IID_IUnknown{0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr GUID IID_IClassFactory{0x00000001, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr GUID IID_IInspectable{0xAF86E2E0, 0xB12D, 0x4C6A, {0x9C, 0x5A, 0xD7, 0xAA, 0x65, 0x10, 0x1E, 0x90}};
inline constexpr GUID IID_IAgileObject{0x94ea2b94, 0xe9cc, 0x49e0, {0xc0, 0xff, 0xee, 0x64, 0xca, 0x8f, 0x5b, 0x90}};
inline constexpr GUID IID_IExplorerCommand{0xa08ce4d0, 0xfa25, 0x44ab, {0xb5, 0x7c, 0xc7, 0xb1, 0xc3, 0x23, 0xe0, 0xb9}};
inline constexpr GUID IID_IEnumExplorerCommand{0xa88826f8, 0x186f, 0x4987, {0xaa, 0xde, 0xea, 0x0c, 0xef, 0x8f, 0xbf, 0xe8}};

// Memory that the receiver frees.
inline void* CoTaskMemAlloc(std::size_t n) { return std::malloc(n); }
inline void CoTaskMemFree(void* p) { std::free(p); }

struct IUnknown {
    virtual HRESULT QueryInterface(REFIID iid, void** out) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;
};

// What a runtime object tells about itself; the server's objects have no runtime class.
using HSTRING = void*;
enum TrustLevel : std::int32_t { BaseTrust = 0 };
struct IInspectable : IUnknown {
    virtual HRESULT GetIids(ULONG* count, GUID** iids) = 0;
    virtual HRESULT GetRuntimeClassName(HSTRING* name) = 0;
    virtual HRESULT GetTrustLevel(TrustLevel* level) = 0;
};

struct IClassFactory : IUnknown {
    virtual HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** out) = 0;
    virtual HRESULT LockServer(BOOL lock) = 0;
};

enum SIGDN : std::int32_t { SIGDN_FILESYSPATH = int32_t(0x80058000u) };

struct IShellItem : IUnknown {
    virtual HRESULT GetDisplayName(SIGDN kind, LPWSTR* name) = 0;  // the name is the caller's to free
};

struct IShellItemArray : IUnknown {
    virtual HRESULT GetCount(DWORD* count) = 0;
    virtual HRESULT GetItemAt(DWORD index, IShellItem** item) = 0;
};

struct IBindCtx : IUnknown {};

using EXPCMDSTATE = DWORD;
inline constexpr EXPCMDSTATE ECS_ENABLED = 0;
inline constexpr EXPCMDSTATE ECS_HIDDEN = 2;
using EXPCMDFLAGS = DWORD;
inline constexpr EXPCMDFLAGS ECF_DEFAULT = 0;
inline constexpr EXPCMDFLAGS ECF_HASSUBCOMMANDS = 1;

struct IEnumExplorerCommand;

struct IExplorerCommand : IUnknown {
    virtual HRESULT GetTitle(IShellItemArray* items, LPWSTR* name) = 0;
    virtual HRESULT GetIcon(IShellItemArray* items, LPWSTR* icon) = 0;
    virtual HRESULT GetToolTip(IShellItemArray* items, LPWSTR* tip) = 0;
    virtual HRESULT GetCanonicalName(GUID* name) = 0;
    virtual HRESULT GetState(IShellItemArray* items, BOOL ok_to_be_slow, EXPCMDSTATE* state) = 0;
    virtual HRESULT Invoke(IShellItemArray* items, IBindCtx* context) = 0;
    virtual HRESULT GetFlags(EXPCMDFLAGS* flags) = 0;
    virtual HRESULT EnumSubCommands(IEnumExplorerCommand** commands) = 0;
};

struct IEnumExplorerCommand : IUnknown {
    virtual HRESULT Next(ULONG count, IExplorerCommand** commands, ULONG* fetched) = 0;
    virtual HRESULT Skip(ULONG count) = 0;
    virtual HRESULT Reset() = 0;
    virtual HRESULT Clone(IEnumExplorerCommand** copy) = 0;
};

// The exports of an in-process server.
using DllGetClassObjectFn = HRESULT (*)(REFCLSID clsid, REFIID iid, void** out);
using DllCanUnloadNowFn = HRESULT (*)();

}  // namespace com
