// An owned copy of a block in memory (an inflated movie header).
#pragma once
#include "parser/ByteStream.h"

class CMemoryStream : public CByteStream {
 public:
  CMemoryStream(const void* data, uint32_t length, int32_t* status);
  ~CMemoryStream() override;

  uint64_t GetSize() override { return size_; }
  void Read(void* destination, uint32_t count, int32_t* status) override;
  uint64_t Tell(int32_t* status) override;
  void SeekTo(uint64_t position, int32_t* status) override;
  uint64_t Seek(int64_t offset, SeekOrigin origin, int32_t* status) override;

 private:
  uint8_t* buffer_ = nullptr;
  uint32_t size_ = 0;
  uint64_t position_ = 0;  // may pass the end after a short read
};
