// The movie model from raw bytes: the input is a movie file. It is opened by
// path, and every track, record, sample, time lookup and media type is asked
// for (fuzz/MovieWalk.h), and every tag, chapter, track label and text
// sample (fuzz/MetadataWalk.h).
#include <cstddef>
#include <cstdint>

#include "fuzz/FuzzSupport.h"
#include "fuzz/MetadataWalk.h"
#include "fuzz/MovieWalk.h"
#include "movie/MovieFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::MemoryFile file;
  if (!file.Assign(data, size)) return 0;
  fuzz::BeginInput(size);
  {
    int32_t status = 0;
    CMovieFile movie(file.Path(), &status);
    fuzz::ExerciseMovie(&movie, data, size);
    fuzz::ExerciseMetadata(&movie, data, size);
  }
  fuzz::EndInput();
  return 0;
}
