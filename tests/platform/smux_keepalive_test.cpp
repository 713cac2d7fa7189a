// Keep-alive in both directions, with shortened timings.
#include <thread>

#include "smux_fixtures.h"

namespace {

using namespace smux_test;
using platform::smux::Config;
using Clock = std::chrono::steady_clock;

using Bytes = std::vector<uint8_t>;

Config Short() { return Timing(100ms, 300ms); }

bool WaitClosed(platform::smux::Session& s, std::chrono::milliseconds limit) {
  auto until = Clock::now() + limit;
  while (!s.IsClosed() && Clock::now() < until) std::this_thread::sleep_for(5ms);
  return s.IsClosed();
}

// A peer that sends nothing is judged on the fixed ticks: closed at the first
// check, and a pending read fails. Seven bytes of a header are not a header.
TEST(SmuxKeepAliveConcurrency, SilentPeerIsClosedOnTheCheckTick) {
  for (bool partial : {false, true}) {
    RawServer server;
    auto start = Clock::now();
    auto [session, s] = OpenLink(server, Short());
    ASSERT_TRUE(s);
    if (partial) server.Send({0x01, 0x03, 0, 0, 0, 0, 0});
    base::Error read_err;
    std::thread reader([&] {
      uint8_t b[8];
      read_err = s->Read(b).err;
    });
    ASSERT_TRUE(WaitClosed(*session, 3s));
    auto after = Clock::now() - start;
    reader.join();
    EXPECT_GE(after, 280ms);
    EXPECT_LT(after, 1500ms);
    EXPECT_EQ(read_err.message(), platform::smux::kErrClosedPipe);
    // The connection is closed too, with no FIN frames before it ends.
    Bytes rest = server.Receive(1 << 16, 2s);
    for (size_t i = 0; i + 8 <= rest.size(); i += 8) EXPECT_NE(rest[i + 1], 1) << "FIN sent";
  }
}

// Headers that keep arriving keep the session up; after they stop, the close
// comes within one to two check windows.
TEST(SmuxKeepAliveConcurrency, HeadersKeepSessionAliveUntilTheyStop) {
  RawServer server;
  auto session = server.Connect(Timing(200ms, 600ms));
  ASSERT_TRUE(session);
  for (int i = 0; i < 20; ++i) {
    server.SendFrame(platform::smux::Cmd::kNop, 0);
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_FALSE(session->IsClosed());
  auto last = Clock::now();
  ASSERT_TRUE(WaitClosed(*session, 3s));
  auto after = Clock::now() - last;
  EXPECT_GE(after, 400ms);
  EXPECT_LT(after, 2500ms);
}

// The Go server with a short timeout: our NOPs keep it from closing an idle
// session; without them it closes us, and our reads end.
TEST(SmuxKeepAliveConcurrency, OurNopsKeepTheServerFromClosingUs) {
  Node node({"-mode", "smux-echo", "-keepalive-interval", "200ms", "-keepalive-timeout", "600ms"});
  ASSERT_TRUE(node.ok());
  for (bool keep_alive : {true, false}) {
    auto [session, s] = OpenLink(node, Timing(100ms, 1s, keep_alive));
    ASSERT_TRUE(s);
    std::this_thread::sleep_for(2s);
    base::Error werr = s->Write(Bytes{'p', 'i', 'n', 'g'});
    Bytes got;
    base::Error rerr = werr ? werr : ReadExactly(*s, got, 4);
    if (keep_alive) {
      EXPECT_FALSE(rerr) << rerr.message();
      EXPECT_EQ(got, (Bytes{'p', 'i', 'n', 'g'}));
      EXPECT_FALSE(session->IsClosed());
    } else {
      EXPECT_TRUE(rerr);
    }
  }
}

}  // namespace
