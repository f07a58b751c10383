/*
 * Carries out the pin's half of a connection. On the connecting side Connect leads to
 * AgreeMediaType, which calls AttemptConnection directly for a full type or feeds it candidates
 * through TryMediaTypes; AttemptConnection then calls the peer's ReceiveConnection. Both sides run
 * the same hooks in the same order: CheckConnect, CheckMediaType, SetMediaType, CompleteConnect,
 * with BreakConnect to undo. m_Connected holds a counted reference to the peer and doubles as the
 * connected flag, while m_mt is meaningful only as long as it is set.
 */
#include "dshow/BasePin.h"

#include <new>

#include "dshow/Enumerators.h"
#include "dshow/WxUtil.h"

namespace {
// A refusal that says nothing more specific than "not this type".
bool IsGeneralFailure(HRESULT hr) {
  // Success codes count too, because CheckMediaType accepts only with S_OK: an S_FALSE from it is
  // a refusal, and callers turn it into VFW_E_TYPE_NOT_ACCEPTED instead of returning a success
  // code.
  return SUCCEEDED(hr) || hr == E_FAIL || hr == E_INVALIDARG || hr == VFW_E_TYPE_NOT_ACCEPTED;
}
}  // namespace

CBasePin::CBasePin(LPCTSTR pObjectName, CBaseFilter* pFilter, CCritSec* pLock, HRESULT* phr,
                   LPCWSTR pName, PIN_DIRECTION dir)
    : CUnknown(pObjectName, nullptr), m_dir(dir), m_pLock(pLock), m_bRunTimeError(FALSE),
      m_pFilter(pFilter) {
  // A failed name allocation is reported through phr if there is one; m_pName then stays null,
  // which QueryPinInfo shows as an empty name.
  if (pName) {
    const int length = lstrlenW(pName);
    m_pName = new (std::nothrow) WCHAR[length + 1];
    if (m_pName)
      lstrcpynW(m_pName, pName, length + 1);
    else if (phr)
      *phr = E_OUTOFMEMORY;
  }
}

CBasePin::~CBasePin() { delete[] m_pName; }

STDMETHODIMP CBasePin::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  CheckPointer(ppv, E_POINTER);
  if (riid == IID_IPin) return GetInterface(static_cast<IPin*>(this), ppv);
  if (riid == IID_IQualityControl) return GetInterface(static_cast<IQualityControl*>(this), ppv);
  return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

// A pin lives as long as its filter.
STDMETHODIMP_(ULONG) CBasePin::NonDelegatingAddRef() { return m_pFilter->AddRef(); }
// Because counts go to the filter, releasing a pin never deletes the pin itself, and a peer
// holding this pin keeps the whole filter alive.
STDMETHODIMP_(ULONG) CBasePin::NonDelegatingRelease() { return m_pFilter->Release(); }

STDMETHODIMP CBasePin::Connect(IPin* pReceivePin, const AM_MEDIA_TYPE* pmt) {
  CheckPointer(pReceivePin, E_POINTER);
  CAutoLock lock(m_pLock);
  if (m_Connected) return VFW_E_ALREADY_CONNECTED;
  if (!IsStopped() && !m_bCanReconnectWhenActive) return VFW_E_NOT_STOPPED;
  HRESULT hr = S_OK;
  CMediaType partial;
  if (pmt) {
    hr = partial.Set(*pmt);
    if (FAILED(hr)) return hr;
  }
  hr = AgreeMediaType(pReceivePin, pmt ? &partial : nullptr);
  // AttemptConnection has already called BreakConnect when it fails, so an override must tolerate
  // being called more than once, and also with nothing set up.
  if (FAILED(hr)) BreakConnect();
  return hr;
}

HRESULT CBasePin::AgreeMediaType(IPin* pReceivePin, const CMediaType* pmt) {
  if (pmt && !pmt->IsPartiallySpecified()) return AttemptConnection(pReceivePin, pmt);
  HRESULT failure = VFW_E_NO_ACCEPTABLE_TYPES;
  for (int pass = 0; pass < 2; ++pass) {
    // With m_bTryMyTypesFirst FALSE, pass 0 compares true with false and takes the peer's types,
    // and pass 1 takes this pin's own; TRUE swaps the two.
    const bool mine = (pass == 0) == (m_bTryMyTypesFirst != FALSE);
    IEnumMediaTypes* pEnum = nullptr;
    const HRESULT hrEnum = mine ? EnumMediaTypes(&pEnum) : pReceivePin->EnumMediaTypes(&pEnum);
    if (FAILED(hrEnum) || !pEnum) continue;
    const HRESULT hr = TryMediaTypes(pReceivePin, pmt, pEnum);
    pEnum->Release();
    if (SUCCEEDED(hr)) return S_OK;
    // Keeps the more telling error: a specific failure from the first pass survives a second pass
    // that merely finds no acceptable type.
    if (!IsGeneralFailure(hr) && hr != VFW_E_NO_ACCEPTABLE_TYPES) failure = hr;
  }
  return failure;
}

// Tries candidates until one connects. When the enumerator runs out, the last specific refusal is
// returned, or VFW_E_NO_ACCEPTABLE_TYPES if there was none. The caller keeps ownership of pEnum.
HRESULT CBasePin::TryMediaTypes(IPin* pReceivePin, const CMediaType* pmt, IEnumMediaTypes* pEnum) {
  // The enumerator comes from either pin and may not be at its start, so it is rewound first.
  if (FAILED(pEnum->Reset())) return VFW_E_NO_ACCEPTABLE_TYPES;
  HRESULT failure = VFW_E_NO_ACCEPTABLE_TYPES;
  for (;;) {
    AM_MEDIA_TYPE* pNext = nullptr;
    ULONG fetched = 0;
    if (pEnum->Next(1, &pNext, &fetched) != S_OK || fetched != 1 || !pNext) {
      if (pNext) DeleteMediaType(pNext);
      return failure;
    }
    CMediaType candidate;
    HRESULT hr = candidate.Set(*pNext);
    // The candidate has its own copy, so the enumerator's block is freed here, before any of the
    // exits below.
    DeleteMediaType(pNext);
    if (FAILED(hr)) return hr;
    if (pmt && !candidate.MatchesPartial(pmt)) continue;
    hr = AttemptConnection(pReceivePin, &candidate);
    if (SUCCEEDED(hr)) return hr;
    if (!IsGeneralFailure(hr)) failure = hr;
  }
}

HRESULT CBasePin::AttemptConnection(IPin* pReceivePin, const CMediaType* pmt) {
  HRESULT hr = CheckConnect(pReceivePin);
  if (FAILED(hr)) {
    BreakConnect();
    return hr;
  }
  hr = CheckMediaType(pmt);
  if (hr != S_OK) {
    BreakConnect();
    return IsGeneralFailure(hr) ? VFW_E_TYPE_NOT_ACCEPTED : hr;
  }
  // The peer is recorded before SetMediaType and CompleteConnect so that overrides can already
  // reach it through GetConnected.
  m_Connected = pReceivePin;
  m_Connected->AddRef();
  hr = SetMediaType(pmt);
  if (SUCCEEDED(hr)) {
    hr = pReceivePin->ReceiveConnection(static_cast<IPin*>(this), pmt);
    if (SUCCEEDED(hr)) {
      hr = CompleteConnect(pReceivePin);
      if (SUCCEEDED(hr)) return hr;
      // By now the peer has accepted and holds its own reference to this pin, so it must be told
      // to let go before this side is undone.
      pReceivePin->Disconnect();
    }
  }
  m_Connected->Release();
  m_Connected = nullptr;
  BreakConnect();
  return hr;
}

// The accepting half, called by the connecting pin from AttemptConnection. It works on its own
// copy of the type and does not call back into the connector's ReceiveConnection.
STDMETHODIMP CBasePin::ReceiveConnection(IPin* pConnector, const AM_MEDIA_TYPE* pmt) {
  CheckPointer(pConnector, E_POINTER);
  CheckPointer(pmt, E_POINTER);
  CAutoLock lock(m_pLock);
  if (m_Connected) return VFW_E_ALREADY_CONNECTED;
  if (!IsStopped() && !m_bCanReconnectWhenActive) return VFW_E_NOT_STOPPED;
  HRESULT hr = CheckConnect(pConnector);
  if (FAILED(hr)) {
    BreakConnect();
    return hr;
  }
  CMediaType mt;
  hr = mt.Set(*pmt);
  if (SUCCEEDED(hr)) hr = CheckMediaType(&mt);
  if (hr != S_OK) {
    BreakConnect();
    return IsGeneralFailure(hr) ? VFW_E_TYPE_NOT_ACCEPTED : hr;
  }
  m_Connected = pConnector;
  m_Connected->AddRef();
  hr = SetMediaType(&mt);
  if (SUCCEEDED(hr)) {
    hr = CompleteConnect(pConnector);
    if (SUCCEEDED(hr)) return S_OK;
  }
  m_Connected->Release();
  m_Connected = nullptr;
  BreakConnect();
  return hr;
}

STDMETHODIMP CBasePin::Disconnect() {
  CAutoLock lock(m_pLock);
  if (!IsStopped()) return VFW_E_NOT_STOPPED;
  return DisconnectInternal();
}

// Expects the caller to hold the lock and does not notify the peer, which has to be disconnected
// separately. Without a connection BreakConnect still runs and the result is S_FALSE. If
// BreakConnect fails, the connection stays in place.
HRESULT CBasePin::DisconnectInternal() {
  if (!m_Connected) {
    BreakConnect();
    return S_FALSE;
  }
  const HRESULT hr = BreakConnect();
  if (FAILED(hr)) return hr;
  m_Connected->Release();
  m_Connected = nullptr;
  return S_OK;
}

STDMETHODIMP CBasePin::ConnectedTo(IPin** pPin) {
  CheckPointer(pPin, E_POINTER);
  *pPin = m_Connected;
  if (!m_Connected) return VFW_E_NOT_CONNECTED;
  m_Connected->AddRef();
  return S_OK;
}

STDMETHODIMP CBasePin::ConnectionMediaType(AM_MEDIA_TYPE* pmt) {
  CheckPointer(pmt, E_POINTER);
  CAutoLock lock(m_pLock);
  // The caller receives a copy and must free its format block.
  if (IsConnected()) return CopyMediaType(pmt, &m_mt);
  const CMediaType empty;
  *pmt = empty;  // no format block to copy
  return VFW_E_NOT_CONNECTED;
}

STDMETHODIMP CBasePin::QueryPinInfo(PIN_INFO* pInfo) {
  CheckPointer(pInfo, E_POINTER);
  pInfo->pFilter = m_pFilter;
  if (m_pFilter) m_pFilter->AddRef();
  lstrcpynW(pInfo->achName, m_pName ? m_pName : WIDE(""), MAX_PIN_NAME);
  pInfo->dir = m_dir;
  return S_OK;
}

STDMETHODIMP CBasePin::QueryDirection(PIN_DIRECTION* pPinDir) {
  CheckPointer(pPinDir, E_POINTER);
  *pPinDir = m_dir;
  return S_OK;
}

STDMETHODIMP CBasePin::QueryId(LPWSTR* Id) { return AMGetWideString(m_pName, Id); }

STDMETHODIMP CBasePin::QueryAccept(const AM_MEDIA_TYPE* pmt) {
  CheckPointer(pmt, E_POINTER);
  CMediaType mt;
  HRESULT hr = mt.Set(*pmt);
  if (SUCCEEDED(hr)) hr = CheckMediaType(&mt);
  // A refusal is an answer here, not an error, so failures become S_FALSE, including a failure to
  // copy the type.
  return FAILED(hr) ? S_FALSE : hr;
}

STDMETHODIMP CBasePin::EnumMediaTypes(IEnumMediaTypes** ppEnum) {
  CheckPointer(ppEnum, E_POINTER);
  auto* pEnum = new (std::nothrow) CEnumMediaTypes(this, nullptr);
  *ppEnum = pEnum;
  if (!pEnum) return E_OUTOFMEMORY;
  pEnum->AddRef();
  return S_OK;
}

STDMETHODIMP CBasePin::QueryInternalConnections(IPin**, ULONG*) { return E_NOTIMPL; }

STDMETHODIMP CBasePin::EndOfStream() { return S_OK; }

STDMETHODIMP CBasePin::NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) {
  m_tStart = tStart;
  m_tStop = tStop;
  m_dRate = dRate;
  return S_OK;
}

STDMETHODIMP CBasePin::Notify(IBaseFilter*, Quality) { return E_NOTIMPL; }

STDMETHODIMP CBasePin::SetSink(IQualityControl* piqc) {
  m_pQSink = piqc;  // not referenced: the sink belongs to the graph
  return S_OK;
}

HRESULT CBasePin::SetMediaType(const CMediaType* pmt) { return m_mt.Set(*pmt); }

HRESULT CBasePin::GetMediaType(int, CMediaType*) { return E_UNEXPECTED; }

HRESULT CBasePin::CheckConnect(IPin* pPin) {
  PIN_DIRECTION dir;
  const HRESULT hr = pPin->QueryDirection(&dir);
  if (FAILED(hr)) return hr;
  // An output must meet an input: two pins of equal direction are refused. Overrides that add
  // checks need to call this one to keep that rule.
  return dir == m_dir ? VFW_E_INVALID_DIRECTION : S_OK;
}

HRESULT CBasePin::CompleteConnect(IPin*) { return S_OK; }
HRESULT CBasePin::BreakConnect() { return S_OK; }
HRESULT CBasePin::Active() { return S_OK; }
// Clears the run-time error for the next start; an override that does not call this leaves the
// flag as it was.
HRESULT CBasePin::Inactive() {
  m_bRunTimeError = FALSE;
  return S_OK;
}
HRESULT CBasePin::Run(REFERENCE_TIME) { return S_OK; }

// Read atomically because IncrementTypeVersion may run on another thread.
LONG CBasePin::GetMediaTypeVersion() { return __atomic_load_n(&m_TypeVersion, __ATOMIC_SEQ_CST); }
void CBasePin::IncrementTypeVersion() { InterlockedIncrement(&m_TypeVersion); }
