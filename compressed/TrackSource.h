// A source filter over one movie file whose pins are compressed stream pins,
// one per track asked for: the graph a user builds to stream stored samples.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "compressed/CompressedStreamPin.h"
#include "movie/MovieFile.h"

class CTrackSource : public CSource {
 public:
  // Opens the file; *status is negative when it holds no movie.
  CTrackSource(const char16_t* path, int32_t* status);
  ~CTrackSource() override;

  CMovieFile* GetMovieFile() const { return file_.get(); }
  // A pin for the track at that index, named "Video Output", "Audio Output" or
  // "Track N"; null when the track's codec cannot be described.
  CCompressedStreamPin* AddTrackPin(uint32_t trackIndex, HRESULT* hr);

 private:
  std::unique_ptr<CMovieFile> file_;
};
