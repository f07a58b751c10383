#include "decoded/DecodedSource.h"

#include <new>

#include "filter/MovieErrors.h"
#include "decoding/DecodeWorker.h"
#include "decoded/DecodedAudioPin.h"
#include "decoded/DecodedVideoPin.h"
#include "decoding/QuickTimeSession.h"


CDecodedSource::CDecodedSource(std::unique_ptr<qt::IMovieToolbox> toolbox, const WCHAR* path, HRESULT* status)
    : CSource(nullptr, nullptr, CLSID_NULL) {
  const HRESULT hr = Open(std::move(toolbox), path);
  if (status) *status = hr;
}

CDecodedSource::~CDecodedSource() {
  // The worker goes before the pins that ask it and the session it works in.
  if (worker_) worker_->Stop();
  delete videoPin_;
  delete audioPin_;
  delete worker_;
  delete session_;
}

HRESULT CDecodedSource::Open(std::unique_ptr<qt::IMovieToolbox> toolbox, const WCHAR* path) {
  if (!toolbox || !path) return E_POINTER;
  session_ = new (std::nothrow) CQuickTimeSession(std::move(toolbox));
  if (!session_) return E_OUTOFMEMORY;
  if (session_->InitialiseQuickTime() != 0) return E_FAIL;
  if (session_->OpenMovie(path) != 0) return E_MOVIE_QT_OPEN;
  worker_ = new (std::nothrow) CDecodeWorker(session_);
  if (!worker_) return E_OUTOFMEMORY;

  HRESULT hr = S_OK;
  if (session_->GetVideoTrackCount() != 0) {
    videoPin_ = new (std::nothrow) CDecodedVideoPin(this, session_, worker_, &hr);
    if (!videoPin_) return E_OUTOFMEMORY;
    if (FAILED(hr)) return hr;
    hr = videoPin_->Initialise();
    if (FAILED(hr)) return hr;
  }
  if (session_->GetAudioTrackCount() != 0) {
    audioPin_ = new (std::nothrow) CDecodedAudioPin(this, session_, worker_, &hr);
    if (!audioPin_) return E_OUTOFMEMORY;
    if (FAILED(hr)) return hr;
    hr = audioPin_->Initialise();
    if (FAILED(hr)) return hr;
  }
  if (worker_->HasVideoEvents()) return worker_->Start();
  return S_OK;
}
