#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/Win32.h"

namespace {

struct Handle {
  explicit Handle(HANDLE handle) : h(handle) {}
  ~Handle() {
    if (h) CloseHandle(h);
  }
  HANDLE h;
};

DWORD WINAPI ReturnParameter(LPVOID p) { return static_cast<DWORD>(reinterpret_cast<uintptr_t>(p)); }

struct Gate {
  HANDLE open = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  DWORD result = 0;
  ~Gate() { CloseHandle(open); }
};

DWORD WINAPI WaitForGate(LPVOID p) {
  auto* gate = static_cast<Gate*>(p);
  WaitForSingleObject(gate->open, INFINITE);
  return 7;
}

DWORD WINAPI SetAfterDelay(LPVOID p) {
  Sleep(30);
  SetEvent(static_cast<HANDLE>(p));
  return 0;
}

TEST(Sync, ManualResetEventStaysSignalledUntilReset) {
  Handle event(CreateEvent(nullptr, TRUE, FALSE, nullptr));
  ASSERT_NE(event.h, nullptr);
  EXPECT_EQ(WaitForSingleObject(event.h, 0), WAIT_TIMEOUT);
  ASSERT_TRUE(SetEvent(event.h));
  EXPECT_EQ(WaitForSingleObject(event.h, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(event.h, 0), WAIT_OBJECT_0);
  ASSERT_TRUE(ResetEvent(event.h));
  EXPECT_EQ(WaitForSingleObject(event.h, 0), WAIT_TIMEOUT);
}

TEST(Sync, AutoResetEventReleasesOneWait) {
  Handle event(CreateEvent(nullptr, FALSE, TRUE, nullptr));
  EXPECT_EQ(WaitForSingleObject(event.h, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(event.h, 0), WAIT_TIMEOUT);
}

TEST(Sync, TimedWaitTimesOutAfterItsTime) {
  Handle event(CreateEvent(nullptr, TRUE, FALSE, nullptr));
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(WaitForSingleObject(event.h, 40), WAIT_TIMEOUT);
  EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(40));
}

TEST(Sync, InfiniteWaitWakesWhenAnotherThreadSignals) {
  Handle event(CreateEvent(nullptr, FALSE, FALSE, nullptr));
  Handle thread(CreateThread(nullptr, 0, SetAfterDelay, event.h, 0, nullptr));
  ASSERT_NE(thread.h, nullptr);
  EXPECT_EQ(WaitForSingleObject(event.h, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(thread.h, INFINITE), WAIT_OBJECT_0);
}

TEST(Sync, ThreadHandleIsSignalledWhenTheThreadReturns) {
  Gate gate;
  DWORD id = 0;
  Handle thread(CreateThread(nullptr, 0, WaitForGate, &gate, 0, &id));
  ASSERT_NE(thread.h, nullptr);
  EXPECT_NE(id, 0u);
  DWORD code = 0;
  EXPECT_EQ(WaitForSingleObject(thread.h, 20), WAIT_TIMEOUT);
  ASSERT_TRUE(GetExitCodeThread(thread.h, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  SetEvent(gate.open);
  EXPECT_EQ(WaitForSingleObject(thread.h, INFINITE), WAIT_OBJECT_0);
  // A thread stays signalled: it is not consumed like an auto-reset event.
  EXPECT_EQ(WaitForSingleObject(thread.h, 0), WAIT_OBJECT_0);
  ASSERT_TRUE(GetExitCodeThread(thread.h, &code));
  EXPECT_EQ(code, 7u);
}

TEST(Sync, ThreadGetsItsParameterAndReportsItsResult) {
  Handle thread(CreateThread(nullptr, 256 * 1024, ReturnParameter, reinterpret_cast<LPVOID>(42), 0,
                             nullptr));
  ASSERT_EQ(WaitForSingleObject(thread.h, INFINITE), WAIT_OBJECT_0);
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeThread(thread.h, &code));
  EXPECT_EQ(code, 42u);
}

TEST(Sync, WaitForAnyReportsTheFirstSignalledAndTakesOnlyIt) {
  Handle a(CreateEvent(nullptr, FALSE, FALSE, nullptr));
  Handle b(CreateEvent(nullptr, FALSE, FALSE, nullptr));
  Handle c(CreateEvent(nullptr, FALSE, FALSE, nullptr));
  const HANDLE all[3] = {a.h, b.h, c.h};
  EXPECT_EQ(WaitForMultipleObjects(3, all, FALSE, 0), WAIT_TIMEOUT);
  SetEvent(c.h);
  SetEvent(b.h);
  EXPECT_EQ(WaitForMultipleObjects(3, all, FALSE, 0), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(WaitForMultipleObjects(3, all, FALSE, 0), WAIT_OBJECT_0 + 2);
  EXPECT_EQ(WaitForMultipleObjects(3, all, FALSE, 0), WAIT_TIMEOUT);
}

TEST(Sync, WaitForAllTakesNothingUntilEveryHandleIsSignalled) {
  Handle a(CreateEvent(nullptr, FALSE, FALSE, nullptr));
  Handle b(CreateEvent(nullptr, FALSE, FALSE, nullptr));
  const HANDLE both[2] = {a.h, b.h};
  SetEvent(a.h);
  EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 20), WAIT_TIMEOUT);
  // The unfinished wait left a signalled.
  EXPECT_EQ(WaitForSingleObject(a.h, 0), WAIT_OBJECT_0);
  SetEvent(a.h);
  Handle thread(CreateThread(nullptr, 0, SetAfterDelay, b.h, 0, nullptr));
  EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 10000), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(a.h, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(b.h, 0), WAIT_TIMEOUT);
  WaitForSingleObject(thread.h, INFINITE);
}

TEST(Sync, ClosedAndForeignHandlesAreRefused) {
  HANDLE event = CreateEvent(nullptr, TRUE, TRUE, nullptr);
  ASSERT_TRUE(CloseHandle(event));
  EXPECT_FALSE(CloseHandle(event));
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_FAILED);
  EXPECT_FALSE(SetEvent(event));
  int notAHandle = 0;
  EXPECT_EQ(WaitForSingleObject(&notAHandle, 0), WAIT_FAILED);
  EXPECT_EQ(WaitForMultipleObjects(0, nullptr, FALSE, 0), WAIT_FAILED);
}

TEST(Sync, CriticalSectionIsRecursiveAndExcludesOtherThreads) {
  CCritSec lock;
  std::atomic<bool> entered{false};
  lock.Lock();
  lock.Lock();
  lock.Unlock();
  std::thread other([&] {
    CAutoLock hold(&lock);
    entered = true;
  });
  Sleep(30);
  EXPECT_FALSE(entered);
  lock.Unlock();
  other.join();
  EXPECT_TRUE(entered);
}

TEST(Sync, InterlockedCountsAreExactAcrossThreads) {
  LONG volatile count = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        InterlockedIncrement(&count);
        InterlockedIncrement(&count);
        InterlockedDecrement(&count);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(count, 40000);
}

}  // namespace
