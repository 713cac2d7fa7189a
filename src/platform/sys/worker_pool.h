#pragma once
// A bounded pool of threads for work that may block (handlers, name
// look-ups), so that event loops never wait on it.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace platform::sys {

// A bounded set of threads running tasks in arrival order. A thread is added
// only when a task finds none idle, up to the bound.
class WorkerPool {
 public:
  explicit WorkerPool(size_t max) : max_(max) {}
  ~WorkerPool() { Join(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Post(std::function<void()> task) {
    std::unique_lock lock(mu_);
    tasks_.push_back(std::move(task));
    Publish();
    if (tasks_.size() > idle_ && threads_.size() < max_) {
      try {
        threads_.emplace_back([this] { Run(); });
        ++starting_;
        Publish();
        return;
      } catch (const std::system_error&) {
        if (threads_.empty()) {
          // No thread at all: the task runs here rather than never.
          auto t = std::move(tasks_.back());
          tasks_.pop_back();
          Publish();
          lock.unlock();
          t();
          return;
        }
      }
    }
    cv_.notify_one();
  }
  // True when a task waits and no idle thread is there to take it. Busy
  // workers ask this after every request, so it reads a flag instead of
  // taking the lock they all share; a task that an idle thread is about to
  // take does not count, or every busy worker would step aside for it.
  bool Waiting() const { return starved_.load(std::memory_order_relaxed); }
  // Runs what is queued, then ends the threads.
  void Join() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

 private:
  // Under mu_, after tasks_ or idle_ changed.
  void Publish() { starved_.store(tasks_.size() > idle_ + starting_, std::memory_order_relaxed); }

  void Run() {
    std::unique_lock lock(mu_);
    --starting_;
    while (true) {
      ++idle_;
      Publish();
      cv_.wait(lock, [&] { return !tasks_.empty() || stopping_; });
      --idle_;
      if (tasks_.empty()) return;
      auto t = std::move(tasks_.front());
      tasks_.pop_front();
      Publish();
      lock.unlock();
      t();
      t = nullptr;
      lock.lock();
    }
  }

  const size_t max_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  std::atomic<bool> starved_{false};  // more tasks than idle threads, for Waiting
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  size_t starting_ = 0;  // threads made that have not reached Run yet
  bool stopping_ = false;
};

}  // namespace platform::sys
