#include "compressed/CompressedStreamPin.h"

#include "compressed/CodecMediaTypes.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "compressed/MediaTypes.h"
#include "movie/Movie.h"
#include "movie/ScaleTime.h"
#include "movie/Track.h"

CCompressedStreamPin::CCompressedStreamPin(CTrack* track, CSource* filter, LPCWSTR name, HRESULT* status)
    : CSeekingSourcePin(nullptr, status, filter, name), track_(track) {
  m_rtDuration = m_rtStop = track->GetDuration(kReferenceTimeScale);
  m_rtStart = 0;
}

CCompressedStreamPin::~CCompressedStreamPin() = default;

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
  typeChangePending_ = true;  // the next sample carries it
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

uint64_t CCompressedStreamPin::GetLongestConfigPrefix() {
  uint64_t longest = configPrefix_.size();
  // Only pictures change their description's type (and prefix) on the way.
  CStsdAtom* stsd = track_->GetSampleDescription();
  if (track_->GetKind() != TrackKindVideo || !stsd) return longest;
  // Entry 1 is the track's own; the entries are atoms the parser bounded by the 'stsd'.
  const size_t entries = stsd->GetEntries().size();
  for (size_t index = 1; index <= entries; ++index) {
    std::vector<CMediaType> types;
    std::vector<uint8_t> prefix;
    if (index == 1)
      BuildTrackMediaTypes(track_, nullptr, &types, &prefix);
    else
      BuildSampleEntryMediaTypes(track_, static_cast<uint32_t>(index), &types, &prefix);
    longest = std::max<uint64_t>(longest, prefix.size());
  }
  return longest;
}

HRESULT CCompressedStreamPin::DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) {
  if (!allocator || !request) return E_POINTER;
  // No sample is larger than the file it is read from, whatever the size
  // table claims; a larger one fails to read and ends the stream.
  uint64_t largest = track_->GetMaxSampleSize();
  int32_t status = 0;
  CMovie* movie = GetOwningMovie(track_->GetTrakAtom());
  if (CByteStream* file = movie ? movie->GetStream(0, &status) : nullptr) largest = std::min(largest, file->GetSize());
  return SetOneBuffer(allocator, request, largest + GetLongestConfigPrefix());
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
  PutPendingType(sample);
  sample->SetActualDataLength(static_cast<long>(size + prefix));
  sample->SetTime(&start, &stop);
  sample->SetMediaTime(&mediaStart, &mediaStop);
  sample->SetDiscontinuity(TakeDiscontinuity() ? TRUE : FALSE);
  sample->SetPreroll(shown ? FALSE : TRUE);
  return S_OK;
  }
}

void CCompressedStreamPin::MoveDelivery(bool toStart, bool) {
  CAutoLock hold(&lock_);
  if (toStart)
    PositionAtStart();
  else
    PositionAtStop();
}

HRESULT CCompressedStreamPin::AcceptStart() {
  uint32_t span, sample;
  if (track_->GetTimeline().FindStart(m_rtStart, kReferenceTimeScale, &span, &sample)) return S_OK;
  startFound_ = false;  // a running delivery ends at its next sample
  return E_FAIL;
}

bool CCompressedStreamPin::StopNeedsRestart() {
  if (CSeekingSourcePin::StopNeedsRestart()) return true;
  PositionAtStop();
  return false;
}

HRESULT CCompressedStreamPin::SwitchTrack(CTrack* track) {
  if (!track) return E_POINTER;
  std::vector<CMediaType> types;
  std::vector<uint8_t> prefix;
  if (BuildTypesFor(track, &types, &prefix) == 0) return VFW_E_TYPE_NOT_ACCEPTED;
  // A connection keeps its type when the new track offers it; else the
  // downstream pin must take the new one.
  const bool keepsType = !IsConnected() || std::find(types.begin(), types.end(), m_mt) != types.end();
  const CMediaType type = keepsType ? m_mt : types[0];
  if (!AcceptsType(type)) return VFW_E_TYPE_NOT_ACCEPTED;
  bool changed = false;
  const bool streamed = Restart([&](bool streaming) {
    CAutoLock hold(&lock_);
    const int64_t resume = streaming ? position_ : m_rtStart;
    const bool toEnd = m_rtStop >= m_rtDuration;
    track_ = track;
    mediaTypes_ = std::move(types);
    configPrefix_ = std::move(prefix);
    description_ = 1;
    m_rtDuration = track->GetDuration(kReferenceTimeScale);
    if (toEnd) m_rtStop = m_rtDuration;
    if (IsConnected()) changed = TakeType(type, streaming);
    PositionAt(resume);
  });
  if (changed && !streamed) ReconnectForType();
  return S_OK;
}
