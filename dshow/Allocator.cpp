#include "dshow/Allocator.h"

#include <cstdint>
#include <new>

CBaseAllocator::CBaseAllocator(LPCTSTR pName, LPUNKNOWN pUnk, HRESULT* phr)
    : CUnknown(pName, pUnk), m_evFree(TRUE, phr) {}

CBaseAllocator::~CBaseAllocator() = default;

STDMETHODIMP CBaseAllocator::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  CheckPointer(ppv, E_POINTER);
  if (riid == IID_IMemAllocator) return GetInterface(static_cast<IMemAllocator*>(this), ppv);
  return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

STDMETHODIMP CBaseAllocator::SetProperties(ALLOCATOR_PROPERTIES* pRequest,
                                           ALLOCATOR_PROPERTIES* pActual) {
  CheckPointer(pRequest, E_POINTER);
  CheckPointer(pActual, E_POINTER);
  CAutoLock lock(&m_cs);
  if (m_bCommitted) return VFW_E_ALREADY_COMMITTED;
  if (m_lFree != m_lAllocated) return VFW_E_BUFFERS_OUTSTANDING;
  if (pRequest->cbAlign <= 0 || (pRequest->cbAlign & (pRequest->cbAlign - 1)) != 0)
    return VFW_E_BADALIGN;
  if (pRequest->cBuffers < 0 || pRequest->cbBuffer < 0 || pRequest->cbPrefix < 0)
    return E_INVALIDARG;
  m_lCount = pRequest->cBuffers;
  m_lSize = pRequest->cbBuffer;
  m_lAlignment = pRequest->cbAlign;
  m_lPrefix = pRequest->cbPrefix;
  m_bChanged = TRUE;
  *pActual = *pRequest;
  return S_OK;
}

STDMETHODIMP CBaseAllocator::GetProperties(ALLOCATOR_PROPERTIES* pProps) {
  CheckPointer(pProps, E_POINTER);
  CAutoLock lock(&m_cs);
  pProps->cBuffers = m_lCount;
  pProps->cbBuffer = m_lSize;
  pProps->cbAlign = m_lAlignment;
  pProps->cbPrefix = m_lPrefix;
  return S_OK;
}

STDMETHODIMP CBaseAllocator::Commit() {
  CAutoLock lock(&m_cs);
  if (m_bCommitted) return S_OK;
  if (m_bDecommitInProgress) {
    // Samples are still out: take the pool back as it is.
    m_bDecommitInProgress = FALSE;
  } else {
    if (m_lCount <= 0 || m_lSize <= 0 || m_lAlignment <= 0) return VFW_E_SIZENOTSET;
    const HRESULT hr = Alloc();
    if (FAILED(hr)) return hr;
  }
  m_bCommitted = TRUE;
  if (m_pFreeList)
    m_evFree.Set();
  else
    m_evFree.Reset();
  return S_OK;
}

STDMETHODIMP CBaseAllocator::Decommit() {
  CAutoLock lock(&m_cs);
  if (!m_bCommitted) return S_OK;
  m_bCommitted = FALSE;
  if (m_lFree == m_lAllocated)
    Free();
  else
    m_bDecommitInProgress = TRUE;
  m_evFree.Set();  // wakes the waiters in GetBuffer, who now fail
  return S_OK;
}

STDMETHODIMP CBaseAllocator::GetBuffer(IMediaSample** ppBuffer, REFERENCE_TIME*, REFERENCE_TIME*,
                                       DWORD dwFlags) {
  CheckPointer(ppBuffer, E_POINTER);
  *ppBuffer = nullptr;
  CMediaSample* pSample = nullptr;
  for (;;) {
    {
      CAutoLock lock(&m_cs);
      if (!m_bCommitted) return VFW_E_NOT_COMMITTED;
      pSample = PopFree();
      if (pSample) {
        if (!m_pFreeList) m_evFree.Reset();
        break;
      }
      if (dwFlags & AM_GBF_NOWAIT) return VFW_E_TIMEOUT;
    }
    m_evFree.Wait();
  }
  pSample->m_cRef = 1;
  AddRef();  // an outstanding sample keeps its allocator
  *ppBuffer = pSample;
  return S_OK;
}

STDMETHODIMP CBaseAllocator::ReleaseBuffer(IMediaSample* pBuffer) {
  CheckPointer(pBuffer, E_POINTER);
  {
    CAutoLock lock(&m_cs);
    PushFree(static_cast<CMediaSample*>(pBuffer));
    m_evFree.Set();
    if (m_bDecommitInProgress && m_lFree == m_lAllocated) {
      m_bDecommitInProgress = FALSE;
      Free();
    }
  }
  Release();  // the reference GetBuffer took; may delete this allocator
  return S_OK;
}

void CBaseAllocator::PushFree(CMediaSample* pSample) {
  pSample->m_pNext = m_pFreeList;
  m_pFreeList = pSample;
  ++m_lFree;
}

CMediaSample* CBaseAllocator::PopFree() {
  CMediaSample* pSample = m_pFreeList;
  if (pSample) {
    m_pFreeList = pSample->m_pNext;
    pSample->m_pNext = nullptr;
    --m_lFree;
  }
  return pSample;
}

void CBaseAllocator::DeleteFreeSamples() {
  while (CMediaSample* pSample = PopFree()) {
    delete pSample;
    --m_lAllocated;
  }
}

CMemAllocator::CMemAllocator(LPCTSTR pName, LPUNKNOWN pUnk, HRESULT* phr)
    : CBaseAllocator(pName, pUnk, phr) {}

CMemAllocator::~CMemAllocator() {
  CAutoLock lock(&m_cs);
  Free();
}

STDMETHODIMP CMemAllocator::SetProperties(ALLOCATOR_PROPERTIES* pRequest,
                                          ALLOCATOR_PROPERTIES* pActual) {
  CheckPointer(pRequest, E_POINTER);
  CheckPointer(pActual, E_POINTER);
  if (pRequest->cbAlign <= 0 || (pRequest->cbAlign & (pRequest->cbAlign - 1)) != 0)
    return VFW_E_BADALIGN;
  if (pRequest->cbBuffer < 0 || pRequest->cbPrefix < 0) return E_INVALIDARG;
  ALLOCATOR_PROPERTIES adjusted = *pRequest;
  const int64_t align = pRequest->cbAlign;
  const int64_t whole = (int64_t{pRequest->cbBuffer} + pRequest->cbPrefix + align - 1) / align * align;
  if (whole - pRequest->cbPrefix > INT32_MAX) return E_OUTOFMEMORY;
  adjusted.cbBuffer = static_cast<LONG>(whole - pRequest->cbPrefix);
  return CBaseAllocator::SetProperties(&adjusted, pActual);
}

HRESULT CMemAllocator::Alloc() {
  if (!m_bChanged && m_lAllocated == m_lCount && m_pMemory) return S_OK;
  Free();
  const uint64_t stride = uint64_t(m_lPrefix) + uint64_t(m_lSize);
  const uint64_t total = stride * uint64_t(m_lCount) + uint64_t(m_lAlignment);
  if (total > SIZE_MAX / 2) return E_OUTOFMEMORY;
  m_pMemory = CoTaskMemAlloc(static_cast<SIZE_T>(total));
  if (!m_pMemory) return E_OUTOFMEMORY;
  const uintptr_t base = (reinterpret_cast<uintptr_t>(m_pMemory) + uintptr_t(m_lAlignment) - 1) &
                         ~(uintptr_t(m_lAlignment) - 1);
  for (LONG i = 0; i < m_lCount; ++i) {
    auto* buffer = reinterpret_cast<LPBYTE>(base + uintptr_t(i) * stride + uintptr_t(m_lPrefix));
    HRESULT hr = S_OK;
    auto* pSample = new (std::nothrow) CMediaSample(nullptr, this, &hr, buffer, m_lSize);
    if (!pSample) {
      Free();
      return E_OUTOFMEMORY;
    }
    ++m_lAllocated;
    PushFree(pSample);
  }
  m_bChanged = FALSE;
  return S_OK;
}

void CMemAllocator::Free() {
  DeleteFreeSamples();
  if (m_lAllocated == 0) {
    CoTaskMemFree(m_pMemory);
    m_pMemory = nullptr;
  }
}
