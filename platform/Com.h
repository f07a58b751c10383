// IUnknown and IClassFactory with the COM vtable order, and the task allocator
// that COM uses for memory handed from one party to another. On Windows from
// objbase.h.
#pragma once

#include "platform/Guid.h"
#include "platform/HResult.h"
#include "platform/WinTypes.h"

#ifndef _WIN32
#include <cstdlib>

#include "platform/GuidText.h"

struct IUnknown {
  STDMETHOD(QueryInterface)(REFIID riid, void** ppvObject) PURE;
  STDMETHOD_(ULONG, AddRef)() PURE;
  STDMETHOD_(ULONG, Release)() PURE;

 protected:
  ~IUnknown() = default;
};
typedef IUnknown* LPUNKNOWN;

inline constexpr IID IID_IUnknown = GuidFromText("00000000-0000-0000-C000-000000000046");
inline constexpr IID IID_IPersist = GuidFromText("0000010C-0000-0000-C000-000000000046");

struct IPersist : public IUnknown {
  STDMETHOD(GetClassID)(CLSID* pClassID) PURE;

 protected:
  ~IPersist() = default;
};

inline constexpr IID IID_IClassFactory = GuidFromText("00000001-0000-0000-C000-000000000046");

struct IClassFactory : public IUnknown {
  STDMETHOD(CreateInstance)(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) PURE;
  STDMETHOD(LockServer)(BOOL fLock) PURE;

 protected:
  ~IClassFactory() = default;
};
typedef IClassFactory* LPCLASSFACTORY;

inline LPVOID CoTaskMemAlloc(SIZE_T cb) { return std::malloc(cb ? cb : 1); }
inline void CoTaskMemFree(LPVOID pv) { std::free(pv); }
#endif
