// Audio extraction of CQuickTimeSession: the movie's sound as 16-bit signed
// little-endian PCM, mono or stereo (more channels are mixed down to stereo),
// at the toolbox's own sample rate; the WAVEFORMATEX the audio pin offers; and
// the copies of extracted audio into delivery buffers as interleaved frames.
// The toolbox fills one non-interleaved buffer per channel, 4096 frames at most
// per fill.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "decoding/QuickTimeSession.h"

namespace {

// The highest rate the session extracts at: a second of stereo at this rate is
// 16 MB. A description beyond it (or not a number) is refused.
constexpr double kMaxSampleRate = 4000000.0;
// The largest channel layout read (a head and 20-byte descriptions).
constexpr uint32_t kMaxChannelLayoutBytes = 1u << 20;

uint32_t WholeRate(double rate) {
  if (!(rate >= 0.0) || rate > 4294967295.0) return 0;
  return static_cast<uint32_t>(rate);
}

}  // namespace

int16_t CQuickTimeSession::StartAudioExtraction() {
  if (initialised_ == 0) return static_cast<int16_t>(kSessionNotInitialised);
  if (audioTrackCount_ <= 0) return 0;
  const int32_t status = BeginAudioExtraction();
  BuildAudioWaveFormat();
  return static_cast<int16_t>(status);
}

int32_t CQuickTimeSession::BeginAudioExtraction() {
  if (extraction_ != nullptr) return 0;
  if (!toolbox_) return kSessionNotInitialised;
  qt::IMovieToolbox& tb = *toolbox_;
  qt::MovieAudioExtraction extraction = nullptr;
  qt::OSStatus status = tb.MovieAudioExtractionBegin(movie_, 0, &extraction);
  if (status != 0) {
    if (extraction != nullptr) tb.MovieAudioExtractionEnd(extraction);
    return status;
  }
  extraction_ = extraction;

  // The channel layout asked for: mono stays mono, anything else is stereo.
  uint32_t layoutSize = 0;
  if (tb.MovieAudioExtractionGetPropertyInfo(extraction_, qt::kQTPropertyClass_MovieAudioExtraction_Audio,
                                             qt::kQTMovieAudioExtractionAudioPropertyID_AudioChannelLayout,
                                             &layoutSize) == 0) {
    if (layoutSize > kMaxChannelLayoutBytes) return qt::memFullErr;
    const size_t bytes = layoutSize < sizeof(qt::AudioChannelLayout) ? sizeof(qt::AudioChannelLayout) : layoutSize;
    auto* layout = static_cast<qt::AudioChannelLayout*>(std::calloc(1, bytes));
    if (layout == nullptr) return qt::memFullErr;
    uint32_t used = 0;
    status = tb.MovieAudioExtractionGetProperty(extraction_, qt::kQTPropertyClass_MovieAudioExtraction_Audio,
                                                qt::kQTMovieAudioExtractionAudioPropertyID_AudioChannelLayout,
                                                layoutSize, layout, &used);
    if (status != 0) {
      std::free(layout);
      return status;
    }
    layout->mChannelLayoutTag =
        properties_.channels == 1 ? qt::kAudioChannelLayoutTag_Mono : qt::kAudioChannelLayoutTag_Stereo;
    // The tag alone: four bytes.
    status =
        tb.MovieAudioExtractionSetProperty(extraction_, qt::kQTPropertyClass_MovieAudioExtraction_Audio,
                                           qt::kQTMovieAudioExtractionAudioPropertyID_AudioChannelLayout, 4, layout);
    std::free(layout);
    if (status != 0) return status;
  }

  qt::AudioStreamBasicDescription description{};
  uint32_t used = 0;
  status = tb.MovieAudioExtractionGetProperty(extraction_, qt::kQTPropertyClass_MovieAudioExtraction_Audio,
                                              qt::kQTMovieAudioExtractionAudioPropertyID_AudioStreamBasicDescription,
                                              sizeof(description), &description, &used);
  if (status != 0) return status;
  if (!(description.mSampleRate >= 1.0 && description.mSampleRate <= kMaxSampleRate)) return qt::paramErr;

  // 16-bit signed integers, one buffer per channel, the toolbox's own rate.
  description.mFormatID = qt::kAudioFormatLinearPCM;
  description.mFormatFlags =
      qt::kAudioFormatFlagIsSignedInteger | qt::kAudioFormatFlagIsPacked | qt::kAudioFormatFlagIsNonInterleaved;
  description.mBytesPerPacket = 2;
  description.mFramesPerPacket = 1;
  description.mBytesPerFrame = 2;
  description.mBitsPerChannel = 16;
  description.mChannelsPerFrame = properties_.channels == 1 ? 1 : 2;
  extractionDescription_ = description;

  properties_.channels = static_cast<int16_t>(description.mChannelsPerFrame);
  properties_.bitsPerSample = 16;
  properties_.sampleRate = WholeRate(description.mSampleRate);
  properties_.audioFrames = static_cast<double>(properties_.sampleRate) * properties_.audioSeconds;

  status = tb.MovieAudioExtractionSetProperty(extraction_, qt::kQTPropertyClass_MovieAudioExtraction_Audio,
                                              qt::kQTMovieAudioExtractionAudioPropertyID_AudioStreamBasicDescription,
                                              sizeof(extractionDescription_), &extractionDescription_);
  if (status != 0) return status;

  FreeBufferList();
  bufferList_ = new (std::nothrow) qt::AudioBufferList{};
  if (bufferList_ == nullptr) return qt::memFullErr;
  bufferList_->mNumberBuffers = extractionDescription_.mChannelsPerFrame;
  for (uint32_t b = 0; b < bufferList_->mNumberBuffers; ++b) {
    qt::AudioBuffer& buffer = bufferList_->mBuffers[b];
    buffer.mNumberChannels = 1;
    buffer.mDataByteSize = extractionDescription_.mBytesPerFrame * kFramesPerFill;
    buffer.mData = new (std::nothrow) uint8_t[buffer.mDataByteSize];
    if (buffer.mData == nullptr) {
      FreeBufferList();
      return qt::memFullErr;
    }
  }
  return 0;
}

void CQuickTimeSession::FreeBufferList() {
  if (bufferList_ == nullptr) return;
  for (uint32_t b = 0; b < bufferList_->mNumberBuffers && b < qt::kMaxAudioBuffers; ++b) {
    delete[] static_cast<uint8_t*>(bufferList_->mBuffers[b].mData);
  }
  delete bufferList_;
  bufferList_ = nullptr;
}

void CQuickTimeSession::EndAudioExtraction() {
  if (extraction_ != nullptr) {
    if (toolbox_) toolbox_->MovieAudioExtractionEnd(extraction_);
    extraction_ = nullptr;
  }
  FreeBufferList();
}

void CQuickTimeSession::BuildAudioWaveFormat() {
  const qt::AudioStreamBasicDescription& d = extractionDescription_;
  WAVEFORMATEX format{};
  format.wFormatTag = 1;  // PCM
  format.nChannels = static_cast<WORD>(d.mChannelsPerFrame > 2 ? 2 : d.mChannelsPerFrame);
  format.nSamplesPerSec = WholeRate(d.mSampleRate);
  format.wBitsPerSample = static_cast<WORD>(d.mBitsPerChannel);
  format.nBlockAlign = static_cast<WORD>((d.mBitsPerChannel / 8) * format.nChannels);
  format.nAvgBytesPerSec = format.nBlockAlign * format.nSamplesPerSec;
  format.cbSize = 0;
  waveFormat_ = format;
}

int64_t CQuickTimeSession::AudioBytesForFrames(int64_t frames) const {
  const uint64_t frameBytes =
      uint64_t{extractionDescription_.mChannelsPerFrame} * extractionDescription_.mBytesPerFrame;
  return static_cast<int64_t>(frameBytes * static_cast<uint64_t>(frames));
}

// The extraction loop shared by ExtractAudio and ExtractNextAudioSecond.
// timeSet says whether the current time was set (before it the counters are
// not touched), complete whether the last fill carried the complete flag,
// lastFill that fill's status.
int32_t CQuickTimeSession::ExtractInto(uint8_t* dst, int64_t startFrame, int64_t wanted, uint32_t* bytesOut,
                                       uint32_t* framesOut, bool* timeSet, bool* complete, int32_t* lastFill) {
  *timeSet = false;
  *complete = false;
  *lastFill = 0;
  if (dst == nullptr || bytesOut == nullptr || framesOut == nullptr) return kSessionNullRecord;
  // An extraction that could not start has no buffers to read.
  if (extraction_ == nullptr || bufferList_ == nullptr || !toolbox_) return qt::audioExtractionErr;
  const uint32_t bufferCount = bufferList_->mNumberBuffers;
  const uint32_t frameBytes = extractionDescription_.mBytesPerFrame;
  if (bufferCount == 0 || bufferCount > qt::kMaxAudioBuffers || frameBytes == 0 || frameBytes > 8) {
    return qt::audioExtractionErr;
  }
  qt::IMovieToolbox& tb = *toolbox_;

  qt::TimeRecord time{};
  time.value = startFrame;
  time.scale = static_cast<int32_t>(WholeRate(extractionDescription_.mSampleRate));
  time.base = 0;
  const qt::OSStatus timeStatus =
      tb.MovieAudioExtractionSetProperty(extraction_, qt::kQTPropertyClass_MovieAudioExtraction_Movie,
                                         qt::kQTMovieAudioExtractionMoviePropertyID_CurrentTime, sizeof(time), &time);
  if (timeStatus != 0) return timeStatus;
  *timeSet = true;
  *bytesOut = 0;
  *framesOut = 0;

  // Never more than the caller's buffer holds: AudioBytesForFrames(wanted).
  const int64_t capacity = wanted > 0 ? AudioBytesForFrames(wanted) : 0;
  const int64_t outputFrameBytes = int64_t{frameBytes} * bufferCount;
  int64_t written = 0;
  int64_t remaining = wanted;
  uint32_t request = kFramesPerFill;
  qt::OSStatus status = 0;
  uint32_t flags = 0;
  for (;;) {
    const int64_t room = (capacity - written) / outputFrameBytes;
    if (room <= 0) break;
    if (request > room) request = static_cast<uint32_t>(room);
    // A copy of the list for each fill: the toolbox may rewrite sizes and
    // addresses in it, the session's own list keeps its buffers.
    qt::AudioBufferList list = *bufferList_;
    uint32_t frames = request;
    flags = 0;
    status = tb.MovieAudioExtractionFillBuffer(extraction_, &frames, &list, &flags);
    *lastFill = status;
    if (status != 0 || frames == 0) break;
    if (frames > request) frames = request;
    uint8_t* out = dst + written;
    for (uint32_t f = 0; f < frames; ++f) {
      for (uint32_t b = 0; b < bufferCount; ++b) {
        std::memcpy(out, static_cast<const uint8_t*>(bufferList_->mBuffers[b].mData) + size_t{f} * frameBytes,
                    frameBytes);
        out += frameBytes;
      }
    }
    written += int64_t{frames} * outputFrameBytes;
    *bytesOut += frameBytes * bufferCount * frames;
    *framesOut += frames;
    remaining -= frames;
    if (remaining < frames || (flags & qt::kQTMovieAudioExtractionComplete) != 0) break;
    request = frames;
  }
  *complete = (flags & qt::kQTMovieAudioExtractionComplete) != 0;
  return *complete ? kSessionEndOfStream : status;
}

int32_t CQuickTimeSession::ExtractAudio(uint8_t* dst, int64_t startFrame, int64_t wanted, uint32_t* bytesOut,
                                        uint32_t* framesOut) {
  bool timeSet = false;
  bool complete = false;
  int32_t lastFill = 0;
  return ExtractInto(dst, startFrame, wanted, bytesOut, framesOut, &timeSet, &complete, &lastFill);
}

int32_t CQuickTimeSession::ExtractNextAudioSecond() {
  AudioChunkState* chunk = audioChunk_.get();
  if (chunk == nullptr) return kSessionNullRecord;
  int64_t wanted = properties_.sampleRate;
  // The rate may have changed since the chunk was made (a later start of the
  // extraction): the buffer follows it, and never less than a second is asked.
  const int64_t secondBytes = AudioBytesForFrames(wanted);
  if (extraction_ != nullptr && secondBytes > chunk->bufferBytes) {
    auto* bigger = new (std::nothrow) uint8_t[static_cast<size_t>(secondBytes)];
    if (bigger == nullptr) {
      chunk->status = kSessionOutOfMemory;
      return chunk->status;
    }
    delete[] chunk->buffer;
    chunk->buffer = bigger;
    chunk->bufferBytes = secondBytes;
  }
  bool timeSet = false;
  bool complete = false;
  int32_t lastFill = 0;
  uint32_t bytes = 0;
  uint32_t frames = 0;
  const int32_t result =
      ExtractInto(chunk->buffer, chunk->position, wanted, &bytes, &frames, &timeSet, &complete, &lastFill);
  if (!timeSet) {
    chunk->status = result;
    return result;
  }
  chunk->framesRead = frames;
  chunk->bytesRead = bytes;
  if (complete) {
    chunk->position += frames;
    chunk->status = kSessionEndOfStream;
  } else if (lastFill != 0 || frames == 0) {
    chunk->status = lastFill;
  } else {
    chunk->position += frames;
    chunk->status = 0;
  }
  return chunk->status;
}

int32_t CQuickTimeSession::CreateAudioChunkState() {
  const int64_t bytes = AudioBytesForFrames(properties_.sampleRate);
  if (bytes < 0 || bytes > int64_t{4} * static_cast<int64_t>(kMaxSampleRate)) return kSessionOutOfMemory;
  std::unique_ptr<AudioChunkState> chunk(new (std::nothrow) AudioChunkState());
  if (!chunk) return kSessionOutOfMemory;
  chunk->buffer = new (std::nothrow) uint8_t[bytes > 0 ? static_cast<size_t>(bytes) : 1]();
  if (chunk->buffer == nullptr) return kSessionOutOfMemory;
  chunk->bufferBytes = bytes;
  if (audioChunk_) delete[] audioChunk_->buffer;
  audioChunk_ = std::move(chunk);
  return 0;
}
