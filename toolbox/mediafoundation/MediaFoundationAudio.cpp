// Audio extraction of the Windows toolbox over a sound source reader (see
// MediaFoundationAudio.h). Built only for Windows.
#ifdef _WIN32

#include "toolbox/mediafoundation/MediaFoundationAudio.h"

#include <mfapi.h>

#include "toolbox/mediafoundation/MediaFoundationLibrary.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <mutex>

#include "movie/PresentationTimeline.h"

namespace mf_toolbox {

namespace {

// The most audio kept decoded ahead of the extraction, and the most silence
// put in after a seek that lands late: ten seconds at the highest rate.
constexpr size_t kMaxQueuedFrames = size_t{4000000} * 10;
// How far before a position the audio reader is sent (100-ns units): a decoder
// gives nothing for the first packet after a seek.
constexpr int64_t kSeekPrerollTime = 1000000;
// Samples given to a decoder transform ahead of a position moved to far away,
// and how far ahead (seconds) a move decodes on instead, or how near the
// start it decodes again from the start: both give exactly what decoding
// straight through gives.
constexpr uint32_t kPrerollSamples = 16;
constexpr int64_t kDecodeOnSeconds = 60;

// Whether Wine's decoder transform has been seen to decode the stream as
// ffmpeg does. Wine 8's AAC decoder transform gives streams at 8, 16 and
// 32 kHz wrongly (a frame short, the sound far from ffmpeg's decode, mono or
// stereo), and has given a mono stream a frame short; stereo at 22.05, 24,
// 44.1 and 48 kHz it decodes exactly. Other AAC keeps the source reader until
// that is understood.
bool DecodesExactly(const DecoderConfig& config) {
  if (config.codec != DecoderCodec::Aac) return true;
  const uint32_t rate = config.sampleRate;
  const bool verified = rate == 22050 || rate == 24000 || rate == 44100 || rate == 48000;
  return config.channels == 2 && verified;
}

}  // namespace

CAudioExtraction::~CAudioExtraction() {
  SafeRelease(&reader_);
  if (transform_) {
    transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_END_STREAMING, 0);
    SafeRelease(&transform_);
  }
}

qt::OSStatus CAudioExtraction::Begin() {
  // The sound media the movie's audio comes from: the enabled one of the
  // longest duration, the later one on ties.
  int rank = -1;
  MediaState* chosen = nullptr;
  for (const auto& track : movie_->tracks) {
    if (!track->media.sound || !track->enabled) continue;
    if (!chosen || track->media.duration >= chosen->duration) {
      chosen = &track->media;
      rank = track->media.rank;
    }
  }
  if (chosen && OpenTransform(chosen)) return ReadMore();
  if (rank < 0) return qt::audioExtractionErr;
  if (FAILED(OpenReader(movie_->path, MFMediaType_Audio, rank, &reader_, &stream_))) return qt::audioExtractionErr;
  for (const GUID& subtype : {MFAudioFormat_PCM, MFAudioFormat_Float}) {
    IMFMediaType* type = nullptr;
    if (FAILED(CreateMediaType(&type))) return qt::memFullErr;
    type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Audio);
    type->SetGUID(MF_MT_SUBTYPE, subtype);
    type->SetUINT32(MF_MT_AUDIO_BITS_PER_SAMPLE, subtype == MFAudioFormat_PCM ? 16 : 32);
    const HRESULT hr = reader_->SetCurrentMediaType(stream_, nullptr, type);
    SafeRelease(&type);
    // The first buffer, decoded at once, says where the reader's time line starts.
    if (SUCCEEDED(hr) && ReadCurrentType()) return ReadMore();
  }
  return qt::audioExtractionErr;
}

qt::OSStatus CAudioExtraction::GetPropertyInfo(qt::FourCharCode propClass, qt::FourCharCode propID, uint32_t* size) {
  if (!size) return qt::paramErr;
  if (propClass == qt::kQTPropertyClass_MovieAudioExtraction_Audio &&
      propID == qt::kQTMovieAudioExtractionAudioPropertyID_AudioChannelLayout) {
    *size = sizeof(qt::AudioChannelLayout);
    return qt::noErr;
  }
  if (propClass == qt::kQTPropertyClass_MovieAudioExtraction_Audio &&
      propID == qt::kQTMovieAudioExtractionAudioPropertyID_AudioStreamBasicDescription) {
    *size = sizeof(qt::AudioStreamBasicDescription);
    return qt::noErr;
  }
  if (propClass == qt::kQTPropertyClass_MovieAudioExtraction_Movie &&
      propID == qt::kQTMovieAudioExtractionMoviePropertyID_CurrentTime) {
    *size = sizeof(qt::TimeRecord);
    return qt::noErr;
  }
  return qt::unimpErr;
}

qt::OSStatus CAudioExtraction::GetProperty(qt::FourCharCode propClass, qt::FourCharCode propID, uint32_t size,
                                          void* value, uint32_t* sizeUsed) {
  if (!value) return qt::paramErr;
  if (propClass == qt::kQTPropertyClass_MovieAudioExtraction_Audio &&
      propID == qt::kQTMovieAudioExtractionAudioPropertyID_AudioChannelLayout) {
    if (size < sizeof(qt::AudioChannelLayout)) return qt::paramErr;
    qt::AudioChannelLayout layout{};
    layout.mChannelLayoutTag =
        sourceChannels_ == 1 ? qt::kAudioChannelLayoutTag_Mono : qt::kAudioChannelLayoutTag_Stereo;
    std::memcpy(value, &layout, sizeof layout);
    if (sizeUsed) *sizeUsed = sizeof layout;
    return qt::noErr;
  }
  if (propClass == qt::kQTPropertyClass_MovieAudioExtraction_Audio &&
      propID == qt::kQTMovieAudioExtractionAudioPropertyID_AudioStreamBasicDescription) {
    if (size < sizeof(qt::AudioStreamBasicDescription)) return qt::paramErr;
    std::memcpy(value, &output_, sizeof output_);
    if (sizeUsed) *sizeUsed = sizeof output_;
    return qt::noErr;
  }
  if (propClass == qt::kQTPropertyClass_MovieAudioExtraction_Movie &&
      propID == qt::kQTMovieAudioExtractionMoviePropertyID_CurrentTime) {
    if (size < sizeof(qt::TimeRecord)) return qt::paramErr;
    qt::TimeRecord time{position_, static_cast<int32_t>(rate_), 0};
    std::memcpy(value, &time, sizeof time);
    if (sizeUsed) *sizeUsed = sizeof time;
    return qt::noErr;
  }
  return qt::unimpErr;
}

qt::OSStatus CAudioExtraction::SetProperty(qt::FourCharCode propClass, qt::FourCharCode propID, uint32_t size,
                                          const void* value) {
  if (!value) return qt::paramErr;
  if (propClass == qt::kQTPropertyClass_MovieAudioExtraction_Audio &&
      propID == qt::kQTMovieAudioExtractionAudioPropertyID_AudioChannelLayout) {
    if (size < 4) return qt::paramErr;
    uint32_t tag = 0;
    std::memcpy(&tag, value, 4);
    outChannels_ = tag == qt::kAudioChannelLayoutTag_Mono ? 1 : 2;
    return qt::noErr;
  }
  if (propClass == qt::kQTPropertyClass_MovieAudioExtraction_Audio &&
      propID == qt::kQTMovieAudioExtractionAudioPropertyID_AudioStreamBasicDescription) {
    if (size < sizeof(qt::AudioStreamBasicDescription)) return qt::paramErr;
    qt::AudioStreamBasicDescription d;
    std::memcpy(&d, value, sizeof d);
    // 16-bit signed integers, one buffer per channel, at the stream's own rate.
    const bool integer16 = d.mFormatID == qt::kAudioFormatLinearPCM && d.mBitsPerChannel == 16 &&
                           (d.mFormatFlags & qt::kAudioFormatFlagIsSignedInteger) != 0 &&
                           (d.mFormatFlags & (qt::kAudioFormatFlagIsFloat | qt::kAudioFormatFlagIsBigEndian)) == 0;
    if (!integer16 || std::fabs(d.mSampleRate - rate_) > 0.5 || d.mChannelsPerFrame < 1 || d.mChannelsPerFrame > 2 ||
        (d.mFormatFlags & qt::kAudioFormatFlagIsNonInterleaved) == 0) {
      return qt::paramErr;
    }
    outChannels_ = d.mChannelsPerFrame;
    output_ = d;
    return qt::noErr;
  }
  if (propClass == qt::kQTPropertyClass_MovieAudioExtraction_Movie &&
      propID == qt::kQTMovieAudioExtractionMoviePropertyID_CurrentTime) {
    if (size < sizeof(qt::TimeRecord)) return qt::paramErr;
    qt::TimeRecord time;
    std::memcpy(&time, value, sizeof time);
    if (time.scale <= 0) return qt::paramErr;
    return MoveTo(Rescale(time.value, rate_, time.scale));
  }
  return qt::unimpErr;
}

qt::OSStatus CAudioExtraction::Fill(uint32_t* frames, qt::AudioBufferList* buffers, uint32_t* flags) {
  if (!frames || !buffers) return qt::paramErr;
  if (flags) *flags = 0;
  const uint32_t wanted = *frames;
  *frames = 0;
  if (buffers->mNumberBuffers != outChannels_ || outChannels_ > qt::kMaxAudioBuffers) return qt::paramErr;
  uint32_t room = wanted;
  for (uint32_t b = 0; b < buffers->mNumberBuffers; ++b) {
    if (!buffers->mBuffers[b].mData) return qt::paramErr;
    room = std::min(room, buffers->mBuffers[b].mDataByteSize / 2);
  }
  while (queue_.size() / outChannels_ < room && !ended_) {
    const qt::OSStatus status = ReadMore();
    if (status != qt::noErr) return status;
  }
  const uint32_t count = static_cast<uint32_t>(std::min<size_t>(room, queue_.size() / outChannels_));
  for (uint32_t f = 0; f < count; ++f) {
    for (uint32_t c = 0; c < outChannels_; ++c) {
      static_cast<int16_t*>(buffers->mBuffers[c].mData)[f] = queue_.front();
      queue_.pop_front();
    }
  }
  lastQueued_ = std::min(lastQueued_, queue_.size() / outChannels_);
  for (uint32_t b = 0; b < buffers->mNumberBuffers; ++b) buffers->mBuffers[b].mDataByteSize = count * 2;
  *frames = count;
  position_ += count;
  if (ended_ && queue_.empty() && flags) *flags |= qt::kQTMovieAudioExtractionComplete;
  return qt::noErr;
}

bool CAudioExtraction::ReadCurrentType() {
  IMFMediaType* type = nullptr;
  if (FAILED(reader_->GetCurrentMediaType(stream_, &type))) return false;
  const bool read = ReadType(type);
  SafeRelease(&type);
  return read;
}

bool CAudioExtraction::ReadType(IMFMediaType* type) {
  GUID subtype{};
  type->GetGUID(MF_MT_SUBTYPE, &subtype);
  UINT32 channels = 0, rate = 0, bits = 0;
  type->GetUINT32(MF_MT_AUDIO_NUM_CHANNELS, &channels);
  type->GetUINT32(MF_MT_AUDIO_SAMPLES_PER_SECOND, &rate);
  type->GetUINT32(MF_MT_AUDIO_BITS_PER_SAMPLE, &bits);
  isFloat_ = subtype == MFAudioFormat_Float;
  if (!(isFloat_ ? bits == 32 : (subtype == MFAudioFormat_PCM && bits == 16))) return false;
  if (channels < 1 || channels > kMaxChannels || rate < 1 || rate > 4000000) return false;
  channels_ = channels;
  inputRate_ = rate;
  // A later type (another description's, a change of the stream) is
  // converted to the first one's rate and the channels chosen.
  if (rate_ != 0) return true;
  rate_ = rate;
  sourceChannels_ = channels;
  outChannels_ = channels == 1 ? 1 : 2;
  // What the extraction gives before it is told otherwise: the stream's
  // rate and channels, 32-bit floating point, one buffer per channel.
  output_ = qt::AudioStreamBasicDescription{};
  output_.mSampleRate = rate;
  output_.mFormatID = qt::kAudioFormatLinearPCM;
  output_.mFormatFlags = qt::kAudioFormatFlagIsFloat | qt::kAudioFormatFlagIsPacked |
                         qt::kAudioFormatFlagIsNonInterleaved;
  output_.mBytesPerPacket = 4;
  output_.mFramesPerPacket = 1;
  output_.mBytesPerFrame = 4;
  output_.mChannelsPerFrame = channels;
  output_.mBitsPerChannel = 32;
  return true;
}

float CAudioExtraction::Sample(const BYTE* data, size_t frame, uint32_t channel) const {
  const size_t at = frame * channels_ + channel;
  if (isFloat_) {
    float v;
    std::memcpy(&v, data + at * 4, 4);
    return v;
  }
  int16_t v;
  std::memcpy(&v, data + at * 2, 2);
  return v / 32768.0f;
}

int16_t CAudioExtraction::ToInt16(float v) {
  const float scaled = std::round(v * 32768.0f);
  return static_cast<int16_t>(scaled > 32767.0f ? 32767 : scaled < -32768.0f ? -32768 : scaled);
}

void CAudioExtraction::Mix(const BYTE* data, size_t frame, float* out) const {
  if (outChannels_ == 1) {
    float sum = 0;
    for (uint32_t c = 0; c < channels_; ++c) sum += Sample(data, frame, c);
    out[0] = sum / static_cast<float>(channels_);
    return;
  }
  if (channels_ == 1) {
    out[0] = out[1] = Sample(data, frame, 0);
    return;
  }
  if (channels_ == 2) {
    out[0] = Sample(data, frame, 0);
    out[1] = Sample(data, frame, 1);
    return;
  }
  // Front left and right, the centre and the rear (or side) pairs of the
  // usual wave channel order, mixed down at -3 dB for what is not a front.
  float left = Sample(data, frame, 0), right = Sample(data, frame, 1);
  float weight = 1.0f;
  if (channels_ >= 3) {
    const float centre = Sample(data, frame, 2) * 0.7071f;
    left += centre;
    right += centre;
    weight += 0.7071f;
  }
  if (channels_ >= 6) {
    left += Sample(data, frame, 4) * 0.7071f;
    right += Sample(data, frame, 5) * 0.7071f;
    weight += 0.7071f;
  }
  out[0] = left / weight;
  out[1] = right / weight;
}

size_t CAudioExtraction::Convert(const BYTE* data, size_t frames) {
  converted_.clear();
  float mixed[2] = {};
  if (inputRate_ == rate_) {
    converted_.resize(frames * outChannels_);
    for (size_t f = 0; f < frames; ++f) Mix(data, f, &converted_[f * outChannels_]);
    return frames;
  }
  // Each frame made lies between the last frame taken and the next, phase_
  // of the way.
  const double step = static_cast<double>(inputRate_) / rate_;
  const size_t most = kMaxQueuedFrames * outChannels_;
  for (size_t f = 0; f < frames && converted_.size() < most; ++f) {
    Mix(data, f, mixed);
    if (!haveLast_) {
      haveLast_ = true;
      phase_ = 0;
    } else {
      for (; phase_ < 1.0 && converted_.size() < most; phase_ += step) {
        for (uint32_t c = 0; c < outChannels_; ++c) {
          converted_.push_back(last_[c] + (mixed[c] - last_[c]) * static_cast<float>(phase_));
        }
      }
      phase_ -= 1.0;
    }
    last_[0] = mixed[0];
    last_[1] = mixed[1];
  }
  return converted_.size() / outChannels_;
}

void CAudioExtraction::Queue(size_t first, size_t end) {
  for (size_t i = first * outChannels_; i < end * outChannels_; ++i) queue_.push_back(ToInt16(converted_[i]));
}

qt::OSStatus CAudioExtraction::ReadMore() {
  JoinApartment();
  if (media_) return ReadMoreFromTransform();
  IMFSample* sample = nullptr;
  DWORD actual = 0, flags = 0;
  LONGLONG timestamp = 0;
  const HRESULT hr = reader_->ReadSample(stream_, 0, &actual, &flags, &timestamp, &sample);
  if (FAILED(hr) || (flags & MF_SOURCE_READERF_ERROR)) {
    SafeRelease(&sample);
    return qt::audioExtractionErr;
  }
  if (flags & MF_SOURCE_READERF_CURRENTMEDIATYPECHANGED) {
    const uint32_t out = outChannels_;
    if (!ReadCurrentType()) {
      SafeRelease(&sample);
      return qt::audioExtractionErr;
    }
    outChannels_ = out;
  }
  if (flags & MF_SOURCE_READERF_ENDOFSTREAM) ended_ = true;
  if (!sample) return qt::noErr;
  if (readerStart_ == INT64_MIN) readerStart_ = timestamp;
  IMFMediaBuffer* buffer = nullptr;
  qt::OSStatus status = qt::noErr;
  if (SUCCEEDED(sample->ConvertToContiguousBuffer(&buffer)) && buffer) {
    BYTE* data = nullptr;
    DWORD max = 0, length = 0;
    if (SUCCEEDED(buffer->Lock(&data, &max, &length))) {
      const size_t frameBytes = size_t{channels_} * (isFloat_ ? 4 : 2);
      const size_t count = Convert(data, std::min<size_t>(length / frameBytes, kMaxQueuedFrames));
      size_t skip = 0;
      if (seekTarget_ >= 0) {
        // After a seek: the frames before the target are dropped (a buffer
        // wholly before it, all of them), and what the reader skipped past
        // the target is made up with silence.
        const int64_t at = Rescale(timestamp - readerStart_, rate_, kReferenceScale);
        if (at + static_cast<int64_t>(count) <= seekTarget_) {
          skip = count;
        } else if (at < seekTarget_) {
          skip = static_cast<size_t>(seekTarget_ - at);
          seekTarget_ = -1;
        } else {
          const size_t silence = static_cast<size_t>(std::min<int64_t>(at - seekTarget_, kMaxQueuedFrames));
          queue_.insert(queue_.end(), silence * outChannels_, 0);
          seekTarget_ = -1;
        }
      }
      // A buffer stamped with the time of the one before it replaces what
      // is left of that one: the earlier holds nothing of its own (a
      // remainder of the encoder's priming frames, say).
      if (timestamp == lastTimestamp_ && seekTarget_ < 0) {
        const size_t drop = std::min(lastQueued_, queue_.size() / outChannels_);
        queue_.resize(queue_.size() - drop * outChannels_);
      }
      const size_t before = queue_.size();
      Queue(skip, count);
      lastTimestamp_ = timestamp;
      lastQueued_ = (queue_.size() - before) / outChannels_;
      buffer->Unlock();
    } else {
      status = qt::audioExtractionErr;
    }
  }
  SafeRelease(&buffer);
  SafeRelease(&sample);
  return status;
}

qt::OSStatus CAudioExtraction::MoveTo(int64_t frame) {
  if (frame < 0) frame = 0;
  if (frame == position_) return qt::noErr;
  if (media_) return MoveTransformTo(frame);
  queue_.clear();
  lastQueued_ = 0;
  lastTimestamp_ = INT64_MIN;
  ended_ = false;
  // Time stamps count from the reader's first one (0 before anything was
  // read); positions from the start of the presentation. The reader goes a
  // little before the frame asked for, so that its decoder has warmed up
  // there.
  if (readerStart_ == INT64_MIN) readerStart_ = 0;
  const int64_t before = Rescale(kSeekPrerollTime, rate_, kReferenceScale);
  const int64_t preroll = frame > before ? frame - before : 0;
  if (FAILED(SeekReader(reader_, Rescale(preroll, kReferenceScale, rate_)))) return qt::audioExtractionErr;
  haveLast_ = false;
  seekTarget_ = frame;
  position_ = frame;
  return qt::noErr;
}

bool CAudioExtraction::OpenTransform(MediaState* media) {
  if (media->count == 0 || media->timeScale <= 0) return false;
  const std::vector<TimelineSpan>& spans = media->track->GetTimeline().GetSpans();
  if (spans.empty()) return false;
  {
    std::lock_guard<std::mutex> hold(movie_->lock);
    if (!ReadDescriptionConfigs(media->track, media->config, &configs_)) return false;
  }
  if (!std::all_of(configs_.begin(), configs_.end(), DecodesExactly)) return false;
  media_ = media;
  origin_ = media->displayStart;
  if (!Restart(0, spans.front().first, 0)) {
    media_ = nullptr;
    rate_ = 0;
    return false;
  }
  return true;
}

bool CAudioExtraction::MakeTransform(uint32_t description) {
  if (transform_) {
    transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_END_STREAMING, 0);
    SafeRelease(&transform_);
  }
  if (description < 1 || description > configs_.size()) return false;
  const DecoderConfig& config = configs_[description - 1];
  IMFTransform* transform = nullptr;
  if (FAILED(CreateDecoder(config.codec, &transform))) return false;
  IMFMediaType* input = nullptr;
  HRESULT hr = MakeInputType(config, &input);
  if (SUCCEEDED(hr)) hr = transform->SetInputType(0, input, 0);
  SafeRelease(&input);
  transform_ = transform;
  if (FAILED(hr) || !ChooseTransformOutput()) {
    SafeRelease(&transform_);
    return false;
  }
  transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING, 0);
  transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0);
  description_ = description;
  haveLast_ = false;  // sound of another rate starts its own interpolation
  return true;
}

uint32_t CAudioExtraction::DescriptionOf(uint32_t index) const {
  const uint32_t description = media_->track->GetSampleDescriptionIndex(index);
  return description == 0 ? std::max<uint32_t>(description_, 1) : description;
}

bool CAudioExtraction::ChooseTransformOutput() {
  for (const GUID& wanted : {MFAudioFormat_PCM, MFAudioFormat_Float}) {
    for (DWORD index = 0; index < 64; ++index) {
      IMFMediaType* type = nullptr;
      if (FAILED(transform_->GetOutputAvailableType(0, index, &type)) || !type) break;
      GUID subtype{};
      UINT32 bits = 0;
      type->GetGUID(MF_MT_SUBTYPE, &subtype);
      type->GetUINT32(MF_MT_AUDIO_BITS_PER_SAMPLE, &bits);
      const bool fits = subtype == wanted && bits == (wanted == MFAudioFormat_PCM ? 16u : 32u);
      if (fits && SUCCEEDED(transform_->SetOutputType(0, type, 0)) && ReadType(type)) {
        SafeRelease(&type);
        return true;
      }
      SafeRelease(&type);
    }
  }
  return false;
}

bool CAudioExtraction::Restart(uint32_t span, uint32_t sample, int64_t target) {
  uint32_t description = 0;
  {
    std::lock_guard<std::mutex> hold(movie_->lock);
    description = DescriptionOf(sample);
  }
  if (transform_ && description == description_) {
    transform_->ProcessMessage(MFT_MESSAGE_COMMAND_FLUSH, 0);
  } else if (!MakeTransform(description)) {
    return false;
  }
  switching_ = false;
  haveLast_ = false;
  span_ = span;
  next_ = sample;
  placed_ = false;
  discardUntil_ = target;
  inputEnded_ = false;
  drainSent_ = false;
  ended_ = false;
  queue_.clear();
  position_ = target;
  return true;
}

bool CAudioExtraction::FeedNext(qt::OSStatus* status) {
  *status = qt::noErr;
  std::lock_guard<std::mutex> hold(movie_->lock);
  CTrack& track = *media_->track;
  const CPresentationTimeline& timeline = track.GetTimeline();
  const std::vector<TimelineSpan>& spans = timeline.GetSpans();
  const uint32_t scale = static_cast<uint32_t>(media_->timeScale);
  while (span_ < spans.size()) {
    const TimelineSpan& span = spans[span_];
    if (next_ > int64_t{span.last}) {
      if (++span_ < spans.size()) next_ = spans[span_].first;
      continue;
    }
    const auto index = static_cast<uint32_t>(next_);
    const uint32_t description = DescriptionOf(index);
    if (description != description_) {
      nextDescription_ = description;
      switching_ = true;
      return false;
    }
    int32_t result = 0;
    const int64_t time = timeline.GetPresentationTime(span, index, scale, &result);
    if (result < 0) return false;
    uint64_t offset = 0;
    uint32_t size = 0;
    track.LocateSample(index, &offset, &size, &result);
    if (result < 0 || size > (64u << 20)) return false;
    bytes_.resize(size);
    uint32_t got = size;
    if (size > 0) track.ReadSample(index, bytes_.data(), &got, &result);
    if (result < 0 || got != size) return false;
    ++next_;
    if (!placed_) {
      firstTime_ = time;
      placed_ = true;
      nextFrame_ = Rescale(time - origin_, rate_, media_->timeScale);
    }
    IMFSample* sample = nullptr;
    if (FAILED(MakeSample(bytes_.data(), bytes_.size(), Rescale(time - origin_, kReferenceScale, media_->timeScale),
                          Rescale(DecodeDuration(*media_, index), kReferenceScale, media_->timeScale), &sample))) {
      *status = qt::memFullErr;
      return false;
    }
    bool notAccepting = false;
    HRESULT hr = GiveInput(transform_, sample, &notAccepting);
    SafeRelease(&sample);
    // A decoder full of output is not asked for input (it is drained first);
    // a packet it rejects is skipped, as ffmpeg skips it.
    (void)hr;
    return true;
  }
  return false;
}

qt::OSStatus CAudioExtraction::ReadMoreFromTransform() {
  for (int rounds = 0; rounds < 4096; ++rounds) {
    if (!transform_) return qt::audioExtractionErr;
    IMFSample* sample = nullptr;
    const HRESULT hr = PullOutput(transform_, &sample);
    if (hr == MF_E_TRANSFORM_STREAM_CHANGE) {
      if (!ChooseTransformOutput()) return qt::audioExtractionErr;
      continue;
    }
    if (hr == MF_E_TRANSFORM_NEED_MORE_INPUT) {
      if (!inputEnded_ && !switching_) {
        qt::OSStatus status = qt::noErr;
        if (!FeedNext(&status)) {
          if (status != qt::noErr) return status;
          if (!switching_) inputEnded_ = true;
        }
        continue;
      }
      if (!drainSent_) {
        transform_->ProcessMessage(MFT_MESSAGE_COMMAND_DRAIN, 0);
        drainSent_ = true;
        continue;
      }
      if (switching_) {
        // The old description's last frames are out: on with a decoder of the new one.
        if (!MakeTransform(nextDescription_)) return qt::audioExtractionErr;
        switching_ = false;
        drainSent_ = false;
        continue;
      }
      ended_ = true;
      return qt::noErr;
    }
    if (FAILED(hr) || !sample) return qt::audioExtractionErr;
    IMFMediaBuffer* buffer = nullptr;
    qt::OSStatus status = qt::noErr;
    if (SUCCEEDED(sample->ConvertToContiguousBuffer(&buffer)) && buffer) {
      BYTE* data = nullptr;
      DWORD max = 0, length = 0;
      if (SUCCEEDED(buffer->Lock(&data, &max, &length))) {
        const size_t frameBytes = size_t{channels_} * (isFloat_ ? 4 : 2);
        const size_t count = Convert(data, std::min(static_cast<size_t>(length) / frameBytes, kMaxQueuedFrames));
        const int64_t at = nextFrame_;
        nextFrame_ += static_cast<int64_t>(count);
        // What lies before the position is dropped; a first frame that begins
        // after it is preceded by silence.
        if (at > discardUntil_ && queue_.empty() && position_ == discardUntil_) {
          const size_t silence = static_cast<size_t>(std::min<int64_t>(at - discardUntil_, kMaxQueuedFrames));
          queue_.insert(queue_.end(), silence * outChannels_, 0);
        }
        const size_t skip = static_cast<size_t>(std::clamp<int64_t>(discardUntil_ - at, 0, static_cast<int64_t>(count)));
        Queue(skip, count);
        discardUntil_ = std::max(discardUntil_, at + static_cast<int64_t>(count));
        buffer->Unlock();
      } else {
        status = qt::audioExtractionErr;
      }
    }
    SafeRelease(&buffer);
    SafeRelease(&sample);
    return status;
  }
  return qt::audioExtractionErr;
}

qt::OSStatus CAudioExtraction::MoveTransformTo(int64_t frame) {
  const int64_t rate = std::max<int64_t>(rate_, 1);
  if (frame > position_ && frame - position_ <= kDecodeOnSeconds * rate) {
    // Decoding on: what is queued up to the frame goes, then what comes.
    const size_t queued = queue_.size() / outChannels_;
    const size_t drop = static_cast<size_t>(std::min<int64_t>(frame - position_, static_cast<int64_t>(queued)));
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(drop * outChannels_));
    discardUntil_ = std::max(discardUntil_, frame);
    position_ = frame;
    return qt::noErr;
  }
  const std::vector<TimelineSpan>& spans = media_->track->GetTimeline().GetSpans();
  if (frame <= kDecodeOnSeconds * rate) {
    return Restart(0, spans.front().first, frame) ? qt::noErr : qt::audioExtractionErr;
  }
  uint32_t span = 0, sample = 0;
  {
    std::lock_guard<std::mutex> hold(movie_->lock);
    const int64_t time = SaturatingAdd(origin_, Rescale(frame, media_->timeScale, rate));
    if (!media_->track->GetTimeline().FindStart(time, static_cast<uint32_t>(media_->timeScale), &span, &sample)) {
      span = static_cast<uint32_t>(spans.size() - 1);
      sample = spans.back().last;
    }
  }
  const uint32_t first = spans[span].first;
  sample = sample - std::min(sample - first, kPrerollSamples);
  return Restart(span, sample, frame) ? qt::noErr : qt::audioExtractionErr;
}

}  // namespace mf_toolbox

#endif  // _WIN32
