// Random-access byte sources with 64-bit positions and big-endian typed reads.
// Every operation that can fail writes a signed status (ParseStatus.h):
// negative is failure; a successful read leaves the number of bytes read.
#pragma once
#include <cstdint>

#include "parser/ParseStatus.h"
#include "platform/RecursiveLock.h"

class CByteStream;

// Whoever registers streams (the movie) and hands them out by index.
class IStreamOwner {
 public:
  // AddStream's index when the stream could not be registered.
  static constexpr int32_t kNoStreamIndex = -1;

  // The stream's index; the owner takes ownership when it succeeds.
  virtual int32_t AddStream(CByteStream* stream, int32_t* status) = 0;
  virtual CByteStream* GetStream(uint8_t index, int32_t* status) = 0;

 protected:
  ~IStreamOwner() = default;
};

enum SeekOrigin : int32_t { SeekOriginStart = 0, SeekOriginCurrent = 1, SeekOriginEnd = 2 };

class CByteStream {
 public:
  virtual ~CByteStream() = default;

  virtual uint64_t GetSize() = 0;
  virtual void Read(void* destination, uint32_t count, int32_t* status) = 0;
  uint8_t ReadU8(int32_t* status);
  uint16_t ReadU16(int32_t* status);
  uint32_t ReadU24(int32_t* status);
  uint32_t ReadU32(int32_t* status);
  uint64_t ReadU64(int32_t* status);
  double ReadFixed8_8(int32_t* status);
  double ReadFixed16_16(int32_t* status);
  float ReadFloat32(int32_t* status);
  double ReadFloat64(int32_t* status);
  virtual uint64_t Tell(int32_t* status) = 0;
  virtual void SeekTo(uint64_t position, int32_t* status) = 0;
  virtual uint64_t Seek(int64_t offset, SeekOrigin origin, int32_t* status) = 0;

  // Bytes between the current position and the end (0 when past the end).
  uint64_t GetRemaining();

  // Who registered the stream (null: no one).
  IStreamOwner* GetOwner() const { return owner_; }
  void SetOwner(IStreamOwner* owner) { owner_ = owner; }
  // A positioning and the reads after it form one unit on a shared stream;
  // the owner sets the lock that keeps such units apart (null: none).
  CRecursiveLock* GetUnitLock() const { return unitLock_; }
  void SetUnitLock(CRecursiveLock* lock) { unitLock_ = lock; }

 private:
  IStreamOwner* owner_ = nullptr;
  CRecursiveLock* unitLock_ = nullptr;
};

// Holds a stream's unit lock (when it has one) for a positioning and its reads.
class CStreamUnit {
 public:
  explicit CStreamUnit(CByteStream* stream)
      : lock_(stream ? stream->GetUnitLock() : nullptr) {
    if (lock_) lock_->lock();
  }
  ~CStreamUnit() {
    if (lock_) lock_->unlock();
  }
  CStreamUnit(const CStreamUnit&) = delete;
  CStreamUnit& operator=(const CStreamUnit&) = delete;

 private:
  CRecursiveLock* lock_;
};
