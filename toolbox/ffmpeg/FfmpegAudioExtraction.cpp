#include "toolbox/ffmpeg/FfmpegAudioExtraction.h"

#include <cmath>
#include <cstring>
#include <new>

extern "C" {
#include <libavutil/mathematics.h>
}

#include "toolbox/ffmpeg/FfmpegMovie.h"

namespace ffmpeg_toolbox {

namespace {

constexpr uint32_t kOutputFlags =
    qt::kAudioFormatFlagIsSignedInteger | qt::kAudioFormatFlagIsPacked | qt::kAudioFormatFlagIsNonInterleaved;
constexpr size_t kLayoutHeaderBytes = 12;
constexpr size_t kChannelDescriptionBytes = 20;
constexpr uint32_t kUseChannelDescriptions = 0;
constexpr uint32_t kUnknownLabel = 0xFFFFFFFFu;

bool Is(qt::FourCharCode propClass, qt::FourCharCode propID, qt::FourCharCode wantedClass, qt::FourCharCode wantedID) {
  return propClass == wantedClass && propID == wantedID;
}

bool IsDescription(qt::FourCharCode c, qt::FourCharCode id) {
  return Is(c, id, qt::kQTPropertyClass_MovieAudioExtraction_Audio,
            qt::kQTMovieAudioExtractionAudioPropertyID_AudioStreamBasicDescription);
}
bool IsLayout(qt::FourCharCode c, qt::FourCharCode id) {
  return Is(c, id, qt::kQTPropertyClass_MovieAudioExtraction_Audio,
            qt::kQTMovieAudioExtractionAudioPropertyID_AudioChannelLayout);
}
bool IsTime(qt::FourCharCode c, qt::FourCharCode id) {
  return Is(c, id, qt::kQTPropertyClass_MovieAudioExtraction_Movie, qt::kQTMovieAudioExtractionMoviePropertyID_CurrentTime);
}

// Core Audio's label of one of FFmpeg's channels.
uint32_t ChannelLabel(AVChannel channel) {
  switch (channel) {
    case AV_CHAN_FRONT_LEFT: return 1;
    case AV_CHAN_FRONT_RIGHT: return 2;
    case AV_CHAN_FRONT_CENTER: return 3;
    case AV_CHAN_LOW_FREQUENCY: return 4;
    case AV_CHAN_BACK_LEFT: return 5;
    case AV_CHAN_BACK_RIGHT: return 6;
    case AV_CHAN_FRONT_LEFT_OF_CENTER: return 7;
    case AV_CHAN_FRONT_RIGHT_OF_CENTER: return 8;
    case AV_CHAN_BACK_CENTER: return 9;
    case AV_CHAN_SIDE_LEFT: return 10;
    case AV_CHAN_SIDE_RIGHT: return 11;
    case AV_CHAN_TOP_CENTER: return 12;
    case AV_CHAN_TOP_FRONT_LEFT: return 13;
    case AV_CHAN_TOP_FRONT_CENTER: return 14;
    case AV_CHAN_TOP_FRONT_RIGHT: return 15;
    case AV_CHAN_TOP_BACK_LEFT: return 16;
    case AV_CHAN_TOP_BACK_CENTER: return 17;
    case AV_CHAN_TOP_BACK_RIGHT: return 18;
    default: return kUnknownLabel;
  }
}

}  // namespace

qt::OSStatus CAudioExtraction::Begin(MovieState& movie, std::unique_ptr<CAudioExtraction>* extraction) {
  if (extraction == nullptr) return qt::paramErr;
  extraction->reset();
  MediaState* chosen = nullptr;
  for (const auto& track : movie.tracks) {
    if (track->media.kind != TrackKindAudio || !track->enabled) continue;
    if (chosen == nullptr || track->media.duration >= chosen->duration) chosen = &track->media;
  }
  if (chosen == nullptr) return qt::audioExtractionErr;
  std::unique_ptr<CAudioExtraction> begun(new (std::nothrow) CAudioExtraction);
  if (!begun) return qt::memFullErr;
  const qt::OSStatus status = CAudioDecoder::Open(chosen, &begun->decoder_);
  if (status != qt::noErr) return status;
  *extraction = std::move(begun);
  return qt::noErr;
}

qt::AudioStreamBasicDescription CAudioExtraction::GetDescription() const {
  qt::AudioStreamBasicDescription description{};
  description.mSampleRate = decoder_->GetSampleRate();
  description.mFormatID = qt::kAudioFormatLinearPCM;
  description.mFormatFlags = kOutputFlags;
  description.mBytesPerPacket = 2;
  description.mFramesPerPacket = 1;
  description.mBytesPerFrame = 2;
  description.mChannelsPerFrame = static_cast<uint32_t>(decoder_->GetChannels());
  description.mBitsPerChannel = 16;
  return description;
}

std::vector<uint8_t> CAudioExtraction::GetSourceLayout() const {
  // A layout of unnamed channels is taken as the usual one for its count.
  AVChannelLayout source{};
  const AVChannelLayout& given = decoder_->GetSourceLayout();
  if (given.order == AV_CHANNEL_ORDER_UNSPEC) {
    av_channel_layout_default(&source, given.nb_channels);
  } else if (av_channel_layout_copy(&source, &given) < 0) {
    av_channel_layout_default(&source, given.nb_channels);
  }
  const int channels = std::max(source.nb_channels, 0);
  AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO, stereo = AV_CHANNEL_LAYOUT_STEREO;
  qt::AudioChannelLayout head{};
  size_t descriptions = 0;
  if (av_channel_layout_compare(&source, &mono) == 0) {
    head.mChannelLayoutTag = qt::kAudioChannelLayoutTag_Mono;
  } else if (av_channel_layout_compare(&source, &stereo) == 0) {
    head.mChannelLayoutTag = qt::kAudioChannelLayoutTag_Stereo;
  } else {
    head.mChannelLayoutTag = kUseChannelDescriptions;
    descriptions = static_cast<size_t>(std::min(channels, 64));
    head.mNumberChannelDescriptions = static_cast<uint32_t>(descriptions);
  }
  std::vector<uint8_t> layout(kLayoutHeaderBytes + descriptions * kChannelDescriptionBytes, 0);
  std::memcpy(layout.data(), &head, kLayoutHeaderBytes);
  for (size_t i = 0; i < descriptions; ++i) {
    const uint32_t label = ChannelLabel(av_channel_layout_channel_from_index(&source, static_cast<unsigned>(i)));
    std::memcpy(layout.data() + kLayoutHeaderBytes + i * kChannelDescriptionBytes, &label, sizeof label);
  }
  av_channel_layout_uninit(&source);
  return layout;
}

qt::OSStatus CAudioExtraction::GetPropertyInfo(qt::FourCharCode propClass, qt::FourCharCode propID,
                                              uint32_t* size) const {
  uint32_t needed = 0;
  if (IsDescription(propClass, propID)) {
    needed = sizeof(qt::AudioStreamBasicDescription);
  } else if (IsLayout(propClass, propID)) {
    needed = static_cast<uint32_t>(GetSourceLayout().size());
  } else if (IsTime(propClass, propID)) {
    needed = sizeof(qt::TimeRecord);
  } else {
    return qt::paramErr;
  }
  if (size != nullptr) *size = needed;
  return qt::noErr;
}

qt::OSStatus CAudioExtraction::GetProperty(qt::FourCharCode propClass, qt::FourCharCode propID, uint32_t size,
                                          void* value, uint32_t* sizeUsed) const {
  if (value == nullptr) return qt::paramErr;
  std::vector<uint8_t> bytes;
  if (IsDescription(propClass, propID)) {
    const qt::AudioStreamBasicDescription description = GetDescription();
    bytes.resize(sizeof description);
    std::memcpy(bytes.data(), &description, sizeof description);
  } else if (IsLayout(propClass, propID)) {
    bytes = GetSourceLayout();
  } else if (IsTime(propClass, propID)) {
    qt::TimeRecord time{};
    time.value = decoder_->GetPosition();
    time.scale = decoder_->GetSampleRate();
    bytes.resize(sizeof time);
    std::memcpy(bytes.data(), &time, sizeof time);
  } else {
    return qt::paramErr;
  }
  if (size < bytes.size()) return qt::paramErr;
  std::memcpy(value, bytes.data(), bytes.size());
  if (sizeUsed != nullptr) *sizeUsed = static_cast<uint32_t>(bytes.size());
  return qt::noErr;
}

qt::OSStatus CAudioExtraction::SetProperty(qt::FourCharCode propClass, qt::FourCharCode propID, uint32_t size,
                                          const void* value) {
  if (value == nullptr) return qt::paramErr;
  if (IsDescription(propClass, propID)) {
    qt::AudioStreamBasicDescription wanted{};
    if (size < sizeof wanted) return qt::paramErr;
    std::memcpy(&wanted, value, sizeof wanted);
    const uint32_t forbidden = qt::kAudioFormatFlagIsFloat | qt::kAudioFormatFlagIsBigEndian;
    const bool rateKept = wanted.mSampleRate == 0 || std::fabs(wanted.mSampleRate - decoder_->GetSampleRate()) < 0.5;
    if (wanted.mFormatID != qt::kAudioFormatLinearPCM || wanted.mBitsPerChannel != 16 ||
        (wanted.mFormatFlags & qt::kAudioFormatFlagIsSignedInteger) == 0 ||
        (wanted.mFormatFlags & qt::kAudioFormatFlagIsNonInterleaved) == 0 || (wanted.mFormatFlags & forbidden) != 0 ||
        wanted.mBytesPerPacket != 2 || wanted.mFramesPerPacket != 1 || wanted.mBytesPerFrame != 2 || !rateKept ||
        (wanted.mChannelsPerFrame != 1 && wanted.mChannelsPerFrame != 2)) {
      return qt::paramErr;
    }
    return decoder_->SetChannels(static_cast<int>(wanted.mChannelsPerFrame));
  }
  if (IsLayout(propClass, propID)) {
    uint32_t tag = 0;
    if (size < sizeof tag) return qt::paramErr;
    std::memcpy(&tag, value, sizeof tag);
    if (tag == qt::kAudioChannelLayoutTag_Mono) return decoder_->SetChannels(1);
    if (tag == qt::kAudioChannelLayoutTag_Stereo) return decoder_->SetChannels(2);
    return qt::paramErr;
  }
  if (IsTime(propClass, propID)) {
    qt::TimeRecord time{};
    if (size < sizeof time) return qt::paramErr;
    std::memcpy(&time, value, sizeof time);
    if (time.scale <= 0 || time.value < 0) return qt::paramErr;
    return decoder_->MoveTo(av_rescale_rnd(time.value, decoder_->GetSampleRate(), time.scale, AV_ROUND_DOWN));
  }
  return qt::paramErr;
}

qt::OSStatus CAudioExtraction::Fill(uint32_t* frames, qt::AudioBufferList* buffers, uint32_t* flags) {
  if (frames == nullptr || buffers == nullptr) return qt::paramErr;
  if (flags != nullptr) *flags = 0;
  const int channels = decoder_->GetChannels();
  if (buffers->mNumberBuffers != static_cast<uint32_t>(channels)) return qt::paramErr;
  uint8_t* planes[qt::kMaxAudioBuffers] = {};
  int64_t room = *frames;
  for (int c = 0; c < channels; ++c) {
    const qt::AudioBuffer& buffer = buffers->mBuffers[c];
    if (buffer.mData == nullptr) return qt::paramErr;
    planes[c] = static_cast<uint8_t*>(buffer.mData);
    room = std::min<int64_t>(room, buffer.mDataByteSize / 2);
  }
  int64_t copied = 0;
  bool complete = false;
  const qt::OSStatus status = decoder_->Read(planes, room, &copied, &complete);
  *frames = status == qt::noErr ? static_cast<uint32_t>(copied) : 0;
  if (status == qt::noErr && complete && flags != nullptr) *flags |= qt::kQTMovieAudioExtractionComplete;
  return status;
}

}  // namespace ffmpeg_toolbox
