#include "movie/MovieFile.h"

#include <new>

CMovieFile::CMovieFile(const char16_t* path, int32_t* status) {
  auto* stream = new (std::nothrow) CFileStream(path, status);
  if (!stream) {
    *status = -1;
    return;
  }
  if (*status < 0) {
    delete stream;
    return;
  }
  movie_ = new (std::nothrow) CMovie(stream, status);
  if (!movie_) {
    delete stream;
    *status = -1;
  }
}

CMovieFile::~CMovieFile() { delete movie_; }
