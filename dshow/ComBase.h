// CBaseObject, INonDelegatingUnknown and CUnknown: reference counting and
// interface lookup for COM objects that may be aggregated, with DECLARE_IUNKNOWN
// to route a class's IUnknown methods to its owner.
#pragma once

#include "dshow/DShow.h"

#define CheckPointer(p, ret) \
  do {                       \
    if ((p) == nullptr) return (ret); \
  } while (0)

// Counts the live objects of the module (for DllCanUnloadNow).
class CBaseObject {
 public:
  explicit CBaseObject(LPCTSTR pName);
  virtual ~CBaseObject();
  CBaseObject(const CBaseObject&) = delete;
  CBaseObject& operator=(const CBaseObject&) = delete;
  static LONG ObjectsActive();

 private:
  static LONG volatile m_cObjects;
};

struct INonDelegatingUnknown {
  STDMETHOD(NonDelegatingQueryInterface)(REFIID riid, void** ppv) PURE;
  STDMETHOD_(ULONG, NonDelegatingAddRef)() PURE;
  STDMETHOD_(ULONG, NonDelegatingRelease)() PURE;

 protected:
  ~INonDelegatingUnknown() = default;
};
typedef INonDelegatingUnknown* PNDUNKNOWN;

class CUnknown : public INonDelegatingUnknown, public CBaseObject {
 public:
  // pUnk is the outer unknown of an aggregate; null for a stand-alone object.
  CUnknown(LPCTSTR pName, LPUNKNOWN pUnk, HRESULT* phr = nullptr);
  ~CUnknown() override;

  // The object every IUnknown call of this one goes to.
  LPUNKNOWN GetOwner() const { return m_pUnknown; }

  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
  STDMETHODIMP_(ULONG) NonDelegatingAddRef() override;
  STDMETHODIMP_(ULONG) NonDelegatingRelease() override;

 protected:
  LONG volatile m_cRef;

 private:
  // The object's own IUnknown: the non-delegating methods behind the COM names.
  struct CInnerUnknown : public IUnknown {
    explicit CInnerUnknown(CUnknown* pObject) : m_pObject(pObject) {}
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
      return m_pObject->NonDelegatingQueryInterface(riid, ppv);
    }
    STDMETHODIMP_(ULONG) AddRef() override { return m_pObject->NonDelegatingAddRef(); }
    STDMETHODIMP_(ULONG) Release() override { return m_pObject->NonDelegatingRelease(); }
    CUnknown* m_pObject;
  };
  CInnerUnknown m_Inner;
  LPUNKNOWN const m_pUnknown;
};

// Hands out pUnk through ppv with a reference.
HRESULT GetInterface(LPUNKNOWN pUnk, void** ppv);

#define DECLARE_IUNKNOWN                                         \
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override { \
    return GetOwner()->QueryInterface(riid, ppv);                 \
  }                                                               \
  STDMETHODIMP_(ULONG) AddRef() override { return GetOwner()->AddRef(); } \
  STDMETHODIMP_(ULONG) Release() override { return GetOwner()->Release(); }
