// Reads of sample bytes: a movie file read at positions through a handle of
// its own, and one track's reader, which reads a run of consecutive small
// samples at once and a large sample straight into the caller's buffer.
#pragma once
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "parser/ByteStream.h"

// A file read at positions: no position is shared with the movie's stream,
// so reads take no lock and several threads may read at once.
class CPositionedFile {
 public:
  // The file at path (zero-terminated UTF-16), or null when it does not open.
  static std::unique_ptr<CPositionedFile> Open(const char16_t* path);
  ~CPositionedFile();
  CPositionedFile(const CPositionedFile&) = delete;
  CPositionedFile& operator=(const CPositionedFile&) = delete;

  // The size when it was opened; reads end there.
  uint64_t GetSize() const { return size_; }
  // Reads length bytes at position; false unless every one was there.
  bool ReadAt(uint64_t position, void* destination, uint32_t length) const;

 private:
  CPositionedFile(FILE* file, uint64_t size) : file_(file), size_(size) {}
  FILE* file_;
  uint64_t size_;
};

// Block reads of the file for one track: the block is allocated at its first
// use. Reads go through the positioned file when there is one, else through
// the stream, positioned and read as one unit.
class CReadAheadReader {
 public:
  static constexpr uint32_t kDefaultCapacity = 0x40000;
  // Samples from this size on are read straight into the caller's buffer:
  // the read's own cost outweighs the call's.
  static constexpr uint32_t kDirectReadBytes = 0x4000;

  CReadAheadReader(CByteStream* stream, uint32_t capacity);
  virtual ~CReadAheadReader() = default;

  // Reads through file from now on (null: through the stream again); the file outlives the reader.
  void SetFile(const CPositionedFile* file) {
    file_ = file;
    valid_ = 0;
  }
  bool HasFile() const { return file_ != nullptr; }

  void SeekTo(uint64_t position, int32_t* status);
  // length bytes at the position, through a block of the reader's capacity.
  void Read(void* destination, uint32_t length, int32_t* status);
  // length bytes at the position: from the block when it holds them; else
  // straight into destination when they are kDirectReadBytes or more or
  // nothing lies ahead; else through a block of the `ahead` bytes from the
  // position (at least length, at most the capacity), the rest of the run of
  // samples they belong to.
  void ReadSpan(void* destination, uint32_t length, uint64_t ahead, int32_t* status);
  // Whether the block holds length bytes at position.
  bool Holds(uint64_t position, uint32_t length) const {
    return position >= bufferStart_ && position - bufferStart_ <= valid_ && length <= valid_ - (position - bufferStart_);
  }
  // Reads length bytes at position straight into destination, past the block.
  bool ReadDirect(uint64_t position, void* destination, uint32_t length);

 private:
  uint64_t GetSize() const { return file_ ? file_->GetSize() : stream_->GetSize(); }
  // Fills the block with up to fill bytes at the position (at least length); false when they are not there.
  bool Fill(uint32_t length, uint64_t fill, int32_t* status);

  CByteStream* stream_;
  const CPositionedFile* file_ = nullptr;
  uint32_t capacity_;
  uint64_t bufferStart_ = 0;
  uint64_t position_ = 0;
  uint32_t valid_ = 0;
  std::vector<uint8_t> buffer_;
};
