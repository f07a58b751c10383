#include "toolbox/ffmpeg/FfmpegDecompression.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>
#include <thread>

extern "C" {
#include <libavutil/cpu.h>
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
// Reading ahead: at most this many samples beyond the caller's, and frame
// threads (each holding a sample) only as many as keep the samples in flight
// within the byte budget; libavcodec's own automatic count caps them too.
constexpr size_t kMaxAhead = 32;
constexpr int64_t kAheadBytes = int64_t{64} << 20;
constexpr int kMaxThreads = 16;
// The largest sample the session reads itself.
constexpr uint32_t kMaxSampleBytes = uint32_t{256} << 20;

thread_local const PixelBufferState* tCurrentBuffer = nullptr;

qt::OSStatus StatusOf(int error) { return error == AVERROR_INVALIDDATA ? qt::codecBadDataErr : qt::codecErr; }

}  // namespace

const PixelBufferState* CurrentPixelBuffer(qt::PixelBuffer handle) {
  const auto* buffer = reinterpret_cast<const PixelBufferState*>(handle);
  return buffer != nullptr && buffer == tCurrentBuffer ? buffer : nullptr;
}

qt::OSStatus CDecompressionSession::Create(std::shared_ptr<MediaState> media, const qt::DecompressionOptions* options,
                                          const qt::PixelBufferAttributes* attributes,
                                          const qt::TrackingCallbackRecord* tracking,
                                          std::unique_ptr<CDecompressionSession>* session) {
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

  std::unique_ptr<CDecompressionSession> created(new (std::nothrow) CDecompressionSession);
  if (!created) return qt::memFullErr;
  created->converter_ = std::make_unique<CPictureConverter>(width, height, ReadPictureGeometry(media->track),
                                                           parameters.width, parameters.height);
  // Without a sync sample table every sample is a sync sample; decoders that
  // take a sample not marked as one for a difference to the last picture
  // (PNG) need to be told.
  created->everySampleSync_ = media->track && !media->track->GetSyncSamples();
  if (tracking != nullptr) created->tracking_ = *tracking;
  created->allowFrameDelay_ = options != nullptr && options->allowFrameDelay;
  if (!created->allowFrameDelay_) {
    const int64_t largest = media->track ? std::max<int64_t>(1, media->track->GetMaxSampleSize()) : 1;
    created->threads_ = static_cast<int>(std::clamp<int64_t>(kAheadBytes / largest, 1, kMaxThreads));
    created->threads_ = std::min(created->threads_, av_cpu_count() + 1);
  }
  created->media_ = std::move(media);
  created->packet_.reset(av_packet_alloc());
  if (!created->packet_) return qt::memFullErr;
  if (avcodec_find_decoder(parameters.codec_id) == nullptr) return qt::codecErr;
  // Whether the description's decoder opens, tried on one thread: the
  // decoder that decodes, with its frame threads, opens with the first sample.
  CodecContextPtr probe;
  const qt::OSStatus opened = created->OpenDecoder(1, kProbe, &probe);
  if (opened != qt::noErr) return opened;
  *session = std::move(created);
  return qt::noErr;
}

qt::OSStatus CDecompressionSession::OpenDecoder(uint32_t description, Threads threads, CodecContextPtr* decoder) {
  decoder->reset();
  CodecParametersPtr parameters;
  if (description <= 1) {
    parameters = MakeCodecParameters(media_->config);
  } else {
    DecoderConfig config;
    {
      std::lock_guard<std::mutex> hold(media_->lock);
      if (!ReadDecoderConfig(media_->track, description, &config)) return qt::codecErr;
    }
    parameters = MakeCodecParameters(config);
  }
  if (!parameters) return qt::memFullErr;
  const AVCodec* codec = avcodec_find_decoder(parameters->codec_id);
  if (codec == nullptr) return qt::codecErr;
  CodecContextPtr context(avcodec_alloc_context3(codec));
  if (!context) return qt::memFullErr;
  if (avcodec_parameters_to_context(context.get(), parameters.get()) < 0) return qt::codecErr;
  context->pkt_timebase = AVRational{1, std::max(1, media_->timeScale)};
  // A decoder without frame threads gains nothing from reading ahead, and
  // some (H.263) give each picture at once only when told to.
  const bool lowDelay =
      threads == kLowDelay ||
      (threads == kDecoding && !allowFrameDelay_ && (codec->capabilities & AV_CODEC_CAP_FRAME_THREADS) == 0);
  if (threads == kProbe) {
    context->thread_count = 1;
  } else if (lowDelay) {
    context->thread_count = 0;  // as many as the machine has
    context->thread_type = FF_THREAD_SLICE;
    context->flags |= AV_CODEC_FLAG_LOW_DELAY;
  } else if (allowFrameDelay_) {
    // A frame thread for each processor (libavcodec's own count has one
    // more, each holding pictures of its own).
    context->thread_count = std::clamp(av_cpu_count(), 1, kMaxThreads);
    context->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
  } else {
    context->thread_count = threads_;
    context->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
  }
  if (avcodec_open2(context.get(), codec, nullptr) < 0) return qt::codecErr;
  *decoder = std::move(context);
  return qt::noErr;
}

CDecompressionSession::~CDecompressionSession() {
  if (converterThread_.joinable()) {
    {
      std::lock_guard<std::mutex> hold(convertLock_);
      stopConverter_ = true;
      convertWake_.notify_all();
    }
    converterThread_.join();
  }
  if (toConvert_ != nullptr) av_frame_free(&toConvert_);
  DropHeld();
}

void CDecompressionSession::DropHeld() {
  for (AVFrame* frame : held_) av_frame_free(&frame);
  held_.clear();
}

void CDecompressionSession::Release(void* sourceContext) {
  if (tracking_.callback != nullptr) {
    tracking_.callback(tracking_.context, qt::noErr, qt::kICMDecompressionTracking_ReleaseSourceData, nullptr,
                       nullptr, sourceContext);
  }
}

uint32_t CDecompressionSession::DescriptionOf(int64_t index) {
  std::lock_guard<std::mutex> hold(media_->lock);
  const uint32_t description = media_->track->GetSampleDescriptionIndex(static_cast<uint32_t>(index));
  return description == 0 ? description_ : description;
}

int64_t CDecompressionSession::SampleOfData(int64_t size) {
  const int64_t index = media_->lastRead.load(std::memory_order_relaxed);
  std::lock_guard<std::mutex> hold(media_->lock);
  if (index < 0 || index >= media_->GetSampleCount()) return -1;
  uint64_t offset = 0;
  uint32_t bytes = 0;
  int32_t status = 0;
  media_->track->LocateSample(static_cast<uint32_t>(index), &offset, &bytes, &status);
  return status >= 0 && int64_t{bytes} == size ? index : -1;
}

bool CDecompressionSession::ReadSamplePacket(int64_t index, AVPacket* packet) {
  std::lock_guard<std::mutex> hold(media_->lock);
  if (index < 0 || index >= media_->GetSampleCount()) return false;
  const auto sample = static_cast<uint32_t>(index);
  uint64_t offset = 0;
  uint32_t bytes = 0;
  int32_t status = 0;
  media_->track->LocateSample(sample, &offset, &bytes, &status);
  if (status < 0 || bytes == 0 || bytes > kMaxSampleBytes) return false;
  if (av_new_packet(packet, static_cast<int>(bytes)) < 0) return false;
  uint32_t got = bytes;
  media_->track->ReadSample(sample, packet->data, &got, &status);
  if (status < 0 || got != bytes) {
    av_packet_unref(packet);
    return false;
  }
  packet->pts = ++serial_;
  if (everySampleSync_) packet->flags |= AV_PKT_FLAG_KEY;
  return true;
}

qt::OSStatus CDecompressionSession::DecodeFrame(const uint8_t* data, int64_t size, const qt::FrameTime* frameTime,
                                               void* sourceContext) {
  if (data == nullptr || size <= 0 || size > INT_MAX - AV_INPUT_BUFFER_PADDING_SIZE) {
    Release(sourceContext);
    return qt::paramErr;
  }
  if (!allowFrameDelay_) return DecodeAhead(data, size, frameTime, sourceContext);

  // Decoding again after the end starts a new run.
  if (flushing_) Reset();
  const int64_t index = SampleOfData(size);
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
  const qt::OSStatus status = DecodeDelayed(packet, index);
  av_packet_unref(packet);
  if (status != qt::noErr) {
    sources_.erase(serial);
    return status;
  }
  return EmitFirstHeld();
}

qt::OSStatus CDecompressionSession::DecodeDelayed(AVPacket* packet, int64_t index) {
  if (index >= 0) {
    const uint32_t description = DescriptionOf(index);
    if (description != description_) {
      const qt::OSStatus switched = SwitchDecoder(description);
      if (switched != qt::noErr) return switched;
    }
  }
  if (!decoder_) {
    const qt::OSStatus opened = OpenDecoder(description_, kDecoding, &decoder_);
    if (opened != qt::noErr) return opened;
  }
  const qt::OSStatus sent = Send(decoder_.get(), packet);
  if (sent != qt::noErr) return sent;
  return ReceiveAvailable(decoder_.get());
}

qt::OSStatus CDecompressionSession::SwitchDecoder(uint32_t description) {
  if (decoder_ && !flushing_) {
    avcodec_send_packet(decoder_.get(), nullptr);
    flushing_ = true;
  }
  for (size_t taken = 0; decoder_ && !drained_ && taken <= kMaxHeld; ++taken) {
    const qt::OSStatus received = ReceiveAvailable(decoder_.get());
    if (received != qt::noErr) break;  // what it could not give is lost with it
  }
  flushing_ = drained_ = false;
  description_ = description;
  direct_.reset();
  return OpenDecoder(description, kDecoding, &decoder_);
}

qt::OSStatus CDecompressionSession::DecodeAhead(const uint8_t* data, int64_t size, const qt::FrameTime* frameTime,
                                               void* sourceContext) {
  Source source;
  source.context = sourceContext;
  if (frameTime != nullptr) {
    source.time = *frameTime;
    source.timed = true;
  }
  const auto sameBytes = [&](const AVPacket& packet) {
    return packet.size == size && std::memcmp(packet.data, data, static_cast<size_t>(size)) == 0;
  };
  if (!ahead_.empty() && sameBytes(*ahead_.front().packet)) {
    // The sample read ahead: already with the decoder.
    Release(sourceContext);
    const int64_t serial = ahead_.front().serial;
    ahead_.pop_front();
    return DecodeUntil(serial, source);
  }
  PacketPtr packet(av_packet_alloc());
  if (!packet) {
    Release(sourceContext);
    return qt::memFullErr;
  }
  // The run's next sample when nothing was read ahead of it (a decoder that
  // gives every picture at once) goes on; else the sample the caller read
  // last starts a run of its own.
  if (ahead_.empty() && nextAhead_ >= 0 && !flushing_ && DescriptionOf(nextAhead_) == description_ &&
      ReadSamplePacket(nextAhead_, packet.get())) {
    if (sameBytes(*packet)) {
      Release(sourceContext);
      const int64_t serial = packet->pts;
      const qt::OSStatus sent = ContinueRun(packet.get());
      if (sent != qt::noErr) return sent;
      return DecodeUntil(serial, source);
    }
    av_packet_unref(packet.get());
  }
  const int64_t index = SampleOfData(size);
  if (index >= 0 && ReadSamplePacket(index, packet.get())) {
    if (sameBytes(*packet)) {
      Release(sourceContext);
      const int64_t serial = packet->pts;
      const qt::OSStatus started = StartRun(index, std::move(packet));
      if (started != qt::noErr) return started;
      return DecodeUntil(serial, source);
    }
  }
  return DecodeDirect(data, size, frameTime, sourceContext);
}

qt::OSStatus CDecompressionSession::StartRun(int64_t index, PacketPtr packet) {
  DropReadAhead();
  const uint32_t description = DescriptionOf(index);
  if (description != description_ || !decoder_) {
    description_ = description;
    direct_.reset();
    const qt::OSStatus opened = OpenDecoder(description, kDecoding, &decoder_);
    if (opened != qt::noErr) return opened;
  }
  nextAhead_ = index;
  return ContinueRun(packet.get());
}

qt::OSStatus CDecompressionSession::ContinueRun(AVPacket* packet) {
  ++nextAhead_;
  const qt::OSStatus sent = Send(decoder_.get(), packet);
  if (sent != qt::noErr) return sent;
  return ReceiveAvailable(decoder_.get()) == qt::memFullErr ? qt::memFullErr : qt::noErr;
}

void CDecompressionSession::DropReadAhead() {
  // A picture converted ahead belongs to what is dropped.
  {
    std::unique_lock<std::mutex> hold(convertLock_);
    convertWake_.wait(hold, [this] { return !converting_; });
    convertingSerial_ = -1;
  }
  if (decoder_) avcodec_flush_buffers(decoder_.get());
  ahead_.clear();
  DropHeld();
  sources_.clear();
  nextAhead_ = -1;
  decodeError_ = 0;
  flushing_ = drained_ = false;
}

bool CDecompressionSession::CanReadAhead() {
  if (nextAhead_ < 0 || ahead_.size() >= kMaxAhead) return false;
  {
    std::lock_guard<std::mutex> hold(media_->lock);
    if (nextAhead_ >= media_->GetSampleCount()) return false;
  }
  // A sample of another description waits for a decoder of its own.
  return DescriptionOf(nextAhead_) == description_;
}

qt::OSStatus CDecompressionSession::DecodeUntil(int64_t serial, const Source& source) {
  if (TakeConverted(serial, source)) return convertedStatus_;
  qt::OSStatus status = qt::noErr;
  AVFrame* frame = TakePicture(serial, true, &status);
  if (frame == nullptr) return status;
  status = Emit(frame, source);
  if (status == qt::noErr) ConvertNextAhead();
  return status;
}

AVFrame* CDecompressionSession::TakePicture(int64_t serial, bool mayFlush, qt::OSStatus* status) {
  *status = qt::noErr;
  for (;;) {
    while (!held_.empty() && held_.front()->pts != AV_NOPTS_VALUE && held_.front()->pts < serial) {
      AVFrame* stale = held_.front();
      held_.pop_front();
      av_frame_free(&stale);
    }
    // A picture without its number can only be this sample's.
    if (!held_.empty() && (held_.front()->pts == serial || held_.front()->pts == AV_NOPTS_VALUE)) {
      AVFrame* frame = held_.front();
      held_.pop_front();
      if (mayFlush) decodeError_ = 0;
      return frame;
    }
    // A later picture came out first, or the decoder has ended: this sample
    // yields none.
    if (!held_.empty() || drained_) {
      if (mayFlush) {
        if (decodeError_ != 0) *status = StatusOf(decodeError_);
        decodeError_ = 0;
      }
      return nullptr;
    }
    if (!flushing_ && CanReadAhead()) {
      Ahead next;
      next.index = nextAhead_;
      next.packet.reset(av_packet_alloc());
      if (!next.packet) {
        *status = qt::memFullErr;
        return nullptr;
      }
      ++nextAhead_;
      if (!ReadSamplePacket(next.index, next.packet.get())) {
        // A sample that cannot be read ends what is read ahead of it.
        nextAhead_ = -1;
        continue;
      }
      next.serial = next.packet->pts;
      const qt::OSStatus sent = Send(decoder_.get(), next.packet.get());
      if (sent == qt::memFullErr) {
        *status = sent;
        return nullptr;
      }
      ahead_.push_back(std::move(next));
      if (ReceiveAvailable(decoder_.get()) == qt::memFullErr) {
        *status = qt::memFullErr;
        return nullptr;
      }
      continue;
    }
    // Only the caller's own sample may end the decoder's run to get its picture.
    if (!mayFlush) return nullptr;
    if (!flushing_) {
      avcodec_send_packet(decoder_.get(), nullptr);
      flushing_ = true;
    }
    const qt::OSStatus received = ReceiveAvailable(decoder_.get());
    if (received == qt::memFullErr) {
      *status = received;
      return nullptr;
    }
    if (received != qt::noErr && held_.empty()) drained_ = true;
  }
}

void CDecompressionSession::ConvertNextAhead() {
  if (ahead_.empty()) return;
  const int64_t serial = ahead_.front().serial;
  qt::OSStatus status = qt::noErr;
  AVFrame* frame = TakePicture(serial, false, &status);
  if (frame == nullptr) return;
  std::unique_lock<std::mutex> hold(convertLock_);
  if (!converterThread_.joinable()) {
    converterThread_ = std::thread([this] { ConvertOnThread(); });
  }
  toConvert_ = frame;
  convertingSerial_ = serial;
  converting_ = true;
  convertWake_.notify_all();
}

void CDecompressionSession::ConvertOnThread() {
  std::unique_lock<std::mutex> hold(convertLock_);
  for (;;) {
    convertWake_.wait(hold, [this] { return stopConverter_ || toConvert_ != nullptr; });
    if (stopConverter_) return;
    AVFrame* frame = toConvert_;
    toConvert_ = nullptr;
    hold.unlock();
    const qt::OSStatus status = converter_->Convert(*frame);
    av_frame_free(&frame);
    hold.lock();
    convertedStatus_ = status;
    converting_ = false;
    convertWake_.notify_all();
  }
}

void CDecompressionSession::FinishConversion() {
  std::unique_lock<std::mutex> hold(convertLock_);
  convertWake_.wait(hold, [this] { return !converting_; });
}

bool CDecompressionSession::TakeConverted(int64_t serial, const Source& source) {
  int64_t converted = -1;
  {
    std::unique_lock<std::mutex> hold(convertLock_);
    convertWake_.wait(hold, [this] { return !converting_; });
    converted = convertingSerial_;
    convertingSerial_ = -1;
  }
  if (converted < 0 || converted != serial) return false;
  decodeError_ = 0;
  if (convertedStatus_ == qt::noErr) EmitConverted(source);
  return true;
}

qt::OSStatus CDecompressionSession::DecodeDirect(const uint8_t* data, int64_t size, const qt::FrameTime* frameTime,
                                                void* sourceContext) {
  DropReadAhead();
  AVPacket* packet = packet_.get();
  if (av_new_packet(packet, static_cast<int>(size)) < 0) {
    Release(sourceContext);
    return qt::memFullErr;
  }
  std::memcpy(packet->data, data, static_cast<size_t>(size));
  Release(sourceContext);
  packet->pts = ++serial_;
  if (everySampleSync_) packet->flags |= AV_PKT_FLAG_KEY;
  Source& source = sources_[packet->pts];
  source.context = sourceContext;
  if (frameTime != nullptr) {
    source.time = *frameTime;
    source.timed = true;
  }
  qt::OSStatus status = direct_ ? qt::noErr : OpenDecoder(description_, kLowDelay, &direct_);
  if (status == qt::noErr) status = Send(direct_.get(), packet);
  av_packet_unref(packet);
  if (status == qt::noErr) status = ReceiveAvailable(direct_.get());
  if (status != qt::noErr) {
    sources_.clear();
    return status;
  }
  status = EmitFirstHeld();
  DropHeld();
  sources_.clear();
  return status;
}

qt::OSStatus CDecompressionSession::Send(AVCodecContext* decoder, AVPacket* packet) {
  int sent = avcodec_send_packet(decoder, packet);
  // The decoder wants its pictures taken first.
  for (int attempt = 0; sent == AVERROR(EAGAIN) && attempt < 8; ++attempt) {
    const qt::OSStatus received = ReceiveAvailable(decoder);
    if (received != qt::noErr) return received;
    sent = avcodec_send_packet(decoder, packet);
  }
  if (sent < 0) {
    decodeError_ = sent;
    // Frame threads report a failure with a later sample than its own: only
    // the low-delay decoders' failures belong to the sample just sent.
    if (allowFrameDelay_ || decoder == direct_.get()) return StatusOf(sent);
  }
  return qt::noErr;
}

qt::OSStatus CDecompressionSession::DrainFrame() {
  if (!allowFrameDelay_) {
    // Every sample given has had its picture; the rest was read ahead.
    DropReadAhead();
    return kNoFrameLeft;
  }
  if (held_.empty() && !drained_ && decoder_) {
    if (!flushing_) {
      avcodec_send_packet(decoder_.get(), nullptr);
      flushing_ = true;
    }
    const qt::OSStatus received = ReceiveAvailable(decoder_.get());
    if (received != qt::noErr && held_.empty()) return received;
  }
  if (held_.empty()) return kNoFrameLeft;
  return EmitFirstHeld();
}

qt::OSStatus CDecompressionSession::Reset() {
  if (direct_) avcodec_flush_buffers(direct_.get());
  DropReadAhead();
  return qt::noErr;
}

qt::OSStatus CDecompressionSession::ReceiveAvailable(AVCodecContext* decoder) {
  for (;;) {
    AVFrame* frame = av_frame_alloc();
    if (frame == nullptr) return qt::memFullErr;
    const int received = avcodec_receive_frame(decoder, frame);
    if (received < 0) {
      av_frame_free(&frame);
      if (received == AVERROR(EAGAIN)) return qt::noErr;
      if (received == AVERROR_EOF) {
        if (decoder == decoder_.get()) drained_ = true;
        return qt::noErr;
      }
      decodeError_ = received;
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

qt::OSStatus CDecompressionSession::EmitFirstHeld() {
  if (held_.empty()) return qt::noErr;
  AVFrame* frame = held_.front();
  held_.pop_front();
  Source source;
  const auto found = frame->pts != AV_NOPTS_VALUE ? sources_.find(frame->pts) : sources_.end();
  if (found != sources_.end()) {
    source = found->second;
    sources_.erase(found);
  }
  return Emit(frame, source);
}

qt::OSStatus CDecompressionSession::Emit(AVFrame* frame, const Source& source) {
  FinishConversion();
  const qt::OSStatus converted = converter_->Convert(*frame);
  av_frame_free(&frame);
  if (converted != qt::noErr) return converted;
  EmitConverted(source);
  return qt::noErr;
}

void CDecompressionSession::EmitConverted(const Source& source) {
  if (tracking_.callback != nullptr) {
    tCurrentBuffer = converter_->GetBuffer();
    tracking_.callback(tracking_.context, qt::noErr, qt::kICMDecompressionTracking_EmittingFrame,
                       reinterpret_cast<qt::PixelBuffer>(converter_->GetBuffer()), source.timed ? &source.time : nullptr,
                       source.context);
    tCurrentBuffer = nullptr;
  }
}

}  // namespace ffmpeg_toolbox
