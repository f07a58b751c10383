#include "dshow/Enumerators.h"

#include <new>

#include "dshow/BasePin.h"

namespace {
template <typename Enumerator>
ULONG ReleaseEnumerator(Enumerator* pEnum, LONG volatile* count) {
  const LONG remaining = InterlockedDecrement(count);
  if (remaining == 0) delete pEnum;
  return static_cast<ULONG>(remaining);
}
}  // namespace

CEnumPins::CEnumPins(CBaseFilter* pFilter, CEnumPins* pEnumPins)
    : m_Version(pFilter->GetPinVersion()), m_pFilter(pFilter) {
  if (pEnumPins) {
    m_Position = pEnumPins->m_Position;
    m_Version = pEnumPins->m_Version;
  }
  m_pFilter->AddRef();
}

CEnumPins::~CEnumPins() { m_pFilter->Release(); }

STDMETHODIMP CEnumPins::QueryInterface(REFIID riid, void** ppv) {
  CheckPointer(ppv, E_POINTER);
  if (riid == IID_IEnumPins || riid == IID_IUnknown) return GetInterface(this, ppv);
  *ppv = nullptr;
  return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) CEnumPins::AddRef() { return static_cast<ULONG>(InterlockedIncrement(&m_cRef)); }
STDMETHODIMP_(ULONG) CEnumPins::Release() { return ReleaseEnumerator(this, &m_cRef); }

bool CEnumPins::AreWeOutOfSync() const { return m_pFilter->GetPinVersion() != m_Version; }

STDMETHODIMP CEnumPins::Next(ULONG cPins, IPin** ppPins, ULONG* pcFetched) {
  CheckPointer(ppPins, E_POINTER);
  if (pcFetched)
    *pcFetched = 0;
  else if (cPins > 1)
    return E_INVALIDARG;
  if (AreWeOutOfSync()) return VFW_E_ENUM_OUT_OF_SYNC;
  ULONG fetched = 0;
  const int count = m_pFilter->GetPinCount();
  while (fetched < cPins && m_Position < count) {
    CBasePin* pPin = m_pFilter->GetPin(m_Position++);
    if (!pPin) continue;
    ppPins[fetched] = pPin;
    pPin->AddRef();
    ++fetched;
  }
  if (pcFetched) *pcFetched = fetched;
  return fetched == cPins ? S_OK : S_FALSE;
}

STDMETHODIMP CEnumPins::Skip(ULONG cPins) {
  if (AreWeOutOfSync()) return VFW_E_ENUM_OUT_OF_SYNC;
  const ULONG left = static_cast<ULONG>(m_pFilter->GetPinCount() - m_Position);
  if (cPins > left) return S_FALSE;
  m_Position += static_cast<int>(cPins);
  return S_OK;
}

STDMETHODIMP CEnumPins::Reset() {
  m_Version = m_pFilter->GetPinVersion();
  m_Position = 0;
  return S_OK;
}

STDMETHODIMP CEnumPins::Clone(IEnumPins** ppEnum) {
  CheckPointer(ppEnum, E_POINTER);
  if (AreWeOutOfSync()) {
    *ppEnum = nullptr;
    return VFW_E_ENUM_OUT_OF_SYNC;
  }
  auto* pEnum = new (std::nothrow) CEnumPins(m_pFilter, this);
  *ppEnum = pEnum;
  if (!pEnum) return E_OUTOFMEMORY;
  pEnum->AddRef();
  return S_OK;
}

CEnumMediaTypes::CEnumMediaTypes(CBasePin* pPin, CEnumMediaTypes* pEnumMediaTypes)
    : m_Version(pPin->GetMediaTypeVersion()), m_pPin(pPin) {
  if (pEnumMediaTypes) {
    m_Position = pEnumMediaTypes->m_Position;
    m_Version = pEnumMediaTypes->m_Version;
  }
  m_pPin->AddRef();
}

CEnumMediaTypes::~CEnumMediaTypes() { m_pPin->Release(); }

STDMETHODIMP CEnumMediaTypes::QueryInterface(REFIID riid, void** ppv) {
  CheckPointer(ppv, E_POINTER);
  if (riid == IID_IEnumMediaTypes || riid == IID_IUnknown) return GetInterface(this, ppv);
  *ppv = nullptr;
  return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) CEnumMediaTypes::AddRef() {
  return static_cast<ULONG>(InterlockedIncrement(&m_cRef));
}
STDMETHODIMP_(ULONG) CEnumMediaTypes::Release() { return ReleaseEnumerator(this, &m_cRef); }

bool CEnumMediaTypes::AreWeOutOfSync() const { return m_pPin->GetMediaTypeVersion() != m_Version; }

STDMETHODIMP CEnumMediaTypes::Next(ULONG cMediaTypes, AM_MEDIA_TYPE** ppMediaTypes,
                                   ULONG* pcFetched) {
  CheckPointer(ppMediaTypes, E_POINTER);
  if (pcFetched)
    *pcFetched = 0;
  else if (cMediaTypes > 1)
    return E_INVALIDARG;
  if (AreWeOutOfSync()) return VFW_E_ENUM_OUT_OF_SYNC;
  ULONG fetched = 0;
  while (fetched < cMediaTypes) {
    CMediaType mt;
    if (m_pPin->GetMediaType(m_Position, &mt) != S_OK) break;
    AM_MEDIA_TYPE* pCopy = CreateMediaType(&mt);
    if (!pCopy) {
      while (fetched > 0) DeleteMediaType(ppMediaTypes[--fetched]);
      return E_OUTOFMEMORY;
    }
    ++m_Position;
    ppMediaTypes[fetched++] = pCopy;
  }
  if (pcFetched) *pcFetched = fetched;
  return fetched == cMediaTypes ? S_OK : S_FALSE;
}

STDMETHODIMP CEnumMediaTypes::Skip(ULONG cMediaTypes) {
  if (AreWeOutOfSync()) return VFW_E_ENUM_OUT_OF_SYNC;
  if (cMediaTypes == 0) return S_OK;
  CMediaType mt;
  const LONGLONG last = LONGLONG(m_Position) + cMediaTypes - 1;
  if (last > 0x7FFFFFFF || m_pPin->GetMediaType(static_cast<int>(last), &mt) != S_OK) return S_FALSE;
  m_Position = static_cast<int>(last + 1);
  return S_OK;
}

STDMETHODIMP CEnumMediaTypes::Reset() {
  m_Version = m_pPin->GetMediaTypeVersion();
  m_Position = 0;
  return S_OK;
}

STDMETHODIMP CEnumMediaTypes::Clone(IEnumMediaTypes** ppEnum) {
  CheckPointer(ppEnum, E_POINTER);
  if (AreWeOutOfSync()) {
    *ppEnum = nullptr;
    return VFW_E_ENUM_OUT_OF_SYNC;
  }
  auto* pEnum = new (std::nothrow) CEnumMediaTypes(m_pPin, this);
  *ppEnum = pEnum;
  if (!pEnum) return E_OUTOFMEMORY;
  pEnum->AddRef();
  return S_OK;
}
