#include "toolbox/ffmpeg/FfmpegAudioDecoder.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "toolbox/ffmpeg/FfmpegMovie.h"

extern "C" {
#include <libavutil/mathematics.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

namespace ffmpeg_toolbox {

namespace {

// Packets decoded ahead of a position moved to; more when the first frame
// still begins after it.
constexpr int64_t kPrerollPackets = 16;
// A move forward by at most this much (seconds) decodes on instead of
// seeking, and a move to a position this near the start decodes again from
// the start: both give exactly what decoding straight through gives, which a
// seek does not quite where AAC substitutes noise (its generator runs
// through the whole stream).
constexpr int64_t kDecodeOnSeconds = 60;
// Consecutive packets the decoder may reject (skipped, as ffmpeg skips them)
// before the extraction fails.
constexpr int kMaxRejected = 32;
// Silence put in when the sound after a seek begins after the position (seconds).
constexpr int64_t kMaxPadSeconds = 10;
// Samples of linear sound read as one packet, and the largest packet read.
constexpr uint32_t kMaxSamplesPerPacket = 4096;
constexpr uint64_t kMaxPacketBytes = uint64_t{64} << 20;

}  // namespace

qt::OSStatus CAudioDecoder::Open(MediaState* media, std::unique_ptr<CAudioDecoder>* decoder) {
  if (decoder == nullptr) return qt::paramErr;
  decoder->reset();
  if (media == nullptr || media->kind != TrackKindAudio || media->GetSampleCount() == 0) return qt::audioExtractionErr;
  std::unique_ptr<CAudioDecoder> opened(new (std::nothrow) CAudioDecoder);
  if (!opened) return qt::memFullErr;
  opened->media_ = media;
  opened->timeBase_ = AVRational{1, std::max(1, media->timeScale)};
  opened->origin_ = media->displayStart;
  {
    const std::vector<TimelineSpan>& spans = media->track->GetTimeline().GetSpans();
    if (spans.empty()) return qt::audioExtractionErr;
    opened->span_ = 0;
    opened->next_ = spans.front().first;
  }

  opened->packet_.reset(av_packet_alloc());
  opened->frame_.reset(av_frame_alloc());
  if (!opened->packet_ || !opened->frame_) return qt::memFullErr;
  uint32_t description = 1;
  {
    std::lock_guard<std::mutex> hold(media->lock);
    description = opened->DescriptionOf(static_cast<uint32_t>(opened->next_));
  }
  const qt::OSStatus decoding = opened->OpenCodec(description);
  if (decoding != qt::noErr) return decoding;

  // The first frame gives the rate and the layout.
  FramePtr first(av_frame_alloc());
  if (!first) return qt::memFullErr;
  const int got = opened->NextFrame(first.get());
  if (got == 1) {
    opened->sampleRate_ = first->sample_rate;
    av_channel_layout_copy(&opened->sourceLayout_, &first->ch_layout);
    opened->firstFrame_ = std::move(first);
  } else {
    opened->sampleRate_ = opened->parameters_->sample_rate;
    av_channel_layout_copy(&opened->sourceLayout_, &opened->parameters_->ch_layout);
    if (got == 0) opened->ended_ = true;
  }
  if (opened->sampleRate_ <= 0) return qt::audioExtractionErr;
  opened->channels_ = std::clamp(opened->sourceLayout_.nb_channels, 1, 2);
  *decoder = std::move(opened);
  return qt::noErr;
}

uint32_t CAudioDecoder::DescriptionOf(uint32_t index) const {
  const uint32_t description = media_->track->GetSampleDescriptionIndex(index);
  return description == 0 ? description_ : description;
}

qt::OSStatus CAudioDecoder::OpenCodec(uint32_t description) {
  DecoderConfig other;
  const DecoderConfig* config = &media_->config;
  if (description > 1) {
    std::lock_guard<std::mutex> hold(media_->lock);
    if (!ReadDecoderConfig(media_->track, description, &other)) return qt::audioExtractionErr;
    config = &other;
  }
  CodecParametersPtr parameters = MakeCodecParameters(*config);
  if (!parameters) return qt::memFullErr;
  parameters_ = std::move(parameters);
  description_ = nextDescription_ = description;
  codec_ = config->codec;
  switching_ = false;
  const AVCodec* codec = avcodec_find_decoder(parameters_->codec_id);
  if (codec == nullptr) return qt::audioExtractionErr;
  decoder_.reset(avcodec_alloc_context3(codec));
  if (!decoder_) return qt::memFullErr;
  if (avcodec_parameters_to_context(decoder_.get(), parameters_.get()) < 0) return qt::audioExtractionErr;
  decoder_->pkt_timebase = timeBase_;
  if (avcodec_open2(decoder_.get(), codec, nullptr) < 0) return qt::audioExtractionErr;
  return qt::noErr;
}

int CAudioDecoder::ReadPacket(AVPacket* packet) {
  MediaState& media = *media_;
  std::lock_guard<std::mutex> hold(media.lock);
  CTrack& track = *media.track;
  const CPresentationTimeline& timeline = track.GetTimeline();
  const std::vector<TimelineSpan>& spans = timeline.GetSpans();
  const uint32_t scale = static_cast<uint32_t>(media.timeScale);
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
      return 2;
    }
    int32_t status = 0;
    const int64_t time = timeline.GetPresentationTime(span, index, scale, &status);
    if (status < 0) return AVERROR_INVALIDDATA;
    uint64_t offset = 0;
    uint32_t size = 0;
    track.LocateSample(index, &offset, &size, &status);
    if (status < 0 || size > kMaxPacketBytes) return AVERROR_INVALIDDATA;
    // Samples that each decode on their own and lie one after another in
    // the file go to the decoder together.
    uint32_t count = 1;
    uint64_t bytes = size;
    if (IsSampleInterleavedCodec(codec_)) {
      uint64_t end = offset + size;
      while (index + count <= span.last && count < kMaxSamplesPerPacket && DescriptionOf(index + count) == description) {
        uint64_t nextOffset = 0;
        uint32_t nextSize = 0;
        track.LocateSample(index + count, &nextOffset, &nextSize, &status);
        if (status < 0 || nextOffset != end || bytes + nextSize > kMaxPacketBytes) break;
        end += nextSize;
        bytes += nextSize;
        ++count;
      }
    }
    if (av_new_packet(packet, static_cast<int>(bytes)) < 0) return AVERROR(ENOMEM);
    uint64_t at = 0;
    for (uint32_t i = 0; i < count; ++i) {
      uint32_t got = static_cast<uint32_t>(bytes - at);
      track.ReadSample(index + i, packet->data + at, &got, &status);
      if (status < 0) {
        av_packet_unref(packet);
        return AVERROR_INVALIDDATA;
      }
      at += got;
    }
    packet->size = static_cast<int>(at);
    packet->pts = packet->dts = time;
    next_ += count;
    return 1;
  }
  return 0;
}

CAudioDecoder::~CAudioDecoder() {
  swr_free(&resampler_);
  av_channel_layout_uninit(&resamplerInput_);
  av_channel_layout_uninit(&sourceLayout_);
}

qt::OSStatus CAudioDecoder::SetChannels(int channels) {
  if (channels != 1 && channels != 2) return qt::paramErr;
  if (channels == channels_) return qt::noErr;
  channels_ = channels;
  swr_free(&resampler_);
  // Frames converted for the other layout are made again.
  if (GetAvailableFrames() > 0) return SeekTo(position_, position_ <= kDecodeOnSeconds * sampleRate_);
  return qt::noErr;
}

int CAudioDecoder::NextFrame(AVFrame* frame) {
  for (;;) {
    AVCodecContext* decoder = decoder_.get();
    if (failure_ != qt::noErr) return failure_;
    const int received = avcodec_receive_frame(decoder, frame);
    if (received == 0) {
      failures_ = 0;
      return 1;
    }
    if (received == AVERROR_EOF) {
      if (!switching_) return 0;
      // The last frames of the old description are out: on with the new one.
      const qt::OSStatus reopened = OpenCodec(nextDescription_);
      if (reopened != qt::noErr) {
        failure_ = reopened;
        return failure_;
      }
      flushSent_ = false;
      continue;
    }
    if (received != AVERROR(EAGAIN)) {
      if (++failures_ > kMaxRejected) failure_ = qt::audioExtractionErr;
      continue;
    }
    // The decoder wants a packet.
    if (packetWaiting_) {
      const int sent = avcodec_send_packet(decoder, packet_.get());
      av_packet_unref(packet_.get());
      packetWaiting_ = false;
      if (sent < 0 && ++failures_ > kMaxRejected) failure_ = qt::audioExtractionErr;
      continue;
    }
    if (demuxEnded_) {
      if (flushSent_) return 0;
      avcodec_send_packet(decoder, nullptr);
      flushSent_ = true;
      continue;
    }
    if (switching_) {
      if (!flushSent_) avcodec_send_packet(decoder, nullptr);
      flushSent_ = true;
      continue;
    }
    // A read error ends the sound where the file stops making sense, as
    // ffmpeg ends it.
    const int read = ReadPacket(packet_.get());
    if (read == 2) {
      switching_ = true;
      continue;
    }
    if (read <= 0) {
      demuxEnded_ = true;
      continue;
    }
    const int sent = avcodec_send_packet(decoder, packet_.get());
    if (sent == AVERROR(EAGAIN)) {
      packetWaiting_ = true;
      continue;
    }
    av_packet_unref(packet_.get());
    if (sent < 0 && ++failures_ > kMaxRejected) failure_ = qt::audioExtractionErr;
  }
}

qt::OSStatus CAudioDecoder::Produce() {
  if (failure_ != qt::noErr) return failure_;
  if (firstFrame_) {
    const bool added = Accept(firstFrame_.get());
    firstFrame_.reset();
    if (failure_ != qt::noErr) return failure_;
    if (added) return qt::noErr;
  }
  while (!ended_) {
    const int got = NextFrame(frame_.get());
    if (got < 0) return got;
    if (got == 0) {
      DrainResampler();
      ended_ = true;
      break;
    }
    const bool added = Accept(frame_.get());
    av_frame_unref(frame_.get());
    if (failure_ != qt::noErr) return failure_;
    if (added) break;
  }
  return qt::noErr;
}

bool CAudioDecoder::Accept(AVFrame* frame) {
  const int frames = frame->nb_samples;
  if (frames <= 0 || frame->sample_rate <= 0) return false;
  const int64_t length = frame->sample_rate == sampleRate_ ? frames : av_rescale(frames, sampleRate_, frame->sample_rate);
  int64_t start = nextPosition_;
  if (!placed_) {
    const int64_t time = frame->best_effort_timestamp != AV_NOPTS_VALUE ? frame->best_effort_timestamp : frame->pts;
    start = discardUntil_;
    if (time != AV_NOPTS_VALUE && origin_ != AV_NOPTS_VALUE) {
      start = av_rescale_q(time - origin_, timeBase_, AVRational{1, sampleRate_});
    }
    placed_ = true;
    gapAfterSeek_ = std::max<int64_t>(0, start - discardUntil_);
    if (gapAfterSeek_ > 0) {
      const int pad = static_cast<int>(std::min<int64_t>(gapAfterSeek_, kMaxPadSeconds * sampleRate_));
      for (int c = 0; c < channels_; ++c) pending_[c].insert(pending_[c].end(), static_cast<size_t>(pad), 0);
    }
  }
  nextPosition_ = start + length;
  const int64_t skip = std::clamp<int64_t>(discardUntil_ - start, 0, length);
  if (skip >= length) return false;
  const int64_t inputSkip = frame->sample_rate == sampleRate_ ? skip : av_rescale(skip, frame->sample_rate, sampleRate_);
  return Convert(*frame, static_cast<int>(std::min<int64_t>(inputSkip, frames)));
}

bool CAudioDecoder::Convert(const AVFrame& frame, int skip) {
  const int inputChannels = frame.ch_layout.nb_channels;
  if (inputChannels <= 0 || skip >= frame.nb_samples) return false;
  if (resampler_ == nullptr || resamplerFormat_ != frame.format || resamplerRate_ != frame.sample_rate ||
      resamplerChannels_ != channels_ || av_channel_layout_compare(&resamplerInput_, &frame.ch_layout) != 0) {
    // Sound of another rate or layout (a new description): what the
    // converter still holds of the old goes first.
    if (resampler_ != nullptr && resamplerChannels_ == channels_) DrainResampler();
    swr_free(&resampler_);
    av_channel_layout_uninit(&resamplerInput_);
    AVChannelLayout input{};
    if (frame.ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) {
      av_channel_layout_default(&input, inputChannels);
    } else if (av_channel_layout_copy(&input, &frame.ch_layout) < 0) {
      failure_ = qt::memFullErr;
      return false;
    }
    AVChannelLayout output{};
    av_channel_layout_default(&output, channels_);
    const int made = swr_alloc_set_opts2(&resampler_, &output, AV_SAMPLE_FMT_S16P, sampleRate_, &input,
                                         static_cast<AVSampleFormat>(frame.format), frame.sample_rate, 0, nullptr);
    av_channel_layout_uninit(&input);
    av_channel_layout_uninit(&output);
    if (made < 0 || swr_init(resampler_) < 0) {
      swr_free(&resampler_);
      failure_ = qt::audioExtractionErr;
      return false;
    }
    av_channel_layout_copy(&resamplerInput_, &frame.ch_layout);
    resamplerFormat_ = frame.format;
    resamplerRate_ = frame.sample_rate;
    resamplerChannels_ = channels_;
  }
  const auto format = static_cast<AVSampleFormat>(frame.format);
  const int bytes = av_get_bytes_per_sample(format);
  const uint8_t* input[64] = {};
  if (av_sample_fmt_is_planar(format)) {
    if (inputChannels > 64) {
      failure_ = qt::audioExtractionErr;
      return false;
    }
    for (int c = 0; c < inputChannels; ++c) input[c] = frame.extended_data[c] + static_cast<size_t>(skip) * bytes;
  } else {
    input[0] = frame.extended_data[0] + static_cast<size_t>(skip) * bytes * inputChannels;
  }
  const int count = frame.nb_samples - skip;
  const int room = swr_get_out_samples(resampler_, count);
  if (room <= 0) return false;
  uint8_t* output[2] = {};
  for (int c = 0; c < channels_; ++c) {
    scratch_[c].resize(static_cast<size_t>(room) * 2);
    output[c] = scratch_[c].data();
  }
  const int converted = swr_convert(resampler_, output, room, input, count);
  if (converted < 0) {
    failure_ = qt::audioExtractionErr;
    return false;
  }
  Append(output, converted);
  return converted > 0;
}

void CAudioDecoder::Append(uint8_t* const* planes, int frames) {
  for (int c = 0; c < channels_; ++c) {
    const size_t at = pending_[c].size();
    pending_[c].resize(at + static_cast<size_t>(frames));
    std::memcpy(pending_[c].data() + at, planes[c], static_cast<size_t>(frames) * 2);
  }
}

void CAudioDecoder::DrainResampler() {
  if (resampler_ == nullptr) return;
  const int room = swr_get_out_samples(resampler_, 0);
  if (room <= 0) return;
  uint8_t* output[2] = {};
  for (int c = 0; c < channels_; ++c) {
    scratch_[c].resize(static_cast<size_t>(room) * 2);
    output[c] = scratch_[c].data();
  }
  const int converted = swr_convert(resampler_, output, room, nullptr, 0);
  if (converted > 0) Append(output, converted);
}

qt::OSStatus CAudioDecoder::Read(uint8_t* const* planes, int64_t frames, int64_t* copied, bool* complete) {
  *copied = 0;
  *complete = false;
  if (failure_ != qt::noErr && GetAvailableFrames() == 0) return failure_;
  while (*copied < frames) {
    if (GetAvailableFrames() == 0) {
      if (ended_ || failure_ != qt::noErr) break;
      const qt::OSStatus status = Produce();
      if (status != qt::noErr && *copied == 0 && GetAvailableFrames() == 0) return status;
      continue;
    }
    const int64_t take = std::min(GetAvailableFrames(), frames - *copied);
    for (int c = 0; c < channels_; ++c) {
      std::memcpy(planes[c] + *copied * 2, pending_[c].data() + pendingStart_, static_cast<size_t>(take) * 2);
    }
    pendingStart_ += static_cast<size_t>(take);
    position_ += take;
    *copied += take;
  }
  if (pendingStart_ > 0 && (GetAvailableFrames() == 0 || pendingStart_ > (size_t{1} << 16))) {
    for (int c = 0; c < channels_; ++c) {
      pending_[c].erase(pending_[c].begin(), pending_[c].begin() + static_cast<std::ptrdiff_t>(pendingStart_));
    }
    pendingStart_ = 0;
  }
  // Decode ahead, so that the call that takes the last frames knows it did.
  if (GetAvailableFrames() == 0 && !ended_ && failure_ == qt::noErr) Produce();
  *complete = ended_ && GetAvailableFrames() == 0;
  return qt::noErr;
}

qt::OSStatus CAudioDecoder::MoveTo(int64_t position) {
  if (position < 0) return qt::paramErr;
  if (position == position_ && failure_ == qt::noErr) return qt::noErr;
  if (failure_ == qt::noErr && position > position_ && position - position_ <= kDecodeOnSeconds * sampleRate_) {
    const int64_t drop = std::min(GetAvailableFrames(), position - position_);
    pendingStart_ += static_cast<size_t>(drop);
    position_ += drop;
    if (position_ < position) {
      // Beyond what is decoded: decode on and drop up to the position.
      discardUntil_ = position;
      position_ = position;
    }
    return qt::noErr;
  }
  failure_ = qt::noErr;
  return SeekTo(position, position <= kDecodeOnSeconds * sampleRate_);
}

qt::OSStatus CAudioDecoder::SeekTo(int64_t position, bool fromStart) {
  const std::vector<TimelineSpan>& spans = media_->track->GetTimeline().GetSpans();
  if (spans.empty()) {
    failure_ = qt::audioExtractionErr;
    return failure_;
  }
  uint32_t span = 0;
  int64_t index = spans.front().first;
  if (!fromStart) {
    const int64_t target = origin_ + av_rescale_q(position, AVRational{1, sampleRate_}, timeBase_);
    std::lock_guard<std::mutex> hold(media_->lock);
    uint32_t found = 0;
    if (media_->track->GetTimeline().FindStart(target, static_cast<uint32_t>(media_->timeScale), &span, &found)) {
      index = found;
    } else {
      span = static_cast<uint32_t>(spans.size() - 1);
      index = spans.back().last;
    }
  }
  for (int64_t preroll = kPrerollPackets;; preroll *= 4) {
    const int64_t first = spans[span].first;
    const int64_t start = fromStart ? index : std::max<int64_t>(first, index - preroll);
    span_ = span;
    next_ = start;
    // From the start, a decoder of its own: some keep state that no flush
    // clears (AAC's noise generator).
    const bool atStart = span == 0 && start == spans.front().first;
    uint32_t description = description_;
    {
      std::lock_guard<std::mutex> hold(media_->lock);
      description = DescriptionOf(static_cast<uint32_t>(start));
    }
    if (atStart || !decoder_ || description != description_ || switching_) {
      const qt::OSStatus reopened = OpenCodec(description);
      if (reopened != qt::noErr) {
        failure_ = reopened;
        return failure_;
      }
    } else {
      avcodec_flush_buffers(decoder_.get());
    }
    swr_free(&resampler_);
    firstFrame_.reset();
    if (packetWaiting_) av_packet_unref(packet_.get());
    packetWaiting_ = demuxEnded_ = flushSent_ = ended_ = false;
    failures_ = 0;
    failure_ = qt::noErr;
    for (auto& plane : pending_) plane.clear();
    pendingStart_ = 0;
    position_ = discardUntil_ = position;
    placed_ = false;
    gapAfterSeek_ = 0;
    const qt::OSStatus status = Produce();
    if (status != qt::noErr) return status;
    if (gapAfterSeek_ > 0 && start > first) continue;
    return qt::noErr;
  }
}

}  // namespace ffmpeg_toolbox
