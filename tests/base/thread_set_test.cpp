#include "base/thread_set.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace {

// The process's virtual size in MB. A thread that has ended but was never
// joined keeps its whole stack mapped.
long virtualMB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmSize:", 0) == 0) return std::stol(line.substr(7)) / 1024;
  }
  return -1;
}

// Finished threads are joined as new work starts, so a long-lived owner does
// not keep one thread per piece of work it ever ran.
TEST(ThreadSet, FinishedThreadsDoNotPileUp) {
  const long before = virtualMB();
  std::atomic<int> ran{0};
  base::ThreadSet set;
  for (int i = 0; i < 200; ++i) {
    set.Start([&] { ++ran; });
    // Each piece of work ends before the next starts.
    while (ran.load() <= i) std::this_thread::yield();
  }
  EXPECT_EQ(ran.load(), 200);
  // 200 stacks kept would be over 1.6 GB. A thread counted as run may still
  // be ending when the next starts, and is joined a round later: on a loaded
  // machine, and more so under a sanitizer (which maps more per thread), a
  // few dozen of those come and go.
  EXPECT_LT(virtualMB() - before, 1000);
}

// JoinAll returns once every piece of work has ended, whatever the order.
TEST(ThreadSet, JoinAllWaitsForEveryThread) {
  std::atomic<int> ran{0};
  base::ThreadSet set;
  for (int i = 0; i < 8; ++i) {
    set.Start([&, i] {
      std::this_thread::sleep_for(std::chrono::milliseconds(5 * (8 - i)));
      ++ran;
    });
  }
  set.JoinAll();
  EXPECT_EQ(ran.load(), 8);
}

}  // namespace
