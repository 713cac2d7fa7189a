// The smux client's send queue, seen from a raw loopback peer: what a write
// that meets its deadline leaves out, where keep-alives go while a large write
// waits for room, and how a socket error reaches later writes.
#include <string>
#include <thread>

#include "smux_fixtures.h"

namespace {

using namespace smux_test;
using platform::smux::Cmd;
using platform::smux::Header;
using platform::smux::kHeaderSize;

using Bytes = std::vector<uint8_t>;

// Reads one frame; false when the connection gave less.
bool ReadFrame(RawServer& server, Header* h, Bytes* payload) {
  Bytes head = server.Receive(kHeaderSize);
  if (head.size() != kHeaderSize) return false;
  *h = Header::Decode(head.data());
  *payload = server.Receive(h->length);
  return payload->size() == h->length;
}

// Single-frame writes on a stalled connection until one times out: that one
// must leave nothing on the wire, and every write before it arrives whole.
TEST(SmuxSendConcurrency, TimedOutWriteSendsNothing) {
  RawServer server(true);
  auto [session, s] = OpenLink(server, Timing(1s, 1s, false));
  ASSERT_TRUE(s);
  constexpr size_t kRecord = 30000;  // one frame each
  base::Error err;
  size_t writes = 0;
  s->SetWriteDeadline(std::chrono::steady_clock::now() + 300ms);
  for (; writes < 200 && !err; ++writes) err = s->Write(Bytes(kRecord, uint8_t(writes + 1)));
  ASSERT_EQ(err.message(), platform::smux::kErrTimeout);
  const uint8_t failed = uint8_t(writes);  // the value the timed-out write carried
  s->ClearWriteDeadline();
  std::thread last([&] { s->Write(Bytes(5, 0xee)); });

  // Parses the wire; on a fault the session is closed so the writer ends.
  auto parse = [&]() -> std::string {
    Header h;
    Bytes payload;
    if (!ReadFrame(server, &h, &payload) || h.cmd != Cmd::kSyn) return "no SYN";
    for (uint8_t want = 1;; ++want) {
      if (!ReadFrame(server, &h, &payload) || h.cmd != Cmd::kPsh) return "not a whole PSH frame";
      if (payload == Bytes(5, 0xee)) return want == failed ? "" : "writes missing before the marker";
      if (want == failed) return "the timed-out write was sent";
      if (payload != Bytes(kRecord, want)) return "a record came out of order or cut";
    }
  };
  std::string fault = parse();
  if (!fault.empty()) session->Close();
  last.join();
  EXPECT_EQ(fault, "");
}

// A write larger than the send queue waits for room with its frames partly
// queued; keep-alives that come due meanwhile must wait for its last frame.
TEST(SmuxSendConcurrency, KeepAlivesWaitForALargeWrite) {
  RawServer server(true);
  auto [session, s] = OpenLink(server, Timing(5ms, 10s));
  ASSERT_TRUE(s);
  constexpr size_t kLarge = 2 << 20;
  std::thread writer([&] {
    if (!s->Write(Bytes(kLarge, 0x33))) s->Write(Bytes(5, 0xee));
  });
  std::this_thread::sleep_for(200ms);  // many ticks while the write waits

  size_t large = 0, nops = 0;
  auto parse = [&]() -> std::string {
    Header h;
    Bytes payload;
    if (!ReadFrame(server, &h, &payload) || h.cmd != Cmd::kSyn) return "no SYN";
    for (;;) {
      if (!ReadFrame(server, &h, &payload)) return "connection ended";
      if (h.cmd == Cmd::kNop) {
        if (large != 0 && large != kLarge) return "keep-alive after " + std::to_string(large) + " bytes of a write";
        ++nops;
        continue;
      }
      if (h.cmd != Cmd::kPsh) return "unexpected command";
      if (payload == Bytes(5, 0xee)) return "";
      if (payload != Bytes(h.length, 0x33)) return "foreign bytes inside the write";
      large += h.length;
    }
  };
  std::string fault = parse();
  if (!fault.empty()) session->Close();
  writer.join();
  EXPECT_EQ(fault, "");
  EXPECT_EQ(large, kLarge);
  EXPECT_GE(nops, 1u);
}

// Writers that pause between writes send their frames themselves; when the
// socket fills up in the middle of such a write, the rest must still go out
// before anything queued meanwhile, and keep-alives only between writes.
TEST(SmuxSendConcurrency, DirectWritesStayWholeWhenTheSocketFills) {
  RawServer server(true);
  auto [session, s] = OpenLink(server, Timing(2ms, 10s));
  ASSERT_TRUE(s);
  constexpr int kWriters = 3, kWrites = 60;
  constexpr size_t kRecord = 40000;  // two frames each
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w)
    writers.emplace_back([&, w] {
      for (int i = 0; i < kWrites; ++i) {
        Bytes record(kRecord, uint8_t(w * kWrites + i));
        if (s->Write(record)) return;
        std::this_thread::sleep_for(std::chrono::microseconds(200 + 150 * w));
      }
    });

  auto parse = [&]() -> std::string {
    Header h;
    Bytes payload;
    if (!ReadFrame(server, &h, &payload) || h.cmd != Cmd::kSyn) return "no SYN";
    int next[kWriters] = {};
    for (int done = 0; done < kWriters * kWrites;) {
      if (!ReadFrame(server, &h, &payload)) return "connection ended";
      if (h.cmd == Cmd::kNop) continue;
      if (h.cmd != Cmd::kPsh || payload.empty()) return "unexpected frame";
      const int w = payload[0] / kWrites;
      if (w >= kWriters || payload[0] != uint8_t(w * kWrites + next[w])) return "record out of order";
      Bytes record = payload;  // the write's other frame must follow at once
      while (record.size() < kRecord) {
        if (!ReadFrame(server, &h, &payload) || h.cmd != Cmd::kPsh) return "a write was split";
        record.insert(record.end(), payload.begin(), payload.end());
      }
      if (record != Bytes(kRecord, uint8_t(w * kWrites + next[w]))) return "foreign bytes inside a write";
      ++next[w];
      ++done;
      if (done % 8 == 0) std::this_thread::sleep_for(3ms);  // a slow reader fills the socket
    }
    return "";
  };
  std::string fault = parse();
  if (!fault.empty()) session->Close();
  for (auto& t : writers) t.join();
  EXPECT_EQ(fault, "");
}

// Once the socket has failed, every later write reports the socket's error,
// until the session is closed.
TEST(SmuxSendConcurrency, SocketErrorReachesLaterWrites) {
  RawServer server;
  auto [session, s] = OpenLink(server, Timing(1s, 1s, false));
  ASSERT_TRUE(s);
  ASSERT_EQ(server.Receive(kHeaderSize).size(), kHeaderSize);
  server.Drop(true);
  base::Error err;
  auto until = std::chrono::steady_clock::now() + 5s;
  while (!err && std::chrono::steady_clock::now() < until) {
    err = s->Write(Bytes(1000, 1));
    if (!err) std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(err.message() == "connection reset by peer" || err.message() == "broken pipe") << err.message();
  EXPECT_EQ(s->Write(Bytes(10, 1)).message(), err.message());
  session->Close();
  EXPECT_EQ(s->Write(Bytes(10, 1)).message(), platform::smux::kErrClosedPipe);
}

}  // namespace
