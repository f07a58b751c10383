/*
 * Implements the filter side of a DirectShow graph on top of the pins a derived class supplies.
 * Graph calls that change the state take m_pLock, walk the pins by index and pass the change to
 * the connected ones before m_State is written, so the stored state follows the pins. Run goes
 * through Pause when the filter is stopped. JoinFilterGraph stores the graph, the name and the
 * event sink that QueryFilterInfo and NotifyEvent use later.
 */
#include "dshow/BaseFilter.h"

#include <new>

#include "dshow/BasePin.h"
#include "dshow/Enumerators.h"
#include "dshow/WxUtil.h"

CBaseFilter::CBaseFilter(LPCTSTR pName, LPUNKNOWN pUnk, CCritSec* pLock, REFCLSID clsid,
                         HRESULT*)
    : CUnknown(pName, pUnk), m_State(State_Stopped), m_clsid(clsid), m_pLock(pLock),
      m_pSink(nullptr) {}

// Only the clock is released, since SetSyncSource took a reference on it; the graph and the sink
// are held without one.
CBaseFilter::~CBaseFilter() {
  delete[] m_pName;
  if (m_pClock) m_pClock->Release();
}

STDMETHODIMP CBaseFilter::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  CheckPointer(ppv, E_POINTER);
  if (riid == IID_IBaseFilter) return GetInterface(static_cast<IBaseFilter*>(this), ppv);
  if (riid == IID_IMediaFilter) return GetInterface(static_cast<IMediaFilter*>(this), ppv);
  if (riid == IID_IPersist) return GetInterface(static_cast<IPersist*>(this), ppv);
  return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

STDMETHODIMP CBaseFilter::GetClassID(CLSID* pClsID) {
  CheckPointer(pClsID, E_POINTER);
  *pClsID = m_clsid;
  return S_OK;
}

// One failing pin does not end the walk: the remaining pins are still deactivated and the state
// becomes stopped regardless. The first failure is what the caller gets, so if pins 0 and 2 both
// fail, pin 0's code is returned.
STDMETHODIMP CBaseFilter::Stop() {
  CAutoLock lock(m_pLock);
  HRESULT result = S_OK;
  if (m_State != State_Stopped) {
    const int count = GetPinCount();
    for (int i = 0; i < count; ++i) {
      CBasePin* pPin = GetPin(i);
      if (pPin && pPin->IsConnected()) {
        const HRESULT hr = pPin->Inactive();
        if (FAILED(hr) && SUCCEEDED(result)) result = hr;
      }
    }
  }
  m_State = State_Stopped;
  return result;
}

// Pins are activated only when coming from stopped; from running, only the state value changes and
// no pin is told.
STDMETHODIMP CBaseFilter::Pause() {
  CAutoLock lock(m_pLock);
  if (m_State == State_Stopped) {
    const int count = GetPinCount();
    for (int i = 0; i < count; ++i) {
      CBasePin* pPin = GetPin(i);
      if (!pPin || !pPin->IsConnected()) continue;
      const HRESULT hr = pPin->Active();
      // If pin 2 fails, pins 0 and 1 are deactivated but pin 2 is not, so an Active that fails
      // must undo its own work. The state stays stopped.
      if (FAILED(hr)) {
        // Leave no pin active behind a failed start.
        for (int k = 0; k < i; ++k) {
          CBasePin* pActive = GetPin(k);
          if (pActive && pActive->IsConnected()) pActive->Inactive();
        }
        return hr;
      }
    }
  }
  m_State = State_Paused;
  return S_OK;
}

STDMETHODIMP CBaseFilter::Run(REFERENCE_TIME tStart) {
  CAutoLock lock(m_pLock);
  m_tStart = tStart;
  // Pause takes m_pLock again on the same thread, so the lock must be recursive. It also activates
  // the pins before their Run is called.
  if (m_State == State_Stopped) {
    const HRESULT hr = Pause();
    if (FAILED(hr)) return hr;
  }
  if (m_State != State_Running) {
    const int count = GetPinCount();
    for (int i = 0; i < count; ++i) {
      CBasePin* pPin = GetPin(i);
      if (pPin && pPin->IsConnected()) {
        const HRESULT hr = pPin->Run(tStart);
        if (FAILED(hr)) return hr;
      }
    }
  }
  m_State = State_Running;
  return S_OK;
}

// Ignores the timeout and takes no lock: it reports the atomic state at once, without waiting for
// a transition in progress.
STDMETHODIMP CBaseFilter::GetState(DWORD, FILTER_STATE* State) {
  CheckPointer(State, E_POINTER);
  *State = m_State;
  return S_OK;
}

STDMETHODIMP CBaseFilter::SetSyncSource(IReferenceClock* pClock) {
  CAutoLock lock(m_pLock);
  // The new clock is referenced before the old one is released, so setting the same clock again
  // cannot drop its last reference in between.
  if (pClock) pClock->AddRef();
  if (m_pClock) m_pClock->Release();
  m_pClock = pClock;
  return S_OK;
}

STDMETHODIMP CBaseFilter::GetSyncSource(IReferenceClock** pClock) {
  CheckPointer(pClock, E_POINTER);
  CAutoLock lock(m_pLock);
  *pClock = m_pClock;
  if (m_pClock) m_pClock->AddRef();
  return S_OK;
}

STDMETHODIMP CBaseFilter::EnumPins(IEnumPins** ppEnum) {
  CheckPointer(ppEnum, E_POINTER);
  auto* pEnum = new (std::nothrow) CEnumPins(this, nullptr);
  *ppEnum = pEnum;
  if (!pEnum) return E_OUTOFMEMORY;
  pEnum->AddRef();
  return S_OK;
}

STDMETHODIMP CBaseFilter::FindPin(LPCWSTR Id, IPin** ppPin) {
  CheckPointer(ppPin, E_POINTER);
  *ppPin = nullptr;
  CheckPointer(Id, E_POINTER);
  CAutoLock lock(m_pLock);
  const int count = GetPinCount();
  for (int i = 0; i < count; ++i) {
    CBasePin* pPin = GetPin(i);
    if (pPin && lstrcmpW(pPin->Name(), Id) == 0) {
      *ppPin = pPin;
      pPin->AddRef();
      return S_OK;
    }
  }
  return VFW_E_NOT_FOUND;
}

STDMETHODIMP CBaseFilter::QueryFilterInfo(FILTER_INFO* pInfo) {
  CheckPointer(pInfo, E_POINTER);
  CAutoLock lock(m_pLock);
  lstrcpynW(pInfo->achName, m_pName ? m_pName : WIDE(""), MAX_FILTER_NAME);
  pInfo->pGraph = m_pGraph;
  if (m_pGraph) m_pGraph->AddRef();
  return S_OK;
}

STDMETHODIMP CBaseFilter::JoinFilterGraph(IFilterGraph* pGraph, LPCWSTR pName) {
  CAutoLock lock(m_pLock);
  // The name is copied before any member changes, so running out of memory leaves the old
  // membership intact. A three-character name needs four WCHARs, and lstrcpynW's limit counts the
  // terminator. A null pGraph clears the graph and the sink.
  WCHAR* name = nullptr;
  if (pName) {
    const int length = lstrlenW(pName);
    name = new (std::nothrow) WCHAR[length + 1];
    if (!name) return E_OUTOFMEMORY;
    lstrcpynW(name, pName, length + 1);
  }
  delete[] m_pName;
  m_pName = name;
  m_pGraph = pGraph;
  IMediaEventSink* pSink = nullptr;
  if (pGraph && SUCCEEDED(pGraph->QueryInterface(IID_IMediaEventSink,
                                                 reinterpret_cast<void**>(&pSink))) &&
      pSink) {
    pSink->Release();  // the graph outlives its filters' membership
  } else {
    pSink = nullptr;
  }
  m_pSink = pSink;
  return S_OK;
}

STDMETHODIMP CBaseFilter::QueryVendorInfo(LPWSTR*) { return E_NOTIMPL; }

LONG CBaseFilter::GetPinVersion() { return __atomic_load_n(&m_PinVersion, __ATOMIC_SEQ_CST); }

void CBaseFilter::IncrementPinVersion() { InterlockedIncrement(&m_PinVersion); }

HRESULT CBaseFilter::NotifyEvent(LONG EventCode, LONG_PTR EventParam1, LONG_PTR EventParam2) {
  // The atomic is read once, so the null test and the call use the same pointer even if
  // JoinFilterGraph replaces m_pSink meanwhile.
  IMediaEventSink* pSink = m_pSink;
  if (!pSink) return E_NOTIMPL;
  if (EventCode == EC_COMPLETE)
    EventParam2 = reinterpret_cast<LONG_PTR>(static_cast<IBaseFilter*>(this));
  return pSink->Notify(EventCode, EventParam1, EventParam2);
}
