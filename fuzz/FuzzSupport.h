// What the fuzz targets share besides the walk over a movie (MovieWalk.h): a
// movie file in memory that the movie model can open by path, and a measure
// of the largest allocation an input causes.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzz {

// An anonymous in-memory file (memfd) reachable through /proc/self/fd, so that
// each input is opened by path as a real movie file is, without touching a disk.
class MemoryFile {
 public:
  MemoryFile();
  ~MemoryFile();
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;

  // Replaces the contents; false when the bytes could not be written.
  bool Assign(const uint8_t* data, size_t size);
  const char16_t* Path() const { return path_.c_str(); }

 private:
  int fd_ = -1;
  std::u16string path_;
};

// The largest single allocation made on any thread between
// BeginInput and EndInput, through the sanitizer's malloc hook. With
// HALVANE_ALLOCATION_REPORT set in the environment the largest of all inputs
// is printed when the process ends (run the target over a corpus with -runs=0).
void BeginInput(size_t inputSize);
void EndInput();

}  // namespace fuzz
