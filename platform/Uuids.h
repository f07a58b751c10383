// The GUIDs in use: media major types, subtypes, format types, the media time
// format and the identifiers of the DirectShow interfaces, with their published
// values. On Windows they come from the SDK headers (and its GUID libraries).
#pragma once

#include "platform/Guid.h"

#ifdef _WIN32
#include <dshow.h>
#include <dvdmedia.h>
#include <wmcodecdsp.h>
// As in Formats.h: windowsx.h's window-walking macros would rename methods.
#undef GetFirstChild
#undef GetFirstSibling
#undef GetLastSibling
#undef GetNextSibling
#undef GetPrevSibling
// ksuuids.h (FORMAT_MPEG2Video) expects its includer to say how an entry is declared.
#ifndef OUR_GUID_ENTRY
#define OUR_GUID_ENTRY(name, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8) \
  DEFINE_GUID(name, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8);
#include <ksuuids.h>
#undef OUR_GUID_ENTRY
#else
#include <ksuuids.h>
#endif
#else
#include "platform/GuidText.h"

// Subtypes formed from a FourCC or a wave format tag V are
// V-0000-0010-8000-00AA00389B71.
inline constexpr GUID MEDIATYPE_Video = GuidFromText("73646976-0000-0010-8000-00AA00389B71");
inline constexpr GUID MEDIATYPE_Audio = GuidFromText("73647561-0000-0010-8000-00AA00389B71");
inline constexpr GUID MEDIATYPE_Stream = GuidFromText("E436EB83-524F-11CE-9F53-0020AF0BA770");

inline constexpr GUID MEDIASUBTYPE_RGB24 = GuidFromText("E436EB7D-524F-11CE-9F53-0020AF0BA770");
inline constexpr GUID MEDIASUBTYPE_PCM = GuidFromText("00000001-0000-0010-8000-00AA00389B71");
inline constexpr GUID MEDIASUBTYPE_H264 = GuidFromText("34363248-0000-0010-8000-00AA00389B71");
inline constexpr GUID MEDIASUBTYPE_AVC1 = GuidFromText("31435641-0000-0010-8000-00AA00389B71");
inline constexpr GUID MEDIASUBTYPE_MPEG1AudioPayload =
    GuidFromText("00000050-0000-0010-8000-00AA00389B71");

inline constexpr GUID FORMAT_None = GuidFromText("0F6417D6-C318-11D0-A43F-00A0C9223196");
inline constexpr GUID FORMAT_VideoInfo = GuidFromText("05589F80-C356-11CE-BF01-00AA0055595A");
inline constexpr GUID FORMAT_VideoInfo2 = GuidFromText("F72A76A0-EB0A-11D0-ACE4-0000C0CC16BA");
inline constexpr GUID FORMAT_MPEG2Video = GuidFromText("E06D80E3-DB46-11CF-B4D1-00805F6CBBEA");
inline constexpr GUID FORMAT_WaveFormatEx = GuidFromText("05589F81-C356-11CE-BF01-00AA0055595A");

inline constexpr GUID TIME_FORMAT_NONE = GUID_NULL;
inline constexpr GUID TIME_FORMAT_MEDIA_TIME = GuidFromText("7B785574-8C82-11CF-BC0C-00AA00AC74F6");

inline constexpr IID IID_IMediaFilter = GuidFromText("56A86899-0AD4-11CE-B03A-0020AF0BA770");
inline constexpr IID IID_IBaseFilter = GuidFromText("56A86895-0AD4-11CE-B03A-0020AF0BA770");
inline constexpr IID IID_IPin = GuidFromText("56A86891-0AD4-11CE-B03A-0020AF0BA770");
inline constexpr IID IID_IEnumPins = GuidFromText("56A86892-0AD4-11CE-B03A-0020AF0BA770");
inline constexpr IID IID_IEnumFilters = GuidFromText("56A86893-0AD4-11CE-B03A-0020AF0BA770");
inline constexpr IID IID_IEnumMediaTypes = GuidFromText("89C31040-846B-11CE-97D3-00AA0055595A");
inline constexpr IID IID_IFilterGraph = GuidFromText("56A8689F-0AD4-11CE-B03A-0020AF0BA770");
inline constexpr IID IID_IReferenceClock = GuidFromText("56A86897-0AD4-11CE-B03A-0020AF0BA770");
inline constexpr IID IID_IMediaSample = GuidFromText("56A8689A-0AD4-11CE-B03A-0020AF0BA770");
inline constexpr IID IID_IMemAllocator = GuidFromText("56A8689C-0AD4-11CE-B03A-0020AF0BA770");
inline constexpr IID IID_IMemInputPin = GuidFromText("56A8689D-0AD4-11CE-B03A-0020AF0BA770");
inline constexpr IID IID_IMediaEventSink = GuidFromText("56A868A2-0AD4-11CE-B03A-0020AF0BA770");
inline constexpr IID IID_IQualityControl = GuidFromText("56A868A5-0AD4-11CE-B03A-0020AF0BA770");
inline constexpr IID IID_IFileSourceFilter = GuidFromText("56A868A6-0AD4-11CE-B03A-0020AF0BA770");
inline constexpr IID IID_IMediaSeeking = GuidFromText("36B73880-C2C8-11CF-8B46-00805F6CEF60");
inline constexpr IID IID_IAMFilterMiscFlags = GuidFromText("2DD74950-A890-11D1-ABE8-00A0C905F375");

// The filter mapper's category of DirectShow filters.
inline constexpr CLSID CLSID_LegacyAmFilterCategory =
    GuidFromText("083863F1-70DE-11D0-BD40-00A0C911CE86");
#endif
