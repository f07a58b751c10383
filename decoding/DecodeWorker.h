// CDecodeWorker: one thread that does, on request, the toolbox work of both
// decoded pins when the video pin decodes frame by frame (sequential mode):
// the next video frame and the next second of audio. A pin signals its request
// event and waits for its done event together with the thread handle; the
// thread's end means the worker is gone and the request fails. One worker per
// filter object, owned by the filter with its events.
//
// The worker ends on the quit signal, on a failed wait, or after a request
// whose result is negative; from then on every request fails with E_FAIL
// (the request that ended it still gets its answer).
#pragma once

#include <cstdint>

#include "platform/Win32.h"

class CQuickTimeSession;

class CDecodeWorker {
 public:
  explicit CDecodeWorker(CQuickTimeSession* session);
  // Stop, then closes every event.
  virtual ~CDecodeWorker();
  CDecodeWorker(const CDecodeWorker&) = delete;
  CDecodeWorker& operator=(const CDecodeWorker&) = delete;

  // Made by the video pin's initialisation in sequential mode.
  HRESULT CreateVideoEvents();
  // Made by the audio pin's initialisation when the video events exist.
  HRESULT CreateAudioEvents();
  bool HasVideoEvents() const { return videoRequest_ != nullptr; }
  bool HasAudioEvents() const { return audioRequest_ != nullptr; }

  // Creates the quit event and the thread (after both pins are initialised).
  // S_FALSE when it runs already; E_FAIL without the video events.
  HRESULT Start();
  // Signals quit and waits for the thread (2000 ms, then until it ends: it only
  // ever finishes the request in hand), closes the thread and the quit event.
  // The session may be destroyed once it returns.
  void Stop();
  bool IsRunning() const { return thread_ != nullptr; }

  // The requesting side: S_OK once the worker has done the request (its result
  // is in the session's decoder or chunk state), E_FAIL when the worker has
  // ended or never started.
  //
  // A video request with startSample > 0 first moves the sequential decoder to
  // that sample (a sync sample), dropping what it holds; a failure to move is
  // the request's result.
  HRESULT RequestVideoFrame(int64_t startSample = 0);
  HRESULT RequestAudioSecond();

  HANDLE GetThreadHandle() const { return thread_; }

 private:
  static DWORD WINAPI ThreadProc(LPVOID parameter);
  DWORD Loop();
  // One video request: the decoder's new status.
  int32_t DecodeVideo();
  // One audio request: the chunk's new status.
  int32_t ExtractAudio();
  HRESULT Request(HANDLE request, HANDLE done);

  CQuickTimeSession* session_;
  HANDLE thread_ = nullptr;
  HANDLE quit_ = nullptr;          // manual reset
  HANDLE videoRequest_ = nullptr;  // auto reset, all four
  HANDLE videoDone_ = nullptr;
  HANDLE audioRequest_ = nullptr;
  HANDLE audioDone_ = nullptr;
  // Written by the requesting video pin before it signals, read by the worker
  // after the wait that the signal satisfies.
  int64_t repositionTo_ = 0;
};
