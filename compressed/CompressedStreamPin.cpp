#include "compressed/CompressedStreamPin.h"

#include "compressed/CodecMediaTypes.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "compressed/MediaTypes.h"
#include "movie/Movie.h"
#include "movie/ScaleTime.h"
#include "movie/Track.h"

namespace {

}  // namespace

CCompressedStreamPin::CCompressedStreamPin(CTrack* track, CSource* filter, LPCWSTR name, HRESULT* status)
    : CSourceStream(nullptr, status, filter, name),
      CSourceSeeking(nullptr, static_cast<IPin*>(this), status, &lock_),
      track_(track) {
  m_rtDuration = m_rtStop = track->GetDuration(kReferenceTimeScale);
  m_rtStart = 0;
  m_dRateSeeking = 1.0;
}

CCompressedStreamPin::~CCompressedStreamPin() = default;

STDMETHODIMP CCompressedStreamPin::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IMediaSeeking) return GetInterface(static_cast<IMediaSeeking*>(this), ppv);
  return CSourceStream::NonDelegatingQueryInterface(riid, ppv);
}

CTrack* CCompressedStreamPin::GetTrack() const {
  CAutoLock hold(const_cast<CCritSec*>(&lock_));
  return track_;
}

REFERENCE_TIME CCompressedStreamPin::GetPosition() {
  CAutoLock hold(&lock_);
  return position_;
}

uint32_t CCompressedStreamPin::BuildTypesFor(CTrack* track, std::vector<CMediaType>* types,
                                             std::vector<uint8_t>* prefix) {
  return BuildTrackMediaTypes(track, nullptr, types, prefix);
}

HRESULT CCompressedStreamPin::ReadSampleData(uint32_t index, BYTE* buffer, uint32_t capacity, uint32_t* size,
                                             bool* skip) {
  *skip = false;
  int32_t status = 0;
  *size = capacity;
  track_->ReadSample(index, buffer, size, &status);
  if (status < 0) return S_FALSE;
  // Stored big-endian PCM connected as PCM or IEEE float goes out little-endian.
  if (swapTrack_ != track_ || !(swapType_ == m_mt)) {
    swapTrack_ = track_;
    swapType_ = m_mt;
    swapWidth_ = StoredByteSwapWidth(track_, m_mt);
  }
  if (swapWidth_ > 1) SwapSampleBytes(buffer, *size, swapWidth_);
  return S_OK;
}

void CCompressedStreamPin::ChangeDescription(uint32_t description) {
  description_ = description;
  // Sound keeps its first description's type: its format block describes the track.
  if (track_->GetKind() != TrackKindVideo) return;
  std::vector<CMediaType> types;
  std::vector<uint8_t> prefix;
  if (description == 1)
    BuildTrackMediaTypes(track_, nullptr, &types, &prefix);
  else
    BuildSampleEntryMediaTypes(track_, description, &types, &prefix);
  IPin* peer = GetConnected();
  if (types.empty() || !peer || peer->QueryAccept(&types[0]) != S_OK) return;
  m_mt = types[0];
  configPrefix_ = std::move(prefix);
  typeChangePending_ = true;
}

uint32_t CCompressedStreamPin::BuildMediaTypes(const uint32_t* sessionAudioBytesPerSecond) {
  mediaTypes_.clear();
  configPrefix_.clear();
  description_ = 1;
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

HRESULT CCompressedStreamPin::PositionAtStart() { return PositionAt(m_rtStart); }

HRESULT CCompressedStreamPin::PositionAt(int64_t time) {
  const CPresentationTimeline& timeline = track_->GetTimeline();
  segmentStart_ = m_rtStart;
  shownFrom_ = time;
  position_ = time;
  // Decoding begins at a sync sample: the samples from it to the first one
  // shown at the start go out as preroll.
  startFound_ = timeline.FindStart(time, kReferenceTimeScale, &span_, &nextSample_);
  PositionAtStop();
  return startFound_ ? S_OK : E_FAIL;
}

void CCompressedStreamPin::PositionAtStop() {
  const std::vector<TimelineSpan>& spans = track_->GetTimeline().GetSpans();
  // At the end of the track every sample of the edits goes out, the last one
  // whatever its duration; an earlier stop ends at the last sample shown before it.
  stopLimited_ = m_rtStop < m_rtDuration;
  endFound_ = !spans.empty();
  if (endFound_ && !stopLimited_) {
    endSpan_ = static_cast<uint32_t>(spans.size() - 1);
    endSample_ = spans.back().last;
  } else if (endFound_) {
    endFound_ = track_->GetTimeline().FindEnd(m_rtStop, kReferenceTimeScale, &endSpan_, &endSample_);
  }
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
  const CPresentationTimeline& timeline = track_->GetTimeline();
  const std::vector<TimelineSpan>& spans = timeline.GetSpans();
  for (;;) {  // until a sample that is not skipped
  if (!startFound_ || !endFound_ || span_ >= spans.size() || span_ > endSpan_ || (span_ == endSpan_ && nextSample_ > endSample_))
    return S_FALSE;
  const TimelineSpan& span = spans[span_];
  const uint32_t index = nextSample_;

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
  // A sample of another sample description than the last one delivered
  // carries its media type, when the downstream pin accepts that.
  const uint32_t description = track_->GetSampleDescriptionIndex(index);
  if (description != 0 && description != description_) ChangeDescription(description);

  uint32_t prefix = 0;
  if (track_->IsSyncSample(index)) {
    sample->SetSyncPoint(TRUE);
    prefix = static_cast<uint32_t>(configPrefix_.size());
    if (prefix > static_cast<unsigned long>(capacity)) return S_FALSE;
    if (prefix) std::memcpy(buffer, configPrefix_.data(), prefix);
  } else {
    sample->SetSyncPoint(FALSE);
  }
  int32_t status = 0;
  uint32_t size = 0;
  bool skip = false;
  if (ReadSampleData(index, buffer + prefix, static_cast<uint32_t>(capacity) - prefix, &size, &skip) != S_OK)
    return S_FALSE;

  int64_t presentation = timeline.GetPresentationTime(span, index, kReferenceTimeScale, &status);
  if (status < 0) presentation = segmentStart_;
  int64_t duration = timeline.GetPresentationDuration(span, index, kReferenceTimeScale, &status);
  if (status < 0) duration = 0;
  const int64_t end = SaturatingAdd(presentation, duration);
  // Shown: inside the edit, reaching past the start, and starting before an earlier stop.
  const bool shown = timeline.IsInEdit(span, index) && (presentation >= shownFrom_ || end > shownFrom_) &&
                     (!stopLimited_ || presentation < m_rtStop);
  REFERENCE_TIME start = SaturatingSubtract(presentation, segmentStart_);
  REFERENCE_TIME stop = SaturatingAdd(start, duration);
  if (shown) position_ = std::max(position_, end);
  LONGLONG mediaStart = index, mediaStop = LONGLONG{index} + 1;

  if (index >= span.last && span_ + 1 < spans.size()) {
    ++span_;
    nextSample_ = spans[span_].first;
  } else {
    ++nextSample_;
  }
  if (skip) continue;
  if (typeChangePending_) {
    sample->SetMediaType(&m_mt);
    typeChangePending_ = false;
  }
  sample->SetActualDataLength(static_cast<long>(size + prefix));
  sample->SetTime(&start, &stop);
  sample->SetMediaTime(&mediaStart, &mediaStop);
  sample->SetDiscontinuity(discontinuityPending_ ? TRUE : FALSE);
  sample->SetPreroll(shown ? FALSE : TRUE);
  discontinuityPending_ = false;
  return S_OK;
  }
}

void CCompressedStreamPin::RestartAfterSeek(bool reposition) {
  CAutoLock restarting(&restartLock_);
  if (!ThreadExists()) {
    CAutoLock hold(&lock_);
    if (reposition)
      PositionAtStart();
    else
      PositionAtStop();
    return;
  }
  DeliverBeginFlush();
  Stop();
  // Moved only once the loop has stopped, so that no sample from the new
  // position goes out in the old segment.
  {
    CAutoLock hold(&lock_);
    if (reposition)
      PositionAtStart();
    else
      PositionAtStop();
  }
  DeliverEndFlush();
  Pause();
}

HRESULT CCompressedStreamPin::ChangeStart() {
  {
    CAutoLock hold(&lock_);
    uint32_t span, sample;
    if (!track_->GetTimeline().FindStart(m_rtStart, kReferenceTimeScale, &span, &sample)) {
      startFound_ = false;  // a running delivery ends at its next sample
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
    if (!restart) PositionAtStop();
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

HRESULT CCompressedStreamPin::SwitchTrack(CTrack* track) {
  if (!track) return E_POINTER;
  CAutoLock restarting(&restartLock_);
  std::vector<CMediaType> types;
  std::vector<uint8_t> prefix;
  if (BuildTypesFor(track, &types, &prefix) == 0) return VFW_E_TYPE_NOT_ACCEPTED;
  // A connection keeps its type when the new track offers it; else the
  // downstream pin must take the new one.
  const bool keepsType = !IsConnected() || std::find(types.begin(), types.end(), m_mt) != types.end();
  IPin* peer = GetConnected();
  if (!keepsType && peer->QueryAccept(&types[0]) != S_OK) return VFW_E_TYPE_NOT_ACCEPTED;
  const bool streaming = ThreadExists();
  if (streaming) {
    DeliverBeginFlush();
    Stop();
  }
  {
    CAutoLock hold(&lock_);
    const int64_t resume = streaming ? position_ : m_rtStart;
    const bool toEnd = m_rtStop >= m_rtDuration;
    track_ = track;
    mediaTypes_ = std::move(types);
    configPrefix_ = std::move(prefix);
    description_ = 1;
    m_rtDuration = track->GetDuration(kReferenceTimeScale);
    if (toEnd) m_rtStop = m_rtDuration;
    if (!keepsType) {
      m_mt = mediaTypes_[0];
      typeChangePending_ = streaming;
    }
    PositionAt(resume);
  }
  if (streaming) {
    DeliverEndFlush();
    Pause();
  } else if (!keepsType && m_pFilter->GetFilterGraph()) {
    // Stopped: the graph reconnects the pins with the new type when it can;
    // else the first sample tells the downstream pin.
    if (FAILED(m_pFilter->GetFilterGraph()->Reconnect(static_cast<IPin*>(this)))) {
      CAutoLock hold(&lock_);
      typeChangePending_ = true;
    }
  }
  return S_OK;
}
