#include "filter/MoviePlayerInfo.h"

#include <cstring>
#include <new>

#include "compressed/MediaTypes.h"
#include "compressed/SubtitleStreamPin.h"
#include "decoded/DecodedAudioPin.h"
#include "decoded/DecodedVideoPin.h"
#include "movie/Movie.h"
#include "movie/MovieFile.h"
#include "movie/MovieMetadata.h"
#include "movie/ScaleTime.h"
#include "movie/Track.h"
#include "parser/TextEncoding.h"

namespace {

constexpr WCHAR kSubtitlePinName[] = {'S', 'u', 'b', 't', 'i', 't', 'l', 'e', ' ', 'O', 'u', 't', 'p', 'u', 't', 0};

BSTR ToBstr(const std::string& utf8) {
  const std::u16string wide = text::Utf8ToUtf16(utf8);
  return SysAllocStringLen(reinterpret_cast<const OLECHAR*>(wide.data()), static_cast<UINT>(wide.size()));
}

// A task-allocated copy of the text, as IAMStreamSelect hands names out.
WCHAR* ToTaskString(const std::string& utf8) {
  const std::u16string wide = text::Utf8ToUtf16(utf8);
  auto* copy = static_cast<WCHAR*>(CoTaskMemAlloc((wide.size() + 1) * sizeof(WCHAR)));
  if (!copy) return nullptr;
  std::memcpy(copy, wide.data(), wide.size() * sizeof(WCHAR));
  copy[wide.size()] = 0;
  return copy;
}

}  // namespace

LCID LocaleOfLanguage(const std::string& language) {
  static const struct {
    const char* codes[2];
    LCID lcid;
  } kLocales[] = {
      {{"eng", "en"}, 0x0409}, {{"fre", "fra"}, 0x040C}, {{"ger", "deu"}, 0x0407}, {{"spa", "es"}, 0x0C0A},
      {{"ita", "it"}, 0x0410}, {{"jpn", "ja"}, 0x0411},  {{"chi", "zho"}, 0x0804}, {{"kor", "ko"}, 0x0412},
      {{"rus", "ru"}, 0x0419}, {{"por", "pt"}, 0x0816},  {{"dut", "nld"}, 0x0413}, {{"swe", "sv"}, 0x041D},
      {{"dan", "da"}, 0x0406}, {{"nor", "no"}, 0x0414},  {{"fin", "fi"}, 0x040B},  {{"pol", "pl"}, 0x0415},
      {{"tur", "tr"}, 0x041F}, {{"ara", "ar"}, 0x0401},  {{"heb", "he"}, 0x040D},  {{"gre", "ell"}, 0x0408},
      {{"hun", "hu"}, 0x040E}, {{"cze", "ces"}, 0x0405}, {{"fr", "fr"}, 0x040C},   {{"de", "de"}, 0x0407},
  };
  // A BCP 47 tag ("en-GB") by its language subtag.
  const std::string primary = language.substr(0, language.find('-'));
  for (const auto& entry : kLocales)
    if (primary == entry.codes[0] || primary == entry.codes[1]) return entry.lcid;
  return 0;
}

CMoviePlayerInfo::CMoviePlayerInfo(CSource* filter)
    : CUnknown("player information", static_cast<IBaseFilter*>(filter)), filter_(filter) {}

CMoviePlayerInfo::~CMoviePlayerInfo() { Detach(); }

bool CMoviePlayerInfo::Serves(REFIID riid) {
  return riid == kIidStreamSelect || riid == kIidMediaContent || riid == kIidExtendedSeeking;
}

STDMETHODIMP CMoviePlayerInfo::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == kIidStreamSelect) return GetInterface(static_cast<IAMStreamSelect*>(this), ppv);
  if (riid == kIidMediaContent) return GetInterface(static_cast<IAMMediaContent*>(this), ppv);
  if (riid == kIidExtendedSeeking) return GetInterface(static_cast<IAMExtendedSeeking*>(this), ppv);
  return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT CMoviePlayerInfo::Attach(CMovieFile* movie) {
  Detach();
  CAutoLock hold(filter_->pStateLock());
  if (!movie || !movie->GetMovie()) return S_OK;
  CMovie* model = movie->GetMovie();
  try {
    metadata_ = std::make_unique<CMovieMetadata>(model);
    for (uint32_t i = 0; i < model->GetTrackCount(); ++i) {
      CTrack* track = model->GetTrack(i);
      if (track->GetKind() == TrackKindVideo)
        streams_.push_back({i, track, GroupVideo});
      else if (track->GetKind() == TrackKindAudio)
        streams_.push_back({i, track, GroupAudio});
      else if (metadata_->IsSubtitleTrack(i))
        streams_.push_back({i, track, GroupSubtitle});
    }
  } catch (const std::bad_alloc&) {
    metadata_.reset();
    streams_.clear();
    return E_OUTOFMEMORY;
  }
  movie_ = movie;
  selected_[GroupVideo] = model->GetVideoTrack();
  selected_[GroupAudio] = model->GetAudioTrack();
  for (const Stream& stream : streams_)
    if (stream.group == GroupSubtitle) {
      selected_[GroupSubtitle] = stream.track;
      break;
    }
  if (selected_[GroupSubtitle]) {
    HRESULT hr = S_OK;
    auto* pin = new (std::nothrow)
        CSubtitleStreamPin(selected_[GroupSubtitle], model, metadata_.get(), filter_, kSubtitlePinName, &hr);
    if (!pin) return E_OUTOFMEMORY;
    if (FAILED(hr) || pin->BuildSubtitleTypes() == 0) {
      delete pin;  // leaves the filter's pins
      return SUCCEEDED(hr) ? S_OK : hr;
    }
    subtitlePin_ = pin;
  }
  return S_OK;
}

void CMoviePlayerInfo::Detach() {
  CAutoLock hold(filter_->pStateLock());
  delete subtitlePin_;  // leaves the filter's pins
  subtitlePin_ = nullptr;
  streams_.clear();
  metadata_.reset();
  movie_ = nullptr;
  for (CTrack*& track : selected_) track = nullptr;
}

CCompressedStreamPin* CMoviePlayerInfo::PinOf(Group group) {
  if (group == GroupSubtitle) return subtitlePin_;
  const TrackKind kind = group == GroupVideo ? TrackKindVideo : TrackKindAudio;
  for (int i = 0; i < filter_->GetPinCount(); ++i) {
    auto* pin = dynamic_cast<CCompressedStreamPin*>(filter_->GetPin(i));
    if (pin && pin != subtitlePin_ && pin->GetTrack()->GetKind() == kind) return pin;
  }
  return nullptr;
}

CDecodedPin* CMoviePlayerInfo::DecodedPinOf(Group group) {
  for (int i = 0; i < filter_->GetPinCount(); ++i) {
    CBasePin* pin = filter_->GetPin(i);
    if (group == GroupVideo)
      if (auto* video = dynamic_cast<CDecodedVideoPin*>(pin)) return video;
    if (group == GroupAudio)
      if (auto* audio = dynamic_cast<CDecodedAudioPin*>(pin)) return audio;
  }
  return nullptr;
}

// ---------------------------------------------------------------- IAMStreamSelect

STDMETHODIMP CMoviePlayerInfo::Count(DWORD* pcStreams) {
  if (!pcStreams) return E_POINTER;
  CAutoLock hold(filter_->pStateLock());
  *pcStreams = static_cast<DWORD>(streams_.size());
  return S_OK;
}

STDMETHODIMP CMoviePlayerInfo::Info(LONG lIndex, AM_MEDIA_TYPE** ppmt, DWORD* pdwFlags, LCID* plcid, DWORD* pdwGroup,
                                    WCHAR** ppszName, IUnknown** ppObject, IUnknown** ppUnk) {
  CAutoLock hold(filter_->pStateLock());
  if (lIndex < 0 || static_cast<size_t>(lIndex) >= streams_.size()) return S_FALSE;
  const Stream& stream = streams_[static_cast<size_t>(lIndex)];
  const TrackLabel& label = metadata_->GetTrackLabel(stream.trackIndex);
  if (ppmt) {
    *ppmt = nullptr;
    std::vector<CMediaType> types;
    std::vector<uint8_t> prefix;
    if (stream.group == GroupSubtitle) {
      types.emplace_back();
      BuildSubtitleMediaType(label.language.substr(0, 3), label.name, &types.back());
    } else {
      BuildTrackMediaTypes(stream.track, nullptr, &types, &prefix);
    }
    if (!types.empty()) {
      *ppmt = CreateMediaType(&types[0]);
      if (!*ppmt) return E_OUTOFMEMORY;
    }
  }
  if (pdwFlags)
    *pdwFlags = selected_[stream.group] == stream.track ? AMSTREAMSELECTINFO_ENABLED | AMSTREAMSELECTINFO_EXCLUSIVE : 0;
  if (plcid) *plcid = LocaleOfLanguage(label.language);
  if (pdwGroup) *pdwGroup = stream.group;
  if (ppszName) {
    // "Name (language, 'codec')": the sample entry's format names the codec.
    CStsdAtom* stsd = stream.track->GetSampleDescription();
    const FourCC format = stsd && !stsd->GetEntries().empty() ? stsd->GetEntries()[0]->GetType() : 0;
    std::string name = label.name.empty() ? "Track " + std::to_string(stream.trackIndex + 1) : label.name;
    name += " (" + label.language + (format ? ", '" + FourCCToString(format) + "'" : std::string()) + ")";
    *ppszName = ToTaskString(name);
    if (!*ppszName) {
      if (ppmt && *ppmt) DeleteMediaType(*ppmt), *ppmt = nullptr;
      return E_OUTOFMEMORY;
    }
  }
  if (ppObject) *ppObject = nullptr;
  if (ppUnk) *ppUnk = nullptr;
  return S_OK;
}

STDMETHODIMP CMoviePlayerInfo::Enable(LONG lIndex, DWORD dwFlags) {
  CAutoLock hold(filter_->pStateLock());
  if (lIndex < 0 || static_cast<size_t>(lIndex) >= streams_.size()) return E_INVALIDARG;
  // Every group is exclusive: one track plays; none and all are not choices.
  if (dwFlags != AMSTREAMSELECTENABLE_ENABLE) return E_NOTIMPL;
  const Stream& stream = streams_[static_cast<size_t>(lIndex)];
  if (selected_[stream.group] == stream.track) return S_OK;
  if (CCompressedStreamPin* pin = PinOf(stream.group)) {
    const HRESULT hr = pin->SwitchTrack(stream.track);
    if (FAILED(hr)) return hr;
  } else if (CDecodedPin* decoded = DecodedPinOf(stream.group)) {
    // The toolbox numbers the movie's tracks from 1, in the order of the file.
    // A decoded pin that does not switch keeps the track it decodes.
    const HRESULT hr = decoded->SwitchTrack(static_cast<int32_t>(stream.trackIndex) + 1);
    if (FAILED(hr) && hr != E_NOTIMPL) return hr;
  }
  selected_[stream.group] = stream.track;
  return S_OK;
}

CTrack* CMoviePlayerInfo::GetChosenTrack(bool video) {
  CAutoLock hold(filter_->pStateLock());
  return selected_[video ? GroupVideo : GroupAudio];
}

// ---------------------------------------------------------------- IDispatch

STDMETHODIMP CMoviePlayerInfo::GetTypeInfoCount(UINT* pctinfo) {
  if (!pctinfo) return E_POINTER;
  *pctinfo = 0;
  return S_OK;
}
STDMETHODIMP CMoviePlayerInfo::GetTypeInfo(UINT, LCID, ITypeInfo** ppTInfo) {
  if (ppTInfo) *ppTInfo = nullptr;
  return E_NOTIMPL;
}
STDMETHODIMP CMoviePlayerInfo::GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) { return E_NOTIMPL; }
STDMETHODIMP CMoviePlayerInfo::Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) {
  return E_NOTIMPL;
}

// ---------------------------------------------------------------- IAMMediaContent

HRESULT CMoviePlayerInfo::TagString(std::initializer_list<const char*> keys, BSTR* value) {
  if (!value) return E_POINTER;
  *value = nullptr;
  CAutoLock hold(filter_->pStateLock());
  if (!metadata_) return VFW_E_NOT_FOUND;
  for (const char* key : keys) {
    const std::string* found = metadata_->FindTag(key);
    if (!found) found = metadata_->FindTag(std::string("com.apple.quicktime.") + key);
    if (found) {
      *value = ToBstr(*found);
      return *value ? S_OK : E_OUTOFMEMORY;
    }
  }
  return VFW_E_NOT_FOUND;
}

STDMETHODIMP CMoviePlayerInfo::get_AuthorName(BSTR* v) { return TagString({"artist", "author", "album_artist", "composer"}, v); }
STDMETHODIMP CMoviePlayerInfo::get_Title(BSTR* v) { return TagString({"title", "displayname"}, v); }
STDMETHODIMP CMoviePlayerInfo::get_Rating(BSTR* v) { return TagString({"rating"}, v); }
STDMETHODIMP CMoviePlayerInfo::get_Description(BSTR* v) { return TagString({"description", "synopsis", "comment"}, v); }
STDMETHODIMP CMoviePlayerInfo::get_Copyright(BSTR* v) { return TagString({"copyright"}, v); }
STDMETHODIMP CMoviePlayerInfo::get_MoreInfoText(BSTR* v) { return TagString({"comment", "information"}, v); }

namespace {
HRESULT NoUrl(BSTR* value) {
  if (!value) return E_POINTER;
  *value = nullptr;
  return E_NOTIMPL;
}
}  // namespace

STDMETHODIMP CMoviePlayerInfo::get_BaseURL(BSTR* v) { return NoUrl(v); }
STDMETHODIMP CMoviePlayerInfo::get_LogoURL(BSTR* v) { return NoUrl(v); }
STDMETHODIMP CMoviePlayerInfo::get_LogoIconURL(BSTR* v) { return NoUrl(v); }
STDMETHODIMP CMoviePlayerInfo::get_WatermarkURL(BSTR* v) { return NoUrl(v); }
STDMETHODIMP CMoviePlayerInfo::get_MoreInfoURL(BSTR* v) { return NoUrl(v); }
STDMETHODIMP CMoviePlayerInfo::get_MoreInfoBannerImage(BSTR* v) { return NoUrl(v); }
STDMETHODIMP CMoviePlayerInfo::get_MoreInfoBannerURL(BSTR* v) { return NoUrl(v); }

// ---------------------------------------------------------------- IAMExtendedSeeking

STDMETHODIMP CMoviePlayerInfo::get_ExSeekCapabilities(LONG* pExCapabilities) {
  if (!pExCapabilities) return E_POINTER;
  CAutoLock hold(filter_->pStateLock());
  *pExCapabilities = AM_EXSEEK_CANSEEK | (metadata_ && !metadata_->GetChapters().empty() ? AM_EXSEEK_MARKERSEEK : 0);
  return S_OK;
}

STDMETHODIMP CMoviePlayerInfo::get_MarkerCount(LONG* pMarkerCount) {
  if (!pMarkerCount) return E_POINTER;
  CAutoLock hold(filter_->pStateLock());
  *pMarkerCount = metadata_ ? static_cast<LONG>(metadata_->GetChapters().size()) : 0;
  return S_OK;
}

STDMETHODIMP CMoviePlayerInfo::get_CurrentMarker(LONG* pCurrentMarker) {
  if (!pCurrentMarker) return E_POINTER;
  CAutoLock hold(filter_->pStateLock());
  *pCurrentMarker = 0;
  if (!metadata_) return S_OK;
  REFERENCE_TIME position = 0;
  CCompressedStreamPin* pin = PinOf(GroupVideo);
  if (!pin) pin = PinOf(GroupAudio);
  if (pin) position = pin->GetPosition();
  const std::vector<Chapter>& chapters = metadata_->GetChapters();
  for (size_t i = 0; i < chapters.size(); ++i)
    if (chapters[i].start <= position) *pCurrentMarker = static_cast<LONG>(i + 1);
  return S_OK;
}

STDMETHODIMP CMoviePlayerInfo::GetMarkerTime(LONG MarkerNum, double* pMarkerTime) {
  if (!pMarkerTime) return E_POINTER;
  CAutoLock hold(filter_->pStateLock());
  if (!metadata_ || MarkerNum < 1 || static_cast<size_t>(MarkerNum) > metadata_->GetChapters().size())
    return E_INVALIDARG;
  *pMarkerTime = static_cast<double>(metadata_->GetChapters()[static_cast<size_t>(MarkerNum) - 1].start) / 1e7;
  return S_OK;
}

STDMETHODIMP CMoviePlayerInfo::GetMarkerName(LONG MarkerNum, BSTR* pbstrMarkerName) {
  if (!pbstrMarkerName) return E_POINTER;
  *pbstrMarkerName = nullptr;
  CAutoLock hold(filter_->pStateLock());
  if (!metadata_ || MarkerNum < 1 || static_cast<size_t>(MarkerNum) > metadata_->GetChapters().size())
    return E_INVALIDARG;
  *pbstrMarkerName = ToBstr(metadata_->GetChapters()[static_cast<size_t>(MarkerNum) - 1].title);
  return *pbstrMarkerName ? S_OK : E_OUTOFMEMORY;
}

STDMETHODIMP CMoviePlayerInfo::put_PlaybackSpeed(double) { return E_NOTIMPL; }

STDMETHODIMP CMoviePlayerInfo::get_PlaybackSpeed(double* pSpeed) {
  if (!pSpeed) return E_POINTER;
  *pSpeed = 1.0;
  return S_OK;
}
