#include "movie/MovieFile.h"

#include <atomic>
#include <new>

#include "parser/ParseStatus.h"

namespace {

std::atomic<uint32_t> liveFiles{0};

}  // namespace

uint32_t CMovieFile::GetLiveCount() { return liveFiles.load(std::memory_order_relaxed); }

CMovieFile::CMovieFile(const char16_t* path, int32_t* status) {
  liveFiles.fetch_add(1, std::memory_order_relaxed);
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
  liveFiles.fetch_sub(1, std::memory_order_relaxed);
  delete movie_;
  samples_.reset();
}
