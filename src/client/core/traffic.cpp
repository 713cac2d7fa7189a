/*
 * Samples are kept oldest first under one lock. Each AddRecord first drops the samples that have
 * aged out by the monotonic clock, then appends a new sample stamped with both clocks.
 * GetRecentRecords returns a copy.
 */
#include "client/core/traffic.h"

namespace core {

ClockReading SystemClock() { return {std::chrono::system_clock::now(), std::chrono::steady_clock::now()}; }

TrafficRecorder::TrafficRecorder(Clock clock) : clock_(std::move(clock)) {
  // An hour of minute samples plus the newest one.
  records_.reserve(61);
}

void TrafficRecorder::AddRecord(uint64_t in, uint64_t out) {
  std::lock_guard lock(mu_);
  const ClockReading now = clock_();
  const auto cutoff = now.mono - std::chrono::minutes(capacity_);
  // The stale samples form a prefix, so it is cut in one erase. For example, at mono 90 min the
  // cutoff is 30 min: a sample at 29 min goes, while one at exactly 30 stays.
  size_t drop = 0;
  while (drop < records_.size() && records_[drop].Timestamp.mono < cutoff) drop++;
  records_.erase(records_.begin(), records_.begin() + static_cast<std::ptrdiff_t>(drop));
  // floor, not truncation, so a time before the epoch still rounds down to whole seconds.
  const auto secs = std::chrono::floor<std::chrono::seconds>(now.wall.time_since_epoch()).count();
  records_.push_back({now, static_cast<int64_t>(secs), in, out});
}

std::vector<TrafficRecord> TrafficRecorder::GetRecentRecords() const {
  std::lock_guard lock(mu_);
  return records_;
}

std::shared_ptr<TrafficRecorder> NewTrafficRecorder(Clock clock) {
  return std::make_shared<TrafficRecorder>(std::move(clock));
}

}  // namespace core
