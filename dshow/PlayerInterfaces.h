// The interfaces players ask a source filter for beside seeking: stream
// selection (IAMStreamSelect), the content's tags (IAMMediaContent) and
// chapter markers (IAMExtendedSeeking); and the subtitle media type that
// FFmpeg-based DirectShow subtitle renderers take (MEDIATYPE_Subtitle,
// MEDIASUBTYPE_UTF8, FORMAT_SubtitleInfo with a SUBTITLEINFO block). On
// Windows the interfaces are the SDK's (strmif.h, qnetwork.h); elsewhere
// they are declared here in their published method order. The subtitle
// GUIDs and block are not part of any SDK: they are declared here on both.
#pragma once

#include "dshow/DShow.h"
#include "platform/Automation.h"
#include "platform/GuidText.h"

#ifdef _WIN32
#include <qnetwork.h>
#else
// IAMStreamSelect::Info flags, and Enable's.
#define AMSTREAMSELECTINFO_ENABLED 0x1
#define AMSTREAMSELECTINFO_EXCLUSIVE 0x2
#define AMSTREAMSELECTENABLE_ENABLE 0x1
#define AMSTREAMSELECTENABLE_ENABLEALL 0x2

struct IAMStreamSelect : public IUnknown {
  STDMETHOD(Count)(DWORD* pcStreams) PURE;
  STDMETHOD(Info)(LONG lIndex, AM_MEDIA_TYPE** ppmt, DWORD* pdwFlags, LCID* plcid, DWORD* pdwGroup,
                  WCHAR** ppszName, IUnknown** ppObject, IUnknown** ppUnk) PURE;
  STDMETHOD(Enable)(LONG lIndex, DWORD dwFlags) PURE;

 protected:
  ~IAMStreamSelect() = default;
};

struct IAMMediaContent : public IDispatch {
  STDMETHOD(get_AuthorName)(BSTR* pbstrAuthorName) PURE;
  STDMETHOD(get_Title)(BSTR* pbstrTitle) PURE;
  STDMETHOD(get_Rating)(BSTR* pbstrRating) PURE;
  STDMETHOD(get_Description)(BSTR* pbstrDescription) PURE;
  STDMETHOD(get_Copyright)(BSTR* pbstrCopyright) PURE;
  STDMETHOD(get_BaseURL)(BSTR* pbstrBaseURL) PURE;
  STDMETHOD(get_LogoURL)(BSTR* pbstrLogoURL) PURE;
  STDMETHOD(get_LogoIconURL)(BSTR* pbstrLogoURL) PURE;
  STDMETHOD(get_WatermarkURL)(BSTR* pbstrWatermarkURL) PURE;
  STDMETHOD(get_MoreInfoURL)(BSTR* pbstrMoreInfoURL) PURE;
  STDMETHOD(get_MoreInfoBannerImage)(BSTR* pbstrMoreInfoBannerImage) PURE;
  STDMETHOD(get_MoreInfoBannerURL)(BSTR* pbstrMoreInfoBannerURL) PURE;
  STDMETHOD(get_MoreInfoText)(BSTR* pbstrMoreInfoText) PURE;

 protected:
  ~IAMMediaContent() = default;
};

#endif

// mingw-w64 declares no IAMExtendedSeeking: where the SDK does not, it is declared here.
#if !defined(_WIN32) || !defined(__IAMExtendedSeeking_INTERFACE_DEFINED__)
// IAMExtendedSeeking::get_ExSeekCapabilities flags.
enum AMExtendedSeekingCapabilities {
  AM_EXSEEK_CANSEEK = 1,
  AM_EXSEEK_CANSCAN = 2,
  AM_EXSEEK_MARKERSEEK = 4,
  AM_EXSEEK_SCANWITHOUTCLOCK = 8,
  AM_EXSEEK_NOSTANDARDREPAINT = 16,
  AM_EXSEEK_BUFFERING = 32,
  AM_EXSEEK_SENDS_VIDEOFRAMEREADY = 64
};

struct IAMExtendedSeeking : public IDispatch {
  STDMETHOD(get_ExSeekCapabilities)(LONG* pExCapabilities) PURE;
  STDMETHOD(get_MarkerCount)(LONG* pMarkerCount) PURE;
  STDMETHOD(get_CurrentMarker)(LONG* pCurrentMarker) PURE;
  // Markers are numbered from 1; times in seconds.
  STDMETHOD(GetMarkerTime)(LONG MarkerNum, double* pMarkerTime) PURE;
  STDMETHOD(GetMarkerName)(LONG MarkerNum, BSTR* pbstrMarkerName) PURE;
  STDMETHOD(put_PlaybackSpeed)(double Speed) PURE;
  STDMETHOD(get_PlaybackSpeed)(double* pSpeed) PURE;

 protected:
  ~IAMExtendedSeeking() = default;
};
#endif

inline constexpr IID kIidStreamSelect = GuidFromText("C1960960-17F5-11D1-ABE1-00A0C905F375");
inline constexpr IID kIidMediaContent = GuidFromText("FA2AA8F4-8B62-11D0-A520-000000000000");
inline constexpr IID kIidExtendedSeeking = GuidFromText("FA2AA8F9-8B62-11D0-A520-000000000000");

inline constexpr GUID kMediaTypeSubtitle = GuidFromText("E487EB08-6B26-4BE9-9DD3-993434D313FD");
inline constexpr GUID kMediaSubtypeUtf8 = GuidFromText("87C0B230-03A8-4FDF-8010-B27A5848200D");
inline constexpr GUID kFormatSubtitleInfo = GuidFromText("A33D2F7D-96BC-4337-B23B-A8B9FBC295E9");

// The format block of a subtitle stream: where extra data would follow the
// block (its own size when there is none), the ISO 639-2 language and the
// track's name.
struct SUBTITLEINFO {
  DWORD dwOffset;
  char IsoLang[4];
  WCHAR TrackName[256];
};
static_assert(sizeof(SUBTITLEINFO) == 520);
