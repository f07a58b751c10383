#include "toolbox/ffmpeg/FfmpegDecompression.h"

#include <climits>
#include <cstring>
#include <new>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/mem.h>
}

#include "toolbox/ffmpeg/FfmpegMovie.h"

namespace ffmpeg_toolbox {

namespace {

constexpr int kMaxSide = 16384;
// Decoded pictures waiting to be emitted, and samples whose picture has not
// come out yet: far beyond any decoder's delay, a bound against one that
// never gives pictures back.
constexpr size_t kMaxHeld = 64;
constexpr size_t kMaxSources = 256;
constexpr qt::OSStatus kNoFrameLeft = 3;

thread_local const PixelBufferState* tCurrentBuffer = nullptr;

qt::OSStatus StatusOf(int error) { return error == AVERROR_INVALIDDATA ? qt::codecBadDataErr : qt::codecErr; }

}  // namespace

const PixelBufferState* CurrentPixelBuffer(qt::PixelBuffer handle) {
  const auto* buffer = reinterpret_cast<const PixelBufferState*>(handle);
  return buffer != nullptr && buffer == tCurrentBuffer ? buffer : nullptr;
}

qt::OSStatus DecompressionSession::Create(const MediaState* media, const qt::DecompressionOptions* options,
                                          const qt::PixelBufferAttributes* attributes,
                                          const qt::TrackingCallbackRecord* tracking,
                                          std::unique_ptr<DecompressionSession>* session) {
  if (session == nullptr) return qt::paramErr;
  session->reset();
  if (media == nullptr) return qt::paramErr;
  if (media->kind != TrackKindVideo) return qt::invalidMedia;
  const CodecParametersPtr made = MakeCodecParameters(media->config);
  if (!made) return qt::memFullErr;
  const AVCodecParameters& parameters = *made;
  int32_t width = parameters.width, height = parameters.height;
  if (attributes != nullptr) {
    if (attributes->pixelFormat != qt::k24RGBPixelFormat) return qt::paramErr;
    if (attributes->width > 0 && attributes->height > 0) {
      width = attributes->width;
      height = attributes->height;
    }
  }
  if (width > kMaxSide || height > kMaxSide) return qt::paramErr;
  if (width <= 0 || height <= 0) width = height = 0;  // the first picture's size

  std::unique_ptr<DecompressionSession> created(new (std::nothrow) DecompressionSession);
  if (!created) return qt::memFullErr;
  created->converter_ = std::make_unique<PictureConverter>(width, height, ReadPictureGeometry(media->track),
                                                           parameters.width, parameters.height);
  // Without a sync sample table every sample is a sync sample; decoders that
  // take a sample not marked as one for a difference to the last picture
  // (PNG) need to be told.
  created->everySampleSync_ = media->track && !media->track->GetSyncSamples();
  if (tracking != nullptr) created->tracking_ = *tracking;

  const AVCodec* codec = avcodec_find_decoder(parameters.codec_id);
  if (codec == nullptr) return qt::codecErr;
  created->decoder_.reset(avcodec_alloc_context3(codec));
  created->packet_.reset(av_packet_alloc());
  if (!created->decoder_ || !created->packet_) return qt::memFullErr;
  AVCodecContext* decoder = created->decoder_.get();
  if (avcodec_parameters_to_context(decoder, &parameters) < 0) return qt::codecErr;
  decoder->pkt_timebase = AVRational{1, std::max(1, media->timeScale)};
  decoder->thread_count = 0;  // as many as the machine has
  if (options != nullptr && options->allowFrameDelay) {
    decoder->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
  } else {
    decoder->thread_type = FF_THREAD_SLICE;
    decoder->flags |= AV_CODEC_FLAG_LOW_DELAY;
  }
  if (avcodec_open2(decoder, codec, nullptr) < 0) return qt::codecErr;
  *session = std::move(created);
  return qt::noErr;
}

DecompressionSession::~DecompressionSession() {
  DropHeld();
}

void DecompressionSession::DropHeld() {
  for (AVFrame* frame : held_) av_frame_free(&frame);
  held_.clear();
}

void DecompressionSession::Release(void* sourceContext) {
  if (tracking_.callback != nullptr) {
    tracking_.callback(tracking_.context, qt::noErr, qt::kICMDecompressionTracking_ReleaseSourceData, nullptr,
                       nullptr, sourceContext);
  }
}

qt::OSStatus DecompressionSession::DecodeFrame(const uint8_t* data, int64_t size, const qt::FrameTime* frameTime,
                                               void* sourceContext) {
  if (data == nullptr || size <= 0 || size > INT_MAX - AV_INPUT_BUFFER_PADDING_SIZE) {
    Release(sourceContext);
    return qt::paramErr;
  }
  // Decoding again after the end starts a new run.
  if (flushing_) Reset();
  AVPacket* packet = packet_.get();
  if (av_new_packet(packet, static_cast<int>(size)) < 0) {
    Release(sourceContext);
    return qt::memFullErr;
  }
  std::memcpy(packet->data, data, static_cast<size_t>(size));
  Release(sourceContext);

  const int64_t serial = ++serial_;
  packet->pts = serial;
  if (everySampleSync_) packet->flags |= AV_PKT_FLAG_KEY;
  Source& source = sources_[serial];
  source.context = sourceContext;
  if (frameTime != nullptr) {
    source.time = *frameTime;
    source.timed = true;
  }
  while (sources_.size() > kMaxSources) sources_.erase(sources_.begin());

  int sent = avcodec_send_packet(decoder_.get(), packet);
  // The decoder wants its pictures taken first.
  for (int attempt = 0; sent == AVERROR(EAGAIN) && attempt < 8; ++attempt) {
    const qt::OSStatus received = ReceiveAvailable();
    if (received != qt::noErr) {
      av_packet_unref(packet);
      sources_.erase(serial);
      return received;
    }
    sent = avcodec_send_packet(decoder_.get(), packet);
  }
  av_packet_unref(packet);
  if (sent < 0) {
    sources_.erase(serial);
    return StatusOf(sent);
  }
  const qt::OSStatus received = ReceiveAvailable();
  if (received != qt::noErr) return received;
  return EmitFirstHeld();
}

qt::OSStatus DecompressionSession::DrainFrame() {
  if (held_.empty() && !drained_) {
    if (!flushing_) {
      avcodec_send_packet(decoder_.get(), nullptr);
      flushing_ = true;
    }
    const qt::OSStatus received = ReceiveAvailable();
    if (received != qt::noErr && held_.empty()) return received;
  }
  if (held_.empty()) return kNoFrameLeft;
  return EmitFirstHeld();
}

qt::OSStatus DecompressionSession::Reset() {
  avcodec_flush_buffers(decoder_.get());
  DropHeld();
  sources_.clear();
  flushing_ = drained_ = false;
  return qt::noErr;
}

qt::OSStatus DecompressionSession::ReceiveAvailable() {
  for (;;) {
    AVFrame* frame = av_frame_alloc();
    if (frame == nullptr) return qt::memFullErr;
    const int received = avcodec_receive_frame(decoder_.get(), frame);
    if (received < 0) {
      av_frame_free(&frame);
      if (received == AVERROR(EAGAIN)) return qt::noErr;
      if (received == AVERROR_EOF) {
        drained_ = true;
        return qt::noErr;
      }
      return StatusOf(received);
    }
    held_.push_back(frame);
    if (held_.size() > kMaxHeld) {
      AVFrame* dropped = held_.front();
      held_.pop_front();
      sources_.erase(dropped->pts);
      av_frame_free(&dropped);
    }
  }
}

qt::OSStatus DecompressionSession::EmitFirstHeld() {
  if (held_.empty()) return qt::noErr;
  AVFrame* frame = held_.front();
  held_.pop_front();
  Source source;
  const auto found = frame->pts != AV_NOPTS_VALUE ? sources_.find(frame->pts) : sources_.end();
  if (found != sources_.end()) {
    source = found->second;
    sources_.erase(found);
  }
  const qt::OSStatus converted = converter_->Convert(*frame);
  av_frame_free(&frame);
  if (converted != qt::noErr) return converted;
  if (tracking_.callback != nullptr) {
    tCurrentBuffer = converter_->Buffer();
    tracking_.callback(tracking_.context, qt::noErr, qt::kICMDecompressionTracking_EmittingFrame,
                       reinterpret_cast<qt::PixelBuffer>(converter_->Buffer()), source.timed ? &source.time : nullptr,
                       source.context);
    tCurrentBuffer = nullptr;
  }
  return qt::noErr;
}

}  // namespace ffmpeg_toolbox
