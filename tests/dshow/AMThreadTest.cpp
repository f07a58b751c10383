#include <gtest/gtest.h>

#include <vector>

#include "dshow/Streams.h"

namespace {

// Answers each request with its double, ends on 0; with a request of 99 it ends
// without replying.
class CEchoThread : public CAMThread {
 public:
  DWORD ThreadProc() override {
    for (;;) {
      const DWORD request = GetRequest();
      if (request == 99) return 5;
      seen.push_back(request);
      Reply(request * 2);
      if (request == 0) return 0;
    }
  }
  std::vector<DWORD> seen;
};

// Loops doing work until a request arrives, counting the rounds.
class CBusyThread : public CAMThread {
 public:
  DWORD ThreadProc() override {
    DWORD request = 0;
    while (!CheckRequest(&request)) {
      ++rounds;
      Sleep(1);
    }
    const DWORD again = GetRequest();  // the request stays pending until replied to
    Reply(again + 1);
    return 0;
  }
  int rounds = 0;
};

TEST(AMThread, CallWorkerWaitsForTheReply) {
  CEchoThread thread;
  EXPECT_FALSE(thread.ThreadExists());
  EXPECT_EQ(thread.CallWorker(1), static_cast<DWORD>(E_FAIL));
  ASSERT_TRUE(thread.Create());
  EXPECT_TRUE(thread.ThreadExists());
  EXPECT_FALSE(thread.Create());
  EXPECT_EQ(thread.CallWorker(21), 42u);
  EXPECT_EQ(thread.CallWorker(4), 8u);
  EXPECT_EQ(thread.CallWorker(0), 0u);
  thread.Close();
  EXPECT_FALSE(thread.ThreadExists());
  EXPECT_EQ(thread.seen, (std::vector<DWORD>{21, 4, 0}));
}

TEST(AMThread, CallWorkerReturnsWhenTheThreadEndsWithoutReplying) {
  CEchoThread thread;
  ASSERT_TRUE(thread.Create());
  EXPECT_EQ(thread.CallWorker(99), static_cast<DWORD>(E_FAIL));
  EXPECT_EQ(thread.CallWorker(1), static_cast<DWORD>(E_FAIL));
  thread.Close();
}

TEST(AMThread, CheckRequestSeesARequestWithoutTakingIt) {
  CBusyThread thread;
  ASSERT_TRUE(thread.Create());
  Sleep(10);
  EXPECT_EQ(thread.CallWorker(7), 8u);
  thread.Close();
  EXPECT_GT(thread.rounds, 0);
}

}  // namespace
