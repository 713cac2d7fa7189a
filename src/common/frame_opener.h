#pragma once
// Opening the data frames of a run in place, on several threads when the run
// is long enough: the client's read loop and the benchmark node both use it.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "base/error.h"
#include "common/cipher.h"

namespace common {

// One whole frame of a run, where it lies in the receive buffer, and what
// opening it gave.
struct Frame {
  uint8_t* at;
  size_t size;
  base::Result<std::span<const uint8_t>> opened;
};

// Opens the frames of runs, on several threads when a run is long enough to
// repay the wake-ups and the caller falls behind: each thread takes one
// contiguous share with its own context. The caller opens its share and goes
// on while the helpers open theirs; whoever hands the packets over waits for
// the round first (WaitOpened), and a round starts only once the one before
// is done. The packets are handed over in order afterwards, so which thread
// opened a frame never changes the order. The helpers start with the first
// long run and end with the opener.
class FrameOpener {
 public:
  // keys: one context per thread taking part, the caller's first; they must
  // outlive the opener. Each thread taking part gets at least minShare
  // frames: fewer are not worth its wake-up.
  explicit FrameOpener(const CipherContexts& keys, size_t minShare = 64) : keys_(keys), minShare_(minShare) {}
  ~FrameOpener();
  FrameOpener(const FrameOpener&) = delete;
  FrameOpener& operator=(const FrameOpener&) = delete;

  // Opens the frames, or starts to: returns the round whose helpers still
  // open some of them, or 0 once all are opened. The frames must stay where
  // they are until WaitOpened(round) returns. behind: more input is waiting,
  // so the caller is what holds the link back; otherwise the wake-ups would
  // only add work.
  uint64_t Open(std::span<Frame> frames, bool behind);
  // Waits until every frame of the round is opened; at once for round 0.
  void WaitOpened(uint64_t round);

 private:
  static void openRange(const ChaCha20Poly1305& key, std::span<Frame> frames, size_t begin, size_t end);
  void finishShare(uint64_t round);
  void help(size_t part);

  const CipherContexts& keys_;
  const size_t minShare_;
  std::mutex mu_;
  std::condition_variable work_, done_;
  std::span<Frame> frames_;
  size_t parts_ = 0;  // threads taking part in this round, the caller included
  std::atomic<uint64_t> round_{0};   // the last round started
  std::atomic<uint64_t> opened_{0};  // the last round whose frames are all opened
  std::atomic<size_t> pending_{0};   // threads still opening their share of this round
  size_t sleepers_ = 0;              // helpers asleep, waiting for a round
  int waiters_ = 0;                  // threads asleep until a round is opened
  bool stop_ = false;
  std::vector<std::thread> helpers_;
};

}  // namespace common
