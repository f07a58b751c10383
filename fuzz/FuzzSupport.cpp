#include "fuzz/FuzzSupport.h"

#include <sanitizer/allocator_interface.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "platform/WidePath.h"

namespace fuzz {

// ---- memory file -----------------------------------------------------------

MemoryFile::MemoryFile() {
  fd_ = memfd_create("halvane-fuzz", 0);
  if (fd_ < 0) {
    std::perror("memfd_create");
    std::abort();
  }
  path_ = Utf8ToUtf16("/proc/self/fd/" + std::to_string(fd_));
}

MemoryFile::~MemoryFile() {
  if (fd_ >= 0) close(fd_);
}

bool MemoryFile::Assign(const uint8_t* data, size_t size) {
  if (ftruncate(fd_, 0) != 0) return false;
  size_t done = 0;
  while (done < size) {
    const ssize_t n = pwrite(fd_, data + done, size - done, static_cast<off_t>(done));
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// ---- allocation measure -----------------------------------------------------

namespace {

// Every thread's allocations count (the module target streams on the pins'
// threads).
std::atomic<bool> g_measuring{false};
std::atomic<size_t> g_largest{0};
std::atomic<size_t> g_largestOverall{0};
std::atomic<size_t> g_inputOfLargest{0};
size_t g_inputSize = 0;

void MallocHook(const volatile void*, size_t size) {
  if (!g_measuring.load(std::memory_order_relaxed)) return;
  size_t largest = g_largest.load(std::memory_order_relaxed);
  while (size > largest && !g_largest.compare_exchange_weak(largest, size, std::memory_order_relaxed)) {
  }
}
void FreeHook(const volatile void*) {}

void Report() {
  std::fprintf(stderr, "largest allocation by one input: %zu bytes (input of %zu bytes)\n",
               g_largestOverall.load(), g_inputOfLargest.load());
}

struct HookInstaller {
  HookInstaller() {
    __sanitizer_install_malloc_and_free_hooks(MallocHook, FreeHook);
    if (std::getenv("HALVANE_ALLOCATION_REPORT")) std::atexit(Report);
  }
} g_hookInstaller;

}  // namespace

void BeginInput(size_t inputSize) {
  g_inputSize = inputSize;
  g_largest = 0;
  g_measuring = true;
}

void EndInput() {
  g_measuring = false;
  if (g_largest > g_largestOverall.load()) {
    g_largestOverall = g_largest.load();
    g_inputOfLargest = g_inputSize;
  }
}

}  // namespace fuzz
