#pragma once
// Counts the packets of one burst of traffic and reports the burst when it has
// gone quiet: "received N packets B bytes in T s", T running from the first to
// the last packet. The benchmark script reads these lines from the node (frames
// it opened) and from the UDP sink (datagrams delivered), so both ends of a
// ceiling test speak the same text. Add may come from any thread; Poll comes
// from one watching thread.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>

namespace tunbench {

class BurstMeter {
 public:
  using Clock = std::chrono::steady_clock;

  // Quiet time that ends a burst.
  static constexpr std::chrono::milliseconds kQuiet{500};

  void Add(uint64_t packets, uint64_t bytes) {
    if (packets == 0) return;
    const auto now = Clock::now();
    std::lock_guard lk(mu_);
    if (packets_ == 0) first_ = now;
    last_ = now;
    packets_ += packets;
    bytes_ += bytes;
  }

  // Prints the burst once it has been quiet for kQuiet; true when it did.
  bool Poll() {
    uint64_t packets, bytes;
    double seconds;
    {
      std::lock_guard lk(mu_);
      if (packets_ == 0 || Clock::now() - last_ < kQuiet) return false;
      packets = packets_;
      bytes = bytes_;
      seconds = std::chrono::duration<double>(last_ - first_).count();
      packets_ = bytes_ = 0;
    }
    std::printf("received %llu packets %llu bytes in %.6f s\n", static_cast<unsigned long long>(packets),
                static_cast<unsigned long long>(bytes), seconds);
    std::fflush(stdout);
    return true;
  }

 private:
  std::mutex mu_;
  uint64_t packets_ = 0, bytes_ = 0;
  Clock::time_point first_, last_;
};

}  // namespace tunbench
