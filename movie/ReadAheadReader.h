// Block reads of the file for tracks of small samples.
#pragma once
#include <cstdint>
#include <vector>

#include "parser/ByteStream.h"

class CReadAheadReader {
 public:
  static constexpr uint32_t kDefaultCapacity = 0x80000;

  CReadAheadReader(CByteStream* stream, uint32_t capacity);
  virtual ~CReadAheadReader() = default;

  void SeekTo(uint64_t position, int32_t* status);
  void Read(void* destination, uint32_t length, int32_t* status);

 private:
  CByteStream* stream_;
  uint64_t bufferStart_ = 0;
  uint64_t position_ = 0;
  uint32_t valid_ = 0;
  std::vector<uint8_t> buffer_;
};
