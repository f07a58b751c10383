// CDecodedPin: what the decoded "Video Output" and "Audio Output" pins share.
// A streaming pin (CSourceStream) with IMediaSeeking (CSourceSeeking) in media
// time, whose lock is the pin's own; the seeking operations restart the
// streaming loop in a new segment: a new start moves the decoding to it, an
// earlier stop or a new rate only starts the new segment.
#pragma once

#include <cstdint>

#include "dshow/MediaType.h"
#include "dshow/Source.h"
#include "dshow/SourceSeeking.h"
#include "filter/MovieErrors.h"


class CQuickTimeSession;
class CDecodeWorker;

class CDecodedPin : public CSourceStream, public CSourceSeeking {
 public:
  CDecodedPin(CSource* filter, CQuickTimeSession* session, CDecodeWorker* worker, LPCWSTR name, HRESULT* status);
  ~CDecodedPin() override;

  // Both bases are inner objects; the pin's IUnknown is the stream pin's.
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    return CSourceStream::GetOwner()->QueryInterface(riid, ppv);
  }
  STDMETHODIMP_(ULONG) AddRef() override { return CSourceStream::GetOwner()->AddRef(); }
  STDMETHODIMP_(ULONG) Release() override { return CSourceStream::GetOwner()->Release(); }
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  HRESULT GetMediaType(int position, CMediaType* type) override = 0;
  HRESULT GetMediaType(CMediaType*) override { return E_UNEXPECTED; }

  STDMETHODIMP Notify(IBaseFilter*, Quality) override { return E_NOTIMPL; }
  STDMETHODIMP QueryInternalConnections(IPin**, ULONG*) override { return E_NOTIMPL; }
  // Not greater than 0 (or not a number): E_INVALIDARG. Else the next segment
  // carries it; the time stamps stay those of the media.
  STDMETHODIMP SetRate(double rate) override;

 protected:
  HRESULT OnThreadCreate() override { return S_OK; }
  HRESULT OnThreadDestroy() override { return S_OK; }
  HRESULT OnThreadStartPlay() override;
  HRESULT ChangeStart() override;
  HRESULT ChangeStop() override;
  HRESULT ChangeRate() override { return S_OK; }

  // Called with the streaming loop stopped, when a new start is to be served.
  virtual void Reposition() = 0;
  // Flushes downstream, stops the streaming loop, repositions when asked and
  // starts the loop again. Without a streaming thread nothing happens: Active
  // positions at the seeking start.
  void RestartAfterSeek(bool reposition);

  CCritSec lock_;  // the pin lock, also the seeking lock
  // One restart at a time: two client threads seeking at once must not
  // interleave their stop, reposition and run.
  CCritSec restartLock_;
  CQuickTimeSession* session_;
  CDecodeWorker* worker_;
  int64_t position_ = 0;        // reference time set by Active and ChangeStart
  bool discontinuity_ = false;  // for the next delivered sample
};

// A reference time as a media time of that scale, rounded down; 0 for times
// before 0 or a scale that is not positive.
int64_t ReferenceTimeToMediaTime(int64_t referenceTime, int32_t timeScale);
