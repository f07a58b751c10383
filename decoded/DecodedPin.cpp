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

int64_t ReferenceTimeToMediaTime(int64_t referenceTime, int32_t timeScale) {
  constexpr int64_t kUnits = 10000000;
  if (referenceTime <= 0 || timeScale <= 0) return 0;
  // Beyond 2^31 seconds every movie has ended; the bound keeps the product in range.
  constexpr int64_t kLongest = kUnits * (int64_t{1} << 31);
  if (referenceTime > kLongest) referenceTime = kLongest;
  return referenceTime / kUnits * timeScale + referenceTime % kUnits * timeScale / kUnits;
}
