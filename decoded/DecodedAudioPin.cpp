#include "decoded/DecodedAudioPin.h"

#include <cmath>
#include <cstring>

#include "decoding/DecodeWorker.h"
#include "decoding/QuickTimeSession.h"

namespace {

constexpr WCHAR kPinName[] = WIDE("Audio Output");

// One second of audio in one media sample: the sample must stay addressable.
constexpr int64_t kLargestSecond = 0x7FFFFFFF;

HRESULT FromExtractionStatus(int32_t status) {
  switch (status) {
    case qt::audioExtractionErr: return E_MOVIE_AUDIO_EXTRACT;
    case kSessionNoDecoder: return E_MOVIE_DECODE;
    default: return E_FAIL;
  }
}

}  // namespace

CDecodedAudioPin::CDecodedAudioPin(CSource* filter, CQuickTimeSession* session, CDecodeWorker* worker, HRESULT* status)
    : CDecodedPin(filter, session, worker, kPinName, status) {}

CDecodedAudioPin::~CDecodedAudioPin() = default;

bool CDecodedAudioPin::IsExtractionUsable() const {
  const qt::AudioStreamBasicDescription& description = session_->GetExtractionDescription();
  return description.mFormatID == qt::kAudioFormatLinearPCM && description.mBytesPerFrame == 2 &&
         description.mChannelsPerFrame >= 1 && description.mChannelsPerFrame <= qt::kMaxAudioBuffers &&
         description.mSampleRate >= 1;
}

HRESULT CDecodedAudioPin::StartExtraction(bool atLoad) {
  // Without a description and buffers there is nothing to extract into.
  const int16_t started = session_->StartAudioExtraction();
  const uint32_t samplesPerSecond = session_->GetAudioWaveFormat()->nSamplesPerSec;
  if (samplesPerSecond == 0 || started != 0 || !IsExtractionUsable()) return E_FAIL;
  const int64_t secondBytes = session_->AudioBytesForFrames(samplesPerSecond);
  if (secondBytes <= 0 || secondBytes > kLargestSecond) return E_FAIL;

  const MovieProperties& properties = session_->GetProperties();
  if (properties.audioTimeScale <= 0) return E_FAIL;
  const int64_t start = MediaTimeToReferenceTime(session_->GetAudioDisplayStart(), properties.audioTimeScale);
  const double stopTime = static_cast<double>(properties.audioSeconds) * 10000000.0 + static_cast<double>(start);
  if (!std::isfinite(stopTime) || stopTime >= 9.2e18 || stopTime <= -9.2e18) return E_FAIL;
  const int64_t stop = static_cast<int64_t>(stopTime);
  // Positions are times on the movie's time line, as the compressed pins' are.
  CAutoLock hold(&lock_);
  samplesPerSecond_ = samplesPerSecond;
  secondBytes_ = secondBytes;
  soundStart_ = start;
  if (atLoad) {
    m_rtStart = start < 0 ? start : 0;
    m_rtStop = stop;
    m_rtDuration = stop - m_rtStart;
  } else {
    // A stop at the end of the sound moves to the end of the new sound.
    if (m_rtStop >= soundStop_) m_rtStop = stop;
    m_rtDuration = m_rtStop - m_rtStart;
  }
  soundStop_ = stop;
  return stop - start > 0 ? S_OK : S_FALSE;
}

HRESULT CDecodedAudioPin::Initialise() {
  if (!session_) return E_FAIL;
  const HRESULT started = StartExtraction(true);
  if (FAILED(started)) return started;
  if (worker_ && worker_->HasVideoEvents()) {
    const HRESULT hr = worker_->CreateAudioEvents();
    if (FAILED(hr)) return hr;
    if (session_->CreateAudioChunkState() != 0 || !session_->GetAudioChunk()) return E_OUTOFMEMORY;
    useWorker_ = true;
  }
  return started == S_OK ? S_OK : E_FAIL;
}

int32_t CDecodedAudioPin::GetPlayingTrack() const { return session_ ? session_->ChosenTrack(false) : 0; }

HRESULT CDecodedAudioPin::TakeTrack(int32_t number) {
  if (!session_) return E_FAIL;
  session_->EndAudioExtraction();
  if (session_->ChooseTrack(number, false) != 0) {
    // Not a sound track: the extraction goes on with the sound it had.
    StartExtraction(false);
    return E_INVALIDARG;
  }
  const HRESULT hr = StartExtraction(false);
  CAutoLock hold(&lock_);
  if (extractionReady_) extractionReady_ = IsExtractionUsable();
  return hr == S_OK ? S_OK : E_FAIL;
}

void CDecodedAudioPin::ResumeAt(REFERENCE_TIME time) {
  CAutoLock hold(&lock_);
  PositionAt(time);
}

HRESULT CDecodedAudioPin::GetMediaType(int position, CMediaType* type) {
  if (!type) return E_POINTER;
  CAutoLock hold(m_pFilter->pStateLock());
  if (position < 0) return E_INVALIDARG;
  if (position > 0) return VFW_S_NO_MORE_ITEMS;
  WAVEFORMATEX format = *session_->GetAudioWaveFormat();
  format.cbSize = 0;  // PCM carries nothing after the structure
  if (!type->SetFormat(reinterpret_cast<const BYTE*>(&format), sizeof format)) return E_OUTOFMEMORY;
  type->SetType(&MEDIATYPE_Audio);
  type->SetSubtype(&MEDIASUBTYPE_PCM);
  type->SetFormatType(&FORMAT_WaveFormatEx);
  type->SetTemporalCompression(FALSE);
  return S_OK;
}

HRESULT CDecodedAudioPin::CheckMediaType(const CMediaType* type) {
  if (!type) return E_POINTER;
  if (*type->Type() == MEDIATYPE_Audio && *type->Subtype() == MEDIASUBTYPE_PCM &&
      *type->FormatType() == FORMAT_WaveFormatEx) {
    return S_OK;
  }
  return E_INVALIDARG;
}

HRESULT CDecodedAudioPin::DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) {
  if (!allocator || !request) return E_POINTER;
  CAutoLock hold(m_pFilter->pStateLock());
  if (secondBytes_ <= 0) return E_FAIL;
  return SetOneBuffer(allocator, request, static_cast<uint64_t>(secondBytes_));
}

int64_t CDecodedAudioPin::FrameAt(REFERENCE_TIME time) const {
  if (time <= 0) return 0;
  return static_cast<int64_t>(static_cast<double>(time) / static_cast<double>(unitsPerSecond_) *
                              static_cast<double>(samplesPerSecond_));
}

void CDecodedAudioPin::PositionAt(REFERENCE_TIME time) {
  endOfStream_ = false;
  position_ = time > soundStart_ ? time : soundStart_;
  extractFrame_ = FrameAt(position_ - soundStart_);
  if (useWorker_) session_->GetAudioChunk()->position = extractFrame_;
}

HRESULT CDecodedAudioPin::Active() {
  {
    CAutoLock hold(&lock_);
    PositionAt(m_rtStart);
    m_rtDuration = m_rtStop - m_rtStart;
    extractionReady_ = session_->BeginAudioExtraction() == 0 && IsExtractionUsable();
  }
  return CSourceStream::Active();
}

HRESULT CDecodedAudioPin::Inactive() {
  const HRESULT hr = CSourceStream::Inactive();
  CAutoLock hold(&lock_);
  extractionReady_ = false;
  session_->EndAudioExtraction();
  return hr;
}

void CDecodedAudioPin::Reposition() {
  CAutoLock hold(&lock_);
  PositionAt(m_rtStart);
}

HRESULT CDecodedAudioPin::FillBuffer(IMediaSample* sample) {
  CAutoLock hold(&lock_);
  if (endOfStream_) return S_FALSE;
  BYTE* buffer = nullptr;
  HRESULT hr = sample->GetPointer(&buffer);
  if (FAILED(hr)) return hr;
  if (!buffer || sample->GetSize() < secondBytes_ || !extractionReady_) return E_FAIL;

  uint32_t bytes = 0, frames = 0;
  if (useWorker_) {
    if (FAILED(worker_->RequestAudioSecond())) return E_FAIL;
    const AudioChunkState* chunk = session_->GetAudioChunk();
    if (chunk->status != 0 && chunk->status != kSessionEndOfStream) return FromExtractionStatus(chunk->status);
    if (chunk->bytesRead > secondBytes_ || !chunk->buffer) return E_FAIL;
    bytes = chunk->bytesRead;
    frames = chunk->framesRead;
    std::memcpy(buffer, chunk->buffer, bytes);
    if (chunk->status == kSessionEndOfStream) endOfStream_ = true;
  } else {
    // An extraction call may stop short of the second (its fills come in
    // fixed sizes); the next call goes on where it stopped.
    int32_t status = 0;
    while (frames < samplesPerSecond_) {
      uint32_t gotBytes = 0, gotFrames = 0;
      try {
        status =
            session_->ExtractAudio(buffer + bytes, extractFrame_, samplesPerSecond_ - frames, &gotBytes, &gotFrames);
      } catch (...) {
        return E_MOVIE_DECODE;
      }
      if (status != 0 && status != kSessionEndOfStream) return FromExtractionStatus(status);
      if (gotFrames > samplesPerSecond_ - frames || gotBytes > secondBytes_ - bytes) return E_FAIL;
      extractFrame_ += gotFrames;
      frames += gotFrames;
      bytes += gotBytes;
      if (status == kSessionEndOfStream) {
        endOfStream_ = true;
        break;
      }
      if (gotFrames == 0) break;
    }
  }
  // An extraction that gives nothing more has reached the end of the audio.
  if (frames == 0 || bytes == 0) {
    endOfStream_ = true;
    return S_FALSE;
  }

  PutPendingType(sample);
  REFERENCE_TIME start = position_;
  position_ += static_cast<int64_t>(static_cast<double>(frames) * 10000000.0 / samplesPerSecond_);
  REFERENCE_TIME stop = position_;
  sample->SetTime(&start, &stop);
  sample->SetSyncPoint(TRUE);
  sample->SetActualDataLength(static_cast<long>(bytes));
  sample->SetDiscontinuity(TakeDiscontinuity() ? TRUE : FALSE);
  return S_OK;
}
