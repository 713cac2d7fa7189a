#include "client/core/traffic.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace core {
namespace {

using namespace std::chrono_literals;

// A clock the test moves by hand: wall and monotonic readings move separately.
struct FakeClock {
  ClockReading now{std::chrono::system_clock::time_point(1000s), std::chrono::steady_clock::time_point(5000s)};
  Clock fn() {
    return [this] { return now; };
  }
  void Advance(std::chrono::nanoseconds d) {
    now.wall += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
    now.mono += d;
  }
};

std::vector<uint64_t> Ins(const TrafficRecorder& r) {
  std::vector<uint64_t> out;
  for (const auto& rec : r.GetRecentRecords()) out.push_back(rec.InBytes);
  return out;
}

TEST(TrafficTest, AgeingByTheMonotonicClock) {
  FakeClock clock;
  TrafficRecorder r(clock.fn());
  EXPECT_TRUE(r.GetRecentRecords().empty());
  EXPECT_EQ(base::EncodeJson(r.GetRecentRecords()), "[]");

  r.AddRecord(1, 0);
  EXPECT_EQ(Ins(r), (std::vector<uint64_t>{1}));

  // Samples 1 and 2 one nanosecond apart; the third comes exactly 60 minutes
  // after sample 2: sample 2 stays, sample 1 (older by 1 ns more) goes.
  clock.Advance(1ns);
  r.AddRecord(2, 0);
  clock.Advance(60min);
  r.AddRecord(3, 0);
  EXPECT_EQ(Ins(r), (std::vector<uint64_t>{2, 3}));

  // A wall clock set back or forward by an hour ages nothing out...
  clock.now.wall -= 1h;
  clock.Advance(1min);
  r.AddRecord(4, 0);
  clock.now.wall += 2h;
  clock.Advance(1min);
  r.AddRecord(5, 0);
  EXPECT_EQ(Ins(r), (std::vector<uint64_t>{3, 4, 5}));
  // ...while the time stamps follow it.
  auto recs = r.GetRecentRecords();
  EXPECT_EQ(recs[1].Ts - recs[0].Ts, 60 - 3600);
  EXPECT_EQ(recs[2].Ts - recs[1].Ts, 60 + 7200);

  // A copy is not changed by later additions.
  auto copy = r.GetRecentRecords();
  clock.Advance(61min);  // more than an hour since the newest: only the new one stays
  r.AddRecord(6, 0);
  EXPECT_EQ(copy.size(), 3u);
  EXPECT_EQ(Ins(r), (std::vector<uint64_t>{6}));
}

TEST(TrafficTest, MinuteSamplesKeepAnHour) {
  FakeClock clock;
  TrafficRecorder r(clock.fn());
  for (int i = 0; i < 200; i++) {
    r.AddRecord(i, 0);
    clock.Advance(1min);
  }
  EXPECT_EQ(r.GetRecentRecords().size(), 61u);  // exactly on the minute, the 60-minute-old one stays
  EXPECT_EQ(r.GetRecentRecords().front().InBytes, 139u);
}

TEST(TrafficTest, RecordJson) {
  FakeClock clock;
  clock.now.wall = std::chrono::system_clock::time_point(1000s) + 999ms;  // the fraction is dropped
  TrafficRecorder r(clock.fn());
  r.AddRecord(1500, 1536);
  EXPECT_EQ(base::EncodeJson(r.GetRecentRecords()), R"([{"ts":1000,"in_bytes":1500,"out_bytes":1536}])");
}

}  // namespace
}  // namespace core
