#include "decoding/DecodeWorker.h"

#include "decoding/QuickTimeSession.h"

namespace {

constexpr DWORD kStopGraceMilliseconds = 2000;

void CloseEvent(HANDLE* event) {
  if (*event) CloseHandle(*event);
  *event = nullptr;
}

HRESULT MakeAutoResetEvent(HANDLE* event) {
  if (*event) return S_OK;
  *event = CreateEvent(nullptr, FALSE, FALSE, nullptr);
  return *event ? S_OK : E_OUTOFMEMORY;
}

// A decompression session that raised an exception is not used again; it is
// released when that still works, and forgotten in any case.
void DropSession(qt::IMovieToolbox* toolbox, qt::DecompressionSession* session) {
  const qt::DecompressionSession dropped = *session;
  *session = nullptr;
  if (!dropped || !toolbox) return;
  try {
    toolbox->ReleaseDecompressionSession(dropped);
  } catch (...) {
  }
}

}  // namespace

CDecodeWorker::CDecodeWorker(CQuickTimeSession* session) : session_(session) {}

CDecodeWorker::~CDecodeWorker() {
  Stop();
  CloseEvent(&videoRequest_);
  CloseEvent(&videoDone_);
  CloseEvent(&audioRequest_);
  CloseEvent(&audioDone_);
}

HRESULT CDecodeWorker::CreateVideoEvents() {
  HRESULT hr = MakeAutoResetEvent(&videoRequest_);
  if (SUCCEEDED(hr)) hr = MakeAutoResetEvent(&videoDone_);
  if (FAILED(hr)) {
    CloseEvent(&videoRequest_);
    CloseEvent(&videoDone_);
  }
  return hr;
}

HRESULT CDecodeWorker::CreateAudioEvents() {
  HRESULT hr = MakeAutoResetEvent(&audioRequest_);
  if (SUCCEEDED(hr)) hr = MakeAutoResetEvent(&audioDone_);
  if (FAILED(hr)) {
    CloseEvent(&audioRequest_);
    CloseEvent(&audioDone_);
  }
  return hr;
}

HRESULT CDecodeWorker::Start() {
  if (thread_) return S_FALSE;
  if (!videoRequest_ || !videoDone_ || !session_) return E_FAIL;
  quit_ = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  if (!quit_) return E_OUTOFMEMORY;
  DWORD id = 0;
  thread_ = CreateThread(nullptr, 0, ThreadProc, this, 0, &id);
  if (!thread_) {
    CloseEvent(&quit_);
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

void CDecodeWorker::Stop() {
  if (thread_) {
    if (quit_) SetEvent(quit_);
    // The worker answers the request in hand before it looks at the quit
    // signal, and a request always ends; waiting on after the grace period
    // keeps the session alive for as long as the worker uses it.
    if (WaitForSingleObject(thread_, kStopGraceMilliseconds) != WAIT_OBJECT_0) {
      WaitForSingleObject(thread_, INFINITE);
    }
    CloseHandle(thread_);
    thread_ = nullptr;
  }
  CloseEvent(&quit_);
}

DWORD WINAPI CDecodeWorker::ThreadProc(LPVOID parameter) { return static_cast<CDecodeWorker*>(parameter)->Loop(); }

int32_t CDecodeWorker::DecodeVideo() {
  SequentialDecoderState* decoder = session_->GetSequentialDecoder();
  if (!decoder) return kSessionNoDecoder;
  int32_t result = 0;
  try {
    const int64_t start = repositionTo_;
    repositionTo_ = 0;
    if (start > 0) result = session_->RepositionSequentialDecoder(start);
    if (result == 0) result = session_->DecodeNextFrame();
  } catch (...) {
    DropSession(session_->GetToolbox(), &decoder->session);
    result = kSessionNoDecoder;
  }
  // A sample the decoder could not read leaves the last picture in the frame
  // buffer; the stream still moves on by that sample's duration.
  if (result == qt::codecBadDataErr) result = 0;
  decoder->status = result;
  return result;
}

int32_t CDecodeWorker::ExtractAudio() {
  AudioChunkState* chunk = session_->GetAudioChunk();
  if (!chunk) return kSessionOutOfMemory;
  int32_t result = 0;
  try {
    result = session_->ExtractNextAudioSecond();
  } catch (...) {
    result = kSessionNoDecoder;
    chunk->status = result;
  }
  return result;
}

DWORD CDecodeWorker::Loop() {
  HANDLE waits[3] = {quit_, videoRequest_, audioRequest_};
  const DWORD count = audioRequest_ ? 3 : 2;
  for (;;) {
    const DWORD which = WaitForMultipleObjects(count, waits, FALSE, INFINITE);
    if (which == WAIT_OBJECT_0 + 1) {
      const int32_t result = DecodeVideo();
      SetEvent(videoDone_);
      if (result < 0) return 1;
    } else if (count == 3 && which == WAIT_OBJECT_0 + 2) {
      const int32_t result = ExtractAudio();
      SetEvent(audioDone_);
      if (result < 0) return 1;
    } else {
      return which == WAIT_OBJECT_0 ? 0 : 1;  // quit, or a wait that failed
    }
  }
}

HRESULT CDecodeWorker::Request(HANDLE request, HANDLE done) {
  if (!thread_ || !request || !done) return E_FAIL;
  SetEvent(request);
  // The done event comes first: the answer to the request that ended the
  // worker still counts.
  const HANDLE waits[2] = {done, thread_};
  return WaitForMultipleObjects(2, waits, FALSE, INFINITE) == WAIT_OBJECT_0 ? S_OK : E_FAIL;
}

HRESULT CDecodeWorker::RequestVideoFrame(int64_t startSample) {
  repositionTo_ = startSample > 0 ? startSample : 0;
  return Request(videoRequest_, videoDone_);
}

HRESULT CDecodeWorker::RequestAudioSecond() { return Request(audioRequest_, audioDone_); }
