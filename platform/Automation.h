// The Automation types the player interfaces speak: BSTR (a UTF-16 string
// whose byte length stands in the four bytes before it, allocated and freed
// by SysAllocString, SysAllocStringLen and SysFreeString) and IDispatch, of
// which the filter implements only what a caller that does not script it
// needs. On Windows from oleauto.h (oleaut32).
#pragma once

#include "platform/Com.h"

#ifndef _WIN32
#include <cstdlib>
#include <cstring>

typedef OLECHAR* BSTR;
typedef DWORD LCID;
typedef LONG DISPID;
typedef WORD VARTYPE;

// Only pointers to these cross the interfaces here.
struct ITypeInfo;
struct DISPPARAMS;
struct VARIANT;
struct EXCEPINFO;

inline constexpr IID IID_IDispatch = GuidFromText("00020400-0000-0000-C000-000000000046");

struct IDispatch : public IUnknown {
  STDMETHOD(GetTypeInfoCount)(UINT* pctinfo) PURE;
  STDMETHOD(GetTypeInfo)(UINT iTInfo, LCID lcid, ITypeInfo** ppTInfo) PURE;
  STDMETHOD(GetIDsOfNames)(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID lcid, DISPID* rgDispId) PURE;
  STDMETHOD(Invoke)(DISPID dispIdMember, REFIID riid, LCID lcid, WORD wFlags, DISPPARAMS* pDispParams,
                    VARIANT* pVarResult, EXCEPINFO* pExcepInfo, UINT* puArgErr) PURE;

 protected:
  ~IDispatch() = default;
};

// length code units of text (null: left zero), terminated; null when out of memory.
inline BSTR SysAllocStringLen(const OLECHAR* text, UINT length) {
  if (length > 0x3FFFFFF0u) return nullptr;
  const size_t bytes = size_t{length} * sizeof(OLECHAR);
  auto* block = static_cast<unsigned char*>(std::malloc(sizeof(uint32_t) + bytes + sizeof(OLECHAR)));
  if (!block) return nullptr;
  const auto prefix = static_cast<uint32_t>(bytes);
  std::memcpy(block, &prefix, sizeof prefix);
  auto* string = reinterpret_cast<BSTR>(block + sizeof(uint32_t));
  if (text)
    std::memcpy(string, text, bytes);
  else
    std::memset(string, 0, bytes);
  string[length] = 0;
  return string;
}

inline BSTR SysAllocString(const OLECHAR* text) {
  if (!text) return nullptr;
  UINT length = 0;
  while (text[length]) ++length;
  return SysAllocStringLen(text, length);
}

inline void SysFreeString(BSTR string) {
  if (string) std::free(reinterpret_cast<unsigned char*>(string) - sizeof(uint32_t));
}

// Code units, from the prefix (a BSTR may hold zeros).
inline UINT SysStringLen(BSTR string) {
  if (!string) return 0;
  uint32_t bytes;
  std::memcpy(&bytes, reinterpret_cast<unsigned char*>(string) - sizeof(uint32_t), sizeof bytes);
  return bytes / sizeof(OLECHAR);
}
#endif
