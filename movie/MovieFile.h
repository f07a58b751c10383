// One loaded movie file.
#pragma once
#include <cstdint>
#include <memory>

#include "movie/Movie.h"
#include "movie/ReadAheadReader.h"

class CMovieFile {
 public:
  // path: zero-terminated UTF-16. status: 0, or negative when the file could not
  // be opened (no movie) or holds no movie ('moov').
  CMovieFile(const char16_t* path, int32_t* status);
  virtual ~CMovieFile();
  CMovieFile(const CMovieFile&) = delete;
  CMovieFile& operator=(const CMovieFile&) = delete;

  // The movie files alive in this process, for checking that a load parses once.
  static uint32_t GetLiveCount();

  CMovie* GetMovie() const { return movie_; }
  uint32_t GetTrackCount() const { return movie_ ? movie_->GetTrackCount() : 0; }
  CTrack* GetTrack(uint32_t index) const { return movie_ ? movie_->GetTrack(index) : nullptr; }

 private:
  CMovie* movie_ = nullptr;
  // The tracks read their samples through a handle of their own on the file,
  // at positions, so that sample reads neither share the movie stream's
  // position nor wait for its lock. Destroyed after the movie.
  std::unique_ptr<CPositionedFile> samples_;
};
