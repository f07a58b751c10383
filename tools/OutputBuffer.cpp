#include "tools/OutputBuffer.h"

#include <algorithm>
#include <cstring>

void COutputBuffer::Append(std::string_view text) {
  while (!text.empty()) {
    if (used_ == kCapacity) Flush();
    const size_t n = std::min(text.size(), kCapacity - used_);
    std::memcpy(data_.get() + used_, text.data(), n);
    used_ += n;
    text.remove_prefix(n);
  }
}

bool COutputBuffer::Flush() {
  if (used_ > 0 && !failed_ && std::fwrite(data_.get(), 1, used_, file_) != used_) failed_ = true;
  used_ = 0;
  if (!failed_ && std::fflush(file_) != 0) failed_ = true;
  return !failed_;
}
