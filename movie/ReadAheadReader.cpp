#include "movie/ReadAheadReader.h"

#include <cstring>
#include <new>

CReadAheadReader::CReadAheadReader(CByteStream* stream, uint32_t capacity) : stream_(stream) {
  try {
    buffer_.resize(capacity);
  } catch (const std::bad_alloc&) {
    buffer_.clear();  // refills then read what one sample needs
  }
}

void CReadAheadReader::SeekTo(uint64_t position, int32_t* status) {
  position_ = position;
  *status = 0;
}

void CReadAheadReader::Read(void* destination, uint32_t length, int32_t* status) {
  const bool buffered = position_ >= bufferStart_ && position_ - bufferStart_ <= valid_ &&
                        length <= valid_ - (position_ - bufferStart_);
  if (!buffered) {
    const uint64_t size = stream_->GetSize();
    const uint64_t remaining = position_ < size ? size - position_ : 0;
    if (remaining < length) {  // the file ends inside the range
      *status = -1;
      return;
    }
    if (length > buffer_.size()) {
      try {
        buffer_.assign(length, 0);
      } catch (const std::bad_alloc&) {
        *status = -1;
        return;
      }
    }
    const auto fill = static_cast<uint32_t>(remaining < buffer_.size() ? remaining : buffer_.size());
    CStreamUnit unit(stream_);
    stream_->SeekTo(position_, status);
    if (*status < 0) {
      valid_ = 0;
      return;
    }
    stream_->Read(buffer_.data(), fill, status);
    if (*status < 0) {
      valid_ = 0;
      return;
    }
    bufferStart_ = position_;
    valid_ = fill;
  }
  if (length) std::memcpy(destination, buffer_.data() + (position_ - bufferStart_), length);
  position_ += length;
  *status = 0;
}
