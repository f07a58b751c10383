// What players ask the source filter beside streaming, as one inner object
// of the filter: IAMStreamSelect (every video, audio and subtitle track,
// grouped by kind, the chosen one of each group enabled), IAMMediaContent
// (the movie's tags) and IAMExtendedSeeking (its chapters as markers), and
// the subtitle pin of the chosen subtitle track.
//
// Enabling another track of a group makes it the filter's chosen track of
// that kind (GetChosenTrack), so that the stream-information records and the
// compressed pins made afterwards describe it; the movie model, which other
// filters on the same file share, keeps its own choice. A compressed or
// subtitle pin already serving
// the group switches to it (CCompressedStreamPin::SwitchTrack), and so does
// a decoded pin (CDecodedPin::SwitchTrack: the session decodes the new
// track).
//
// Locking strategy: the filter's state lock guards the selection and the
// loaded movie; Attach and Detach run under the filter's load, while it is
// stopped. A switch stops and restarts the pin's streaming thread, which
// never takes the state lock.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "dshow/PlayerInterfaces.h"
#include "dshow/Source.h"

class CMovieFile;
class CMovieMetadata;
class CTrack;
class CSubtitleStreamPin;

class CMoviePlayerInfo : public CUnknown, public IAMStreamSelect, public IAMMediaContent, public IAMExtendedSeeking {
 public:
  // filter: the outer object, whose pins and state lock these are.
  explicit CMoviePlayerInfo(CSource* filter);
  ~CMoviePlayerInfo() override;

  // Whether riid is one of the interfaces served here.
  static bool Serves(REFIID riid);

  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  // A loaded movie (null: none): reads its tags, chapters and tracks and adds
  // the subtitle pin when it has a subtitle track. Detach removes that pin
  // and forgets the movie.
  HRESULT Attach(CMovieFile* movie);
  void Detach();
  // The chosen video (else audio) track: the movie's choice at Attach, then
  // the track of that kind enabled last; null without a movie or such a track.
  CTrack* GetChosenTrack(bool video);

  // IAMStreamSelect
  STDMETHODIMP Count(DWORD* pcStreams) override;
  STDMETHODIMP Info(LONG lIndex, AM_MEDIA_TYPE** ppmt, DWORD* pdwFlags, LCID* plcid, DWORD* pdwGroup,
                    WCHAR** ppszName, IUnknown** ppObject, IUnknown** ppUnk) override;
  STDMETHODIMP Enable(LONG lIndex, DWORD dwFlags) override;

  // IDispatch: no type information; the properties are reached by their methods.
  STDMETHODIMP GetTypeInfoCount(UINT* pctinfo) override;
  STDMETHODIMP GetTypeInfo(UINT iTInfo, LCID lcid, ITypeInfo** ppTInfo) override;
  STDMETHODIMP GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID lcid, DISPID* rgDispId) override;
  STDMETHODIMP Invoke(DISPID dispIdMember, REFIID riid, LCID lcid, WORD wFlags, DISPPARAMS* pDispParams,
                      VARIANT* pVarResult, EXCEPINFO* pExcepInfo, UINT* puArgErr) override;

  // IAMMediaContent: VFW_E_NOT_FOUND when the movie has no such tag; the URLs: E_NOTIMPL.
  STDMETHODIMP get_AuthorName(BSTR* pbstrAuthorName) override;
  STDMETHODIMP get_Title(BSTR* pbstrTitle) override;
  STDMETHODIMP get_Rating(BSTR* pbstrRating) override;
  STDMETHODIMP get_Description(BSTR* pbstrDescription) override;
  STDMETHODIMP get_Copyright(BSTR* pbstrCopyright) override;
  STDMETHODIMP get_BaseURL(BSTR* pbstrBaseURL) override;
  STDMETHODIMP get_LogoURL(BSTR* pbstrLogoURL) override;
  STDMETHODIMP get_LogoIconURL(BSTR* pbstrLogoURL) override;
  STDMETHODIMP get_WatermarkURL(BSTR* pbstrWatermarkURL) override;
  STDMETHODIMP get_MoreInfoURL(BSTR* pbstrMoreInfoURL) override;
  STDMETHODIMP get_MoreInfoBannerImage(BSTR* pbstrMoreInfoBannerImage) override;
  STDMETHODIMP get_MoreInfoBannerURL(BSTR* pbstrMoreInfoBannerURL) override;
  STDMETHODIMP get_MoreInfoText(BSTR* pbstrMoreInfoText) override;

  // IAMExtendedSeeking: markers are the chapters, numbered from 1, at their starts.
  STDMETHODIMP get_ExSeekCapabilities(LONG* pExCapabilities) override;
  STDMETHODIMP get_MarkerCount(LONG* pMarkerCount) override;
  // The chapter that holds the time the pins have reached; 0 before the first.
  STDMETHODIMP get_CurrentMarker(LONG* pCurrentMarker) override;
  STDMETHODIMP GetMarkerTime(LONG MarkerNum, double* pMarkerTime) override;
  STDMETHODIMP GetMarkerName(LONG MarkerNum, BSTR* pbstrMarkerName) override;
  STDMETHODIMP put_PlaybackSpeed(double Speed) override;
  STDMETHODIMP get_PlaybackSpeed(double* pSpeed) override;

 private:
  enum Group : DWORD { GroupVideo = 0, GroupAudio = 1, GroupSubtitle = 2 };
  struct Stream {
    uint32_t trackIndex;
    CTrack* track;
    Group group;
  };
  // The first tag of the keys that the movie has, as a BSTR.
  HRESULT TagString(std::initializer_list<const char*> keys, BSTR* value);
  // The pin serving a group, when it is one that can switch tracks.
  class CCompressedStreamPin* PinOf(Group group);
  // The decoded pin serving a group.
  class CDecodedPin* DecodedPinOf(Group group);

  CSource* filter_;
  CMovieFile* movie_ = nullptr;
  std::unique_ptr<CMovieMetadata> metadata_;
  std::vector<Stream> streams_;
  CTrack* selected_[3] = {nullptr, nullptr, nullptr};
  CSubtitleStreamPin* subtitlePin_ = nullptr;
};

// The Windows locale of an ISO 639-2 language ("eng", "fre", ...); 0 when unknown.
LCID LocaleOfLanguage(const std::string& language);
