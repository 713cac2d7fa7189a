#include "logs/tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "testutil.h"

using namespace std::chrono_literals;
using logtest::FakeClock;

namespace {

// What the tasks did, in order.
struct Ran {
  std::mutex mu;
  std::vector<std::string> names;
  void Add(const std::string& n) {
    std::lock_guard<std::mutex> lk(mu);
    names.push_back(n);
  }
  std::vector<std::string> Get() {
    std::lock_guard<std::mutex> lk(mu);
    return names;
  }
};

using testutil::Eventually;

// A task that holds the thread until the test opens the gate.
struct Gate {
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
  std::atomic<bool> entered{false};
  std::function<void()> Task() {
    return [this] {
      entered = true;
      opened.wait();
    };
  }
};

class TaskThreadTest : public testing::Test {
 protected:
  FakeClock clock{logs::Now()};
  Ran ran;
  Gate gate;
  const int a = 0, b = 0;     // two owners
  logs::TaskThread t{clock};  // ends first: its tasks use the members above
};

TEST_F(TaskThreadTest, TasksRunByDueTimeAndACancelledOneNever) {
  const int& owner = a;
  ASSERT_FALSE(t.After(3s, &owner, [&] { ran.Add("3s"); }).err);
  ASSERT_FALSE(t.After(1s, &owner, [&] { ran.Add("1s"); }).err);
  auto [twoSeconds, err] = t.After(2s, &owner, [&] { ran.Add("2s"); });
  ASSERT_FALSE(err);
  EXPECT_EQ(t.Waiting(), 3u);
  t.Cancel(twoSeconds);
  EXPECT_EQ(t.Waiting(), 2u);  // gone at once, not at its time
  clock.Set(clock.Now() + 1500ms);
  ASSERT_TRUE(Eventually([&] { return ran.Get().size() == 1; }));
  ASSERT_FALSE(t.After(0s, &owner, [&] { ran.Add("now"); }).err);
  ASSERT_TRUE(Eventually([&] { return ran.Get().size() == 2; }));
  clock.Set(clock.Now() + 10s);
  ASSERT_TRUE(Eventually([&] { return ran.Get().size() == 3; }));
  EXPECT_EQ(ran.Get(), (std::vector<std::string>{"1s", "now", "3s"}));
  EXPECT_EQ(t.Waiting(), 0u);
}

TEST_F(TaskThreadTest, PostOnceQueuesOneTaskPerOwnerWhileItWaits) {
  ASSERT_FALSE(t.PostOnce(&a, gate.Task()));
  ASSERT_TRUE(Eventually([&] { return gate.entered.load(); }));
  // The running task of `a` does not count: the next rotation needs a walk of its own.
  for (int i = 0; i < 5; ++i) {
    ASSERT_FALSE(t.PostOnce(&a, [&] { ran.Add("a"); }));
    ASSERT_FALSE(t.PostOnce(&b, [&] { ran.Add("b"); }));
  }
  EXPECT_EQ(t.Waiting(), 2u);
  gate.open.set_value();
  t.Drain(&a);
  t.Drain(&b);
  EXPECT_EQ(ran.Get(), (std::vector<std::string>{"a", "b"}));
}

TEST_F(TaskThreadTest, DropRemovesWaitingTasksAndWaitsForTheRunningOne) {
  ASSERT_FALSE(t.After(0s, &a, gate.Task()).err);
  ASSERT_FALSE(t.After(0s, &a, [&] { ran.Add("a"); }).err);
  ASSERT_FALSE(t.After(1h, &a, [&] { ran.Add("a later"); }).err);
  ASSERT_FALSE(t.After(0s, &b, [&] { ran.Add("b"); }).err);
  ASSERT_TRUE(Eventually([&] { return gate.entered.load(); }));
  std::atomic<bool> dropped{false};
  std::thread dropper([&] {
    t.Drop(&a);
    dropped = true;
  });
  ASSERT_TRUE(Eventually([&] { return t.Waiting() == 1; }));  // only b's is left
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(dropped.load());  // a's task is still running
  gate.open.set_value();
  dropper.join();
  t.Drain(&b);
  EXPECT_EQ(ran.Get(), (std::vector<std::string>{"b"}));
}

}  // namespace
