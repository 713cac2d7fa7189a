// The smux client's bytes on the wire, seen from a raw loopback peer.
#include <thread>

#include "smux_fixtures.h"

namespace {

using namespace smux_test;
using platform::smux::Cmd;
using platform::smux::Config;
using platform::smux::Header;
using platform::smux::kHeaderSize;

using Bytes = std::vector<uint8_t>;

Config NoKeepAlive() { return Timing(1s, 1s, false); }

TEST(SmuxHeader, Layout) {
  struct Case {
    Header header;
    Bytes bytes;
  };
  const Case cases[] = {
      {{1, Cmd::kSyn, 0, 3}, {0x01, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00}},
      {{1, Cmd::kPsh, 32768, 3}, {0x01, 0x02, 0x00, 0x80, 0x03, 0x00, 0x00, 0x00}},
      {{1, Cmd::kFin, 0, 3}, {0x01, 0x01, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00}},
      {{1, Cmd::kNop, 0, 0}, {0x01, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
      {{1, Cmd::kPsh, 0x1234, 0x89abcdef}, {0x01, 0x02, 0x34, 0x12, 0xef, 0xcd, 0xab, 0x89}},
  };
  for (const auto& c : cases) {
    uint8_t out[kHeaderSize];
    c.header.Encode(out);
    EXPECT_EQ(Bytes(out, out + kHeaderSize), c.bytes);
    Header back = Header::Decode(c.bytes.data());
    EXPECT_EQ(back.cmd, c.header.cmd);
    EXPECT_EQ(back.length, c.header.length);
    EXPECT_EQ(back.stream_id, c.header.stream_id);
  }
}

TEST(SmuxWireConcurrency, OpenWriteCloseAndKeepAliveBytes) {
  RawServer server;
  auto [session, s3] = OpenLink(server, Timing(300ms, 10s));
  ASSERT_TRUE(s3);
  EXPECT_EQ(server.Receive(8), (Bytes{0x01, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00}));
  Bytes data(65543, 0x5a);  // the largest tunnel frame: 32768 + 32768 + 7
  ASSERT_FALSE(s3->Write(data));
  EXPECT_EQ(server.Receive(8), (Bytes{0x01, 0x02, 0x00, 0x80, 0x03, 0x00, 0x00, 0x00}));
  EXPECT_EQ(server.Receive(32768), Bytes(32768, 0x5a));
  EXPECT_EQ(server.Receive(8), (Bytes{0x01, 0x02, 0x00, 0x80, 0x03, 0x00, 0x00, 0x00}));
  EXPECT_EQ(server.Receive(32768), Bytes(32768, 0x5a));
  EXPECT_EQ(server.Receive(8), (Bytes{0x01, 0x02, 0x07, 0x00, 0x03, 0x00, 0x00, 0x00}));
  EXPECT_EQ(server.Receive(7), Bytes(7, 0x5a));
  ASSERT_FALSE(s3->Write({}));  // sends nothing
  ASSERT_FALSE(s3->Close());
  EXPECT_EQ(server.Receive(8), (Bytes{0x01, 0x01, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00}));
  auto s5 = session->OpenStream();
  ASSERT_TRUE(s5);
  EXPECT_EQ(server.Receive(8), (Bytes{0x01, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00}));
  // Then nothing but the keep-alive, on its own tick.
  EXPECT_EQ(server.Receive(8, 2s), (Bytes{0x01, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));
  // Closing the session sends no FIN: the connection just ends.
  session->Close();
  EXPECT_EQ(server.Receive(1, 2s), Bytes{});
}

// What the client must read past: payload for unknown ids, FIN for unknown ids,
// streams the server opens, and the fixed 8-byte body of an update frame.
TEST(SmuxWireConcurrency, ForeignFramesAreReadPast) {
  RawServer server;
  auto [session, s] = OpenLink(server, NoKeepAlive());
  ASSERT_TRUE(s);
  server.Receive(8);
  server.SendFrame(Cmd::kPsh, 99, Bytes(1000, 0xee));
  server.SendFrame(Cmd::kFin, 77);
  server.SendFrame(Cmd::kSyn, 2);
  server.SendFrame(Cmd::kPsh, 2, Bytes(300, 0xdd));
  server.SendFrame(Cmd::kNop, 0);
  server.SendFrame(Cmd::kUpd, 3, Bytes(8, 0xcc));
  server.SendFrame(Cmd::kPsh, 3, {});
  server.SendFrame(Cmd::kPsh, 3, {'h', 'e'});
  server.SendFrame(Cmd::kPsh, 3, {'l', 'l', 'o'});
  server.SendFrame(Cmd::kFin, 3);
  Bytes got;
  ASSERT_FALSE(ReadExactly(*s, got, 5));
  EXPECT_EQ(std::string(got.begin(), got.end()), "hello");
  uint8_t b[8];
  EXPECT_TRUE(s->Read(b).err.Is(base::kEOF));
  EXPECT_FALSE(session->IsClosed());
}

// A version or command the protocol does not know stops reading for good: the
// data before it is still delivered, then reads fail.
TEST(SmuxWireConcurrency, UnknownVersionOrCommandEndsReading) {
  for (Bytes bad : {Bytes{0x02, 0x02, 0x00, 0x00, 0x03, 0, 0, 0}, Bytes{0x01, 0x07, 0x00, 0x00, 0x03, 0, 0, 0}}) {
    RawServer server;
    auto [session, s] = OpenLink(server, NoKeepAlive());
    ASSERT_TRUE(s);
    server.SendFrame(Cmd::kPsh, 3, {'o', 'k'});
    server.Send(bad);
    server.SendFrame(Cmd::kPsh, 3, {'n', 'o'});
    Bytes got;
    ASSERT_FALSE(ReadExactly(*s, got, 2));
    EXPECT_EQ(got, (Bytes{'o', 'k'}));
    uint8_t b[8];
    EXPECT_EQ(s->Read(b).err.message(), platform::smux::kErrInvalidProtocol);
  }
}

// The connection ending, by FIN or by reset, ends every stream's reads after
// the data they hold; no smux FIN is needed.
TEST(SmuxWireConcurrency, ConnectionEndEndsEveryStream) {
  for (bool reset : {false, true}) {
    RawServer server;
    auto session = server.Connect(NoKeepAlive());
    ASSERT_TRUE(session);
    std::vector<std::shared_ptr<platform::smux::Stream>> streams;
    for (int i = 0; i < 3; ++i) streams.push_back(session->OpenStream());
    server.Receive(24);
    for (uint32_t id : {3u, 5u, 7u}) server.SendFrame(Cmd::kPsh, id, Bytes(id, uint8_t(id)));
    std::this_thread::sleep_for(100ms);  // let the data land before the end
    server.Drop(reset);
    for (uint32_t i = 0; i < 3; ++i) {
      Bytes got;
      ASSERT_FALSE(ReadExactly(*streams[i], got, 3 + 2 * i));
      EXPECT_EQ(got, Bytes(3 + 2 * i, uint8_t(3 + 2 * i)));
      uint8_t b[8];
      EXPECT_EQ(streams[i]->Read(b).err.message(), reset ? "connection reset by peer" : "EOF");
    }
  }
}

// A write that meets its deadline on a stalled connection reports "timeout"; a
// frame it had begun is still finished before any later frame, so the peer's
// view of the stream stays whole.
TEST(SmuxWireConcurrency, WriteDeadlineKeepsFramesWhole) {
  RawServer server(true);
  auto [session, s] = OpenLink(server, NoKeepAlive());
  ASSERT_TRUE(s);
  Bytes chunk(100003, 0x11);  // odd sizes put frame ends anywhere in the socket buffer
  base::Error err;
  size_t writes = 0;
  s->SetWriteDeadline(std::chrono::steady_clock::now() + 300ms);
  for (; writes < 2000 && !err; ++writes) err = s->Write(chunk);
  EXPECT_EQ(err.message(), platform::smux::kErrTimeout);
  s->ClearWriteDeadline();
  std::thread last([&] { EXPECT_FALSE(s->Write(Bytes(5, 0x22))); });

  // Parse the whole stream: every header must be sound and the end marker must come.
  auto header = server.Receive(8);  // SYN
  ASSERT_EQ(header.size(), 8u);
  size_t psh_bytes = 0;
  for (;;) {
    header = server.Receive(8);
    ASSERT_EQ(header.size(), 8u);
    Header h = Header::Decode(header.data());
    ASSERT_EQ(h.version, 1);
    ASSERT_EQ(h.cmd, Cmd::kPsh);
    ASSERT_EQ(h.stream_id, 3u);
    ASSERT_LE(h.length, 32768);
    Bytes payload = server.Receive(h.length);
    ASSERT_EQ(payload.size(), h.length);
    if (payload == Bytes(5, 0x22)) break;
    ASSERT_EQ(payload, Bytes(h.length, 0x11));
    psh_bytes += h.length;
  }
  last.join();
  EXPECT_GE(psh_bytes, (writes - 1) * chunk.size());
}

// Unread data fills the session budget: the client then leaves the socket
// alone, so the sender stalls near 4 MiB instead of the client buffering more,
// and the silence that follows is not held against the sender. Reading again
// brings every byte.
TEST(SmuxWireConcurrency, FullBudgetStopsReadingAndSuspendsVerdict) {
  RawServer server(true);
  auto [session, s] = OpenLink(server, Timing(100ms, 300ms));
  ASSERT_TRUE(s);
  constexpr size_t kFrame = 32768, kFrames = 256;  // 8 MiB
  std::atomic<size_t> sent{0};
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    uint8_t h[kHeaderSize];
    Bytes payload(kFrame);
    for (size_t f = 0; f < kFrames && !stop; ++f) {
      Header{1, Cmd::kPsh, uint16_t(kFrame), 3}.Encode(h);
      for (size_t i = 0; i < kFrame; ++i) payload[i] = uint8_t((f * kFrame + i) % 251);
      Bytes frame(h, h + kHeaderSize);
      frame.insert(frame.end(), payload.begin(), payload.end());
      size_t off = 0;
      while (off < frame.size() && !stop) {
        ssize_t n = ::send(server.peer(), frame.data() + off, frame.size() - off, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
          off += size_t(n);
          sent += size_t(n);
        } else if (n < 0 && errno == EAGAIN) {
          pollfd p{server.peer(), POLLOUT, 0};
          ::poll(&p, 1, 20);
        } else {
          return;
        }
      }
    }
  });
  std::this_thread::sleep_for(1s);
  const size_t stalled_at = sent;
  EXPECT_GE(stalled_at, size_t(4 << 20));
  EXPECT_LT(stalled_at, size_t(4 << 20) + 1024 * 1024);
  EXPECT_FALSE(session->IsClosed());

  Bytes got(kFrame * kFrames);
  base::Error err = base::ReadFull(*s, std::span<uint8_t>(got));
  stop = true;
  sender.join();
  ASSERT_FALSE(err) << err.message();
  for (size_t i = 0; i < got.size(); ++i)
    if (got[i] != uint8_t(i % 251)) FAIL() << "byte " << i;
}

// Closing the session frees a writer stuck on a connection that takes nothing.
TEST(SmuxWireConcurrency, CloseReleasesBlockedWriter) {
  RawServer server(true);
  auto [session, s] = OpenLink(server, NoKeepAlive());
  ASSERT_TRUE(s);
  std::atomic<bool> blocked_long{false};
  base::Error err;
  std::thread writer([&] {
    Bytes chunk(100000, 1);
    auto start = std::chrono::steady_clock::now();
    while (!(err = s->Write(chunk))) {
    }
    blocked_long = std::chrono::steady_clock::now() - start > 200ms;
  });
  std::this_thread::sleep_for(300ms);
  session->Close();
  writer.join();
  EXPECT_TRUE(blocked_long);
  EXPECT_EQ(err.message(), platform::smux::kErrClosedPipe);
}

}  // namespace
