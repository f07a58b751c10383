// A lock that its holder may take again: std::recursive_mutex, or a critical
// section on Windows, where the toolchain's threads model may lack std::mutex.
#pragma once

#ifdef _WIN32
#include <windows.h>

class CRecursiveLock {
 public:
  CRecursiveLock() { InitializeCriticalSection(&section_); }
  ~CRecursiveLock() { DeleteCriticalSection(&section_); }
  CRecursiveLock(const CRecursiveLock&) = delete;
  CRecursiveLock& operator=(const CRecursiveLock&) = delete;
  void lock() { EnterCriticalSection(&section_); }
  void unlock() { LeaveCriticalSection(&section_); }

 private:
  CRITICAL_SECTION section_;
};
#else
#include <mutex>

using CRecursiveLock = std::recursive_mutex;
#endif
