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

// The filter's own HRESULTs, with MovieHResultName.
#include "filter/MovieErrors.h"
