/*
 * Runs timed tasks on one lazily started thread per TaskThread, timed on the steady clock. add
 * files each task in a map keyed by due time and id, and run always takes the first entry. run
 * executes it with the mutex released, then clears running_ and signals done_, which is what Drop
 * and Drain wait on.
 */
#include "logs/tasks.h"

#include <algorithm>
#include <exception>

#include "logs/logger.h"

namespace logs {

std::chrono::nanoseconds SystemClock::Elapsed() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch());
}

void SystemClock::WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lk,
                            std::chrono::nanoseconds deadline) {
  // Measured on the steady clock, like Elapsed: a wall-clock step moves no timer.
  cv.wait_until(lk, std::chrono::steady_clock::time_point(
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(deadline)));
}

TaskThread::~TaskThread() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Set under the mutex so that run, which checks stop_ while holding it, cannot miss the notify
    // that follows.
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

base::Result<uint64_t> TaskThread::After(std::chrono::nanoseconds delay, const void* owner, std::function<void()> fn) {
  return add(delay, owner, std::move(fn), false);
}

base::Error TaskThread::PostOnce(const void* owner, std::function<void()> fn) {
  return add(std::chrono::nanoseconds::zero(), owner, std::move(fn), true).err;
}

base::Result<uint64_t> TaskThread::add(std::chrono::nanoseconds delay, const void* owner, std::function<void()> fn,
                                       bool once) {
  try {
    std::lock_guard<std::mutex> lk(mu_);
    // A duplicate PostOnce queues nothing and reports success, with id 0.
    if (once && hasWaiting(owner)) return {0, {}};
    // Started under the lock on the first task; if thread creation throws, the catch returns an
    // error and nothing is queued.
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    // Ids start at 1, leaving 0 free to mean "none" in Cancel.
    const uint64_t id = ++lastId_;
    // A task without delay goes before every timed one, in the order of queueing.
    const std::chrono::nanoseconds due =
        delay > std::chrono::nanoseconds::zero() ? clock_.Elapsed() + delay : std::chrono::nanoseconds::min();
    tasks_.emplace(std::make_pair(due, id), Task{owner, std::move(fn)});
    wake_.notify_all();
    return {id, {}};
  } catch (const std::exception& e) {
    return {0, base::Error(failureText(e))};
  }
}

bool TaskThread::hasWaiting(const void* owner) const {
  return std::any_of(tasks_.begin(), tasks_.end(), [owner](const auto& t) { return t.second.owner == owner; });
}

void TaskThread::Cancel(uint64_t id) {
  if (id == 0) return;
  std::function<void()> gone;  // destroyed after the lock is released
  std::lock_guard<std::mutex> lk(mu_);
  auto it = std::find_if(tasks_.begin(), tasks_.end(), [id](const auto& t) { return t.first.second == id; });
  if (it == tasks_.end()) return;
  gone = std::move(it->second.fn);
  tasks_.erase(it);
}

void TaskThread::Drop(const void* owner) {
  std::unique_lock<std::mutex> lk(mu_);
  std::erase_if(tasks_, [owner](const auto& t) { return t.second.owner == owner; });
  // Waiting on the task thread itself would wait for the very task that is calling.
  if (std::this_thread::get_id() == thread_.get_id()) return;
  done_.wait(lk, [&] { return !(running_ && runningOwner_ == owner); });
}

void TaskThread::Drain(const void* owner) {
  std::unique_lock<std::mutex> lk(mu_);
  if (std::this_thread::get_id() == thread_.get_id()) return;
  done_.wait(lk, [&] { return !(running_ && runningOwner_ == owner) && !hasWaiting(owner); });
}

size_t TaskThread::Waiting() {
  std::lock_guard<std::mutex> lk(mu_);
  return tasks_.size();
}

void TaskThread::run() {
  std::unique_lock<std::mutex> lk(mu_);
  while (!stop_) {
    if (tasks_.empty()) {
      wake_.wait(lk);
      continue;
    }
    auto first = tasks_.begin();
    // WaitUntil may return early, or be woken by a new, earlier task; the loop then checks the
    // first entry again.
    if (first->first.first > clock_.Elapsed()) {
      clock_.WaitUntil(wake_, lk, first->first.first);
      continue;
    }
    Task task = std::move(first->second);
    tasks_.erase(first);
    running_ = true;
    runningOwner_ = task.owner;
    // The lock is released while the task runs, so a task may call After, Cancel or Waiting
    // without deadlock.
    lk.unlock();
    try {
      task.fn();
    } catch (...) {
      // Tasks report their own failures; one that slipped through must not end
      // the thread that every writer's timers share.
    }
    // Destroys the task's captured state before the mutex is taken again.
    task.fn = nullptr;
    lk.lock();
    running_ = false;
    runningOwner_ = nullptr;
    done_.notify_all();
  }
}

Scheduler& Scheduler::System() {
  // Allocated and never deleted, so timers still work during static destruction at exit.
  static SystemClock* clock = new SystemClock();
  static Scheduler* s = new Scheduler(*clock);
  return *s;
}

}  // namespace logs
