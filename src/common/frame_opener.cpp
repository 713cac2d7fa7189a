#include "common/frame_opener.h"

#include <algorithm>
#include <chrono>

#include "base/spin.h"
#include "common/protocol.h"

namespace common {

namespace {

// How long a helper looks for the next round before it sleeps: rounds come
// only while the caller falls behind, a few hundred microseconds apart, and
// one that found the helper asleep waits for its wake-up.
constexpr std::chrono::microseconds kHelperSpin{300};

}  // namespace

FrameOpener::~FrameOpener() {
  {
    std::lock_guard l(mu_);
    stop_ = true;
  }
  work_.notify_all();
  for (auto& t : helpers_) t.join();
}

uint64_t FrameOpener::Open(std::span<Frame> frames, bool behind) {
  const size_t parts = std::min(keys_.size(), frames.size() / minShare_);
  if (parts <= 1 || !behind) {
    openRange(*keys_[0], frames, 0, frames.size());
    return 0;
  }
  // A longer run than any before may need more helpers than it has.
  while (helpers_.size() + 1 < parts) helpers_.emplace_back([this, i = helpers_.size() + 1] { help(i); });
  const uint64_t round = round_.load(std::memory_order_relaxed) + 1;
  WaitOpened(round - 1);  // the helpers are free again
  bool wake;
  {
    std::lock_guard l(mu_);
    frames_ = frames;
    parts_ = parts;
    pending_.store(parts, std::memory_order_relaxed);
    round_.store(round, std::memory_order_release);
    wake = sleepers_ > 0;
  }
  if (wake) work_.notify_all();
  openRange(*keys_[0], frames, 0, frames.size() / parts);
  finishShare(round);
  return round;
}

void FrameOpener::WaitOpened(uint64_t round) {
  auto done = [&] { return opened_.load(std::memory_order_acquire) >= round; };
  if (base::SpinUntil(done)) return;
  std::unique_lock l(mu_);
  ++waiters_;
  done_.wait(l, done);
  --waiters_;
}

void FrameOpener::openRange(const ChaCha20Poly1305& key, std::span<Frame> frames, size_t begin, size_t end) {
  for (size_t i = begin; i < end; ++i) frames[i].opened = TunnelPacket::OpenFrame({frames[i].at, frames[i].size}, key);
}

// One thread's share of the round is opened; the last one ends the round.
void FrameOpener::finishShare(uint64_t round) {
  if (pending_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  std::lock_guard l(mu_);
  opened_.store(round, std::memory_order_release);
  if (waiters_ > 0) done_.notify_all();
}

void FrameOpener::help(size_t part) {
  uint64_t seen = 0;
  for (;;) {
    std::span<Frame> frames;
    size_t parts;
    // Runs that follow each other closely find the helper awake.
    base::SpinUntil([&] { return round_.load(std::memory_order_acquire) != seen; }, kHelperSpin);
    {
      std::unique_lock l(mu_);
      ++sleepers_;
      work_.wait(l, [&] { return stop_ || (round_.load(std::memory_order_relaxed) != seen && part < parts_); });
      --sleepers_;
      if (stop_) return;
      seen = round_.load(std::memory_order_relaxed);
      frames = frames_;
      parts = parts_;
    }
    const size_t n = frames.size();
    openRange(*keys_[part], frames, n * part / parts, n * (part + 1) / parts);
    finishShare(seen);
  }
}

}  // namespace common
