// The movie file, read through the run-time library's buffered stream.
#pragma once
#include <cstdio>

#include "parser/ByteStream.h"

class CFileStream : public CByteStream {
 public:
  // path: zero-terminated UTF-16. A negative status means the file did not open.
  CFileStream(const char16_t* path, int32_t* status);
  ~CFileStream() override;

  uint64_t GetSize() override { return size_; }
  void Read(void* destination, uint32_t count, int32_t* status) override;
  uint64_t Tell(int32_t* status) override;
  void SeekTo(uint64_t position, int32_t* status) override;
  uint64_t Seek(int64_t offset, SeekOrigin origin, int32_t* status) override;

 private:
  FILE* file_ = nullptr;
  uint64_t size_ = 0;
};
