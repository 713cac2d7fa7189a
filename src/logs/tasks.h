#pragma once
// The logging library's background work: timed tasks on threads of a fixed
// number, whatever the number of writers, file openings and rotations.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "base/error.h"
#include "logs/log.h"

namespace logs {

// Where the library reads the time and waits for its timers; tests substitute
// a clock they move.
class Clock {
 public:
  virtual ~Clock() = default;
  // The wall-clock time.
  virtual Time Now() = 0;
  // Elapsed time on a clock that never jumps; timers are measured on it.
  virtual std::chrono::nanoseconds Elapsed() = 0;
  // Blocks on `cv`, whose mutex `lk` holds, until Elapsed() has reached
  // `deadline` or the wait is woken. It may return early.
  virtual void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lk,
                         std::chrono::nanoseconds deadline) = 0;
};

class SystemClock : public Clock {
 public:
  Time Now() override { return logs::Now(); }
  std::chrono::nanoseconds Elapsed() override;
  void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lk,
                 std::chrono::nanoseconds deadline) override;
};

// One thread that runs tasks when their time has come, earliest first. The
// thread starts with the first task and ends with the object; tasks still
// waiting then are dropped.
class TaskThread {
 public:
  explicit TaskThread(Clock& clock) : clock_(clock) {}
  ~TaskThread();
  TaskThread(const TaskThread&) = delete;
  TaskThread& operator=(const TaskThread&) = delete;

  // Runs `fn` once on this thread after `delay` of elapsed time (at once when
  // it is zero or less). `owner` groups the tasks of one user for Drop and
  // Drain. Gives the task's id for Cancel; fails, queueing nothing, when the
  // thread cannot be started or memory runs out. Tasks report their own
  // failures: nothing may leave `fn` as an exception.
  base::Result<uint64_t> After(std::chrono::nanoseconds delay, const void* owner, std::function<void()> fn);
  // As After without delay, unless a task of `owner` is still waiting: that one
  // runs after everything that happened before this call, so it serves for both.
  base::Error PostOnce(const void* owner, std::function<void()> fn);
  // Removes the waiting task `id` at once (0 names none); one that is running
  // goes on to its end.
  void Cancel(uint64_t id);
  // Removes the waiting tasks of `owner`, then waits for its running one to end
  // (unless that is the calling thread itself).
  void Drop(const void* owner);
  // Waits until no task of `owner` is waiting or running.
  void Drain(const void* owner);
  // The number of tasks waiting for their time or their turn.
  size_t Waiting();

 private:
  struct Task {
    const void* owner;
    std::function<void()> fn;
  };
  base::Result<uint64_t> add(std::chrono::nanoseconds delay, const void* owner, std::function<void()> fn, bool once);
  void run();
  bool hasWaiting(const void* owner) const;

  Clock& clock_;
  std::mutex mu_;
  std::condition_variable wake_;  // the thread: a new task or the end
  std::condition_variable done_;  // Drop and Drain: a task has ended
  // Ordered by due time, then by id (the order of queueing).
  std::map<std::pair<std::chrono::nanoseconds, uint64_t>, Task> tasks_;
  uint64_t lastId_ = 0;
  const void* runningOwner_ = nullptr;
  bool running_ = false;
  bool stop_ = false;
  std::thread thread_;
};

// The background work of the file writers on one clock: every midnight timer
// on one thread, every clean-up walk after a rotation on another, so that a
// slow walk never holds back a rotation.
class Scheduler {
 public:
  explicit Scheduler(Clock& clock) : clock_(clock), timers_(clock), cleanups_(clock) {}
  Clock& clock() { return clock_; }
  TaskThread& timers() { return timers_; }
  TaskThread& cleanups() { return cleanups_; }
  // The scheduler on the system clock that writers use unless given another.
  // It stays until the process ends: writers that are never destroyed keep
  // their timers to the last.
  static Scheduler& System();

 private:
  Clock& clock_;
  TaskThread timers_;
  TaskThread cleanups_;
};

}  // namespace logs
