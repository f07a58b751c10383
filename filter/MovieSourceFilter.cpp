#include "filter/MovieSourceFilter.h"

#include <cstring>
#include <new>

#include "compressed/CompressedStreamPin.h"
#include "filter/MoviePlayerInfo.h"
#include "movie/Movie.h"
#include "movie/MovieFile.h"
#include "movie/OpenMovieFiles.h"
#include "decoding/DecodeWorker.h"
#include "decoded/DecodedAudioPin.h"
#include "decoded/DecodedVideoPin.h"
#ifdef _WIN32
#include "toolbox/mediafoundation/MediaFoundationToolbox.h"
#else
#include "toolbox/ffmpeg/FfmpegToolbox.h"
#endif
#include "decoding/QuickTimeSession.h"

namespace {

size_t WideLength(const WCHAR* text) {
  size_t n = 0;
  while (text[n]) ++n;
  return n;
}

constexpr WCHAR kVideoPinName[] = WIDE("Video Output");
constexpr WCHAR kAudioPinName[] = WIDE("Audio Output");

#ifdef _WIN32
constexpr ToolboxFactory kDefaultToolbox = CreateMediaFoundationToolbox;
#else
constexpr ToolboxFactory kDefaultToolbox = CreateFfmpegToolbox;
#endif

}  // namespace

CUnknown* WINAPI CMovieSourceFilter::CreateInstance(LPUNKNOWN outer, HRESULT* status) {
  HRESULT ignored = S_OK;
  if (!status) status = &ignored;
  *status = S_OK;
  auto* filter = new (std::nothrow) CMovieSourceFilter(outer, status);
  if (!filter) *status = E_OUTOFMEMORY;
  return filter;
}

CMovieSourceFilter::CMovieSourceFilter(LPUNKNOWN outer, HRESULT* status, ToolboxFactory toolboxFactory)
    : CSource(nullptr, outer, CLSID_MovieSourceFilter, status),
      toolboxFactory_(toolboxFactory ? toolboxFactory : kDefaultToolbox),
      player_(new (std::nothrow) CMoviePlayerInfo(this)) {
  if (!player_ && status) *status = E_OUTOFMEMORY;
}

CMovieSourceFilter::~CMovieSourceFilter() { ReleaseLoadedMovie(); }

STDMETHODIMP CMovieSourceFilter::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IFileSourceFilter) return GetInterface(static_cast<IFileSourceFilter*>(this), ppv);
  if (riid == IID_IAMFilterMiscFlags) return GetInterface(static_cast<IAMFilterMiscFlags*>(this), ppv);
  if (riid == IID_IMovieStreamInfo) return GetInterface(static_cast<IMovieStreamInfo*>(this), ppv);
  if (player_ && CMoviePlayerInfo::Serves(riid)) return player_->NonDelegatingQueryInterface(riid, ppv);
  return CSource::NonDelegatingQueryInterface(riid, ppv);
}

STDMETHODIMP CMovieSourceFilter::Load(LPCOLESTR fileName, const AM_MEDIA_TYPE*) {
  if (!fileName) return E_POINTER;
  if ((videoPin_ && videoPin_->IsConnected()) || (audioPin_ && audioPin_->IsConnected())) {
    return VFW_E_ALREADY_CONNECTED;
  }
  ReleaseLoadedMovie();

  HRESULT hr = OpenWithQuickTime(fileName);
  if (hr == E_MOVIE_QT_INIT) return LoadWithoutDecoding(fileName);
  if (FAILED(hr)) return hr;

  // The model the toolbox opened the movie with, not parsed again. Null when
  // the toolbox alone serves this file: no stream information, no compressed pins.
  int32_t status = 0;
  movie_ = OpenSharedMovieFile(reinterpret_cast<const char16_t*>(fileName), &status);

  // The decoded sound is the movie's chosen track, the one IAMStreamSelect
  // shows enabled (the session's own rule may choose another of a tie).
  sessionAudioTrack_ = movie_ && movie_->GetMovie() ? movie_->GetMovie()->GetAudioTrack() : nullptr;
  if (sessionAudioTrack_) {
    const CMovie* model = movie_->GetMovie();
    for (uint32_t i = 0; i < model->GetTrackCount(); ++i)
      if (model->GetTrack(i) == model->GetAudioTrack() && session_->ChosenTrack(false) != static_cast<int32_t>(i) + 1)
        session_->ChooseTrack(static_cast<int32_t>(i) + 1, false);
  }

  worker_ = new (std::nothrow) CDecodeWorker(session_);
  if (!worker_) return E_OUTOFMEMORY;

  if (session_->GetVideoTrackCount() != 0) {
    hr = S_OK;
    auto* pin = new (std::nothrow) CDecodedVideoPin(this, session_, worker_, &hr);
    if (!pin) return E_OUTOFMEMORY;
    videoPin_ = pin;
    if (FAILED(hr)) return hr;
    hr = pin->Initialise();
    if (FAILED(hr)) return hr;
  }
  if (session_->GetAudioTrackCount() != 0) {
    hr = S_OK;
    auto* pin = new (std::nothrow) CDecodedAudioPin(this, session_, worker_, &hr);
    if (!pin) return E_OUTOFMEMORY;
    audioPin_ = pin;
    if (FAILED(hr)) return hr;
    hr = pin->Initialise();
    if (FAILED(hr)) return hr;
  }
  if (worker_->HasVideoEvents()) {
    hr = worker_->Start();
    if (FAILED(hr)) return hr;
  }

  return KeepPath(fileName);
}

HRESULT CMovieSourceFilter::LoadWithoutDecoding(LPCOLESTR fileName) {
  quickTimeOpened_ = false;
  // The decoding layer could not start (on Windows: no Media Foundation). A
  // movie the parser reads still loads, with no decoded pins: the stream
  // information and CreateCompressedPins work from the parser. Any other
  // file fails as the decoded path's initialisation failure.
  int32_t status = 0;
  movie_ = OpenSharedMovieFile(reinterpret_cast<const char16_t*>(fileName), &status);
  if (!movie_) return E_MOVIE_QT_INIT;
  return KeepPath(fileName);
}

HRESULT CMovieSourceFilter::KeepPath(LPCOLESTR fileName) {
  // Every load that succeeds ends here: the player interfaces take the movie.
  if (player_) {
    const HRESULT hr = player_->Attach(movie_.get());
    if (FAILED(hr)) return hr;
  }
  const size_t length = WideLength(fileName);
  path_ = new (std::nothrow) WCHAR[length + 1];
  if (!path_) return E_OUTOFMEMORY;
  std::memcpy(path_, fileName, (length + 1) * sizeof(WCHAR));
  return S_OK;
}

HRESULT CMovieSourceFilter::OpenWithQuickTime(LPCOLESTR fileName) {
  if (!session_) {
    std::unique_ptr<qt::IMovieToolbox> toolbox = toolboxFactory_();
    if (!toolbox) return E_OUTOFMEMORY;
    session_ = new (std::nothrow) CQuickTimeSession(std::move(toolbox));
    if (!session_) return E_OUTOFMEMORY;
    const int32_t result = session_->InitialiseQuickTime();
    if (result != 0) {
      delete session_;
      session_ = nullptr;
      switch (result) {
        case kSessionMediaLayerFailed: return E_MOVIE_QT_INIT;
        case kSessionOldToolbox: return E_MOVIE_QT_VERSION;
        case kSessionNoDecoder: return E_MOVIE_DECODE;
        default: return E_FAIL;
      }
    }
  }
  if (session_->OpenMovie(fileName) != 0) {
    quickTimeOpened_ = false;
    return E_MOVIE_QT_OPEN;
  }
  quickTimeOpened_ = true;
  return S_OK;
}

void CMovieSourceFilter::ReleaseLoadedMovie() {
  // The worker stops before the pins and the session it serves go.
  if (worker_) worker_->Stop();
  if (player_) player_->Detach();
  for (CSourceStream** pin : {&videoPin_, &audioPin_, &replacedVideoPin_, &replacedAudioPin_}) {
    delete *pin;  // leaves the pin array when it is there
    *pin = nullptr;
  }
  delete worker_;
  worker_ = nullptr;
  delete session_;
  session_ = nullptr;
  delete[] path_;
  path_ = nullptr;
  movie_.reset();
  sessionAudioTrack_ = nullptr;
}

STDMETHODIMP CMovieSourceFilter::GetCurFile(LPOLESTR* fileName, AM_MEDIA_TYPE*) {
  if (!fileName) return E_POINTER;
  *fileName = nullptr;
  if (!path_) return E_FAIL;
  const size_t bytes = (WideLength(path_) + 1) * sizeof(WCHAR);
  auto* copy = static_cast<LPOLESTR>(CoTaskMemAlloc(bytes));
  if (!copy) return E_OUTOFMEMORY;
  std::memcpy(copy, path_, bytes);
  *fileName = copy;
  return S_OK;
}

STDMETHODIMP_(ULONG) CMovieSourceFilter::GetMiscFlags() { return AM_FILTER_MISC_FLAGS_IS_SOURCE; }

bool CMovieSourceFilter::SessionFigures(struct SessionFigures* figures) {
  if (!quickTimeOpened_ || !session_) return false;
  MovieProperties properties;
  session_->ReadMovieProperties(&properties);
  figures->audioBytesPerSecond = static_cast<uint32_t>(properties.audioBytesPerSecond);
  session_->GetMovieBoxSize(&figures->movieBoxWidth, &figures->movieBoxHeight);
  return true;
}

CTrack* CMovieSourceFilter::ChosenTrack(bool video) {
  const CMovie* model = movie_ ? movie_->GetMovie() : nullptr;
  if (!model) return nullptr;
  if (player_) return player_->GetChosenTrack(video);
  return video ? model->GetVideoTrack() : model->GetAudioTrack();
}

namespace {

HRESULT FromStreamInfoStatus(StreamInfoStatus status) {
  switch (status) {
    case StreamInfoOk: return S_OK;
    case StreamInfoNoTrack: return E_MOVIE_NO_TRACK;
    default: return E_FAIL;
  }
}

}  // namespace

STDMETHODIMP CMovieSourceFilter::GetAudioStreamInfo(AudioStreamInfo* info) {
  if (!info) return E_POINTER;
  struct SessionFigures figures {};
  // The session's figures stand for the audio track chosen at the load, while
  // the session extracts it: after IAMStreamSelect chose another, the record
  // is the parser's alone.
  CTrack* const chosen = ChosenTrack(false);  // once: IAMStreamSelect may change it meanwhile
  bool sameTrack = true;
  if (movie_ && movie_->GetMovie() && session_) {
    const CMovie* model = movie_->GetMovie();
    const int32_t number = session_->ChosenTrack(false);
    sameTrack = chosen == sessionAudioTrack_ &&
                (number < 1 || model->GetTrack(static_cast<uint32_t>(number) - 1) == sessionAudioTrack_);
  }
  const bool haveSession = sameTrack && SessionFigures(&figures);
  return FromStreamInfoStatus(
      ::GetAudioStreamInfo(movie_.get(), chosen, haveSession ? &figures : nullptr, info));
}

STDMETHODIMP CMovieSourceFilter::GetVideoStreamInfo(VideoStreamInfo* info) {
  if (!info) return E_POINTER;
  return FromStreamInfoStatus(::GetVideoStreamInfo(movie_.get(), ChosenTrack(true), info));
}

STDMETHODIMP CMovieSourceFilter::GetMovieInfo(MovieInfo* info) {
  if (!info) return E_POINTER;
  struct SessionFigures figures {};
  const bool haveSession = SessionFigures(&figures);
  return FromStreamInfoStatus(::GetMovieInfo(movie_.get(), haveSession ? &figures : nullptr, info));
}

HRESULT CMovieSourceFilter::ReplaceByCompressedPin(CTrack* track, CSourceStream** pin, CSourceStream** replaced,
                                                   LPCWSTR name) {
  // A kind already served by a compressed pin keeps it.
  if (*pin && dynamic_cast<CCompressedStreamPin*>(*pin)) return S_OK;
  if (*pin) {
    *replaced = *pin;
    RemovePin(*pin);
    *pin = nullptr;
  }
  HRESULT hr = S_OK;
  auto* compressed = new (std::nothrow) CCompressedStreamPin(track, this, name, &hr);
  if (!compressed) return E_OUTOFMEMORY;
  *pin = compressed;
  uint32_t bytesPerSecond = 0;
  const uint32_t* sessionRate = nullptr;
  if (session_) {
    MovieProperties properties;
    session_->ReadMovieProperties(&properties);
    bytesPerSecond = static_cast<uint32_t>(properties.audioBytesPerSecond);
    sessionRate = &bytesPerSecond;
  }
  if (compressed->BuildMediaTypes(sessionRate) == 0) {
    delete compressed;
    *pin = nullptr;
  }
  return S_OK;
}

STDMETHODIMP CMovieSourceFilter::CreateCompressedPins(BOOL video, BOOL audio) {
  if (!movie_) return E_MOVIE_NOT_PARSED;
  if (CTrack* track = video ? ChosenTrack(true) : nullptr) {
    const HRESULT hr = ReplaceByCompressedPin(track, &videoPin_, &replacedVideoPin_, kVideoPinName);
    if (FAILED(hr)) return hr;
  }
  if (CTrack* track = audio ? ChosenTrack(false) : nullptr) {
    const HRESULT hr = ReplaceByCompressedPin(track, &audioPin_, &replacedAudioPin_, kAudioPinName);
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

