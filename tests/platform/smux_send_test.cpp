// The smux client's send queue, seen from a raw loopback peer: what a write
// (copied or filled in place) that meets its deadline leaves out, where
// keep-alives go while a large write waits for room, and how a socket error
// reaches later writes. Frames a writer makes right in the queue
// (WriteFilled): the same bytes on the wire as Write's, whole and in order at
// the Go node among other writers and keep-alives, and the end of the session
// while one is being filled.
#include <random>
#include <string>
#include <thread>

#include "smux_fixtures.h"

namespace {

using namespace smux_test;
using platform::smux::Cmd;
using platform::smux::Header;
using platform::smux::kHeaderSize;

using Bytes = std::vector<uint8_t>;

// How a test writes: copied by Write, or filled in place by WriteFilled.
enum class How { kCopy, kFill };
base::Error WriteAs(How how, platform::smux::Stream& s, const Bytes& bytes) {
  return how == How::kCopy ? s.Write(bytes) : WriteFilledCopy(s, bytes);
}
class SmuxSendEither : public ::testing::TestWithParam<How> {};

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
TEST_P(SmuxSendEither, TimedOutWriteSendsNothing) {
  RawServer server(true);
  auto [session, s] = OpenLink(server, Timing(1s, 1s, false));
  ASSERT_TRUE(s);
  constexpr size_t kRecord = 30000;  // one frame each
  base::Error err;
  size_t writes = 0;
  s->SetWriteDeadline(std::chrono::steady_clock::now() + 300ms);
  for (; writes < 200 && !err; ++writes) err = WriteAs(GetParam(), *s, Bytes(kRecord, uint8_t(writes + 1)));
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

// Writers that pause between writes, or that write back to back while the
// send thread sleeps, send their frames themselves; when the socket fills up
// in the middle of such a write, the rest must still go out before anything
// queued meanwhile, and keep-alives only between writes. The parameter: the
// writers' pause between writes (none: back to back).
class SmuxSendDirect : public ::testing::TestWithParam<std::chrono::microseconds> {};

TEST_P(SmuxSendDirect, DirectWritesStayWholeWhenTheSocketFills) {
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
        if (GetParam().count() > 0) std::this_thread::sleep_for(GetParam() + std::chrono::microseconds(150 * w));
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

INSTANTIATE_TEST_SUITE_P(Pauses, SmuxSendDirect,
                         ::testing::Values(std::chrono::microseconds(200), std::chrono::microseconds(0)),
                         [](const auto& info) { return info.param.count() > 0 ? "Paused" : "BackToBack"; });

// Once the socket has failed, every later write reports the socket's error,
// until the session is closed.
TEST_P(SmuxSendEither, SocketErrorReachesLaterWrites) {
  RawServer server;
  auto [session, s] = OpenLink(server, Timing(1s, 1s, false));
  ASSERT_TRUE(s);
  ASSERT_EQ(server.Receive(kHeaderSize).size(), kHeaderSize);
  server.Drop(true);
  base::Error err;
  auto until = std::chrono::steady_clock::now() + 5s;
  while (!err && std::chrono::steady_clock::now() < until) {
    err = WriteAs(GetParam(), *s, Bytes(1000, 1));
    if (!err) std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(err.message() == "connection reset by peer" || err.message() == "broken pipe") << err.message();
  EXPECT_EQ(WriteAs(GetParam(), *s, Bytes(10, 1)).message(), err.message());
  session->Close();
  EXPECT_EQ(WriteAs(GetParam(), *s, Bytes(10, 1)).message(), platform::smux::kErrClosedPipe);
}

INSTANTIATE_TEST_SUITE_P(Concurrency, SmuxSendEither, ::testing::Values(How::kCopy, How::kFill),
                         [](const auto& info) { return info.param == How::kCopy ? "Write" : "WriteFilled"; });

Bytes Pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
  return b;
}

// What a write of n bytes puts on the wire: one PSH frame per 32768 bytes.
size_t WireSize(size_t n) { return n + kHeaderSize * ((n + 32767) / 32768); }

// A frame filled in place is the frame Write sends for the same bytes, in
// one frame up to the largest frame and cut as Write cuts beyond it; room
// left unused sends nothing, and nothing filled sends no frame at all.
TEST(SmuxFill, SameBytesOnTheWireAsWrite) {
  RawServer server;
  auto [session, s] = OpenLink(server, Timing(1s, 1s, false));
  ASSERT_TRUE(s);
  ASSERT_EQ(server.Receive(kHeaderSize).size(), kHeaderSize);  // the SYN
  struct Case {
    size_t size, slack;
  };
  for (const Case c : {Case{1, 0}, Case{1400, 0}, Case{1400, 600}, Case{32768, 0}, Case{32760, 8}, Case{32769, 0},
                       Case{70000, 1000}}) {
    const Bytes record = Pattern(c.size, static_cast<uint8_t>(c.size));
    ASSERT_FALSE(s->Write(record));
    const Bytes written = server.Receive(WireSize(c.size));
    ASSERT_FALSE(WriteFilledCopy(*s, record, c.slack));
    EXPECT_EQ(server.Receive(WireSize(c.size)), written) << c.size << " bytes, " << c.slack << " spare";
  }
  ASSERT_FALSE(s->WriteFilled(100, [](std::span<uint8_t>) { return size_t{0}; }));
  const Bytes marker = {1, 2, 3};
  ASSERT_FALSE(s->Write(marker));
  Bytes head = server.Receive(kHeaderSize);
  ASSERT_EQ(head.size(), kHeaderSize);
  const Header h = Header::Decode(head.data());
  EXPECT_EQ(h.cmd, Cmd::kPsh);
  EXPECT_EQ(h.stream_id, s->ID());
  EXPECT_EQ(server.Receive(h.length), marker) << "an empty fill sent a frame";
}

// Writers on one stream fill frames in place (some leaving room unused, some
// larger than a frame) and copy others, while keep-alives go out every few
// milliseconds; two of them leave their sends to the send thread (behind
// their input) while the others send their own; the Go node echoes the
// stream. Each writer's records must come back whole and in its order.
TEST(SmuxFillConcurrency, FilledAndCopiedWritesEchoWholeAndInOrder) {
  Node node({"-mode", "smux-echo"});
  ASSERT_TRUE(node.ok());
  auto [session, s] = OpenLink(node, Timing(2ms, 5s));
  ASSERT_TRUE(s);
  constexpr int kWriters = 4, kRecords = 400;
  // Record: 4-byte length, writer, sequence number, then the body, all bytes
  // equal to writer + sequence.
  auto record = [](int writer, int seq, size_t n) {
    Bytes r(6 + n, static_cast<uint8_t>(writer + seq));
    r[0] = uint8_t(n >> 24), r[1] = uint8_t(n >> 16), r[2] = uint8_t(n >> 8), r[3] = uint8_t(n);
    r[4] = static_cast<uint8_t>(writer), r[5] = static_cast<uint8_t>(seq);
    return r;
  };
  std::vector<std::vector<size_t>> sizes(kWriters);
  size_t expected = 0;
  std::mt19937 rng(5);
  for (auto& plan : sizes)
    for (int i = 0; i < kRecords; ++i) {
      plan.push_back(i % 40 == 0 ? 40000 + rng() % 30000 : 1 + rng() % 1500);
      expected += 6 + plan.back();
    }
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w)
    writers.emplace_back([&, w] {
      const platform::smux::Stream::Behind behind(w >= 2);
      for (int i = 0; i < kRecords; ++i) {
        const Bytes r = record(w, i, sizes[w][i]);
        // Writer 0 copies, the others fill in place, with room to spare now and then.
        base::Error e = w == 0 ? s->Write(r) : WriteFilledCopy(*s, r, i % 3 == 0 ? 100 : 0);
        ASSERT_FALSE(e) << e.message();
      }
    });
  std::string fault;
  int next[kWriters] = {};
  Bytes head, body;
  for (size_t seen = 0; seen < expected && fault.empty();) {
    if (auto e = ReadExactly(*s, head, 6)) {
      fault = e.message();
      break;
    }
    const size_t n = size_t(head[0]) << 24 | size_t(head[1]) << 16 | size_t(head[2]) << 8 | head[3];
    const int w = head[4];
    if (n > 100000 || w >= kWriters || head[5] != uint8_t(next[w])) {
      fault = "a record came out of order or cut";
      break;
    }
    if (auto e = ReadExactly(*s, body, n)) {
      fault = e.message();
      break;
    }
    if (body != Bytes(n, static_cast<uint8_t>(w + next[w]))) fault = "a record mixed with another";
    ++next[w];
    seen += 6 + n;
  }
  if (!fault.empty()) session->Close();
  for (auto& t : writers) t.join();
  EXPECT_EQ(fault, "");
  EXPECT_FALSE(session->IsClosed());
}

// A session closed while a writer fills its frame: the write reports the
// closed pipe and nothing of it reaches the peer; later writes fail at once
// without filling.
TEST(SmuxFillConcurrency, SessionClosedWhileFilling) {
  RawServer server;
  auto [session, s] = OpenLink(server, Timing(1s, 1s, false));
  ASSERT_TRUE(s);
  ASSERT_EQ(server.Receive(kHeaderSize).size(), kHeaderSize);  // the SYN
  base::Error err = s->WriteFilled(1000, [&](std::span<uint8_t> room) {
    session->Close();
    std::fill(room.begin(), room.end(), uint8_t{9});
    return room.size();
  });
  EXPECT_EQ(err.message(), platform::smux::kErrClosedPipe);
  EXPECT_TRUE(server.Receive(1, 200ms).empty()) << "a frame filled after the close was sent";
  bool filled = false;
  err = s->WriteFilled(10, [&](std::span<uint8_t>) {
    filled = true;
    return size_t{10};
  });
  EXPECT_EQ(err.message(), platform::smux::kErrClosedPipe);
  EXPECT_FALSE(filled);
}

}  // namespace
