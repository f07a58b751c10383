// The sound of one track as 16-bit signed PCM, one plane per output channel,
// at the source's sample rate: the movie model's samples on the track's
// presentation time line, libavcodec's decoder, and libswresample mixing the
// source's channels to mono or stereo as ffmpeg's `-ac` does.
//
// Position 0 is the track's first shown moment (its display start); each
// decoded frame is placed by the presentation time of the sample it came
// from, so that what an edit's media time cuts from inside a sample (AAC's
// priming) is trimmed to the frame, and samples the edits leave out are not
// decoded at all.
//
// Each sample decodes with the configuration of the sample description it
// names: where the description changes, the decoder gives its last frames
// and is opened again with the new one; whatever the new rate and layout,
// the sound goes on at the first description's rate and the asked channels.
//
// Moving to a position within a minute ahead decodes on, dropping the frames
// up to it; moving to a position within the first minute decodes again from
// the start; either gives exactly what decoding straight through gives.
// Further moves start the decoder some samples before the position, so that
// it has settled (overlapped transforms, bit reservoirs) by the time it gets
// there, and drop the decoded frames up to the exact one.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "toolbox/ffmpeg/FfmpegInput.h"

extern "C" {
#include <libavutil/channel_layout.h>
}

struct SwrContext;

namespace ffmpeg_toolbox {

struct MediaState;

class CAudioDecoder {
 public:
  // audioExtractionErr when the stream has no decoder or no sample rate.
  static qt::OSStatus Open(MediaState* media, std::unique_ptr<CAudioDecoder>* decoder);
  ~CAudioDecoder();
  CAudioDecoder(const CAudioDecoder&) = delete;
  CAudioDecoder& operator=(const CAudioDecoder&) = delete;

  int GetSampleRate() const { return sampleRate_; }
  const AVChannelLayout& GetSourceLayout() const { return sourceLayout_; }
  int GetChannels() const { return channels_; }
  // 1 or 2 output channels; what was already converted is converted again.
  qt::OSStatus SetChannels(int channels);

  int64_t GetPosition() const { return position_; }
  qt::OSStatus MoveTo(int64_t position);

  // Up to `frames` frames of native 16-bit samples into planes[0 ..
  // GetChannels()) (any alignment); *copied frames were written; *complete once
  // the sound has ended and everything was read. A failure after some frames
  // is reported by the next call.
  qt::OSStatus Read(uint8_t* const* planes, int64_t frames, int64_t* copied, bool* complete);

 private:
  CAudioDecoder() = default;
  // A decoder for the sample description (from 1).
  qt::OSStatus OpenCodec(uint32_t description);
  // The description of sample index (from 0), the current one when it names
  // none; under the media's lock.
  uint32_t DescriptionOf(uint32_t index) const;
  int64_t GetAvailableFrames() const { return static_cast<int64_t>(pending_[0].size() - pendingStart_); }
  // The next decoded frame: 1, 0 at the end, or a failure status.
  int NextFrame(AVFrame* frame);
  // Decodes until more converted frames are pending or the sound has ended.
  qt::OSStatus Produce();
  // Takes a decoded frame: places it, drops what lies before discardUntil_,
  // converts the rest. True when frames were added.
  bool Accept(AVFrame* frame);
  bool Convert(const AVFrame& frame, int skip);
  void Append(uint8_t* const* planes, int frames);
  void DrainResampler();
  // The next packet of samples on the time line: 1, 0 after the last, 2 when
  // the next sample is of another description (nextDescription_), or
  // negative when a sample cannot be read.
  int ReadPacket(AVPacket* packet);
  // Starts the decoder some samples before the position (or at the first
  // one) and decodes on, dropping what lies before it.
  qt::OSStatus SeekTo(int64_t position, bool fromStart);

  MediaState* media_ = nullptr;
  CodecParametersPtr parameters_;
  uint32_t description_ = 1;       // of the decoder
  DecoderCodec codec_ = DecoderCodec::Unknown;
  uint32_t nextDescription_ = 1;   // of the samples after the decoder's last
  bool switching_ = false;         // the decoder gives its last frames before the next description
  AVRational timeBase_{1, 1};
  uint32_t span_ = 0;   // the time line's span the next packet is read from
  int64_t next_ = 0;    // its first sample
  std::vector<uint8_t> sampleBytes_;
  CodecContextPtr decoder_;
  PacketPtr packet_;
  FramePtr frame_;
  FramePtr firstFrame_;  // decoded at opening, not converted yet
  SwrContext* resampler_ = nullptr;
  AVChannelLayout resamplerInput_{};
  int resamplerFormat_ = -1;
  int resamplerRate_ = 0;
  int resamplerChannels_ = 0;

  int sampleRate_ = 0;
  AVChannelLayout sourceLayout_{};
  int channels_ = 2;
  int64_t origin_ = 0;  // the presentation time of position 0, media units

  int64_t position_ = 0;        // of the first pending frame
  int64_t nextPosition_ = 0;    // where the next decoded frame starts
  bool placed_ = false;         // false after a seek: the next frame is placed by its time
  int64_t discardUntil_ = 0;
  int64_t gapAfterSeek_ = 0;    // how far after its target the first frame after a seek began
  std::vector<int16_t> pending_[2];
  size_t pendingStart_ = 0;
  std::vector<uint8_t> scratch_[2];

  bool packetWaiting_ = false;  // packet_ holds one the decoder refused for now
  bool demuxEnded_ = false;
  bool flushSent_ = false;
  bool ended_ = false;
  int failures_ = 0;  // consecutive packets the decoder rejected
  qt::OSStatus failure_ = 0;
};

}  // namespace ffmpeg_toolbox
