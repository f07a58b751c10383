// Output gathered in one large buffer and written with fwrite when it fills,
// with numbers formatted by std::to_chars: fast enough for millions of lines.
#pragma once
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string_view>

class COutputBuffer {
 public:
  static constexpr size_t kCapacity = 1 << 20;

  explicit COutputBuffer(FILE* file) : file_(file), data_(new char[kCapacity]) {}
  ~COutputBuffer() { Flush(); }
  COutputBuffer(const COutputBuffer&) = delete;
  COutputBuffer& operator=(const COutputBuffer&) = delete;

  // Room for at least `bytes` more without a bound check per character.
  void Reserve(size_t bytes) {
    if (kCapacity - used_ < bytes) Flush();
  }
  void Append(std::string_view text);
  void Append(char c) {
    Reserve(1);
    data_[used_++] = c;
  }
  // Number writers: the caller has reserved 20 bytes (the longest 64-bit number).
  void AppendUnsigned(uint64_t value) {
    used_ = static_cast<size_t>(std::to_chars(data_.get() + used_, data_.get() + kCapacity, value).ptr - data_.get());
  }
  void AppendSigned(int64_t value) {
    used_ = static_cast<size_t>(std::to_chars(data_.get() + used_, data_.get() + kCapacity, value).ptr - data_.get());
  }
  void AppendCharUnchecked(char c) { data_[used_++] = c; }

  // Writes what is buffered and flushes the file; false once any write failed.
  bool Flush();
  bool Failed() const { return failed_; }

 private:
  FILE* file_;
  std::unique_ptr<char[]> data_;
  size_t used_ = 0;
  bool failed_ = false;
};
