#pragma once
// Threads started one per piece of work (an accepted connection, say). A
// long-lived owner joins the finished ones as it goes, so they do not pile up,
// and joins all of them when it ends.
#include <functional>
#include <iterator>
#include <list>
#include <mutex>
#include <thread>

namespace base {

class ThreadSet {
 public:
  ThreadSet() = default;
  ~ThreadSet() { JoinAll(); }
  ThreadSet(const ThreadSet&) = delete;
  ThreadSet& operator=(const ThreadSet&) = delete;

  // Runs `fn` on a thread of its own, after joining the threads that have
  // finished by now.
  void Start(std::function<void()> fn) {
    JoinFinished();
    std::lock_guard lock(mu_);
    auto it = workers_.emplace(workers_.end());
    // The new thread marks itself done under the lock, so it cannot do so
    // before its entry holds it.
    it->thread = std::thread([this, it, fn = std::move(fn)] {
      fn();
      std::lock_guard done(mu_);
      it->done = true;
    });
  }

  // Joins the threads whose work has ended.
  void JoinFinished() {
    std::list<Worker> finished;
    {
      std::lock_guard lock(mu_);
      for (auto it = workers_.begin(); it != workers_.end();) {
        auto next = std::next(it);
        if (it->done) finished.splice(finished.end(), workers_, it);
        it = next;
      }
    }
    for (auto& w : finished) w.thread.join();
  }

  // Waits for every thread's work to end and joins it. Their work must be
  // able to end: callers wake what the threads wait on first.
  void JoinAll() {
    for (;;) {
      std::list<Worker> all;
      {
        std::lock_guard lock(mu_);
        if (workers_.empty()) return;
        all.swap(workers_);
      }
      for (auto& w : all) w.thread.join();
    }
  }

 private:
  struct Worker {
    std::thread thread;
    bool done = false;  // guarded by mu_
  };
  std::mutex mu_;
  std::list<Worker> workers_;
};

}  // namespace base
