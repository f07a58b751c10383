#include "movie/ReadAheadReader.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "parser/ParseStatus.h"
#include "platform/WidePath.h"

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>

#include <cerrno>
#endif

std::unique_ptr<CPositionedFile> CPositionedFile::Open(const char16_t* path) {
  uint64_t size = 0;
  FILE* file = OpenWideReadOnly(path, &size);
  if (!file) return nullptr;
  std::unique_ptr<CPositionedFile> opened(new (std::nothrow) CPositionedFile(file, size));
  if (!opened) std::fclose(file);
  return opened;
}

CPositionedFile::~CPositionedFile() { std::fclose(file_); }

bool CPositionedFile::ReadAt(uint64_t position, void* destination, uint32_t length) const {
  if (position > size_ || length > size_ - position) return false;
  auto* to = static_cast<uint8_t*>(destination);
  while (length > 0) {
#ifdef _WIN32
    // A positioned read of the handle; its own file pointer is nobody else's.
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(position);
    at.OffsetHigh = static_cast<DWORD>(position >> 32);
    DWORD got = 0;
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file_)));
    if (!ReadFile(handle, to, length, &got, &at) || got == 0) return false;
#else
    const ssize_t got = pread(fileno(file_), to, length, static_cast<off_t>(position));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
#endif
    to += got;
    position += static_cast<uint64_t>(got);
    length -= static_cast<uint32_t>(got);
  }
  return true;
}

CReadAheadReader::CReadAheadReader(CByteStream* stream, uint32_t capacity) : stream_(stream), capacity_(capacity) {}

void CReadAheadReader::SeekTo(uint64_t position, int32_t* status) {
  position_ = position;
  *status = ParseOk;
}

bool CReadAheadReader::ReadDirect(uint64_t position, void* destination, uint32_t length) {
  if (length == 0) return true;
  if (file_) return file_->ReadAt(position, destination, length);
  const uint64_t size = stream_->GetSize();
  if (position > size || length > size - position) return false;
  CStreamUnit unit(stream_);
  int32_t status = ParseOk;
  stream_->SeekTo(position, &status);
  if (status < 0) return false;
  stream_->Read(destination, length, &status);
  return status >= 0;
}

bool CReadAheadReader::Fill(uint32_t length, uint64_t fill, int32_t* status) {
  const uint64_t size = GetSize();
  const uint64_t remaining = position_ < size ? size - position_ : 0;
  if (remaining < length) {  // the file ends inside the range
    *status = ParseFailed;
    return false;
  }
  if (buffer_.size() < capacity_ || length > buffer_.size()) {
    try {
      buffer_.resize(std::max<size_t>(length, capacity_));
    } catch (const std::bad_alloc&) {
      // Without a block of the full capacity: one of the sample's own size.
      try {
        buffer_.resize(std::max<size_t>(length, buffer_.size()));
      } catch (const std::bad_alloc&) {
        valid_ = 0;
        *status = ParseFailed;
        return false;
      }
    }
  }
  const auto bytes = static_cast<uint32_t>(std::min<uint64_t>({remaining, buffer_.size(), std::max<uint64_t>(fill, length)}));
  valid_ = 0;
  if (!ReadDirect(position_, buffer_.data(), bytes)) {
    *status = ParseFailed;
    return false;
  }
  bufferStart_ = position_;
  valid_ = bytes;
  return true;
}

void CReadAheadReader::Read(void* destination, uint32_t length, int32_t* status) {
  if (!Holds(position_, length) && !Fill(length, capacity_, status)) return;
  if (length) std::memcpy(destination, buffer_.data() + (position_ - bufferStart_), length);
  position_ += length;
  *status = ParseOk;
}

void CReadAheadReader::ReadSpan(void* destination, uint32_t length, uint64_t ahead, int32_t* status) {
  if (!Holds(position_, length)) {
    if (length >= kDirectReadBytes || ahead <= length) {
      *status = ReadDirect(position_, destination, length) ? ParseOk : ParseFailed;
      if (*status == ParseOk) position_ += length;
      return;
    }
    if (!Fill(length, std::min<uint64_t>(ahead, capacity_), status)) {
      // A fault in the bytes after the sample is not the sample's own.
      *status = ReadDirect(position_, destination, length) ? ParseOk : ParseFailed;
      if (*status == ParseOk) position_ += length;
      return;
    }
  }
  if (length) std::memcpy(destination, buffer_.data() + (position_ - bufferStart_), length);
  position_ += length;
  *status = ParseOk;
}
