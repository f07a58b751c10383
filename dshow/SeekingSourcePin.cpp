#include "dshow/SeekingSourcePin.h"

CSeekingSourcePin::CSeekingSourcePin(LPCTSTR objectName, HRESULT* status, CSource* filter, LPCWSTR name)
    : CSourceStream(objectName, status, filter, name),
      CSourceSeeking(nullptr, static_cast<IPin*>(this), status, &lock_) {
  m_dRateSeeking = 1.0;
}

CSeekingSourcePin::~CSeekingSourcePin() = default;

STDMETHODIMP CSeekingSourcePin::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IMediaSeeking) return GetInterface(static_cast<IMediaSeeking*>(this), ppv);
  return CSourceStream::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT CSeekingSourcePin::OnThreadStartPlay() {
  REFERENCE_TIME start, stop;
  double rate;
  {
    // A client thread may set the positions at any time: read them under the lock.
    CAutoLock hold(&lock_);
    discontinuity_ = true;
    start = m_rtStart;
    stop = m_rtStop;
    rate = m_dRateSeeking;
  }
  return DeliverNewSegment(start, stop, rate);
}

HRESULT CSeekingSourcePin::SetOneBuffer(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request, uint64_t bytes) {
  if (!allocator || !request) return E_POINTER;
  if (bytes > 0x7FFFFFFF) return E_FAIL;
  request->cBuffers = 1;
  request->cbBuffer = static_cast<LONG>(bytes);
  ALLOCATOR_PROPERTIES actual{};
  const HRESULT hr = allocator->SetProperties(request, &actual);
  if (FAILED(hr)) return hr;
  return actual.cbBuffer < request->cbBuffer ? E_FAIL : S_OK;
}

bool CSeekingSourcePin::TakeDiscontinuity() {
  const bool pending = discontinuity_;
  discontinuity_ = false;
  return pending;
}

HRESULT CSeekingSourcePin::AcceptStart() {
  position_ = m_rtStart;
  return S_OK;
}

bool CSeekingSourcePin::StopNeedsRestart() { return position_ >= m_rtStop; }

bool CSeekingSourcePin::Restart(const std::function<void(bool streaming)>& move) {
  CAutoLock restarting(&restartLock_);
  const bool streaming = ThreadExists();
  if (streaming) {
    // The flush first: a loop waiting for a buffer or a delivery returns, and
    // sees the stop command.
    DeliverBeginFlush();
    Stop();
  }
  // Moved only once the loop has stopped, so that no sample from the new
  // position goes out in the old segment.
  move(streaming);
  if (streaming) {
    DeliverEndFlush();
    Pause();
  }
  return streaming;
}

void CSeekingSourcePin::RestartAfterSeek(bool toStart) {
  Restart([this, toStart](bool streaming) { MoveDelivery(toStart, streaming); });
}

HRESULT CSeekingSourcePin::ChangeStart() {
  {
    CAutoLock hold(&lock_);
    const HRESULT hr = AcceptStart();
    if (FAILED(hr)) return hr;
  }
  RestartAfterSeek(true);
  return S_OK;
}

HRESULT CSeekingSourcePin::ChangeStop() {
  bool restart;
  {
    CAutoLock hold(&lock_);
    restart = StopNeedsRestart();
  }
  if (restart) RestartAfterSeek(false);
  return S_OK;
}

STDMETHODIMP CSeekingSourcePin::SetRate(double rate) {
  if (!(rate > 0.0)) return E_INVALIDARG;  // also NaN
  {
    CAutoLock hold(&lock_);
    m_dRateSeeking = rate;
  }
  RestartAfterSeek(false);
  return S_OK;
}

bool CSeekingSourcePin::AcceptsType(const CMediaType& type) {
  IPin* peer = GetConnected();
  return !peer || type == m_mt || peer->QueryAccept(&type) == S_OK;
}

bool CSeekingSourcePin::TakeType(const CMediaType& type, bool streaming) {
  if (type == m_mt) return false;
  m_mt = type;
  typeChangePending_ = streaming;
  return true;
}

void CSeekingSourcePin::ReconnectForType() {
  IFilterGraph* graph = m_pFilter->GetFilterGraph();
  if (graph && SUCCEEDED(graph->Reconnect(static_cast<IPin*>(this)))) return;
  // Stopped, the buffers are not in use: they are sized again for the new type.
  if (m_pAllocator) {
    ALLOCATOR_PROPERTIES request{};
    DecideBufferSize(m_pAllocator, &request);
  }
  CAutoLock hold(&lock_);
  typeChangePending_ = true;
}

void CSeekingSourcePin::PutPendingType(IMediaSample* sample) {
  if (!typeChangePending_) return;
  sample->SetMediaType(&m_mt);
  typeChangePending_ = false;
}
