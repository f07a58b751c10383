// IMovieStreamInfo: the filter's own interface. It hands out the stream
// information of the chosen audio and video tracks and of the movie, and
// replaces decoded pins by pins that deliver the stored samples.
#pragma once

#include "dshow/Streams.h"
#include "movie/StreamInfo.h"
#include "platform/GuidText.h"

inline constexpr IID IID_IMovieStreamInfo = GuidFromText("37EAA6C6-5BA2-4C30-BADB-B17D7F969792");

struct IMovieStreamInfo : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetAudioStreamInfo(AudioStreamInfo* info) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetVideoStreamInfo(VideoStreamInfo* info) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetMovieInfo(MovieInfo* info) = 0;
  // For each kind asked for, the decoded pin leaves the pin set and a pin over
  // the movie's chosen track of that kind takes its name.
  virtual HRESULT STDMETHODCALLTYPE CreateCompressedPins(BOOL video, BOOL audio) = 0;
};

// The filter's own HRESULTs.
#ifndef E_MOVIE_QT_INIT
#define E_MOVIE_QT_INIT ((HRESULT)0x80050000u)
#endif
#ifndef E_MOVIE_QT_VERSION
#define E_MOVIE_QT_VERSION ((HRESULT)0x80050001u)
#endif
#ifndef E_MOVIE_QT_OPEN
#define E_MOVIE_QT_OPEN ((HRESULT)0x80050002u)
#endif
#ifndef E_MOVIE_AUDIO_EXTRACT
#define E_MOVIE_AUDIO_EXTRACT ((HRESULT)0x80050003u)
#endif
#ifndef E_MOVIE_NO_TRACK
#define E_MOVIE_NO_TRACK ((HRESULT)0x80050004u)
#endif
#ifndef E_MOVIE_DECODE
#define E_MOVIE_DECODE ((HRESULT)0x80050005u)
#endif
#ifndef E_MOVIE_NOT_PARSED
#define E_MOVIE_NOT_PARSED ((HRESULT)0x80050006u)
#endif

// The name of one of the codes above, or null.
const char* MovieHResultName(HRESULT hr);
