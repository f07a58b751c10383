#include "decoded/DecodedVideoPin.h"
#include "movie/ScaleTime.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <numeric>
#include <utility>
#include <vector>

#include "decoding/DecodeWorker.h"
#include "decoding/QuickTimeSession.h"

namespace {

constexpr WCHAR kPinName[] = WIDE("Video Output");

// The ring holds at most two seconds of frames and at most this many bytes.
constexpr int64_t kMaxSlotMemory = int64_t{512} << 20;
// The decode thread runs at most this many frames ahead of delivery (the
// decoder's frame threads hold more): delivery copies a frame out while the
// next is decoded. The slots beyond them are never written, so their pages
// are never made.
constexpr size_t kMaxFilledSlots = 1;
// A frame duration beyond this (about 3 years per frame) is not a frame rate.
constexpr double kLongestFrameDuration = 1e15;

// The image description's fixed fields; its extensions follow as atoms, as stored.
constexpr size_t kImageDescriptionFields = 86;

uint32_t ReadBigEndian32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         p[3];
}

// The 'pasp' extension's spacings (ISO/IEC 14496-12 12.1.4: hSpacing, vSpacing);
// false without a whole one that is not zero.
bool FindPixelAspect(const std::vector<uint8_t>& description, uint32_t* h, uint32_t* v) {
  size_t at = kImageDescriptionFields;
  while (at < description.size() && description.size() - at >= 8) {
    const uint32_t size = ReadBigEndian32(&description[at]);
    if (size < 8 || size > description.size() - at) return false;
    if (std::memcmp(&description[at + 4], "pasp", 4) == 0 && size >= 16) {
      *h = ReadBigEndian32(&description[at + 8]);
      *v = ReadBigEndian32(&description[at + 12]);
      if (*h != 0 && *v != 0) return true;
    }
    at += size;
  }
  return false;
}

int64_t ReadLittleEndian64(const uint8_t* p) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = value << 8 | p[i];
  return static_cast<int64_t>(value);
}

void CloseOne(HANDLE* handle) {
  if (*handle) CloseHandle(*handle);
  *handle = nullptr;
}

}  // namespace

CDecodedVideoPin::CDecodedVideoPin(CSource* filter, CQuickTimeSession* session, CDecodeWorker* worker, HRESULT* status)
    : CDecodedPin(filter, session, worker, kPinName, status) {}

CDecodedVideoPin::~CDecodedVideoPin() {
  StopDecoding();
  CloseSlotEvents();
  std::free(slotMemory_);
}

HRESULT CDecodedVideoPin::Initialise() {
  if (!session_) return E_FAIL;
  const HRESULT hr = TakeFigures(true);
  if (FAILED(hr)) return hr;
  slotMode_ = session_->AreVideoFramesOutOfOrder() != 0;
  return BuildDecoding();
}

HRESULT CDecodedVideoPin::TakeFigures(bool atLoad) {
  const MovieProperties& properties = session_->GetProperties();
  sampleCount_ = properties.videoSampleCount;
  frameBytes_ = session_->GetFrameBytes();
  timeScale_ = properties.videoTimeScale;
  width_ = properties.width;
  height_ = properties.height;
  const double frameRate = properties.frameRate;
  frameDurationRef_ = 0;
  if (frameRate > 0 && std::isfinite(frameRate)) {
    const double duration = 10000000.0 / frameRate;
    if (duration < kLongestFrameDuration) frameDurationRef_ = static_cast<int64_t>(duration);
  }
  // The stream's positions count from the start of the media's display times.
  int64_t stop = 0;
  if (__builtin_mul_overflow(frameDurationRef_, sampleCount_, &stop)) return E_FAIL;
  {
    CAutoLock hold(&lock_);
    if (atLoad) {
      m_rtStart = 0;
      m_rtStop = stop;
    } else if (m_rtStop >= m_rtDuration) {
      m_rtStop = stop;
    }
    m_rtDuration = stop;
  }
  if (width_ <= 0 || height_ <= 0 || frameBytes_ <= 0 || timeScale_ <= 0 || sampleCount_ <= 0) return E_FAIL;
  ReadAspectRatio(properties);
  return stop > 0 ? S_OK : E_FAIL;
}

HRESULT CDecodedVideoPin::MakeSlotRing() {
  {
    CAutoLock hold(&slotLock_);
    filled_.clear();
    free_.clear();
  }
  slots_.clear();
  std::free(slotMemory_);
  slotMemory_ = nullptr;
  slotCount_ = 0;
  const float twoSeconds = 2.0f * session_->GetProperties().frameRate;
  int64_t count = twoSeconds < static_cast<float>(sampleCount_) ? static_cast<int64_t>(twoSeconds) : sampleCount_;
  const int64_t slotBytes = frameBytes_ + static_cast<int64_t>(kFrameSlotHeaderBytes);
  const int64_t fitting = kMaxSlotMemory / slotBytes;
  if (count > fitting) count = fitting;
  if (count < 1) count = 1;
  slotMemory_ = static_cast<uint8_t*>(std::calloc(static_cast<size_t>(count), static_cast<size_t>(slotBytes)));
  if (!slotMemory_) return E_OUTOFMEMORY;
  slotCount_ = count;
  slots_.resize(static_cast<size_t>(count));
  for (int64_t i = 0; i < count; ++i) slots_[static_cast<size_t>(i)] = slotMemory_ + i * slotBytes;
  return S_OK;
}

HRESULT CDecodedVideoPin::BuildDecoding() {
  if (slotMode_) {
    const HRESULT hr = MakeSlotRing();
    if (FAILED(hr)) return hr;
    if (session_->CreateSlotDecoder() != 0 || !session_->GetSlotDecoder()) return E_FAIL;
  } else {
    if (!worker_) return E_FAIL;
    if (!worker_->HasVideoEvents()) {
      const HRESULT hr = worker_->CreateVideoEvents();
      if (FAILED(hr)) return hr;
    }
    if (session_->CreateSequentialDecoder() != 0 || !session_->GetSequentialDecoder()) return E_FAIL;
  }
  return S_OK;
}

int32_t CDecodedVideoPin::GetPlayingTrack() const { return session_ ? session_->ChosenTrack(true) : 0; }

HRESULT CDecodedVideoPin::TakeTrack(int32_t number) {
  if (!session_) return E_FAIL;
  CAutoLock life(&lifecycle_);
  // ResumeAt starts decoding again, on whichever track this leaves.
  StopDecoding();
  if (session_->ChooseTrack(number, true) != 0) return E_INVALIDARG;
  // Sequential decoding does not reorder frames; the ring does either.
  if (session_->AreVideoFramesOutOfOrder() != 0) slotMode_ = true;
  if (TakeFigures(false) != S_OK) return E_FAIL;
  return SUCCEEDED(BuildDecoding()) ? S_OK : E_FAIL;
}

void CDecodedVideoPin::ResumeAt(REFERENCE_TIME time) {
  CAutoLock life(&lifecycle_);
  {
    CAutoLock hold(&lock_);
    position_ = time;
  }
  if (active_) StartAt(time);
}

void CDecodedVideoPin::ReadAspectRatio(const MovieProperties& properties) {
  aspectX_ = aspectY_ = 0;
  qt::IMovieToolbox* toolbox = session_->GetToolbox();
  if (!toolbox || !properties.videoMedia) return;
  std::vector<uint8_t> description;
  toolbox->GetMediaSampleDescription(properties.videoMedia, 1, &description);
  uint32_t h = 0, v = 0;
  if (!FindPixelAspect(description, &h, &v) || h == v) return;
  // The session gives the shown size: where it is the stored one (bytes 32, 34)
  // turned a quarter, so is each pixel.
  int16_t storedWidth = 0, storedHeight = 0;
  if (description.size() >= kImageDescriptionFields) {
    std::memcpy(&storedWidth, &description[32], sizeof storedWidth);
    std::memcpy(&storedHeight, &description[34], sizeof storedHeight);
  }
  if (storedWidth != storedHeight && storedWidth == height_ && storedHeight == width_) std::swap(h, v);
  // width x h : height x v in lowest terms, halved until it fits 32 bits.
  uint64_t x = static_cast<uint64_t>(width_) * h, y = static_cast<uint64_t>(height_) * v;
  const uint64_t common = std::gcd(x, y);
  x /= common;
  y /= common;
  while (x > 0xFFFFFFFFu || y > 0xFFFFFFFFu) {
    x = x > 1 ? x >> 1 : 1;
    y = y > 1 ? y >> 1 : 1;
  }
  aspectX_ = static_cast<uint32_t>(x);
  aspectY_ = static_cast<uint32_t>(y);
}

void CDecodedVideoPin::FillVideoInfo(VIDEOINFOHEADER* info, int64_t imageBytes) const {
  std::memset(info, 0, sizeof(VIDEOINFOHEADER));
  info->AvgTimePerFrame = frameDurationRef_;
  info->bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info->bmiHeader.biWidth = width_;
  info->bmiHeader.biHeight = -height_;  // top-down rows
  info->bmiHeader.biPlanes = 1;
  info->bmiHeader.biBitCount = 24;
  info->bmiHeader.biCompression = BI_RGB;
  info->bmiHeader.biSizeImage = static_cast<DWORD>(imageBytes);
}

HRESULT CDecodedVideoPin::FillVideoInfo2(CMediaType* type, int64_t imageBytes) const {
  auto* info = reinterpret_cast<VIDEOINFOHEADER2*>(type->AllocFormatBuffer(sizeof(VIDEOINFOHEADER2)));
  if (!info) return E_OUTOFMEMORY;
  std::memset(info, 0, sizeof(VIDEOINFOHEADER2));
  VIDEOINFOHEADER plain;
  FillVideoInfo(&plain, imageBytes);
  info->AvgTimePerFrame = plain.AvgTimePerFrame;
  info->dwPictAspectRatioX = aspectX_;
  info->dwPictAspectRatioY = aspectY_;
  info->bmiHeader = plain.bmiHeader;
  return S_OK;
}

HRESULT CDecodedVideoPin::GetMediaType(int position, CMediaType* type) {
  if (!type) return E_POINTER;
  CAutoLock hold(m_pFilter->pStateLock());
  if (position < 0) return E_INVALIDARG;
  const bool withAspect = aspectX_ != 0 && aspectY_ != 0;
  if (position > (withAspect ? 1 : 0)) return VFW_S_NO_MORE_ITEMS;
  const int64_t imageBytes = AlignTo4(int64_t{width_} * 3) * height_;
  if (withAspect && position == 0) {
    const HRESULT hr = FillVideoInfo2(type, imageBytes);
    if (FAILED(hr)) return hr;
    type->SetFormatType(&FORMAT_VideoInfo2);
  } else {
    auto* info = reinterpret_cast<VIDEOINFOHEADER*>(type->AllocFormatBuffer(sizeof(VIDEOINFOHEADER)));
    if (!info) return E_OUTOFMEMORY;
    FillVideoInfo(info, imageBytes);
    type->SetFormatType(&FORMAT_VideoInfo);
  }
  type->SetType(&MEDIATYPE_Video);
  type->SetSubtype(&MEDIASUBTYPE_RGB24);
  type->SetTemporalCompression(FALSE);
  type->SetSampleSize(static_cast<ULONG>(imageBytes));
  return S_OK;
}

HRESULT CDecodedVideoPin::CheckMediaType(const CMediaType* type) {
  if (!type) return E_POINTER;
  if (*type->Type() == MEDIATYPE_Video && *type->Subtype() == MEDIASUBTYPE_RGB24 &&
      (*type->FormatType() == FORMAT_VideoInfo || *type->FormatType() == FORMAT_VideoInfo2)) {
    return S_OK;
  }
  return E_INVALIDARG;
}

HRESULT CDecodedVideoPin::DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) {
  if (!allocator || !request) return E_POINTER;
  CAutoLock hold(m_pFilter->pStateLock());
  DWORD size = 0;
  if (*m_mt.FormatType() == FORMAT_VideoInfo2) {
    if (m_mt.FormatLength() < sizeof(VIDEOINFOHEADER2) || !m_mt.Format()) return E_FAIL;
    size = reinterpret_cast<const VIDEOINFOHEADER2*>(m_mt.Format())->bmiHeader.biSizeImage;
  } else {
    if (m_mt.FormatLength() < sizeof(VIDEOINFOHEADER) || !m_mt.Format()) return E_FAIL;
    size = reinterpret_cast<const VIDEOINFOHEADER*>(m_mt.Format())->bmiHeader.biSizeImage;
  }
  if (size == 0 || size > 0x7FFFFFFF) return E_FAIL;
  request->cBuffers = 1;
  request->cbAlign = 1;
  request->cbBuffer = static_cast<LONG>(size);
  ALLOCATOR_PROPERTIES actual{};
  const HRESULT hr = allocator->SetProperties(request, &actual);
  if (FAILED(hr)) return hr;
  return actual.cbBuffer < request->cbBuffer ? E_FAIL : S_OK;
}

void CDecodedVideoPin::FindStart(REFERENCE_TIME start, int64_t* startSample, int64_t* firstShown) {
  *startSample = 1;
  *firstShown = std::numeric_limits<int64_t>::min();  // every frame
  // From the start too: the frames an edit list leaves out before its first
  // shown one (a cut inside a group, the composition delay) are decoded only.
  int64_t sample = 0, shown = 0;
  const int64_t target = ReferenceTimeToMediaTime(start > 0 ? start : 0, timeScale_);
  if (session_->FindVideoStart(target, &sample, &shown) != 0 || sample < 1 || sample > sampleCount_) return;
  *startSample = sample;
  *firstShown = shown;
}

HRESULT CDecodedVideoPin::CreateSlotEvents() {
  if (!slotFreed_) slotFreed_ = CreateEvent(nullptr, FALSE, TRUE, nullptr);
  if (!frameReady_) frameReady_ = CreateEvent(nullptr, FALSE, FALSE, nullptr);
  if (!stopEvent_) stopEvent_ = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  if (slotFreed_ && frameReady_ && stopEvent_) return S_OK;
  CloseSlotEvents();
  return E_OUTOFMEMORY;
}

void CDecodedVideoPin::CloseSlotEvents() {
  CloseOne(&slotFreed_);
  CloseOne(&frameReady_);
  CloseOne(&stopEvent_);
}

HRESULT CDecodedVideoPin::StartDecoding() {
  {
    CAutoLock hold(&slotLock_);
    filled_.clear();
    free_.assign(slots_.begin(), slots_.end());
    decodeFinished_ = false;
    decodeFailed_ = false;
  }
  ResetEvent(stopEvent_);
  ResetEvent(frameReady_);
  SetEvent(slotFreed_);
  stopDecoding_ = false;
  // Frames held back from an earlier run or position are dropped.
  session_->RepositionSlotDecoder();
  DWORD id = 0;
  decodeThread_ = CreateThread(nullptr, 0, DecodeThreadProc, this, 0, &id);
  return decodeThread_ ? S_OK : E_OUTOFMEMORY;
}

void CDecodedVideoPin::StopDecoding() {
  if (!decodeThread_) return;
  stopDecoding_ = true;
  SetEvent(stopEvent_);
  WaitForSingleObject(decodeThread_, INFINITE);
  CloseHandle(decodeThread_);
  decodeThread_ = nullptr;
}

HRESULT CDecodedVideoPin::StartAt(REFERENCE_TIME start) {
  int64_t startSample = 1, firstShown = 0;
  FindStart(start, &startSample, &firstShown);
  framesDelivered_ = 0;
  firstShown_ = firstShown;
  if (!slotMode_) {
    sequentialStart_ = startSample;
    return S_OK;
  }
  StopDecoding();
  nextSlotSample_ = startSample;
  HRESULT hr = CreateSlotEvents();
  if (SUCCEEDED(hr)) hr = StartDecoding();
  return hr;
}

HRESULT CDecodedVideoPin::Active() {
  CAutoLock life(&lifecycle_);
  const bool streams = IsConnected() && !m_pFilter->IsActive();
  if (streams) {
    REFERENCE_TIME start;
    {
      CAutoLock hold(&lock_);
      position_ = m_rtStart;
      start = m_rtStart;
    }
    const HRESULT hr = StartAt(start);
    if (FAILED(hr)) {
      StopDecoding();
      CloseSlotEvents();
      return hr;
    }
  }
  const HRESULT hr = CSourceStream::Active();
  if (FAILED(hr)) {
    if (slotMode_) {
      StopDecoding();
      CloseSlotEvents();
    }
  } else if (streams) {
    active_ = true;
  }
  return hr;
}

HRESULT CDecodedVideoPin::Inactive() {
  CAutoLock life(&lifecycle_);
  active_ = false;
  // The stop event stays signalled: a delivery waiting for a frame ends.
  if (slotMode_) StopDecoding();
  const HRESULT hr = CSourceStream::Inactive();
  if (slotMode_) {
    {
      CAutoLock hold(&slotLock_);
      filled_.clear();
      free_.clear();
    }
    CloseSlotEvents();
  }
  return hr;
}

void CDecodedVideoPin::Reposition() {
  CAutoLock life(&lifecycle_);
  if (!active_) return;
  REFERENCE_TIME start;
  {
    CAutoLock hold(&lock_);
    start = m_rtStart;
  }
  StartAt(start);
}

DWORD WINAPI CDecodedVideoPin::DecodeThreadProc(LPVOID parameter) {
  return static_cast<CDecodedVideoPin*>(parameter)->DecodeLoop();
}

bool CDecodedVideoPin::DecodeIntoSlot(uint8_t* slot) {
  SlotDecoderState* decoder = session_->GetSlotDecoder();
  const int64_t before = decoder->framesEmitted;
  const bool draining = nextSlotSample_ > sampleCount_;
  int32_t result = 0;
  if (!draining) {
    result = session_->DecodeSampleToSlot(slot, nextSlotSample_);
    ++nextSlotSample_;
  } else {
    result = session_->DrainSlotDecoder(slot);
  }
  const bool emitted = decoder->framesEmitted != before;
  {
    CAutoLock hold(&slotLock_);
    if (emitted) {
      filled_.push_back(slot);
    } else {
      free_.push_front(slot);  // the next sample takes it
    }
  }
  if (emitted) SetEvent(frameReady_);
  // The decoder has given up every frame it held (or cannot give more).
  return !(draining && (result != 0 || !emitted));
}

DWORD CDecodedVideoPin::DecodeLoop() {
  const HANDLE waits[2] = {stopEvent_, slotFreed_};
  for (;;) {
    if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0 + 1) return 0;
    while (!stopDecoding_) {
      uint8_t* slot = nullptr;
      {
        CAutoLock hold(&slotLock_);
        if (free_.empty() || filled_.size() >= kMaxFilledSlots) break;
        slot = free_.front();
        free_.pop_front();
      }
      bool more = false;
      bool failed = false;
      SlotDecoderState* decoder = session_->GetSlotDecoder();
      if (!decoder || !decoder->session) {
        // An exception in an earlier pass took the decompression session: no
        // frame can come, and this pass fails as that one did.
        failed = true;
      } else {
        try {
          more = DecodeIntoSlot(slot);
        } catch (...) {
          failed = true;
          const qt::DecompressionSession dropped = decoder->session;
          decoder->session = nullptr;
          decoder->status = kSessionNoDecoder;
          try {
            if (dropped) session_->GetToolbox()->ReleaseDecompressionSession(dropped);
          } catch (...) {
          }
        }
      }
      if (!more) {
        {
          CAutoLock hold(&slotLock_);
          if (failed) free_.push_front(slot);
          decodeFinished_ = true;
          decodeFailed_ = failed;
        }
        SetEvent(failed ? stopEvent_ : frameReady_);
        return failed ? 1 : 0;
      }
    }
  }
}

HRESULT CDecodedVideoPin::TakeFilledSlot(uint8_t** slot) {
  const HANDLE waits[2] = {frameReady_, stopEvent_};
  for (;;) {
    {
      CAutoLock hold(&slotLock_);
      while (!filled_.empty()) {
        uint8_t* candidate = filled_.front();
        filled_.pop_front();
        const int64_t time = ReadLittleEndian64(candidate);
        // Frames rise strictly: one that would not come after the frame
        // delivered before it (a second sample of one display time) is not shown.
        const bool shown = ReadLittleEndian64(candidate + 8) != qt::kFrameNotShown;
        if (shown && time >= firstShown_ && (framesDelivered_ == 0 || time > lastDelivered_)) {
          *slot = candidate;
          return S_OK;
        }
        // Decoded on the way from the sync sample to the first frame shown.
        free_.push_front(candidate);
        SetEvent(slotFreed_);
      }
      if (decodeFinished_) return decodeFailed_ ? E_MOVIE_DECODE : S_FALSE;
    }
    const DWORD which = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
    if (which == WAIT_OBJECT_0) continue;
    CAutoLock hold(&slotLock_);
    // The decode thread's own end leaves its last frames to deliver; a stop
    // (the pin going inactive or being moved) ends the stream here.
    if (!decodeFinished_ || which != WAIT_OBJECT_0 + 1) return S_FALSE;
  }
}

void CDecodedVideoPin::ReturnSlot(uint8_t* slot) {
  {
    // The slot freed last is taken first: while delivery keeps up with
    // decoding, a few slots stay in the caches and the rest are never touched.
    CAutoLock hold(&slotLock_);
    free_.push_front(slot);
  }
  SetEvent(slotFreed_);
}

HRESULT CDecodedVideoPin::FillBuffer(IMediaSample* sample) {
  if (framesDelivered_ >= sampleCount_) return S_FALSE;
  BYTE* buffer = nullptr;
  if (FAILED(sample->GetPointer(&buffer)) || !buffer) return E_FAIL;
  const long size = sample->GetSize();
  if (size <= 0 || size < frameBytes_) return E_FAIL;

  int64_t displayTime = 0, displayDuration = 0;
  if (slotMode_) {
    uint8_t* slot = nullptr;
    const HRESULT hr = TakeFilledSlot(&slot);
    if (hr != S_OK) return hr;
    displayTime = ReadLittleEndian64(slot);
    displayDuration = ReadLittleEndian64(slot + 8);
    std::memcpy(buffer, slot + kFrameSlotHeaderBytes, static_cast<size_t>(frameBytes_));
    ReturnSlot(slot);
  } else {
    for (;;) {
      const int64_t start = sequentialStart_;
      sequentialStart_ = 0;
      const SequentialDecoderState* decoder = session_->GetSequentialDecoder();
      if (!decoder || !decoder->frameBuffer) return E_FAIL;
      // Read before the request: the worker changes the decoder state only
      // while it serves one.
      const int64_t emittedBefore = decoder->framesEmitted;
      if (FAILED(worker_->RequestVideoFrame(start))) return E_FAIL;
      if (decoder->status == kSessionEndOfStream) return S_FALSE;
      if (decoder->status == kSessionNoDecoder) return E_MOVIE_DECODE;
      if (decoder->status != 0) return E_FAIL;
      if (start > 0) pictureSinceStart_ = false;
      if (decoder->framesEmitted != emittedBefore) pictureSinceStart_ = true;
      // A sample the decoder could not read leaves the last picture in the
      // frame buffer. It stands in for the sample only when it was decoded
      // since decoding moved to this position; before that the buffer holds
      // nothing (a blank) or a picture of another place in the movie, and the
      // sample gets no frame.
      if (!pictureSinceStart_) continue;
      // Decoded on the way from the sync sample to the first frame shown, or
      // a second sample of one display time: frames rise strictly.
      if (decoder->displayTime < firstShown_ || decoder->displayDuration == qt::kFrameNotShown) continue;
      if (framesDelivered_ > 0 && decoder->displayTime <= lastDelivered_) continue;
      displayTime = decoder->displayTime;
      displayDuration = decoder->displayDuration;
      std::memcpy(buffer, decoder->frameBuffer, static_cast<size_t>(frameBytes_));
      break;
    }
  }

  REFERENCE_TIME start = MediaTimeToReferenceTime(displayTime, timeScale_);
  REFERENCE_TIME stop = MediaTimeToReferenceTime(SaturatingAdd(displayTime, displayDuration), timeScale_);
  sample->SetActualDataLength(static_cast<long>(frameBytes_));
  sample->SetTime(&start, &stop);
  sample->SetSyncPoint(TRUE);
  {
    CAutoLock hold(&lock_);
    PutPendingType(sample);
    // A switch goes on from the frame after this one.
    position_ = stop;
    sample->SetDiscontinuity(TakeDiscontinuity() ? TRUE : FALSE);
  }
  ++framesDelivered_;
  lastDelivered_ = displayTime;
  return S_OK;
}
