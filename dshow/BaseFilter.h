// CBaseFilter: IBaseFilter over a derived class's pins (GetPinCount, GetPin). The
// state changes walk the connected pins: Pause from stopped activates them (and
// deactivates them again when one fails), Stop deactivates them. The state lock is
// the derived class's (pLock).
#pragma once

#include <atomic>

#include "dshow/ComBase.h"

class CBasePin;

class CBaseFilter : public CUnknown, public IBaseFilter {
 public:
  CBaseFilter(LPCTSTR pName, LPUNKNOWN pUnk, CCritSec* pLock, REFCLSID clsid,
              HRESULT* phr = nullptr);
  ~CBaseFilter() override;

  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  STDMETHODIMP GetClassID(CLSID* pClsID) override;

  STDMETHODIMP Stop() override;
  STDMETHODIMP Pause() override;
  STDMETHODIMP Run(REFERENCE_TIME tStart) override;
  STDMETHODIMP GetState(DWORD dwMSecs, FILTER_STATE* State) override;
  STDMETHODIMP SetSyncSource(IReferenceClock* pClock) override;
  STDMETHODIMP GetSyncSource(IReferenceClock** pClock) override;

  STDMETHODIMP EnumPins(IEnumPins** ppEnum) override;
  // By pin name; VFW_E_NOT_FOUND when none has it.
  STDMETHODIMP FindPin(LPCWSTR Id, IPin** ppPin) override;
  STDMETHODIMP QueryFilterInfo(FILTER_INFO* pInfo) override;
  // Keeps the graph without a reference, as the graph holds the filter.
  STDMETHODIMP JoinFilterGraph(IFilterGraph* pGraph, LPCWSTR pName) override;
  STDMETHODIMP QueryVendorInfo(LPWSTR* pVendorInfo) override;

  virtual int GetPinCount() = 0;
  virtual CBasePin* GetPin(int n) = 0;
  // Changes whenever the pin set changes (enumerators compare it).
  virtual LONG GetPinVersion();
  void IncrementPinVersion();

  BOOL IsActive() const { return m_State != State_Stopped; }
  BOOL IsStopped() const { return m_State == State_Stopped; }
  FILTER_STATE State() const { return m_State; }
  IFilterGraph* GetFilterGraph() const { return m_pGraph; }

  // Sends an event to the graph's IMediaEventSink (E_NOTIMPL without one). For
  // EC_COMPLETE the second parameter is this filter. Takes no lock, so a
  // streaming thread may call it while the graph changes state.
  HRESULT NotifyEvent(LONG EventCode, LONG_PTR EventParam1, LONG_PTR EventParam2);

 protected:
  friend class CBasePin;

  std::atomic<FILTER_STATE> m_State;
  IReferenceClock* m_pClock = nullptr;
  REFERENCE_TIME m_tStart = 0;
  CLSID m_clsid;
  CCritSec* m_pLock;
  WCHAR* m_pName = nullptr;
  IFilterGraph* m_pGraph = nullptr;
  std::atomic<IMediaEventSink*> m_pSink;
  LONG volatile m_PinVersion = 1;
};
