// CDecodedPin: what the decoded "Video Output" and "Audio Output" pins share.
// A seeking source pin (CSeekingSourcePin) over the decoding session: a new
// start moves the decoding to it, an earlier stop or a new rate only starts
// the new segment.
#pragma once

#include <cstdint>

#include "dshow/MediaType.h"
#include "dshow/SeekingSourcePin.h"
#include "filter/MovieErrors.h"

class CQuickTimeSession;
class CDecodeWorker;

class CDecodedPin : public CSeekingSourcePin {
 public:
  CDecodedPin(CSource* filter, CQuickTimeSession* session, CDecodeWorker* worker, LPCWSTR name, HRESULT* status);
  ~CDecodedPin() override;

  HRESULT GetMediaType(int position, CMediaType* type) override = 0;
  HRESULT GetMediaType(CMediaType*) override { return E_UNEXPECTED; }

 protected:
  HRESULT OnThreadCreate() override { return S_OK; }
  HRESULT OnThreadDestroy() override { return S_OK; }
  // Without a streaming thread nothing moves: Active positions at the seeking start.
  void MoveDelivery(bool toStart, bool streaming) override;

  // Called with the streaming loop stopped, when a new start is to be served.
  virtual void Reposition() = 0;

  CQuickTimeSession* session_;
  CDecodeWorker* worker_;
};

// A reference time as a media time of that scale, rounded down; 0 for times
// before 0 or a scale that is not positive.
int64_t ReferenceTimeToMediaTime(int64_t referenceTime, int32_t timeScale);
