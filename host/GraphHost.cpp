#include "host/GraphHost.h"

#include <algorithm>
#include <chrono>

namespace {
// The filters fed by pFilter's connected output pins (each with a reference).
std::vector<IBaseFilter*> FedFilters(IBaseFilter* pFilter) {
  std::vector<IBaseFilter*> fed;
  IEnumPins* pEnum = nullptr;
  if (FAILED(pFilter->EnumPins(&pEnum)) || !pEnum) return fed;
  IPin* pPin = nullptr;
  while (pEnum->Next(1, &pPin, nullptr) == S_OK) {
    PIN_DIRECTION dir;
    IPin* pOther = nullptr;
    if (SUCCEEDED(pPin->QueryDirection(&dir)) && dir == PINDIR_OUTPUT &&
        SUCCEEDED(pPin->ConnectedTo(&pOther)) && pOther) {
      PIN_INFO info;
      if (SUCCEEDED(pOther->QueryPinInfo(&info)) && info.pFilter) fed.push_back(info.pFilter);
      pOther->Release();
    }
    pPin->Release();
  }
  pEnum->Release();
  return fed;
}

// Every connected pin of pFilter, disconnected on both sides.
void DisconnectAll(IBaseFilter* pFilter) {
  IEnumPins* pEnum = nullptr;
  if (FAILED(pFilter->EnumPins(&pEnum)) || !pEnum) return;
  IPin* pPin = nullptr;
  while (pEnum->Next(1, &pPin, nullptr) == S_OK) {
    IPin* pOther = nullptr;
    if (SUCCEEDED(pPin->ConnectedTo(&pOther)) && pOther) {
      pOther->Disconnect();
      pOther->Release();
    }
    pPin->Disconnect();
    pPin->Release();
  }
  pEnum->Release();
}

// The renderers of the host's own kind whose input pin is connected.
bool IsConnectedRenderer(IBaseFilter* pFilter, CBaseRenderer** ppRenderer) {
  auto* pRenderer = dynamic_cast<CBaseRenderer*>(pFilter);
  if (!pRenderer || !pRenderer->GetInputPin() || !pRenderer->GetInputPin()->IsConnected())
    return false;
  *ppRenderer = pRenderer;
  return true;
}
}  // namespace

CGraphHost::CGraphHost() : abortEvent_(TRUE) {}

CGraphHost::~CGraphHost() {
  Stop();
  std::vector<IBaseFilter*> filters;
  {
    CAutoLock lock(&lock_);
    filters.swap(filters_);
  }
  for (IBaseFilter* pFilter : filters) DisconnectAll(pFilter);
  for (IBaseFilter* pFilter : filters) {
    pFilter->JoinFilterGraph(nullptr, nullptr);
    pFilter->Release();
  }
}

STDMETHODIMP CGraphHost::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IUnknown || riid == IID_IFilterGraph) {
    *ppv = static_cast<IFilterGraph*>(this);
  } else if (riid == IID_IMediaEventSink) {
    *ppv = static_cast<IMediaEventSink*>(this);
  } else {
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

STDMETHODIMP_(ULONG) CGraphHost::AddRef() { return static_cast<ULONG>(InterlockedIncrement(&refCount_)); }
STDMETHODIMP_(ULONG) CGraphHost::Release() { return static_cast<ULONG>(InterlockedDecrement(&refCount_)); }

STDMETHODIMP CGraphHost::AddFilter(IBaseFilter* pFilter, LPCWSTR pName) {
  if (!pFilter) return E_POINTER;
  {
    CAutoLock lock(&lock_);
    if (std::find(filters_.begin(), filters_.end(), pFilter) != filters_.end())
      return E_INVALIDARG;
    try {
      filters_.push_back(pFilter);
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
  }
  pFilter->AddRef();
  const HRESULT hr = pFilter->JoinFilterGraph(this, pName);
  if (FAILED(hr)) RemoveFilter(pFilter);
  return hr;
}

STDMETHODIMP CGraphHost::RemoveFilter(IBaseFilter* pFilter) {
  {
    CAutoLock lock(&lock_);
    auto found = std::find(filters_.begin(), filters_.end(), pFilter);
    if (found == filters_.end()) return VFW_E_NOT_FOUND;
    filters_.erase(found);
  }
  DisconnectAll(pFilter);
  pFilter->JoinFilterGraph(nullptr, nullptr);
  pFilter->Release();
  return S_OK;
}

STDMETHODIMP CGraphHost::EnumFilters(IEnumFilters**) { return E_NOTIMPL; }

STDMETHODIMP CGraphHost::FindFilterByName(LPCWSTR pName, IBaseFilter** ppFilter) {
  if (!pName || !ppFilter) return E_POINTER;
  *ppFilter = nullptr;
  std::vector<IBaseFilter*> filters;
  {
    CAutoLock lock(&lock_);
    filters = filters_;
  }
  for (IBaseFilter* pFilter : filters) {
    FILTER_INFO info;
    if (FAILED(pFilter->QueryFilterInfo(&info))) continue;
    if (info.pGraph) info.pGraph->Release();
    if (lstrcmpW(info.achName, pName) == 0) {
      *ppFilter = pFilter;
      pFilter->AddRef();
      return S_OK;
    }
  }
  return VFW_E_NOT_FOUND;
}

STDMETHODIMP CGraphHost::ConnectDirect(IPin* ppinOut, IPin* ppinIn, const AM_MEDIA_TYPE* pmt) {
  if (!ppinOut || !ppinIn) return E_POINTER;
  if (state_ != State_Stopped) return VFW_E_NOT_STOPPED;
  return ppinOut->Connect(ppinIn, pmt);
}

STDMETHODIMP CGraphHost::Reconnect(IPin*) { return E_NOTIMPL; }

STDMETHODIMP CGraphHost::Disconnect(IPin* ppin) {
  if (!ppin) return E_POINTER;
  return ppin->Disconnect();
}

STDMETHODIMP CGraphHost::SetDefaultSyncSource() { return S_OK; }

STDMETHODIMP CGraphHost::Notify(LONG EventCode, LONG_PTR EventParam1, LONG_PTR EventParam2) {
  CAutoLock lock(&lock_);
  try {
    events_.push_back(GraphEvent{EventCode, EventParam1, EventParam2});
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  if (EventCode == EC_ERRORABORT || EventCode == EC_USERABORT) {
    abortResult_ = EventCode == EC_ERRORABORT && FAILED(static_cast<HRESULT>(EventParam1))
                    ? static_cast<HRESULT>(EventParam1)
                    : E_ABORT;
    abortEvent_.Set();
  }
  return S_OK;
}

std::vector<GraphEvent> CGraphHost::Events() {
  CAutoLock lock(&lock_);
  return events_;
}

std::vector<IBaseFilter*> CGraphHost::GetFiltersDownstreamFirst() {
  std::vector<IBaseFilter*> filters;
  {
    CAutoLock lock(&lock_);
    filters = filters_;
  }
  std::vector<std::vector<IBaseFilter*>> fed;
  for (IBaseFilter* pFilter : filters) fed.push_back(FedFilters(pFilter));
  std::vector<IBaseFilter*> order;
  std::vector<bool> placed(filters.size(), false);
  auto isPlaced = [&](IBaseFilter* p) {
    for (size_t i = 0; i < filters.size(); ++i)
      if (filters[i] == p) return bool(placed[i]);
    return true;  // not in this graph: not waited for
  };
  while (order.size() < filters.size()) {
    bool progress = false;
    for (size_t i = 0; i < filters.size(); ++i) {
      if (placed[i] || !std::all_of(fed[i].begin(), fed[i].end(), isPlaced)) continue;
      placed[i] = true;
      order.push_back(filters[i]);
      progress = true;
    }
    if (!progress) {  // a cycle: the rest in the order they were added
      for (size_t i = 0; i < filters.size(); ++i)
        if (!placed[i]) order.push_back(filters[i]);
      break;
    }
  }
  for (auto& list : fed)
    for (IBaseFilter* p : list) p->Release();
  return order;
}

HRESULT CGraphHost::ForEachFilter(HRESULT (*change)(IBaseFilter*)) {
  HRESULT result = S_OK;
  for (IBaseFilter* pFilter : GetFiltersDownstreamFirst()) {
    const HRESULT hr = change(pFilter);
    if (FAILED(hr)) return hr;
    if (hr != S_OK && result == S_OK) result = hr;
  }
  return result;
}

HRESULT CGraphHost::Pause() {
  if (state_ == State_Stopped) {
    CAutoLock lock(&lock_);
    abortEvent_.Reset();
    abortResult_ = S_OK;
  }
  const HRESULT hr = ForEachFilter([](IBaseFilter* p) { return p->Pause(); });
  if (FAILED(hr)) {
    Stop();
    return hr;
  }
  state_ = State_Paused;
  return hr;
}

HRESULT CGraphHost::Run() {
  if (state_ == State_Stopped) {
    const HRESULT hr = Pause();
    if (FAILED(hr)) return hr;
  }
  const HRESULT hr = ForEachFilter([](IBaseFilter* p) { return p->Run(0); });
  if (FAILED(hr)) {
    Stop();
    return hr;
  }
  state_ = State_Running;
  return hr;
}

HRESULT CGraphHost::Stop() {
  HRESULT result = S_OK;
  for (IBaseFilter* pFilter : GetFiltersDownstreamFirst()) {
    const HRESULT hr = pFilter->Stop();
    if (FAILED(hr) && SUCCEEDED(result)) result = hr;
  }
  state_ = State_Stopped;
  return result;
}

HRESULT CGraphHost::SetPositions(IPin* pPin, LONGLONG* pCurrent, DWORD dwCurrentFlags,
                                 LONGLONG* pStop, DWORD dwStopFlags) {
  if (!pPin) return E_POINTER;
  IMediaSeeking* pSeeking = nullptr;
  HRESULT hr = pPin->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(&pSeeking));
  if (FAILED(hr) || !pSeeking) return E_NOINTERFACE;
  hr = pSeeking->SetPositions(pCurrent, dwCurrentFlags, pStop, dwStopFlags);
  pSeeking->Release();
  return hr;
}

HRESULT CGraphHost::Seek(IPin* pPin, REFERENCE_TIME start) {
  return SetPositions(pPin, &start, AM_SEEKING_AbsolutePositioning, nullptr,
                      AM_SEEKING_NoPositioning);
}

HRESULT CGraphHost::SetStop(IPin* pPin, REFERENCE_TIME stop) {
  return SetPositions(pPin, nullptr, AM_SEEKING_NoPositioning, &stop,
                      AM_SEEKING_AbsolutePositioning);
}

HRESULT CGraphHost::SetRate(IPin* pPin, double rate) {
  if (!pPin) return E_POINTER;
  IMediaSeeking* pSeeking = nullptr;
  HRESULT hr = pPin->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(&pSeeking));
  if (FAILED(hr) || !pSeeking) return E_NOINTERFACE;
  hr = pSeeking->SetRate(rate);
  pSeeking->Release();
  return hr;
}

HRESULT CGraphHost::WaitForEndOfStream(DWORD milliseconds) {
  std::vector<CBaseRenderer*> renderers;
  {
    CAutoLock lock(&lock_);
    for (IBaseFilter* pFilter : filters_) {
      CBaseRenderer* pRenderer = nullptr;
      if (IsConnectedRenderer(pFilter, &pRenderer)) renderers.push_back(pRenderer);
    }
  }
  if (renderers.empty()) return E_UNEXPECTED;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  for (CBaseRenderer* pRenderer : renderers) {
    DWORD wait = INFINITE;
    if (milliseconds != INFINITE) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      wait = left.count() > 0 ? static_cast<DWORD>(left.count()) : 0;
    }
    const HANDLE handles[2] = {abortEvent_, pRenderer->GetEndOfStreamEvent()};
    const DWORD result = WaitForMultipleObjects(2, handles, FALSE, wait);
    if (result == WAIT_OBJECT_0) {
      CAutoLock lock(&lock_);
      return abortResult_;
    }
    if (result != WAIT_OBJECT_0 + 1) return VFW_E_TIMEOUT;
  }
  return S_OK;
}
