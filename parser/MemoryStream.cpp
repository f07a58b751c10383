#include "parser/MemoryStream.h"

#include <cstring>
#include <new>

CMemoryStream::CMemoryStream(const void* data, uint32_t length, int32_t* status) {
  buffer_ = new (std::nothrow) uint8_t[length ? length : 1];
  if (!buffer_) {
    *status = ParseFailed;
    return;
  }
  if (length) std::memcpy(buffer_, data, length);
  size_ = length;
  *status = ParseOk;
}

CMemoryStream::~CMemoryStream() { delete[] buffer_; }

void CMemoryStream::Read(void* destination, uint32_t count, int32_t* status) {
  if (position_ + count <= size_) {
    if (count) std::memcpy(destination, buffer_ + position_, count);
    *status = static_cast<int32_t>(count);
    if (*status < 0) *status = 0x7FFFFFFF;
  } else {
    if (position_ < size_) std::memcpy(destination, buffer_ + position_, size_ - position_);
    *status = ParseFailed;
  }
  position_ += count;
}

uint64_t CMemoryStream::Tell(int32_t* status) {
  *status = ParseOk;
  return position_;
}

void CMemoryStream::SeekTo(uint64_t position, int32_t* status) {
  if (position > size_) {
    *status = ParseFailed;
    return;
  }
  position_ = position;
  *status = ParseOk;
}

uint64_t CMemoryStream::Seek(int64_t offset, SeekOrigin origin, int32_t* status) {
  uint64_t target;
  switch (origin) {
    case SeekOriginStart:
      target = static_cast<uint64_t>(offset);
      break;
    case SeekOriginCurrent:
      target = position_ + static_cast<uint64_t>(offset);
      if (offset < 0 && static_cast<uint64_t>(-(offset + 1)) + 1 > position_) target = UINT64_MAX;
      break;
    case SeekOriginEnd:  // conventional: end plus offset
      target = size_ + static_cast<uint64_t>(offset);
      if (offset < 0 && static_cast<uint64_t>(-(offset + 1)) + 1 > size_) target = UINT64_MAX;
      break;
    default:
      target = UINT64_MAX;
  }
  if (target > size_) {
    *status = ParseFailed;
    return UINT64_MAX;
  }
  position_ = target;
  *status = ParseOk;
  return target;
}
