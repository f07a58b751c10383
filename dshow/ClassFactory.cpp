/*
 * Serves COM classes out of the g_Templates table. DllGetClassObject finds the entry for a class
 * and wraps it in a factory, whose CreateInstance calls the entry's creation function and queries
 * the new object. Factories keep a plain pointer to their entry, so the table must outlive them.
 * Exceptions thrown by the module's creation and initialisation routines are caught here, as they
 * must not cross the COM or loader boundary.
 */
#include "dshow/ClassFactory.h"

#include <new>

HINSTANCE g_hInst = nullptr;

LONG volatile CClassFactory::m_cLocked = 0;

CUnknown* CFactoryTemplate::CreateInstance(LPUNKNOWN pUnk, HRESULT* phr) const {
  // Without a status pointer there is nowhere to report a failure, so nothing is created and null
  // is returned.
  CheckPointer(phr, nullptr);
  if (!m_lpfnNew) {
    *phr = E_UNEXPECTED;
    return nullptr;
  }
  try {
    return m_lpfnNew(pUnk, phr);
  } catch (const std::bad_alloc&) {
    *phr = E_OUTOFMEMORY;
  } catch (...) {
    *phr = E_FAIL;
  }
  return nullptr;
}

CClassFactory::CClassFactory(const CFactoryTemplate* pTemplate)
    : CBaseObject(nullptr), m_pTemplate(pTemplate), m_cRef(0) {}

STDMETHODIMP CClassFactory::QueryInterface(REFIID riid, void** ppv) {
  CheckPointer(ppv, E_POINTER);
  *ppv = nullptr;
  if (riid == IID_IUnknown || riid == IID_IClassFactory) {
    *ppv = static_cast<IClassFactory*>(this);
    AddRef();
    return NOERROR;
  }
  return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) CClassFactory::AddRef() {
  return static_cast<ULONG>(InterlockedIncrement(&m_cRef));
}

STDMETHODIMP_(ULONG) CClassFactory::Release() {
  // The result is kept in a local because m_cRef is gone after the delete, and another thread may
  // change it before the return.
  const LONG count = InterlockedDecrement(&m_cRef);
  if (count == 0) {
    delete this;
    return 0;
  }
  return static_cast<ULONG>(count);
}

STDMETHODIMP CClassFactory::CreateInstance(LPUNKNOWN pUnkOuter, REFIID riid, void** pv) {
  CheckPointer(pv, E_POINTER);
  *pv = nullptr;
  // An aggregate's outer object must hold the inner one by its own unknown.
  if (pUnkOuter && !IsEqualIID(riid, IID_IUnknown)) return CLASS_E_NOAGGREGATION;

  HRESULT hr = NOERROR;
  CUnknown* pObject = m_pTemplate->CreateInstance(pUnkOuter, &hr);
  // A creation function may return null without setting a failure; that is reported as
  // E_OUTOFMEMORY so the caller never sees success with no object.
  if (!pObject) return FAILED(hr) ? hr : E_OUTOFMEMORY;
  if (FAILED(hr)) {
    // No reference has been taken yet, so the object is deleted directly instead of released.
    delete pObject;
    return hr;
  }
  // The reference taken here keeps the object alive through the query; a failed
  // query leaves none, and the release deletes it.
  pObject->NonDelegatingAddRef();
  hr = pObject->NonDelegatingQueryInterface(riid, pv);
  pObject->NonDelegatingRelease();
  if (FAILED(hr)) *pv = nullptr;
  return hr;
}

STDMETHODIMP CClassFactory::LockServer(BOOL fLock) {
  if (fLock) {
    InterlockedIncrement(&m_cLocked);
    return NOERROR;
  }
  // An unlock without a lock is ignored, so that it cannot leave the module
  // locked against a later balanced pair.
  LONG count = __atomic_load_n(&m_cLocked, __ATOMIC_SEQ_CST);
  // A failed exchange reloads count, so the test always sees the current value. With one lock and
  // two racing unlocks, one moves 1 to 0, the other reloads 0 and stops.
  while (count > 0 && !__atomic_compare_exchange_n(&m_cLocked, &count, count - 1, false,
                                                   __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
  }
  return NOERROR;
}

BOOL CClassFactory::IsLocked() { return __atomic_load_n(&m_cLocked, __ATOMIC_SEQ_CST) > 0; }

BOOL WINAPI DllEntryPoint(HINSTANCE hInstance, ULONG ulReason, LPVOID) {
  // A negative table size is treated as empty.
  const int count = g_cTemplates > 0 ? g_cTemplates : 0;
  switch (ulReason) {
    case DLL_PROCESS_ATTACH:
      g_hInst = hInstance;
#ifdef _WIN32
      DisableThreadLibraryCalls(hInstance);
#endif
      try {
        for (int i = 0; i < count; ++i)
          if (g_Templates[i].m_lpfnInit) g_Templates[i].m_lpfnInit(TRUE, g_Templates[i].m_ClsID);
      } catch (...) {
        return FALSE;
      }
      break;
    case DLL_PROCESS_DETACH:
      for (int i = 0; i < count; ++i) {
        // Each routine has its own try, so one that throws at detach does not keep the later ones
        // from running; at attach the first throw ends the loop and fails the load.
        try {
          if (g_Templates[i].m_lpfnInit) g_Templates[i].m_lpfnInit(FALSE, g_Templates[i].m_ClsID);
        } catch (...) {
        }
      }
      break;
    default:
      break;
  }
  return TRUE;
}

extern "C" HRESULT STDAPICALLTYPE DllGetClassObject(REFCLSID rClsID, REFIID riid, void** pv) {
  CheckPointer(pv, E_POINTER);
  *pv = nullptr;
  if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IClassFactory)) return E_NOINTERFACE;
  const int count = g_cTemplates > 0 ? g_cTemplates : 0;
  for (int i = 0; i < count; ++i) {
    // Entries without a class id never match, and with duplicate ids the first entry wins.
    if (!g_Templates[i].IsClassID(rClsID)) continue;
    auto* pFactory = new (std::nothrow) CClassFactory(&g_Templates[i]);
    if (!pFactory) return E_OUTOFMEMORY;
    // The factory starts with a count of zero; this is the caller's reference.
    pFactory->AddRef();
    *pv = static_cast<IClassFactory*>(pFactory);
    return NOERROR;
  }
  return CLASS_E_CLASSNOTAVAILABLE;
}

extern "C" HRESULT STDAPICALLTYPE DllCanUnloadNow() {
  // An outstanding factory is itself a CBaseObject, so holding one keeps the module loaded even
  // without LockServer.
  return CClassFactory::IsLocked() || CBaseObject::ObjectsActive() > 0 ? S_FALSE : S_OK;
}
