#pragma once
// Helpers shared by the logging tests.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "../testutil/testutil.h"
#include "logs/log.h"
#include "logs/logger.h"
#include "logs/tasks.h"

namespace logtest {

// A local wall-clock time, plus `us` microseconds. The conversion goes through
// the library's own, which takes turns with the writers' timer thread on the C
// library's time-zone state.
inline logs::Time localTime(int year, int mon, int day, int h, int m, int s, int64_t us = 0) {
  return logs::fromLocalTime(logs::LocalTime{year, mon, day, h, m, s}) + std::chrono::microseconds(us);
}

// A clock that the test moves, with a scheduler of its own: its timers come
// due when the test has moved the time far enough.
class FakeClock : public logs::Clock {
 public:
  explicit FakeClock(logs::Time start) : start_(start), now_(start) {}
  // The scheduler's threads read this clock: they end before it goes.
  ~FakeClock() override { sched_.reset(); }
  logs::Time Now() override {
    std::lock_guard<std::mutex> lk(mu_);
    return now_;
  }
  void Set(logs::Time t) {
    std::lock_guard<std::mutex> lk(mu_);
    now_ = t;
  }
  // Elapsed time moves with the time the test sets.
  std::chrono::nanoseconds Elapsed() override { return Now() - start_; }
  void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lk, std::chrono::nanoseconds) override {
    cv.wait_for(lk, std::chrono::milliseconds(1));  // the test may have moved the time meanwhile: look again soon
  }
  logs::Scheduler& sched() { return *sched_; }
  // The timers armed and not yet fired.
  size_t armed() { return sched_->timers().Waiting(); }

 private:
  const logs::Time start_;
  std::mutex mu_;
  logs::Time now_;
  std::unique_ptr<logs::Scheduler> sched_ = std::make_unique<logs::Scheduler>(*this);
};

using testutil::Lines;
using testutil::ReadFile;

}  // namespace logtest
