#include "dshow/Renderer.h"

#include <new>

CRendererInputPin::CRendererInputPin(CBaseRenderer* pRenderer, HRESULT* phr, LPCWSTR pPinName)
    : CBaseInputPin(nullptr, pRenderer, &pRenderer->m_InterfaceLock, phr, pPinName),
      m_pRenderer(pRenderer) {}

STDMETHODIMP CRendererInputPin::Receive(IMediaSample* pSample) {
  CAutoLock lock(&m_pRenderer->m_RendererLock);
  const HRESULT hr = CBaseInputPin::Receive(pSample);
  if (hr != S_OK) return hr;
  return m_pRenderer->Receive(pSample);
}

STDMETHODIMP CRendererInputPin::EndOfStream() {
  CAutoLock lock(&m_pRenderer->m_RendererLock);
  const HRESULT hr = CheckStreaming();
  if (hr != S_OK) return hr;  // ignored while stopped or flushing
  return m_pRenderer->EndOfStream();
}

STDMETHODIMP CRendererInputPin::BeginFlush() {
  CAutoLock lock(m_pLock);
  CBaseInputPin::BeginFlush();  // from here on samples are refused
  // Then the sample being held goes (not before: the source would race through
  // samples that nobody holds any more).
  m_pRenderer->m_ThreadSignal.Set();
  CAutoLock streaming(&m_pRenderer->m_RendererLock);
  return m_pRenderer->BeginFlush();
}

STDMETHODIMP CRendererInputPin::EndFlush() {
  CAutoLock lock(m_pLock);
  {
    CAutoLock streaming(&m_pRenderer->m_RendererLock);
    m_pRenderer->EndFlush();
    m_pRenderer->m_ThreadSignal.Reset();
  }
  return CBaseInputPin::EndFlush();
}

STDMETHODIMP CRendererInputPin::NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop,
                                           double dRate) {
  CAutoLock lock(&m_pRenderer->m_RendererLock);
  CBasePin::NewSegment(tStart, tStop, dRate);
  return m_pRenderer->NewSegment(tStart, tStop, dRate);
}

STDMETHODIMP CRendererInputPin::GetAllocatorRequirements(ALLOCATOR_PROPERTIES* pProps) {
  CheckPointer(pProps, E_POINTER);
  return m_pRenderer->GetAllocatorRequirements(pProps);
}

HRESULT CRendererInputPin::CheckMediaType(const CMediaType* pmt) {
  return m_pRenderer->CheckMediaType(pmt);
}

HRESULT CRendererInputPin::SetMediaType(const CMediaType* pmt) {
  const HRESULT hr = CBaseInputPin::SetMediaType(pmt);
  if (FAILED(hr)) return hr;
  return m_pRenderer->SetMediaType(pmt);
}

CBaseRenderer::CBaseRenderer(REFCLSID RenderClass, LPCTSTR pName, LPUNKNOWN pUnk, HRESULT* phr)
    : CBaseFilter(pName, pUnk, &m_InterfaceLock, RenderClass), m_evEndOfStream(TRUE, phr),
      m_ThreadSignal(TRUE, phr) {
  m_pInputPin = new (std::nothrow) CRendererInputPin(this, phr, WIDE("In"));
  if (!m_pInputPin && phr) *phr = E_OUTOFMEMORY;
}

CBaseRenderer::~CBaseRenderer() { delete m_pInputPin; }

CBasePin* CBaseRenderer::GetPin(int n) { return n == 0 ? m_pInputPin : nullptr; }

STDMETHODIMP CBaseRenderer::Stop() {
  CAutoLock lock(&m_InterfaceLock);
  const HRESULT hr = CBaseFilter::Stop();  // from here on samples are refused
  m_ThreadSignal.Set();
  return hr;
}

STDMETHODIMP CBaseRenderer::Pause() {
  CAutoLock lock(&m_InterfaceLock);
  if (m_State == State_Stopped) {
    CAutoLock streaming(&m_RendererLock);
    m_bEOS = FALSE;
    m_evEndOfStream.Reset();
    m_ThreadSignal.Reset();
  }
  return CBaseFilter::Pause();
}

HRESULT CBaseRenderer::EndOfStream() {
  m_bEOS = TRUE;
  // The graph hears of it before anyone waiting on the event wakes.
  NotifyEvent(EC_COMPLETE, S_OK, 0);
  m_evEndOfStream.Set();
  return S_OK;
}

HRESULT CBaseRenderer::BeginFlush() {
  m_bEOS = FALSE;
  m_evEndOfStream.Reset();
  return S_OK;
}

BOOL CBaseRenderer::IsEndOfStream() {
  CAutoLock streaming(&m_RendererLock);
  return m_bEOS;
}
