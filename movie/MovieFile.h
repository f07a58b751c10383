// One loaded movie file.
#pragma once
#include <cstdint>

#include "movie/Movie.h"

class CMovieFile {
 public:
  // path: zero-terminated UTF-16. status: 0, or negative when the file could not
  // be opened (no movie) or holds no movie ('moov').
  CMovieFile(const char16_t* path, int32_t* status);
  virtual ~CMovieFile();
  CMovieFile(const CMovieFile&) = delete;
  CMovieFile& operator=(const CMovieFile&) = delete;

  CMovie* GetMovie() const { return movie_; }
  uint32_t GetTrackCount() const { return movie_ ? movie_->GetTrackCount() : 0; }
  CTrack* GetTrack(uint32_t index) const { return movie_ ? movie_->GetTrack(index) : nullptr; }

 private:
  CMovie* movie_ = nullptr;
};
