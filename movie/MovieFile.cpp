#include "movie/MovieFile.h"

#include <new>

#include "parser/ParseStatus.h"

CMovieFile::CMovieFile(const char16_t* path, int32_t* status) {
  auto* stream = new (std::nothrow) CFileStream(path, status);
  if (!stream) {
    *status = ParseFailed;
    return;
  }
  if (*status < 0) {
    delete stream;
    return;
  }
  const uint64_t size = stream->GetSize();
  movie_ = new (std::nothrow) CMovie(stream, status);
  if (!movie_) {
    delete stream;
    *status = ParseFailed;
    return;
  }
  if (*status < 0) return;
  // The same file, opened again: one that changed in between is read through the stream.
  samples_ = CPositionedFile::Open(path);
  if (samples_ && samples_->GetSize() != size) samples_.reset();
  if (!samples_) return;
  for (uint32_t i = 0; i < movie_->GetTrackCount(); ++i)
    if (CTrack* track = movie_->GetTrack(i)) track->UseFile(samples_.get());
}

CMovieFile::~CMovieFile() {
  delete movie_;
  samples_.reset();
}
