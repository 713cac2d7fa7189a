#pragma once
// The last hour of per-minute traffic samples of one node connection.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <tuple>
#include <vector>

#include "base/record.h"

namespace core {

// One clock reading: the wall clock for the sample's time stamp, the monotonic
// clock for ageing (so wall-clock changes neither age samples out nor keep them).
struct ClockReading {
  std::chrono::system_clock::time_point wall;
  std::chrono::steady_clock::time_point mono;
};
using Clock = std::function<ClockReading()>;
ClockReading SystemClock();

struct TrafficRecord {
  ClockReading Timestamp;  // when the sample was added; never written in JSON
  int64_t Ts = 0;          // the same moment in whole Unix seconds
  uint64_t InBytes = 0;    // payload bytes received during the minute before
  uint64_t OutBytes = 0;   // frame bytes handed to the connection during it

  static constexpr auto Fields() {
    return std::make_tuple(base::Field("Ts", "ts", &TrafficRecord::Ts),
                           base::Field("InBytes", "in_bytes", &TrafficRecord::InBytes),
                           base::Field("OutBytes", "out_bytes", &TrafficRecord::OutBytes));
  }
  static constexpr std::string_view kTypeName = "TrafficRecord";
};

class TrafficRecorder {
 public:
  // clock: where readings come from (the system clocks unless a test says otherwise).
  explicit TrafficRecorder(Clock clock = SystemClock);

  // Adds one sample taken now, first dropping every sample more than
  // `capacity` minutes older than now.
  void AddRecord(uint64_t in, uint64_t out);
  // A copy of the current samples, oldest first.
  std::vector<TrafficRecord> GetRecentRecords() const;

 private:
  const Clock clock_;
  mutable std::mutex mu_;
  std::vector<TrafficRecord> records_;  // guarded by mu_
  const int capacity_ = 60;             // minutes, not a count
};

std::shared_ptr<TrafficRecorder> NewTrafficRecorder(Clock clock = SystemClock);

}  // namespace core
