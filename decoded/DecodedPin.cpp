#include "decoded/DecodedPin.h"

CDecodedPin::CDecodedPin(CSource* filter, CQuickTimeSession* session, CDecodeWorker* worker, LPCWSTR name,
                         HRESULT* status)
    : CSourceStream(nullptr, status, filter, name),
      CSourceSeeking(nullptr, static_cast<IPin*>(this), status, &lock_),
      session_(session),
      worker_(worker) {
  m_rtStart = m_rtStop = m_rtDuration = 0;
  m_dRateSeeking = 1.0;
}

CDecodedPin::~CDecodedPin() = default;

STDMETHODIMP CDecodedPin::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IMediaSeeking) return GetInterface(static_cast<IMediaSeeking*>(this), ppv);
  return CSourceStream::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT CDecodedPin::OnThreadStartPlay() {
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

void CDecodedPin::RestartAfterSeek(bool reposition) {
  CAutoLock restarting(&restartLock_);
  if (!ThreadExists()) return;
  DeliverBeginFlush();
  Stop();
  // Moved only once the loop has stopped, so that no sample from the new
  // position goes out in the old segment.
  if (reposition) Reposition();
  DeliverEndFlush();
  CallWorker(CMD_RUN);
}

HRESULT CDecodedPin::ChangeStart() {
  {
    CAutoLock hold(&lock_);
    position_ = m_rtStart;
  }
  RestartAfterSeek(true);
  return S_OK;
}

HRESULT CDecodedPin::ChangeStop() {
  bool restart;
  {
    CAutoLock hold(&lock_);
    restart = position_ >= m_rtStop;
  }
  if (restart) RestartAfterSeek(false);
  return S_OK;
}

STDMETHODIMP CDecodedPin::SetRate(double rate) {
  if (!(rate > 0.0)) return E_INVALIDARG;  // also NaN
  {
    CAutoLock hold(&lock_);
    m_dRateSeeking = rate;
  }
  RestartAfterSeek(false);
  return S_OK;
}

int64_t ReferenceTimeToMediaTime(int64_t referenceTime, int32_t timeScale) {
  constexpr int64_t kUnits = 10000000;
  if (referenceTime <= 0 || timeScale <= 0) return 0;
  // Beyond 2^31 seconds every movie has ended; the bound keeps the product in range.
  constexpr int64_t kLongest = kUnits * (int64_t{1} << 31);
  if (referenceTime > kLongest) referenceTime = kLongest;
  return referenceTime / kUnits * timeScale + referenceTime % kUnits * timeScale / kUnits;
}
