#include "parser/FileStream.h"

#include <cstdint>

#include "platform/WidePath.h"

#ifdef _WIN32
#define ftello _ftelli64
#define fseeko _fseeki64
#endif

CFileStream::CFileStream(const char16_t* path, int32_t* status) {
  *status = ParseFailed;
  file_ = OpenWideReadOnly(path, &size_);
  if (!file_) return;
  SeekTo(0, status);
  if (*status >= 0) *status = ParseOk;
}

CFileStream::~CFileStream() {
  if (file_) fclose(file_);
}

void CFileStream::Read(void* destination, uint32_t count, int32_t* status) {
  if (!file_) {
    *status = ParseFailed;
    return;
  }
  const size_t got = fread(destination, 1, count, file_);
  *status = got == count ? static_cast<int32_t>(count) : ParseFailed;
  // A read of 2 GiB or more succeeds with a non-negative status all the same.
  if (got == count && *status < 0) *status = 0x7FFFFFFF;
}

uint64_t CFileStream::Tell(int32_t* status) {
  const int64_t position = file_ ? ftello(file_) : -1;
  *status = position < 0 ? ParseFailed : ParseOk;
  return position < 0 ? 0 : static_cast<uint64_t>(position);
}

void CFileStream::SeekTo(uint64_t position, int32_t* status) {
  const bool sought = file_ && position <= INT64_MAX && fseeko(file_, static_cast<int64_t>(position), SEEK_SET) == 0;
  *status = sought ? ParseOk : ParseFailed;
}

uint64_t CFileStream::Seek(int64_t offset, SeekOrigin origin, int32_t* status) {
  uint64_t target;
  switch (origin) {
    case SeekOriginStart:
      target = static_cast<uint64_t>(offset);
      break;
    case SeekOriginCurrent: {
      const uint64_t now = Tell(status);
      if (*status < 0) return UINT64_MAX;
      target = now + static_cast<uint64_t>(offset);
      break;
    }
    case SeekOriginEnd:
      target = size_ + static_cast<uint64_t>(offset);
      break;
    default:
      *status = ParseFailed;
      return UINT64_MAX;
  }
  SeekTo(target, status);
  return *status < 0 ? UINT64_MAX : target;
}
