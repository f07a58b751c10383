// The filter's own HRESULTs (facility 5, codes from 0), defined here once for
// the filter, its decoded pins and the tool, with their names.
#pragma once

#include "platform/HResult.h"

// The movie toolbox could not be initialised (the decoded path did not start).
#define E_MOVIE_QT_INIT ((HRESULT)0x80050000u)
// The movie toolbox is older than the filter needs.
#define E_MOVIE_QT_VERSION ((HRESULT)0x80050001u)
// The movie toolbox cannot open the file as a movie.
#define E_MOVIE_QT_OPEN ((HRESULT)0x80050002u)
// The movie's sound cannot be extracted.
#define E_MOVIE_AUDIO_EXTRACT ((HRESULT)0x80050003u)
// The movie has no track of the kind asked for.
#define E_MOVIE_NO_TRACK ((HRESULT)0x80050004u)
// Decoding failed (an exception inside the decoder, no decompression session).
#define E_MOVIE_DECODE ((HRESULT)0x80050005u)
// The filter's parser cannot read the file.
#define E_MOVIE_NOT_PARSED ((HRESULT)0x80050006u)

// Every code above, by the name it is defined under.
#define HALVANE_MOVIE_HRESULTS(X) \
  X(E_MOVIE_QT_INIT)              \
  X(E_MOVIE_QT_VERSION)           \
  X(E_MOVIE_QT_OPEN)              \
  X(E_MOVIE_AUDIO_EXTRACT)        \
  X(E_MOVIE_NO_TRACK)             \
  X(E_MOVIE_DECODE)               \
  X(E_MOVIE_NOT_PARSED)

// The name of one of the codes above ("E_MOVIE_QT_OPEN"), or null.
inline const char* MovieHResultName(HRESULT hr) {
#define HALVANE_MOVIE_HRESULT_NAME(code) \
  if (hr == (code)) return #code;
  HALVANE_MOVIE_HRESULTS(HALVANE_MOVIE_HRESULT_NAME)
#undef HALVANE_MOVIE_HRESULT_NAME
  return nullptr;
}
