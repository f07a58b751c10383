// The codec configuration parsers on their own; fuzz/ConfigInputs.h says how
// the first byte of an input chooses the parser.
#include <cstddef>
#include <cstdint>

#include "fuzz/ConfigInputs.h"
#include "fuzz/FuzzSupport.h"
#include "fuzz/MovieWalk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::MemoryFile* file = new fuzz::MemoryFile;
  fuzz::BeginInput(size);
  fuzz::RunConfigInput(data, size, [](const fixture::Bytes& bytes) {
    if (!file->Assign(bytes.data(), bytes.size())) return;
    int32_t status = 0;
    CMovieFile movie(file->Path(), &status);
    fuzz::ExerciseMovie(&movie, bytes.data(), bytes.size());
  });
  fuzz::EndInput();
  return 0;
}
