#include "compressed/CompressedStreamPin.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "compressed/MediaTypes.h"
#include "movie/Movie.h"
#include "movie/ScaleTime.h"
#include "movie/Track.h"

namespace {

// Times from the tables reach the ends of 64 bits (ScaleTime clamps there):
// sums of them stop at the ends instead of wrapping.
int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t sum;
  if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? INT64_MAX : INT64_MIN;
  return sum;
}

int64_t SaturatingSubtract(int64_t a, int64_t b) {
  int64_t difference;
  if (__builtin_sub_overflow(a, b, &difference)) return b < 0 ? INT64_MAX : INT64_MIN;
  return difference;
}

}  // namespace

CCompressedStreamPin::CCompressedStreamPin(CTrack* track, CSource* filter, LPCWSTR name, HRESULT* status)
    : CSourceStream(nullptr, status, filter, name),
      CSourceSeeking(nullptr, static_cast<IPin*>(this), status, &lock_),
      track_(track) {
  m_rtDuration = m_rtStop = track->GetDuration(kReferenceTimeScale);
  m_rtStart = 0;
  m_dRateSeeking = 1.0;
  stampPresentationTimes_ = track->GetKind() == TrackKindVideo && track->GetCompositionOffsets() != nullptr;
}

CCompressedStreamPin::~CCompressedStreamPin() = default;

STDMETHODIMP CCompressedStreamPin::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IMediaSeeking) return GetInterface(static_cast<IMediaSeeking*>(this), ppv);
  return CSourceStream::NonDelegatingQueryInterface(riid, ppv);
}

uint32_t CCompressedStreamPin::BuildMediaTypes(const uint32_t* sessionAudioBytesPerSecond) {
  mediaTypes_.clear();
  configPrefix_.clear();
  return BuildTrackMediaTypes(track_, sessionAudioBytesPerSecond, &mediaTypes_, &configPrefix_);
}

HRESULT CCompressedStreamPin::CheckMediaType(const CMediaType*) {
  return mediaTypes_.empty() ? E_FAIL : S_OK;
}

HRESULT CCompressedStreamPin::GetMediaType(int position, CMediaType* type) {
  if (!type) return E_POINTER;
  CAutoLock hold(m_pFilter->pStateLock());
  if (position < 0) return E_INVALIDARG;
  if (static_cast<size_t>(position) >= mediaTypes_.size()) return VFW_S_NO_MORE_ITEMS;
  *type = mediaTypes_[static_cast<size_t>(position)];
  return S_OK;
}

HRESULT CCompressedStreamPin::DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) {
  if (!allocator || !request) return E_POINTER;
  // No sample is larger than the file it is read from, whatever the size
  // table claims; a larger one fails to read and ends the stream.
  uint64_t largest = track_->GetMaxSampleSize();
  int32_t status = 0;
  CMovie* movie = GetOwningMovie(track_->GetTrakAtom());
  if (CByteStream* file = movie ? movie->GetStream(0, &status) : nullptr) largest = std::min(largest, file->GetSize());
  const uint64_t wanted = largest + configPrefix_.size();
  if (wanted > 0x7FFFFFFF) return E_FAIL;
  request->cBuffers = 1;
  request->cbBuffer = static_cast<LONG>(wanted);
  ALLOCATOR_PROPERTIES actual{};
  const HRESULT hr = allocator->SetProperties(request, &actual);
  if (FAILED(hr)) return hr;
  return actual.cbBuffer < request->cbBuffer ? E_FAIL : S_OK;
}

int64_t CCompressedStreamPin::GetStampTime(uint32_t index, int32_t* status) {
  const int64_t decode = track_->GetSampleTime(index, kReferenceTimeScale, status);
  if (*status < 0 || !stampPresentationTimes_) return decode;
  int32_t offsetStatus = 0;
  const int64_t offset = track_->GetCompositionOffset(index, &offsetStatus);
  if (offsetStatus < 0) return decode;
  return SaturatingAdd(decode, ScaleTime(offset, track_->GetTimeScale(), kReferenceTimeScale));
}

HRESULT CCompressedStreamPin::PositionAtStart() {
  int32_t status = 0;
  const uint32_t covering = track_->GetSampleAtTime(m_rtStart, kReferenceTimeScale, &status);
  nextSample_ = covering;
  if (status < 0) return E_FAIL;
  const int64_t base = track_->GetSampleTime(covering, kReferenceTimeScale, &status);
  if (status < 0) return E_FAIL;
  // Decoding must begin at a sync sample: back up to the one at or before
  // (found by search: a table may put it billions of samples back).
  const uint32_t first = track_->GetSyncSampleAtOrBefore(covering);
  // The stamps count from the sample that holds the start; the decode time
  // reached counts from the first sample delivered, the sync sample.
  const int64_t reached = first == covering ? base : track_->GetSampleTime(first, kReferenceTimeScale, &status);
  if (status < 0) return E_FAIL;
  segmentBase_ = base;
  position_ = reached;
  nextSample_ = first;
  firstShownSample_ = covering;
  return S_OK;
}

HRESULT CCompressedStreamPin::OnThreadCreate() {
  CAutoLock hold(&lock_);
  return PositionAtStart();
}

HRESULT CCompressedStreamPin::OnThreadStartPlay() {
  REFERENCE_TIME start, stop;
  double rate;
  {
    // A client thread may set the positions at any time: read them under the lock.
    CAutoLock hold(&lock_);
    discontinuityPending_ = true;
    start = m_rtStart;
    stop = m_rtStop;
    rate = m_dRateSeeking;
  }
  return DeliverNewSegment(start, stop, rate);
}

HRESULT CCompressedStreamPin::FillBuffer(IMediaSample* sample) {
  CAutoLock hold(&lock_);
  if (uint64_t{nextSample_} + 1 > track_->GetSampleCount()) return S_FALSE;
  int32_t status = 0;
  // The stop position ends the stream at the first sample that starts at or after it.
  const int64_t decodeTime = track_->GetSampleTime(nextSample_, kReferenceTimeScale, &status);
  if (status >= 0 && decodeTime >= m_rtStop) return S_FALSE;

  BYTE* buffer = nullptr;
  HRESULT hr = sample->GetPointer(&buffer);
  if (FAILED(hr)) return hr;
  const long capacity = sample->GetSize();
  AM_MEDIA_TYPE* changed = nullptr;
  if (sample->GetMediaType(&changed) == S_OK && changed) {
    CMediaType type(*changed);
    SetMediaType(&type);
    DeleteMediaType(changed);
  }

  uint32_t prefix = 0;
  if (track_->IsSyncSample(nextSample_)) {
    sample->SetSyncPoint(TRUE);
    prefix = static_cast<uint32_t>(configPrefix_.size());
    if (prefix > static_cast<unsigned long>(capacity)) return S_FALSE;
    if (prefix) std::memcpy(buffer, configPrefix_.data(), prefix);
  } else {
    sample->SetSyncPoint(FALSE);
  }
  uint32_t size = static_cast<uint32_t>(capacity) - prefix;
  track_->ReadSample(nextSample_, buffer + prefix, &size, &status);
  if (status < 0) return S_FALSE;

  int64_t duration = track_->GetSampleDuration(nextSample_, kReferenceTimeScale, &status);
  if (status < 0) duration = 0;
  int64_t stamp = GetStampTime(nextSample_, &status);
  if (status < 0) stamp = segmentBase_;
  REFERENCE_TIME start = SaturatingSubtract(stamp, segmentBase_);
  REFERENCE_TIME stop = SaturatingAdd(start, duration);
  position_ = SaturatingAdd(position_, duration);

  sample->SetActualDataLength(static_cast<long>(size + prefix));
  sample->SetTime(&start, &stop);
  sample->SetDiscontinuity(discontinuityPending_ ? TRUE : FALSE);
  sample->SetPreroll(nextSample_ < firstShownSample_ ? TRUE : FALSE);
  discontinuityPending_ = false;
  ++nextSample_;
  return S_OK;
}

void CCompressedStreamPin::RestartAfterSeek(bool reposition) {
  CAutoLock restarting(&restartLock_);
  if (!ThreadExists()) {
    if (reposition) {
      CAutoLock hold(&lock_);
      PositionAtStart();
    }
    return;
  }
  DeliverBeginFlush();
  Stop();
  // Moved only once the loop has stopped, so that no sample from the new
  // position goes out in the old segment.
  if (reposition) {
    CAutoLock hold(&lock_);
    PositionAtStart();
  }
  DeliverEndFlush();
  Pause();
}

HRESULT CCompressedStreamPin::ChangeStart() {
  {
    CAutoLock hold(&lock_);
    int32_t status = 0;
    track_->GetSampleAtTime(m_rtStart, kReferenceTimeScale, &status);
    if (status < 0) {
      nextSample_ = 0xFFFFFFFF;  // a running delivery ends at its next sample
      return E_FAIL;
    }
  }
  RestartAfterSeek(true);
  return S_OK;
}

HRESULT CCompressedStreamPin::ChangeStop() {
  bool restart;
  {
    CAutoLock hold(&lock_);
    restart = position_ >= m_rtStop;
  }
  if (restart) RestartAfterSeek(false);
  return S_OK;
}

STDMETHODIMP CCompressedStreamPin::SetRate(double rate) {
  if (!(rate > 0.0)) return E_INVALIDARG;
  {
    CAutoLock hold(&lock_);
    m_dRateSeeking = rate;
  }
  RestartAfterSeek(false);
  return S_OK;
}
