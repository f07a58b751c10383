// Video decompression of CQuickTimeSession: the slot decoder (media that store
// frames out of display order; the decoder may hold frames back and each frame
// lands in a slot with its own display time) and the sequential decoder (one
// frame per request into a single frame buffer), over the toolbox's
// decompression sessions. Frames are copied as 24-bit blue, green, red rows
// padded to 4 bytes, top row first.
#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "decoding/QuickTimeSession.h"

namespace {

// A sample read for the decoder. Each buffer sits behind a small header that
// links it into its decoder state's list, until the toolbox releases it.
struct alignas(16) HeldSample {
  HeldSample* previous;
  HeldSample* next;
};

// The largest sample the session reads: far beyond any frame of a real movie,
// and a bound for a size a hostile file or decoder reports.
constexpr int64_t kMaxSampleBytes = int64_t{256} << 20;

uint8_t* NewHeldSample(void** list, int64_t size) {
  void* raw = ::operator new(sizeof(HeldSample) + static_cast<size_t>(size), std::nothrow);
  if (raw == nullptr) return nullptr;
  auto* block = static_cast<HeldSample*>(raw);
  block->previous = nullptr;
  block->next = static_cast<HeldSample*>(*list);
  if (block->next != nullptr) block->next->previous = block;
  *list = block;
  return reinterpret_cast<uint8_t*>(block + 1);
}

// Frees a sample the list holds; anything else (a context the session never
// handed out, a second release) is left alone.
void ReleaseHeldSample(void** list, void* data) {
  if (data == nullptr) return;
  for (auto* block = static_cast<HeldSample*>(*list); block != nullptr; block = block->next) {
    if (reinterpret_cast<void*>(block + 1) != data) continue;
    if (block->previous != nullptr) {
      block->previous->next = block->next;
    } else {
      *list = block->next;
    }
    if (block->next != nullptr) block->next->previous = block->previous;
    ::operator delete(block);
    return;
  }
}

void ReleaseAllHeldSamples(void** list) {
  auto* block = static_cast<HeldSample*>(*list);
  while (block != nullptr) {
    HeldSample* next = block->next;
    ::operator delete(block);
    block = next;
  }
  *list = nullptr;
}

void WriteLittleEndian64(uint8_t* at, int64_t value) {
  const auto bits = static_cast<uint64_t>(value);
  for (int i = 0; i < 8; ++i) at[i] = static_cast<uint8_t>(bits >> (8 * i));
}

// Copies an emitted pixel buffer into a destination of the session's frame
// size: the buffer's own width, height and row size, but never more rows or
// columns than the frame has. False when nothing was copied.
bool CopyPixelBuffer(CQuickTimeSession* owner, qt::PixelBuffer pixelBuffer, uint8_t* destination) {
  if (owner == nullptr || destination == nullptr) return false;
  qt::IMovieToolbox* toolbox = owner->GetToolbox();
  if (toolbox == nullptr) return false;
  const MovieProperties& properties = owner->GetProperties();
  const int32_t width = std::min(toolbox->PixelBufferGetWidth(pixelBuffer), properties.width);
  const int32_t height = std::min(toolbox->PixelBufferGetHeight(pixelBuffer), properties.height);
  const int32_t bytesPerRow = toolbox->PixelBufferGetBytesPerRow(pixelBuffer);
  if (width <= 0 || height <= 0 || bytesPerRow < int64_t{width} * 3) return false;
  if (toolbox->PixelBufferLockBaseAddress(pixelBuffer, 0) != 0) return false;
  const auto* base = static_cast<const uint8_t*>(toolbox->PixelBufferGetBaseAddress(pixelBuffer));
  const bool copied = CopyFrameRgb24(destination, base, width, height, bytesPerRow) == 1;
  toolbox->PixelBufferUnlockBaseAddress(pixelBuffer, 0);
  return copied;
}

// The slot decoder's tracking callback: the emitted frame goes to the current
// destination, its own display time and duration to the slot's header.
void SlotTracking(void* context, qt::OSStatus, uint32_t flags, qt::PixelBuffer pixelBuffer,
                  const qt::FrameTime* frameTime, void* sourceContext) {
  auto* state = static_cast<SlotDecoderState*>(context);
  if (state == nullptr) return;
  if ((flags & qt::kICMDecompressionTracking_ReleaseSourceData) != 0) {
    ReleaseHeldSample(&state->heldSamples, sourceContext);
  }
  if ((flags & qt::kICMDecompressionTracking_EmittingFrame) == 0 || pixelBuffer == nullptr) return;
  if (!CopyPixelBuffer(state->owner, pixelBuffer, state->destination)) return;
  if (frameTime != nullptr) {
    uint8_t* header = state->destination - kFrameSlotHeaderBytes;
    WriteLittleEndian64(header, frameTime->displayTime);
    WriteLittleEndian64(header + 8, frameTime->displayDuration);
  }
  ++state->framesEmitted;
}

// The sequential decoder's tracking callback: the frame goes to the frame
// buffer, its times to the state.
void SequentialTracking(void* context, qt::OSStatus, uint32_t flags, qt::PixelBuffer pixelBuffer,
                        const qt::FrameTime* frameTime, void* sourceContext) {
  auto* state = static_cast<SequentialDecoderState*>(context);
  if (state == nullptr) return;
  if ((flags & qt::kICMDecompressionTracking_ReleaseSourceData) != 0) {
    ReleaseHeldSample(&state->heldSamples, sourceContext);
  }
  if ((flags & qt::kICMDecompressionTracking_EmittingFrame) == 0 || pixelBuffer == nullptr) return;
  if (!CopyPixelBuffer(state->owner, pixelBuffer, state->frameBuffer)) return;
  if (frameTime != nullptr) {
    state->displayTime = frameTime->displayTime;
    state->displayDuration = frameTime->displayDuration;
  }
  ++state->framesEmitted;
}

// A decompression session over sample description 1 of the video media, asking
// for pixel buffers of 24-bit RGB at the movie's picture size.
qt::OSStatus CreateSession(qt::IMovieToolbox& toolbox, const MovieProperties& properties, qt::TrackingCallback callback,
                           void* context, bool allowFrameDelay, qt::DecompressionSession* session) {
  std::vector<uint8_t> description;
  toolbox.GetMediaSampleDescription(properties.videoMedia, 1, &description);
  qt::PixelBufferAttributes attributes;
  attributes.width = properties.width;
  attributes.height = properties.height;
  attributes.pixelFormat = qt::k24RGBPixelFormat;
  qt::DecompressionOptions options;
  options.accuracy = qt::codecNormalQuality;
  options.allowFrameDelay = allowFrameDelay;
  qt::TrackingCallbackRecord tracking;
  tracking.callback = callback;
  tracking.context = context;
  qt::DecompressionSession created = nullptr;
  const qt::OSStatus status = toolbox.CreateDecompressionSession(properties.videoMedia, &description, &options,
                                                                 &attributes, &tracking, &created);
  if (status != 0 && created != nullptr) {
    toolbox.ReleaseDecompressionSession(created);
    created = nullptr;
  }
  *session = created;
  return status;
}

struct SampleTimes {
  qt::TimeValue64 decodeTime = 0;
  qt::TimeValue64 decodeDuration = 0;
  qt::TimeValue64 displayTime = 0;
  qt::TimeValue64 displayDuration = 0;
};

// The frame of a sample the movie does not show (decoded only, to reach the
// shown ones) carries kFrameNotShown as its duration.
SampleTimes ReadSampleTimes(qt::IMovieToolbox& toolbox, qt::Media media, int64_t sampleNumber) {
  SampleTimes times;
  toolbox.SampleNumToMediaDecodeTime(media, sampleNumber, &times.decodeTime, &times.decodeDuration);
  toolbox.SampleNumToMediaDisplayTime(media, sampleNumber, &times.displayTime, &times.displayDuration);
  if (toolbox.MediaSampleIsShown(media, sampleNumber) == 0) times.displayDuration = qt::kFrameNotShown;
  return times;
}

// Reads the sample at decodeTime and hands it to the decompression session
// with its frame time; the buffer is the source context, freed when the
// toolbox releases it. A decode that fails or throws holds no source, so its
// buffer is freed here (the exception goes on to the caller).
int32_t ReadAndDecode(qt::IMovieToolbox& toolbox, qt::Media media, qt::DecompressionSession session, void** held,
                      qt::TimeValue64 decodeTime, const qt::FrameTime* frameTime) {
  int64_t size = 0;
  qt::OSErr readStatus = toolbox.GetMediaSample2(media, nullptr, 0, &size, decodeTime, nullptr);
  if (readStatus != qt::noErr) return readStatus;
  if (size < 0) return qt::paramErr;
  if (size > kMaxSampleBytes) return kSessionOutOfMemory;
  uint8_t* data = NewHeldSample(held, size);
  if (data == nullptr) return kSessionOutOfMemory;
  int64_t read = 0;
  uint32_t sampleFlags = 0;
  readStatus = toolbox.GetMediaSample2(media, data, size, &read, decodeTime, &sampleFlags);
  if (readStatus != qt::noErr) {
    ReleaseHeldSample(held, data);
    return readStatus;
  }
  read = std::clamp<int64_t>(read, 0, size);
  qt::OSStatus status;
  try {
    status = toolbox.DecompressionSessionDecodeFrame(session, data, read, frameTime, data);
  } catch (...) {
    ReleaseHeldSample(held, data);
    throw;
  }
  if (status != 0) ReleaseHeldSample(held, data);
  return status;
}

}  // namespace

void CQuickTimeSession::ReleaseDecoders() {
  if (slotDecoder_) {
    if (slotDecoder_->session != nullptr && toolbox_) toolbox_->ReleaseDecompressionSession(slotDecoder_->session);
    slotDecoder_->session = nullptr;
    ReleaseAllHeldSamples(&slotDecoder_->heldSamples);
    slotDecoder_.reset();
  }
  if (sequentialDecoder_) {
    if (sequentialDecoder_->session != nullptr && toolbox_) {
      toolbox_->ReleaseDecompressionSession(sequentialDecoder_->session);
    }
    sequentialDecoder_->session = nullptr;
    ReleaseAllHeldSamples(&sequentialDecoder_->heldSamples);
    delete[] sequentialDecoder_->frameBuffer;
    sequentialDecoder_.reset();
  }
}

int32_t CQuickTimeSession::CreateSlotDecoder() {
  if (!toolbox_) return kSessionNotInitialised;
  if (!slotDecoder_) {
    slotDecoder_.reset(new (std::nothrow) SlotDecoderState());
    if (!slotDecoder_) return kSessionOutOfMemory;
  } else if (slotDecoder_->session != nullptr) {
    toolbox_->ReleaseDecompressionSession(slotDecoder_->session);
    slotDecoder_->session = nullptr;
    ReleaseAllHeldSamples(&slotDecoder_->heldSamples);
  }
  SlotDecoderState& state = *slotDecoder_;
  state.owner = this;
  state.destination = nullptr;
  state.status = 0;
  state.framesEmitted = 0;
  return CreateSession(*toolbox_, properties_, &SlotTracking, &state, true, &state.session);
}

int32_t CQuickTimeSession::CreateSequentialDecoder() {
  if (!toolbox_) return kSessionNotInitialised;
  if (!sequentialDecoder_) {
    std::unique_ptr<SequentialDecoderState> state(new (std::nothrow) SequentialDecoderState());
    if (!state) return kSessionOutOfMemory;
    const int64_t frameBytes = GetFrameBytes();
    if (frameBytes > 0) {
      state->frameBuffer = new (std::nothrow) uint8_t[static_cast<size_t>(frameBytes)]();
      if (state->frameBuffer == nullptr) return kSessionOutOfMemory;
    }
    sequentialDecoder_ = std::move(state);
  } else {
    if (sequentialDecoder_->session != nullptr) {
      toolbox_->ReleaseDecompressionSession(sequentialDecoder_->session);
      sequentialDecoder_->session = nullptr;
      ReleaseAllHeldSamples(&sequentialDecoder_->heldSamples);
    }
    // Made again for another track: its pictures may be of another size.
    const int64_t frameBytes = GetFrameBytes();
    delete[] sequentialDecoder_->frameBuffer;
    sequentialDecoder_->frameBuffer =
        frameBytes > 0 ? new (std::nothrow) uint8_t[static_cast<size_t>(frameBytes)]() : nullptr;
    if (frameBytes > 0 && sequentialDecoder_->frameBuffer == nullptr) return kSessionOutOfMemory;
  }
  SequentialDecoderState& state = *sequentialDecoder_;
  state.owner = this;
  state.nextSample = 1;
  state.displayTime = 0;
  state.displayDuration = 0;
  state.status = 0;
  state.framesEmitted = 0;
  return CreateSession(*toolbox_, properties_, &SequentialTracking, &state, false, &state.session);
}

int32_t CQuickTimeSession::DecodeSampleToSlot(uint8_t* slot, int64_t sampleNumber) {
  SlotDecoderState* state = slotDecoder_.get();
  if (state == nullptr || state->session == nullptr || !toolbox_) return kSessionNoDecoder;
  if (slot == nullptr) return kSessionNullRecord;
  if (sampleNumber < 1 || sampleNumber > int64_t{properties_.videoSampleCount}) return qt::paramErr;
  state->destination = slot + kFrameSlotHeaderBytes;
  const SampleTimes times = ReadSampleTimes(*toolbox_, properties_.videoMedia, sampleNumber);
  qt::FrameTime frameTime;
  frameTime.displayTime = times.displayTime;
  frameTime.displayDuration = times.displayDuration;
  return ReadAndDecode(*toolbox_, properties_.videoMedia, state->session, &state->heldSamples, times.decodeTime,
                       &frameTime);
}

int32_t CQuickTimeSession::DrainSlotDecoder(uint8_t* slot) {
  SlotDecoderState* state = slotDecoder_.get();
  if (state == nullptr || state->session == nullptr || !toolbox_) return kSessionNoDecoder;
  if (slot == nullptr) return kSessionNullRecord;
  state->destination = slot + kFrameSlotHeaderBytes;
  const int64_t emittedBefore = state->framesEmitted;
  const qt::OSStatus status = toolbox_->DecompressionSessionDrainFrame(state->session);
  // A drain that reports a frame but delivers none has nothing left either.
  if (status == 0 && state->framesEmitted == emittedBefore) return kSessionEndOfStream;
  return status;
}

int32_t CQuickTimeSession::DecodeNextFrame() {
  SequentialDecoderState* state = sequentialDecoder_.get();
  if (state == nullptr) return kSessionNoDecoder;
  if (state->session == nullptr || !toolbox_) {
    state->status = kSessionNoDecoder;
    return kSessionNoDecoder;
  }
  if (state->nextSample > int64_t{properties_.videoSampleCount}) {
    state->status = kSessionEndOfStream;
    return kSessionEndOfStream;
  }
  const int64_t sampleNumber = state->nextSample;
  const SampleTimes times = ReadSampleTimes(*toolbox_, properties_.videoMedia, sampleNumber);
  state->displayTime = times.displayTime;
  state->displayDuration = times.displayDuration;
  state->nextSample = sampleNumber + 1;
  qt::FrameTime frameTime;
  frameTime.displayTime = times.displayTime;
  frameTime.displayDuration = times.displayDuration;
  const int32_t status = ReadAndDecode(*toolbox_, properties_.videoMedia, state->session, &state->heldSamples,
                                       times.decodeTime, &frameTime);
  state->status = status;
  return status;
}

int32_t CQuickTimeSession::FindVideoStart(int64_t displayTime, int64_t* startSample, int64_t* shownDisplayTime) {
  if (startSample == nullptr || shownDisplayTime == nullptr) return kSessionNullRecord;
  if (!toolbox_ || properties_.videoMedia == nullptr) return kSessionNoDecoder;
  const qt::Media media = properties_.videoMedia;
  const qt::TimeValue64 shown = toolbox_->MediaDisplayTimeToSampleNum(media, displayTime);
  if (shown < 1) return kSessionNoDecoder;
  qt::TimeValue64 start = toolbox_->GetMediaPreviousSyncSampleNum(media, shown);
  if (start < 1 || start > shown) start = 1;
  qt::TimeValue64 shownTime = 0;
  qt::TimeValue64 shownDuration = 0;
  toolbox_->SampleNumToMediaDisplayTime(media, shown, &shownTime, &shownDuration);
  *startSample = start;
  *shownDisplayTime = shownTime;
  return 0;
}

int32_t CQuickTimeSession::RepositionSlotDecoder() {
  SlotDecoderState* state = slotDecoder_.get();
  if (state == nullptr || state->session == nullptr || !toolbox_) return kSessionNoDecoder;
  return toolbox_->DecompressionSessionReset(state->session);
}

int32_t CQuickTimeSession::RepositionSequentialDecoder(int64_t startSample) {
  SequentialDecoderState* state = sequentialDecoder_.get();
  if (state == nullptr || state->session == nullptr || !toolbox_) return kSessionNoDecoder;
  const qt::OSStatus status = toolbox_->DecompressionSessionReset(state->session);
  if (status != 0) return status;
  state->nextSample = startSample < 1 ? 1 : startSample;
  state->status = 0;
  return 0;
}
