// CSeekingSourcePin: a pushing output pin (CSourceStream) that seeks
// (CSourceSeeking), in media time, with the pin's own lock as the seeking
// lock. It holds what such a pin does on every seek: the interface
// delegation of the two inner objects, the rate check, and the restart of the
// streaming loop after a change, one at a time.
//
// A restart flushes downstream, stops the loop, lets the pin move its
// delivery while nothing streams, ends the flush and starts the loop again
// with the command Active starts it with (Pause: the loop does not know
// whether the filter runs, the renderer holds the samples while it pauses),
// so that OnThreadStartPlay delivers the new segment and the next sample is
// a discontinuity. A new start restarts at the start; a new rate, or a stop
// that delivery has passed, restarts where delivery is; a stop ahead of
// delivery needs no restart.
//
// Locking strategy: lock_ guards the seeking values (start, stop, rate,
// duration), position_ and discontinuity_, and what the pin keeps beside
// them. restartLock_ is taken before lock_ and before the streaming thread
// is stopped, so that two client threads seeking at once do not interleave
// their flush, stop, move and start. Neither is held while a client thread
// waits for the streaming thread, except restartLock_, which the streaming
// thread never takes. The filter's state lock is never taken on the
// streaming thread (see Source.h).
#pragma once

#include <cstdint>
#include <functional>

#include "dshow/Source.h"
#include "dshow/SourceSeeking.h"

class CSeekingSourcePin : public CSourceStream, public CSourceSeeking {
 public:
  // Adds the pin to filter (as CSourceStream does); *status gets a failure.
  CSeekingSourcePin(LPCTSTR objectName, HRESULT* status, CSource* filter, LPCWSTR name);
  ~CSeekingSourcePin() override;

  // Both bases are inner objects; the pin's IUnknown is the stream pin's.
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    return CSourceStream::GetOwner()->QueryInterface(riid, ppv);
  }
  STDMETHODIMP_(ULONG) AddRef() override { return CSourceStream::GetOwner()->AddRef(); }
  STDMETHODIMP_(ULONG) Release() override { return CSourceStream::GetOwner()->Release(); }
  // IMediaSeeking, then the pin's interfaces.
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  STDMETHODIMP Notify(IBaseFilter*, Quality) override { return E_NOTIMPL; }
  STDMETHODIMP QueryInternalConnections(IPin**, ULONG*) override { return E_NOTIMPL; }
  // Not greater than 0 (or not a number): E_INVALIDARG. Else the rate is
  // stored and the stream restarts where it is, in a segment that carries
  // it; the time stamps stay those of the media.
  STDMETHODIMP SetRate(double rate) override;

 protected:
  // Delivers the new segment (start, stop and rate as they are now) and
  // marks the next sample a discontinuity.
  HRESULT OnThreadStartPlay() override;
  HRESULT ChangeStart() override;
  HRESULT ChangeStop() override;
  HRESULT ChangeRate() override { return S_OK; }

  // Hooks. Under lock_, after a new start was stored: S_OK restarts the
  // stream there; a failure is ChangeStart's answer, with no restart. By
  // default delivery is taken to have reached the start.
  virtual HRESULT AcceptStart();
  // Under lock_, after a new stop was stored: true when delivery has reached
  // it, so that the stream restarts and ends there; false when delivery ends
  // there by itself. By default: whether position_ has reached the stop.
  virtual bool StopNeedsRestart();
  // Outside lock_, with the streaming loop stopped: moves delivery to the
  // seeking start (toStart), or keeps it where it is under the new stop and
  // rate. streaming: the loop ran and starts again after this; false when
  // the pin has no streaming thread (Active positions it later).
  virtual void MoveDelivery(bool toStart, bool streaming) = 0;

  // One restart at a time: when the pin streams, flushes downstream and
  // stops the loop; move(streaming) runs with the loop stopped; then the
  // flush ends and the loop starts again. Returns whether the pin streamed.
  bool Restart(const std::function<void(bool streaming)>& move);
  void RestartAfterSeek(bool toStart);
  // Asks the allocator for one buffer of bytes (each sample goes in one):
  // E_FAIL when it is larger than a buffer can be or the allocator gives less.
  static HRESULT SetOneBuffer(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request, uint64_t bytes);
  // Under lock_: whether the next sample is a discontinuity; clears it.
  bool TakeDiscontinuity();

  // Switches to another stream, in three steps around a Restart. Whether the
  // connection can go on in type: always when the pin is not connected or
  // the type is the connection's; else when the downstream pin accepts it.
  bool AcceptsType(const CMediaType& type);
  // Under lock_, with the loop stopped: the connection's type becomes type;
  // streaming, the next sample carries it. Returns whether it changed.
  bool TakeType(const CMediaType& type, bool streaming);
  // After a change of type while stopped: the graph reconnects the pins with
  // it when it can; else the buffers are sized again for it and the next
  // sample carries it.
  void ReconnectForType();
  // Under lock_, on the streaming thread: a new type pending goes with the sample.
  void PutPendingType(IMediaSample* sample);

  CCritSec lock_;  // the pin lock, also the seeking lock
  CCritSec restartLock_;
  // The presentation time delivery has reached, or the start it goes on from.
  int64_t position_ = 0;
  bool discontinuity_ = false;  // for the next delivered sample
  bool typeChangePending_ = false;  // the next sample carries the connection's new type
};
