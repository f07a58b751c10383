// Decompression sessions of the Windows toolbox over a video source reader
// (see MediaFoundationDecompression.h). Built only for Windows.
#ifdef _WIN32

#include "toolbox/mediafoundation/MediaFoundationDecompression.h"

#include <mfapi.h>

#include "toolbox/mediafoundation/MediaFoundationLibrary.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace mf_toolbox {

namespace {

constexpr int32_t kMaxFrameSide = 16384;
constexpr int64_t kStampOrigin = int64_t{3600} * kReferenceScale;
// The most copies of a sync sample given to push held frames out of a decoder.
constexpr int kMaxPaddingSamples = 64;
// Frames decoded and not yet emitted: each call emits one, and each change of
// description adds what the old decoder held. Far beyond a decoder's delay;
// past it the oldest go.
constexpr size_t kMaxHeldFrames = 64;
// Samples given ahead of the calls for them, without frame delay: beyond the
// frames a decoder holds back (one per decoder thread), below kMaxHeldFrames.
constexpr size_t kMaxAhead = 48;
// Buffers of emitted frames kept for the frames taken out next.
constexpr size_t kMaxSpareBuffers = 2;
// The largest sample read ahead; the caller's own samples are bounded by the caller.
constexpr int64_t kMaxAheadSampleBytes = int64_t{64} << 20;

// FNV-1a of a sample's bytes: whether the caller's sample is the one read ahead.
uint64_t Digest(const uint8_t* data, int64_t size) {
  uint64_t hash = 0xcbf29ce484222325u;
  for (int64_t i = 0; i < size; ++i) hash = (hash ^ data[i]) * 0x100000001b3u;
  return hash;
}

}  // namespace

CDecompressionSession::~CDecompressionSession() {
  SafeRelease(&primed_);
  SafeRelease(&reader_);
  if (transform_) {
    transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_END_STREAMING, 0);
    SafeRelease(&transform_);
  }
}

qt::OSStatus CDecompressionSession::Open(bool allowFrameDelay) {
  allowFrameDelay_ = allowFrameDelay;
  bool decodable = false;
  {
    std::lock_guard<std::mutex> hold(media_->movie->lock);
    decodable = ReadDescriptionConfigs(media_->track, media_->config, &configs_);
  }
  if (decodable && OpenTransform()) return qt::noErr;
  HRESULT hr = OpenReader(media_->movie->path, MFMediaType_Video, media_->rank, &reader_, &stream_);
  if (FAILED(hr)) return qt::codecErr;
  if (!ChooseFormat()) return qt::codecErr;
  const qt::OSStatus status = ReadFrame(&primed_, &primedTime_);
  if (status != qt::noErr) return status;
  if (primed_) readerStart_ = primedTime_;
  return qt::noErr;
}

qt::OSStatus CDecompressionSession::DecodeFrame(const uint8_t* data, int64_t size, const qt::FrameTime* frameTime,
                                               void* sourceContext) {
  if (!reader_) {
    // The bytes are copied into the decoder's sample before the source goes.
    qt::OSStatus status = qt::noErr;
    try {
      status = DecodeThroughTransform(data, size, frameTime);
    } catch (...) {
      status = qt::memFullErr;
    }
    if (tracking_.callback) {
      tracking_.callback(tracking_.context, 0, qt::kICMDecompressionTracking_ReleaseSourceData, nullptr, nullptr,
                         sourceContext);
    }
    if (status != qt::noErr) return status;
    // Without frame delay the call has emitted its sample's frame.
    if (allowFrameDelay_) EmitHeld();
    return qt::noErr;
  }
  if (tracking_.callback) {
    tracking_.callback(tracking_.context, 0, qt::kICMDecompressionTracking_ReleaseSourceData, nullptr, nullptr,
                       sourceContext);
  }
  if (seekPending_) {
    seekPending_ = false;
    if (frameTime) {
      // Frame times count from the reader's first time stamp. A seek to the
      // first frame while the reader still holds it is none.
      const int64_t first = media_->displayOrder.empty() ? 0 : media_->displayTimes[media_->displayOrder.front()];
      if (!(primed_ && frameTime->displayTime <= first)) {
        SafeRelease(&primed_);
        if (readerStart_ == INT64_MIN) readerStart_ = 0;
        // Positions count from the start of the presentation, whatever the
        // reader's time stamps count from.
        const int64_t target = Rescale(frameTime->displayTime - first, kReferenceScale, media_->timeScale);
        if (FAILED(SeekReader(reader_, target))) return qt::codecErr;
        ended_ = false;
      }
      lastShown_ = -1;
    }
  }
  return EmitNext(frameTime);
}

qt::OSStatus CDecompressionSession::DrainFrame() {
  if (!reader_) {
    if (transform_ && held_.empty() && !drained_) {
      const qt::OSStatus status = DrainTransform();
      drained_ = true;
      if (status != qt::noErr && held_.empty()) return status;
    }
    if (held_.empty()) {
      pendingTimes_.clear();
      return 3;
    }
    EmitHeld();
    return qt::noErr;
  }
  if (ended_) return 3;
  const qt::OSStatus status = EmitNext(nullptr);
  if (status != qt::noErr) return status;
  return emitted_ ? qt::noErr : 3;
}

qt::OSStatus CDecompressionSession::Reset() {
  seekPending_ = true;
  DropReadAhead();
  return qt::noErr;
}

bool CDecompressionSession::ChooseFormat() {
  // The native type when it is uncompressed in a layout converted here.
  IMFMediaType* native = nullptr;
  if (SUCCEEDED(reader_->GetNativeMediaType(stream_, 0, &native))) {
    GUID subtype{};
    native->GetGUID(MF_MT_SUBTYPE, &subtype);
    if (FindFormat(subtype) && SUCCEEDED(reader_->SetCurrentMediaType(stream_, nullptr, native))) {
      SafeRelease(&native);
      return ReadCurrentType();
    }
    SafeRelease(&native);
  }
  for (const FormatChoice& f : Formats()) {
    IMFMediaType* type = nullptr;
    if (FAILED(CreateMediaType(&type))) return false;
    type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
    type->SetGUID(MF_MT_SUBTYPE, f.subtype);
    const HRESULT hr = reader_->SetCurrentMediaType(stream_, nullptr, type);
    SafeRelease(&type);
    if (SUCCEEDED(hr)) return ReadCurrentType();
  }
  return false;
}

bool CDecompressionSession::ReadCurrentType() {
  IMFMediaType* type = nullptr;
  if (FAILED(reader_->GetCurrentMediaType(stream_, &type))) return false;
  const bool read = ReadType(type);
  SafeRelease(&type);
  return read;
}

bool CDecompressionSession::ReadType(IMFMediaType* type) {
  GUID subtype{};
  type->GetGUID(MF_MT_SUBTYPE, &subtype);
  format_ = FindFormat(subtype);
  UINT32 w = 0, h = 0;
  MFGetAttributeSize(type, MF_MT_FRAME_SIZE, &w, &h);
  frameWidth_ = static_cast<int32_t>(std::min<UINT32>(w, kMaxFrameSide));
  frameHeight_ = static_cast<int32_t>(std::min<UINT32>(h, kMaxFrameSide));
  UINT32 stride = 0;
  defaultStride_ = SUCCEEDED(type->GetUINT32(MF_MT_DEFAULT_STRIDE, &stride))
                       ? static_cast<int32_t>(stride)
                       : (format_ ? frameWidth_ * format_->bytesPerPixel : 0);
  UINT32 matrix = 0;
  matrix_ = SUCCEEDED(type->GetUINT32(MF_MT_YUV_MATRIX, &matrix)) && matrix == MFVideoTransferMatrix_BT709
                ? &kBt709
                : &kBt601;
  return format_ != nullptr && frameWidth_ > 0 && frameHeight_ > 0;
}

qt::OSStatus CDecompressionSession::EmitNext(const qt::FrameTime* given) {
  emitted_ = false;
  if (ended_) return qt::noErr;
  IMFSample* sample = nullptr;
  LONGLONG timestamp = 0;
  if (primed_) {
    sample = primed_;
    timestamp = primedTime_;
    primed_ = nullptr;
  } else {
    const qt::OSStatus status = ReadFrame(&sample, &timestamp);
    if (status != qt::noErr || !sample) return status;
  }
  if (readerStart_ == INT64_MIN) readerStart_ = timestamp;
  const bool converted = Convert(sample);
  SafeRelease(&sample);
  if (!converted) return qt::codecBadDataErr;

  qt::FrameTime frameTime = Shown(timestamp - readerStart_, given);
  emitted_ = true;
  if (tracking_.callback) {
    tracking_.callback(tracking_.context, 0, qt::kICMDecompressionTracking_EmittingFrame,
                       reinterpret_cast<qt::PixelBuffer>(&pixels_), &frameTime, nullptr);
  }
  return qt::noErr;
}

qt::OSStatus CDecompressionSession::ReadFrame(IMFSample** sample, LONGLONG* timestamp) {
  *sample = nullptr;
  for (int tries = 0; tries < 1000 && !*sample; ++tries) {
    DWORD actual = 0, flags = 0;
    const HRESULT hr = reader_->ReadSample(stream_, 0, &actual, &flags, timestamp, sample);
    if (FAILED(hr)) return qt::codecErr;
    if ((flags & MF_SOURCE_READERF_CURRENTMEDIATYPECHANGED) && !ReadCurrentType()) {
      SafeRelease(sample);
      return qt::codecErr;
    }
    if (flags & (MF_SOURCE_READERF_ENDOFSTREAM | MF_SOURCE_READERF_ERROR)) {
      SafeRelease(sample);
      ended_ = true;
      return (flags & MF_SOURCE_READERF_ERROR) ? qt::codecErr : qt::noErr;
    }
  }
  return *sample ? qt::noErr : qt::codecErr;
}

qt::FrameTime CDecompressionSession::Shown(int64_t time, const qt::FrameTime* given) {
  qt::FrameTime shown;
  const std::vector<uint32_t>& order = media_->displayOrder;
  if (order.empty()) {
    if (given) shown = *given;
    return shown;
  }
  const int64_t first = media_->displayTimes[order.front()];
  const int64_t wanted = SaturatingAdd(first, Rescale(time, media_->timeScale, kReferenceScale));
  auto at = std::lower_bound(order.begin(), order.end(), wanted,
                             [&](uint32_t i, int64_t t) { return media_->displayTimes[i] < t; });
  size_t pos = static_cast<size_t>(at - order.begin());
  if (pos >= order.size()) pos = order.size() - 1;
  if (pos > 0 && wanted - media_->displayTimes[order[pos - 1]] < media_->displayTimes[order[pos]] - wanted) --pos;
  if (lastShown_ >= 0 && static_cast<int64_t>(pos) <= lastShown_ &&
      lastShown_ + 1 < static_cast<int64_t>(order.size())) {
    pos = static_cast<size_t>(lastShown_ + 1);
  }
  lastShown_ = static_cast<int64_t>(pos);
  const uint32_t index = order[pos];
  shown.displayTime = media_->displayTimes[index];
  std::lock_guard<std::mutex> hold(media_->movie->lock);
  shown.displayDuration = DecodeDuration(*media_, index);
  return shown;
}

bool CDecompressionSession::Convert(IMFSample* sample) {
  // The pixel buffers asked for are as shown; a quarter turn shows the stored sides swapped.
  const CTkhdAtom* header = media_->track ? media_->track->GetTrackHeader() : nullptr;
  const PictureTurn turn = header ? PictureTurnOfMatrix(header->GetMatrix()) : PictureTurn{};
  const int32_t askedWidth = turn.transpose ? height_ : width_, askedHeight = turn.transpose ? width_ : height_;
  // The picture of another description is taken at its own size (the
  // decoder's frame may have rows and columns beyond it), then scaled.
  int32_t ownWidth = askedWidth, ownHeight = askedHeight;
  const bool another = description_ > 1 && description_ <= configs_.size();
  if (another) {
    ownWidth = static_cast<int32_t>(std::min<uint32_t>(configs_[description_ - 1].width, kMaxFrameSide));
    ownHeight = static_cast<int32_t>(std::min<uint32_t>(configs_[description_ - 1].height, kMaxFrameSide));
  }
  const int32_t width = std::min(ownWidth > 0 ? ownWidth : frameWidth_, frameWidth_);
  const int32_t height = std::min(ownHeight > 0 ? ownHeight : frameHeight_, frameHeight_);
  if (width <= 0 || height <= 0 || !format_) return false;
  IMFMediaBuffer* buffer = nullptr;
  if (FAILED(sample->ConvertToContiguousBuffer(&buffer)) || !buffer) return false;
  bool done = false;
  IMF2DBuffer* planar = nullptr;
  BYTE* scanline = nullptr;
  LONG pitch = 0;
  if (SUCCEEDED(buffer->QueryInterface(IID_IMF2DBuffer, reinterpret_cast<void**>(&planar))) &&
      SUCCEEDED(planar->Lock2D(&scanline, &pitch))) {
    DWORD length = 0;
    buffer->GetCurrentLength(&length);
    done = Fits(pitch, length) && (ConvertFrame(format_->layout, *matrix_, scanline, pitch, width, height,
                                                frameHeight_, &pixels_),
                                   true);
    planar->Unlock2D();
  } else {
    BYTE* data = nullptr;
    DWORD max = 0, length = 0;
    if (SUCCEEDED(buffer->Lock(&data, &max, &length))) {
      int64_t stride = defaultStride_;
      const BYTE* base = data;
      if (stride < 0) base = data + (-stride) * (frameHeight_ - 1);
      done = Fits(stride, length) &&
             (ConvertFrame(format_->layout, *matrix_, base, stride, width, height, frameHeight_, &pixels_), true);
      buffer->Unlock();
    }
  }
  SafeRelease(&planar);
  SafeRelease(&buffer);
  if (!done) return false;
  if (another && askedWidth > 0 && askedHeight > 0) ScalePicture(askedWidth, askedHeight, &pixels_);
  TurnPicture(turn, &pixels_);
  return true;
}

bool CDecompressionSession::Fits(int64_t pitch, DWORD length) const {
  const int64_t magnitude = pitch < 0 ? -pitch : pitch;
  if (magnitude < int64_t{frameWidth_} * format_->bytesPerPixel) return false;
  if (pitch < 0 && format_->layout != PixelLayout::RGB32 && format_->layout != PixelLayout::RGB24) return false;
  return GetFrameBytes(format_->layout, magnitude, frameHeight_) <= int64_t{length};
}

bool CDecompressionSession::OpenTransform() {
  if (description_ < 1 || description_ > configs_.size()) return false;
  const DecoderConfig& config = configs_[description_ - 1];
  IMFTransform* transform = nullptr;
  if (FAILED(CreateDecoder(config.codec, &transform))) return false;
  IMFMediaType* input = nullptr;
  HRESULT hr = MakeInputType(config, &input);
  if (SUCCEEDED(hr)) hr = transform->SetInputType(0, input, 0);
  SafeRelease(&input);
  transform_ = transform;
  if (FAILED(hr) || !ChooseTransformOutput()) {
    SafeRelease(&transform_);
    format_ = nullptr;
    return false;
  }
  transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING, 0);
  transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0);
  formatter_ = std::make_unique<CSampleFormatter>(config);
  needParameterSets_ = true;
  return true;
}

bool CDecompressionSession::ChooseTransformOutput() {
  for (const FormatChoice& wanted : Formats()) {
    for (DWORD index = 0; index < 64; ++index) {
      IMFMediaType* type = nullptr;
      if (FAILED(transform_->GetOutputAvailableType(0, index, &type)) || !type) break;
      GUID subtype{};
      type->GetGUID(MF_MT_SUBTYPE, &subtype);
      if (subtype == wanted.subtype && SUCCEEDED(transform_->SetOutputType(0, type, 0))) {
        ReadType(type);
        SafeRelease(&type);
        // The picture size may come with the first frame (a stream change).
        return format_ != nullptr;
      }
      SafeRelease(&type);
    }
  }
  return false;
}

qt::OSStatus CDecompressionSession::DecodeThroughTransform(const uint8_t* data, int64_t size,
                                                          const qt::FrameTime* frameTime) {
  if (!data || size < 0) return qt::codecBadDataErr;
  const int64_t index = SampleOfData(size);
  if (!allowFrameDelay_ && !ahead_.empty()) {
    const Ahead& front = ahead_.front();
    if (!seekPending_ && index == front.index && size == front.size && Digest(data, size) == front.digest) {
      // Given already: its frame has come out, or comes with more samples.
      ahead_.pop_front();
      return EmitFrameOf(frameTime);
    }
    // The caller left the run: what was read ahead goes with its decoder.
    DropReadAhead();
    held_.clear();
    replace_ = true;
  }
  qt::OSStatus status = PrepareTransform(DescriptionOf(index));
  if (status != qt::noErr) return status;
  drained_ = false;
  status = GiveSample(data, size, frameTime);
  if (status != qt::noErr) return status;
  if (!allowFrameDelay_) nextAhead_ = index >= 0 ? index + 1 : -1;
  status = Collect();
  if (status != qt::noErr || allowFrameDelay_) return status;
  return EmitFrameOf(frameTime);
}

qt::OSStatus CDecompressionSession::PrepareTransform(uint32_t description) {
  if (!seekPending_ && !replace_ && transform_ && description == description_) return qt::noErr;
  if (seekPending_ || !transform_) {
    // A new decoder: a flushed one may still give frames its threads held
    // (Wine 8's H.264 decoder does), which would take the next samples' times.
    held_.clear();
  } else if (!replace_) {
    // A sample of another description: the old decoder's frames come out
    // first and are emitted by the calls to come.
    const qt::OSStatus drained = DrainTransform();
    if (drained != qt::noErr && held_.empty()) return drained;
  }
  // A drained decoder has given its frames (held_) and is not used again.
  seekPending_ = false;
  replace_ = false;
  pendingTimes_.clear();
  DropReadAhead();
  if (transform_) transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_END_STREAMING, 0);
  SafeRelease(&transform_);
  description_ = description;
  return OpenTransform() ? qt::noErr : qt::codecErr;
}

qt::OSStatus CDecompressionSession::GiveSample(const uint8_t* data, int64_t size, const qt::FrameTime* frameTime) {
  if (!formatter_->Format(data, static_cast<size_t>(size), needParameterSets_, &bytes_)) return qt::codecBadDataErr;
  if (needParameterSets_) keyBytes_ = bytes_;
  needParameterSets_ = false;
  // The decoder's time stamps stay positive (GStreamer's, behind Wine's
  // decoders, cannot be negative): the frames before an edit's start are
  // stamped before it, counted from an hour earlier. Frames are timed from
  // pendingTimes_, not from these.
  const int64_t time = kStampOrigin + (frameTime ? Rescale(frameTime->displayTime, kReferenceScale, media_->timeScale) : 0);
  paddingStamp_ = std::max(paddingStamp_, time + kReferenceScale);
  // A sample decoded and not shown (kFrameNotShown) goes without a duration.
  const int64_t duration = frameTime && frameTime->displayDuration > 0
                               ? Rescale(frameTime->displayDuration, kReferenceScale, media_->timeScale)
                               : 0;
  IMFSample* sample = nullptr;
  if (FAILED(MakeSample(bytes_.data(), bytes_.size(), time, duration, &sample))) return qt::memFullErr;
  if (frameTime) {
    const auto at = std::upper_bound(pendingTimes_.begin(), pendingTimes_.end(), *frameTime,
                                     [](const qt::FrameTime& a, const qt::FrameTime& b) {
                                       return a.displayTime < b.displayTime;
                                     });
    pendingTimes_.insert(at, *frameTime);
  }
  qt::OSStatus status = qt::noErr;
  for (int tries = 0; tries < 2; ++tries) {
    bool notAccepting = false;
    const HRESULT hr = GiveInput(transform_, sample, &notAccepting);
    if (SUCCEEDED(hr)) break;
    if (!notAccepting || tries == 1) {
      status = qt::codecErr;
      break;
    }
    // Full: its frames first, then the sample again.
    status = Collect();
    if (status != qt::noErr) break;
  }
  SafeRelease(&sample);
  return status;
}

qt::OSStatus CDecompressionSession::EmitFrameOf(const qt::FrameTime* frameTime) {
  emitted_ = false;
  // Each round gives one sample more, or drains the decoder (the last round).
  for (size_t rounds = 0; rounds <= kMaxAhead + 1; ++rounds) {
    size_t position = 0;
    if (frameTime) {
      while (position < held_.size() &&
             !(held_[position].timed && held_[position].time.displayTime == frameTime->displayTime)) {
        ++position;
      }
    }
    if (position < held_.size()) {
      EmitHeldAt(position);
      // The frames left are those of samples read ahead; no call takes others.
      for (size_t i = 0; i < held_.size();) {
        const int64_t shown = held_[i].time.displayTime;
        const bool ahead = held_[i].timed && std::any_of(ahead_.begin(), ahead_.end(), [&](const Ahead& a) {
                             return a.time.displayTime == shown;
                           });
        if (ahead) {
          ++i;
        } else {
          held_.erase(held_.begin() + static_cast<std::ptrdiff_t>(i));
        }
      }
      return qt::noErr;
    }
    if (replace_) break;  // drained: the decoder gives nothing more
    qt::OSStatus status = qt::noErr;
    if (ReadAhead(&status)) {
      if (status != qt::noErr) return status;
      continue;
    }
    // Nothing more may be given: the decoder gives up what it holds.
    status = DrainTransform();
    if (status != qt::noErr && held_.empty()) return status;
  }
  // The sample yields no frame.
  return qt::noErr;
}

bool CDecompressionSession::ReadAhead(qt::OSStatus* status) {
  *status = qt::noErr;
  if (nextAhead_ < 0 || ahead_.size() >= kMaxAhead || replace_ || !transform_) return false;
  Ahead next;
  {
    std::lock_guard<std::mutex> hold(media_->movie->lock);
    if (nextAhead_ >= media_->count) return false;
    const uint32_t index = static_cast<uint32_t>(nextAhead_);
    // A sample of another description waits for a decoder of its own.
    const uint32_t description = media_->track->GetSampleDescriptionIndex(index);
    if (description != 0 && description != description_) return false;
    uint64_t offset = 0;
    uint32_t bytes = 0;
    int32_t located = 0;
    media_->track->LocateSample(index, &offset, &bytes, &located);
    if (located < 0 || int64_t{bytes} > kMaxAheadSampleBytes) {
      nextAhead_ = -1;  // ends what is read ahead
      return false;
    }
    aheadBytes_.resize(bytes);
    if (bytes > 0) {
      uint32_t got = bytes;
      int32_t read = 0;
      media_->track->ReadSample(index, aheadBytes_.data(), &got, &read);
      if (read < 0 || got != bytes) {
        nextAhead_ = -1;
        return false;
      }
    }
    // The frame time the caller gives the sample.
    next.index = nextAhead_;
    next.size = bytes;
    next.time.displayTime = DisplayTime(*media_, nextAhead_);
    next.time.displayDuration =
        IsShown(*media_, nextAhead_) ? DecodeDuration(*media_, nextAhead_) : qt::kFrameNotShown;
  }
  next.digest = Digest(aheadBytes_.data(), next.size);
  const qt::OSStatus given = GiveSample(aheadBytes_.data(), next.size, &next.time);
  if (given == qt::codecBadDataErr) {
    // Left to the caller's own call, which starts a new decoder.
    nextAhead_ = -1;
    return false;
  }
  ++nextAhead_;
  *status = given;
  if (given != qt::noErr) return true;
  ahead_.push_back(next);
  *status = Collect();
  return true;
}

void CDecompressionSession::DropReadAhead() {
  ahead_.clear();
  nextAhead_ = -1;
}

int64_t CDecompressionSession::SampleOfData(int64_t size) {
  std::lock_guard<std::mutex> hold(media_->movie->lock);
  const int64_t index = media_->movie->lastRead;
  if (index < 0 || index >= media_->count) return -1;
  uint64_t offset = 0;
  uint32_t bytes = 0;
  int32_t status = 0;
  media_->track->LocateSample(static_cast<uint32_t>(index), &offset, &bytes, &status);
  if (status < 0 || int64_t{bytes} != size) return -1;
  return index;
}

uint32_t CDecompressionSession::DescriptionOf(int64_t index) {
  if (index < 0) return description_;
  std::lock_guard<std::mutex> hold(media_->movie->lock);
  const uint32_t description = media_->track->GetSampleDescriptionIndex(static_cast<uint32_t>(index));
  return description == 0 ? description_ : description;
}

qt::OSStatus CDecompressionSession::DrainTransform() {
  transform_->ProcessMessage(MFT_MESSAGE_COMMAND_DRAIN, 0);
  qt::OSStatus status = Collect();
  // A decoder that keeps frames back through a drain (Wine 8's H.264
  // decoder: GStreamer's decoder threads hold a frame each) gives them up
  // for more input: the first sample given after the start, a sync sample
  // with its parameter sets, again and again, until every sample given has
  // had its frame; the frames of those copies are dropped and the decoder is
  // not used again.
  padding_ = true;
  for (int copies = 0; copies < kMaxPaddingSamples && status == qt::noErr && !pendingTimes_.empty() &&
                       !keyBytes_.empty();
       ++copies) {
    IMFSample* sample = nullptr;
    if (FAILED(MakeSample(keyBytes_.data(), keyBytes_.size(), paddingStamp_, 0, &sample))) break;
    paddingStamp_ += kReferenceScale / 25;
    bool notAccepting = false;
    GiveInput(transform_, sample, &notAccepting);
    SafeRelease(&sample);
    status = Collect();
  }
  padding_ = false;
  if (!keyBytes_.empty()) replace_ = true;  // the copies' frames go with a new decoder
  while (!held_.empty() && !held_.back().timed) held_.pop_back();
  return status;
}

qt::OSStatus CDecompressionSession::Collect() {
  for (int changes = 0; changes < 8;) {
    IMFSample* sample = nullptr;
    const HRESULT hr = PullOutput(transform_, &sample);
    if (hr == MF_E_TRANSFORM_NEED_MORE_INPUT) return qt::noErr;
    if (hr == MF_E_TRANSFORM_STREAM_CHANGE) {
      ++changes;
      if (!ChooseTransformOutput()) return qt::codecErr;
      continue;
    }
    if (FAILED(hr) || !sample) return qt::codecErr;
    if (padding_ && pendingTimes_.empty()) {  // the frame of a copy
      SafeRelease(&sample);
      continue;
    }
    // Converted into a buffer of its own: one an emitted frame gave back, when there is one.
    HeldFrame frame;
    if (!spare_.empty()) {
      frame.pixels = std::move(spare_.back());
      spare_.pop_back();
    }
    std::swap(pixels_, frame.pixels);
    const bool converted = Convert(sample);
    std::swap(pixels_, frame.pixels);
    LONGLONG stamp = 0;
    const bool stamped = SUCCEEDED(sample->GetSampleTime(&stamp));
    SafeRelease(&sample);
    if (!converted) return qt::codecBadDataErr;
    if (!pendingTimes_.empty()) {
      // Frames leave a decoder in display order: this one is the earliest
      // sample given that has not had its frame yet.
      frame.time = pendingTimes_.front();
      frame.timed = true;
      pendingTimes_.erase(pendingTimes_.begin());
    } else if (stamped) {
      frame.time.displayTime = Rescale(stamp, media_->timeScale, kReferenceScale);
      frame.timed = true;
    }
    held_.push_back(std::move(frame));
    if (held_.size() > kMaxHeldFrames) held_.pop_front();
  }
  return qt::codecErr;
}

void CDecompressionSession::EmitHeld() {
  emitted_ = false;
  if (!held_.empty()) EmitHeldAt(0);
}

void CDecompressionSession::EmitHeldAt(size_t position) {
  HeldFrame frame = std::move(held_[position]);
  held_.erase(held_.begin() + static_cast<std::ptrdiff_t>(position));
  // The buffer of the frame emitted before is done with: the next frame taken out goes there.
  if (spare_.size() < kMaxSpareBuffers) spare_.push_back(std::move(pixels_));
  pixels_ = std::move(frame.pixels);
  emitted_ = true;
  if (tracking_.callback) {
    tracking_.callback(tracking_.context, 0, qt::kICMDecompressionTracking_EmittingFrame,
                       reinterpret_cast<qt::PixelBuffer>(&pixels_), frame.timed ? &frame.time : nullptr, nullptr);
  }
}

}  // namespace mf_toolbox

#endif  // _WIN32
