#pragma once
// A bounded pool of threads for work that may block (handlers, name
// look-ups), so that event loops never wait on it.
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
    if (tasks_.size() > idle_ && threads_.size() < max_) {
      try {
        threads_.emplace_back([this] { Run(); });
        return;
      } catch (const std::system_error&) {
        if (threads_.empty()) {
          // No thread at all: the task runs here rather than never.
          auto t = std::move(tasks_.back());
          tasks_.pop_back();
          lock.unlock();
          t();
          return;
        }
      }
    }
    cv_.notify_one();
  }
  // True when a task waits for a thread.
  bool Waiting() {
    std::lock_guard lock(mu_);
    return tasks_.size() > 0;
  }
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
  void Run() {
    std::unique_lock lock(mu_);
    while (true) {
      ++idle_;
      cv_.wait(lock, [&] { return !tasks_.empty() || stopping_; });
      --idle_;
      if (tasks_.empty()) return;
      auto t = std::move(tasks_.front());
      tasks_.pop_front();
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
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace platform::sys
