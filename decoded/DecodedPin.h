// CDecodedPin: what the decoded "Video Output" and "Audio Output" pins share.
// A seeking source pin (CSeekingSourcePin) over the decoding session: a new
// start moves the decoding to it, an earlier stop or a new rate only starts
// the new segment; a switch to another track of the pin's kind moves the
// session to it, for a pin that implements the switch's hooks.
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

  // Streams the movie's track `number` (from 1, in the movie's order) of the
  // pin's kind from here on: stopped, from the seeking start; streaming, it
  // flushes and goes on from the time reached, in the same segment. A new
  // media type is taken by a reconnection while stopped, and while streaming
  // when the downstream pin accepts it and the buffers hold a sample of it
  // (it comes with the first sample); VFW_E_TYPE_NOT_ACCEPTED (the old track
  // kept) when it is not. E_INVALIDARG for a number that is no track of the
  // kind, E_NOTIMPL for a pin that does not switch. Called under the filter's
  // state lock (IAMStreamSelect::Enable), which the new media type is read
  // under, after the restart lock.
  HRESULT SwitchTrack(int32_t number);

 protected:
  HRESULT OnThreadCreate() override { return S_OK; }
  HRESULT OnThreadDestroy() override { return S_OK; }
  // Without a streaming thread nothing moves: Active positions at the seeking start.
  void MoveDelivery(bool toStart, bool streaming) override;

  // Called with the streaming loop stopped, when a new start is to be served.
  virtual void Reposition() = 0;

  // The hooks of a switch, for a pin that makes them. The session's track of
  // the pin's kind (0: none).
  virtual bool SwitchesTracks() const { return false; }
  virtual int32_t GetPlayingTrack() const { return 0; }
  // With the loop stopped, outside lock_: the session's track of the pin's
  // kind becomes number, and the pin takes its figures (E_INVALIDARG for a
  // number that is no track of the kind, E_FAIL when it cannot play).
  virtual HRESULT TakeTrack(int32_t) { return E_NOTIMPL; }
  // The bytes a buffer needs for one sample of the track taken.
  virtual int64_t GetSampleBytes() const { return 0; }
  // With the loop stopped, outside lock_: delivery starts at that time.
  virtual void ResumeAt(REFERENCE_TIME) {}

  CQuickTimeSession* session_;
  CDecodeWorker* worker_;
};

// A reference time as a media time of that scale, rounded down; 0 for times
// before 0 or a scale that is not positive.
int64_t ReferenceTimeToMediaTime(int64_t referenceTime, int32_t timeScale);
