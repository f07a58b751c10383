#include "decoded/DecodedPin.h"

CDecodedPin::CDecodedPin(CSource* filter, CQuickTimeSession* session, CDecodeWorker* worker, LPCWSTR name,
                         HRESULT* status)
    : CSeekingSourcePin(nullptr, status, filter, name), session_(session), worker_(worker) {
  m_rtStart = m_rtStop = m_rtDuration = 0;
}

CDecodedPin::~CDecodedPin() = default;

void CDecodedPin::MoveDelivery(bool toStart, bool streaming) {
  if (toStart && streaming) Reposition();
}

HRESULT CDecodedPin::SwitchTrack(int32_t number) {
  if (!SwitchesTracks()) return E_NOTIMPL;
  if (number == GetPlayingTrack()) return S_OK;
  HRESULT result = S_OK;
  bool changed = false;
  const bool streamed = Restart([&](bool streaming) {
    REFERENCE_TIME resume;
    {
      CAutoLock hold(&lock_);
      resume = streaming ? position_ : m_rtStart;
    }
    const int32_t previous = GetPlayingTrack();
    result = TakeTrack(number);
    CMediaType type;
    if (SUCCEEDED(result)) result = GetMediaType(0, &type);
    // Streaming, a sample of the new track must also fit the buffers the connection has.
    ALLOCATOR_PROPERTIES buffers{};
    const bool fits = !streaming || !m_pAllocator ||
                      (SUCCEEDED(m_pAllocator->GetProperties(&buffers)) && buffers.cbBuffer >= GetSampleBytes());
    if (SUCCEEDED(result) && (!fits || !AcceptsType(type))) result = VFW_E_TYPE_NOT_ACCEPTED;
    // A track that cannot play leaves the one that played.
    if (FAILED(result) && previous != 0) TakeTrack(previous);
    {
      CAutoLock hold(&lock_);
      if (SUCCEEDED(result) && IsConnected()) changed = TakeType(type, streaming);
    }
    ResumeAt(resume);
  });
  if (changed && !streamed) ReconnectForType();
  return result;
}

int64_t ReferenceTimeToMediaTime(int64_t referenceTime, int32_t timeScale) {
  constexpr int64_t kUnits = 10000000;
  if (referenceTime <= 0 || timeScale <= 0) return 0;
  // Beyond 2^31 seconds every movie has ended; the bound keeps the product in range.
  constexpr int64_t kLongest = kUnits * (int64_t{1} << 31);
  if (referenceTime > kLongest) referenceTime = kLongest;
  return referenceTime / kUnits * timeScale + referenceTime % kUnits * timeScale / kUnits;
}
