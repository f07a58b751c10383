// The module support of the base classes. A module defines the table of the
// classes it serves,
//
//   CFactoryTemplate g_Templates[] = {{name, &clsid, CreateFunction, InitRoutine, &setup}};
//   int g_cTemplates = sizeof g_Templates / sizeof g_Templates[0];
//
// and its DllMain hands over to DllEntryPoint. The base classes then answer
// DllGetClassObject with a CClassFactory for a template's class and
// DllCanUnloadNow from the count of live objects (CBaseObject) and server locks.
// Registration from the same table is in Registration.h.
#pragma once

#include "dshow/ComBase.h"
#include "dshow/Registration.h"

// Creates an object of a template's class: the outer unknown of an aggregate (or
// null) and a status that the function sets on failure.
typedef CUnknown*(CALLBACK* LPFNNewCOMObject)(LPUNKNOWN pUnkOuter, HRESULT* phr);
// Called on process attach (bLoading TRUE) and detach (FALSE) with the class.
typedef void(CALLBACK* LPFNInitRoutine)(BOOL bLoading, const CLSID* rclsid);

class CFactoryTemplate {
 public:
  const WCHAR* m_Name;
  const CLSID* m_ClsID;
  LPFNNewCOMObject m_lpfnNew;
  LPFNInitRoutine m_lpfnInit;
  const AMOVIESETUP_FILTER* m_pAMovieSetup_Filter;

  BOOL IsClassID(REFCLSID rclsid) const { return m_ClsID && IsEqualCLSID(*m_ClsID, rclsid); }
  // The creation function's result; null (with a failure in *phr) when there
  // is none or it fails.
  CUnknown* CreateInstance(LPUNKNOWN pUnk, HRESULT* phr) const;
};

// Defined by the module.
extern CFactoryTemplate g_Templates[];
extern int g_cTemplates;

// The module instance that DllEntryPoint recorded at process attach.
extern HINSTANCE g_hInst;

// IClassFactory for one template. A live factory counts as an object of the
// module; LockServer counts server locks for the whole module.
class CClassFactory : public IClassFactory, public CBaseObject {
 public:
  explicit CClassFactory(const CFactoryTemplate* pTemplate);

  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
  STDMETHODIMP_(ULONG) AddRef() override;
  STDMETHODIMP_(ULONG) Release() override;

  // An outer unknown is accepted only with IID_IUnknown (else
  // CLASS_E_NOAGGREGATION); the object is created through the template and
  // asked for riid through its non-delegating unknown.
  STDMETHODIMP CreateInstance(LPUNKNOWN pUnkOuter, REFIID riid, void** pv) override;
  STDMETHODIMP LockServer(BOOL fLock) override;

  static BOOL IsLocked();

 private:
  const CFactoryTemplate* const m_pTemplate;
  LONG volatile m_cRef;
  static LONG volatile m_cLocked;
};

// Records the module instance and runs the templates' initialisation routines
// on process attach and detach. TRUE unless an initialisation routine failed
// by throwing at attach.
BOOL WINAPI DllEntryPoint(HINSTANCE hInstance, ULONG ulReason, LPVOID pv);

#if defined(_WIN32)
#define DSHOW_MODULE_EXPORT
#else
#define DSHOW_MODULE_EXPORT __attribute__((visibility("default")))
#endif

// riid other than IUnknown or IClassFactory: E_NOINTERFACE; a class not in
// g_Templates: CLASS_E_CLASSNOTAVAILABLE; else a class factory for it.
extern "C" DSHOW_MODULE_EXPORT HRESULT STDAPICALLTYPE DllGetClassObject(REFCLSID rClsID,
                                                                        REFIID riid, void** pv);
// S_OK when no object of the module is alive and no server lock held, else
// S_FALSE.
extern "C" DSHOW_MODULE_EXPORT HRESULT STDAPICALLTYPE DllCanUnloadNow();
