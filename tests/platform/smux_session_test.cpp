// The smux client against the Go smux server (the test node).
#include <random>
#include <thread>

#include "smux_fixtures.h"

namespace {

using namespace smux_test;
using platform::smux::Config;
using platform::smux::Stream;

std::vector<uint8_t> Pattern(size_t from, size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((from + i) % 251);
  return v;
}

TEST(SmuxSessionConcurrency, EchoKeepsOrderOfManyChunksOfRandomSize) {
  Node node({"-mode", "smux-echo"});
  ASSERT_TRUE(node.ok());
  auto session = node.Connect();
  ASSERT_TRUE(session);
  base::Error err;
  auto stream = session->OpenStream(&err);
  ASSERT_TRUE(stream) << err.message();
  EXPECT_EQ(stream->ID(), 3u);

  // 10 000 chunks from 1 byte to past the 16-bit frame limit, so big writes
  // must be split; the echo comes back through the node's own frames.
  std::mt19937 rng(7);
  std::vector<size_t> sizes(10000);
  size_t total = 0;
  for (size_t i = 0; i < sizes.size(); ++i) {
    sizes[i] = i % 100 == 0 ? 65536 + rng() % 40000 : 1 + rng() % 3000;
    total += sizes[i];
  }
  std::thread writer([&] {
    size_t off = 0;
    for (size_t n : sizes) {
      ASSERT_FALSE(stream->Write(Pattern(off, n)));
      off += n;
    }
  });
  std::vector<uint8_t> got(total);
  base::Error rerr = base::ReadFull(*stream, std::span<uint8_t>(got));
  writer.join();
  ASSERT_FALSE(rerr) << rerr.message();
  EXPECT_TRUE(got == Pattern(0, total));

  auto second = session->OpenStream();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->ID(), 5u);
  EXPECT_EQ(session->NumStreams(), 2u);
  EXPECT_FALSE(stream->Close());
  EXPECT_EQ(session->NumStreams(), 1u);
}

TEST(SmuxSessionConcurrency, PeerFinGivesBufferedDataThenEOF) {
  Node node({"-mode", "smux-send", "-bytes", "100000", "-size", "7000", "-close-stream"});
  ASSERT_TRUE(node.ok());
  auto [session, stream] = OpenLink(node);
  ASSERT_TRUE(stream);
  std::vector<uint8_t> all;
  uint8_t buf[4096];
  base::Error err;
  for (;;) {
    auto r = stream->Read(buf);
    all.insert(all.end(), buf, buf + r.value);
    if (r.err) {
      err = r.err;
      break;
    }
  }
  EXPECT_EQ(err.message(), "EOF");
  EXPECT_TRUE(all == Pattern(0, 100000));
  EXPECT_TRUE(stream->Read(buf).err.Is(base::kEOF));
  // In this version a FIN does not stop our writes; closing sends our own FIN.
  EXPECT_FALSE(stream->Write(Pattern(0, 10)));
  EXPECT_FALSE(stream->Close());
  EXPECT_EQ(stream->Close().message(), platform::smux::kErrClosedPipe);
  EXPECT_EQ(stream->Write(Pattern(0, 10)).message(), platform::smux::kErrClosedPipe);
}

// A reader that batches learns from each read whether more is ready, and is
// told once before a read waits, never while the stream still holds bytes.
TEST(SmuxSessionConcurrency, ReaderLearnsWhetherMoreIsReadyAndWhenAReadWaits) {
  Node node({"-mode", "smux-send", "-bytes", "100000", "-size", "7000"});
  ASSERT_TRUE(node.ok());
  auto [session, stream] = OpenLink(node);
  ASSERT_TRUE(stream);
  int readyAfter = 0, waitedWithMore = 0;
  bool more = false;
  platform::smux::OnReadWait([&] {
    if (more) ++waitedWithMore;
  });
  std::vector<uint8_t> all;
  uint8_t buf[1000];
  while (all.size() < 100000) {
    auto r = stream->Read(buf);
    ASSERT_FALSE(r.err) << r.err.message();
    all.insert(all.end(), buf, buf + r.value);
    more = platform::smux::LastReadLeftMore();
    if (more) ++readyAfter;
  }
  platform::smux::OnReadWait({});
  EXPECT_TRUE(all == Pattern(0, 100000));
  // Whether any read had to wait depends on how fast the node's frames came
  // (a slow reader may find them all there), so only the wrong waits count.
  EXPECT_GT(readyAfter, 0);      // 1000 of a 7000-byte frame leaves more
  EXPECT_EQ(waitedWithMore, 0);  // bytes left means the next read does not wait
}

// A reader that takes everything by swapping buffers with the stream, and
// keeps a tail of each read in front of the next (from the buffer it gives
// up, or from another one): every byte comes once and in order, the kept
// ones right in front of the new ones, also when they pass the room the
// stream keeps in front; it learns whether more than it names was there;
// and a read that must not wait leaves its buffer alone.
TEST(SmuxSessionConcurrency, SwappedReadsKeepTheirTailInFrontAndEveryByteInOrder) {
  const size_t total = 6 * 1024 * 1024;
  Node node({"-mode", "smux-send", "-bytes", std::to_string(total), "-size", "7000"});
  ASSERT_TRUE(node.ok());
  auto [session, stream] = OpenLink(node);
  ASSERT_TRUE(stream);
  std::mt19937 rng(11);
  std::vector<uint8_t> bufs[2];
  size_t cur = 0, beg = 0, end = 0;
  size_t pos = 0;  // stream offset of bufs[cur][beg]
  int leftMore = 0, kept = 0, keptLong = 0;
  while (pos + (end - beg) < total) {
    // Keep a little, or up to 40 000 bytes, or all (so that the kept tail
    // grows past the room in front): a cut-off frame may be that long.
    const size_t have = end - beg;
    const size_t choice = rng() % 4;
    const size_t keep =
        std::min<size_t>(have, choice == 0 ? have : choice == 1 ? rng() % 40000 : rng() % 2000);
    const std::span<const uint8_t> tail{bufs[cur].data() + end - keep, keep};
    pos += have - keep;
    if (rng() % 2) cur ^= 1;  // the tail from the other buffer, or from the one given up
    if (rng() % 8 == 0) std::this_thread::sleep_for(1ms);  // some reads find a lot
    size_t at = 0;
    auto r = stream->ReadSwap(tail, bufs[cur], 10000, &at);
    ASSERT_FALSE(r.err) << r.err.message() << " at " << pos;
    ASSERT_GT(r.value, 0u);
    if (r.value > 10000) {
      EXPECT_TRUE(platform::smux::LastReadLeftMore());
    }
    leftMore += platform::smux::LastReadLeftMore();
    kept += keep > 0;
    keptLong += keep > 16 * 1024;
    beg = at;
    end = at + keep + r.value;
    ASSERT_LE(end, bufs[cur].size());
    ASSERT_TRUE(std::equal(bufs[cur].begin() + beg, bufs[cur].begin() + end, Pattern(pos, end - beg).begin()))
        << "at " << pos;
  }
  EXPECT_EQ(pos + (end - beg), total);
  EXPECT_GT(leftMore, 0);
  EXPECT_GT(kept, 0);
  EXPECT_GT(keptLong, 0);

  const std::vector<uint8_t> before = bufs[cur];
  size_t at = 7;
  auto r = stream->ReadSwap({}, bufs[cur], 10000, &at, false);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.value, 0u);
  EXPECT_EQ(at, 7u);
  EXPECT_TRUE(bufs[cur] == before);
}

// The node sends three times the session budget while we do not read; once we
// read, every byte arrives in order, and the pause did not count as silence.
TEST(SmuxSessionConcurrency, FloodBeyondReceiveBudgetArrivesWhole) {
  const size_t total = 12 * 1024 * 1024;
  Node node({"-mode", "smux-send", "-bytes", std::to_string(total), "-size", "32768", "-keepalive-interval", "100ms",
             "-keepalive-timeout", "300ms"});
  ASSERT_TRUE(node.ok());
  auto [session, stream] = OpenLink(node, Timing(100ms, 300ms));
  ASSERT_TRUE(stream);
  std::this_thread::sleep_for(1200ms);
  EXPECT_FALSE(session->IsClosed());
  std::vector<uint8_t> got(total);
  size_t off = 0;
  while (off < total) {
    // Small reads at first, so the budget refills slowly.
    size_t want = off < 8 * 1024 * 1024 ? 1000 : 1 << 20;
    auto r = stream->Read(std::span<uint8_t>(got).subspan(off, std::min(want, total - off)));
    ASSERT_FALSE(r.err) << r.err.message() << " after " << off;
    off += r.value;
  }
  EXPECT_TRUE(got == Pattern(0, total));
}

TEST(SmuxSessionConcurrency, ClosedSessionRefusesAndEndsPendingReads) {
  Node node({"-mode", "smux-echo"});
  ASSERT_TRUE(node.ok());
  auto [session, stream] = OpenLink(node);
  ASSERT_TRUE(stream);
  base::Error read_err;
  std::thread reader([&] {
    uint8_t b[16];
    read_err = stream->Read(b).err;
  });
  std::this_thread::sleep_for(100ms);
  session->Close();
  reader.join();
  EXPECT_EQ(read_err.message(), platform::smux::kErrClosedPipe);
  EXPECT_TRUE(session->IsClosed());
  EXPECT_EQ(session->NumStreams(), 0u);
  base::Error err;
  EXPECT_FALSE(session->OpenStream(&err));
  EXPECT_EQ(err.message(), platform::smux::kErrClosedPipe);
  EXPECT_EQ(stream->Write(Pattern(0, 1)).message(), platform::smux::kErrClosedPipe);
  uint8_t b[16];
  EXPECT_TRUE(stream->Read(b).err.Is(base::kEOF));
}

TEST(SmuxSessionConcurrency, ConfigChecks) {
  struct Case {
    Config config;
    std::string want;
  };
  auto with = [](auto edit) {
    Config c;
    edit(c);
    return c;
  };
  const Case cases[] = {
      {Config{}, ""},
      {with([](Config& c) { c.version = 2; }), "unsupported protocol version"},
      {with([](Config& c) { c.keep_alive_interval = 0ms; }), "keep-alive interval must be positive"},
      {with([](Config& c) { c.keep_alive_timeout = 5s; }),
       "keep-alive timeout must be larger than keep-alive interval"},
      {with([](Config& c) {
         c.keep_alive = false;
         c.keep_alive_timeout = 1s;
       }),
       ""},
      {with([](Config& c) { c.max_frame_size = 0; }), "max frame size must be positive"},
      {with([](Config& c) { c.max_frame_size = 65536; }), "max frame size must not be larger than 65535"},
      {with([](Config& c) { c.max_stream_buffer = 8 << 20; }),
       "max stream buffer must not be larger than max receive buffer"},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::smux::VerifyConfig(c.config).message(), c.want);

  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  base::Error err;
  EXPECT_FALSE(platform::smux::Session::Client(fds[0], cases[1].config, &err));
  EXPECT_EQ(err.message(), "unsupported protocol version");
  ::close(fds[1]);
}

// Several threads write records of many sizes (some over one frame) on two
// streams while keep-alives go out every few milliseconds. Each record must come
// back whole: no write's frames may be split by another's, and no NOP may land
// inside a frame (the server would stop reading at once).
TEST(SmuxWriteConcurrency, WritesStayWholeUnderContention) {
  Node node({"-mode", "smux-echo"});
  ASSERT_TRUE(node.ok());
  auto session = node.Connect(Timing(2ms, 5s));
  ASSERT_TRUE(session);
  constexpr int kStreams = 2, kWriters = 3, kRecords = 300;
  std::vector<std::shared_ptr<Stream>> streams;
  for (int i = 0; i < kStreams; ++i) streams.push_back(session->OpenStream());
  for (auto& s : streams) ASSERT_TRUE(s);

  // Record: 4-byte length, 1-byte writer, then length bytes all equal to the writer.
  auto record = [](uint8_t writer, size_t n) {
    std::vector<uint8_t> r(5 + n, writer);
    r[0] = uint8_t(n >> 24), r[1] = uint8_t(n >> 16), r[2] = uint8_t(n >> 8), r[3] = uint8_t(n);
    return r;
  };
  std::vector<std::thread> threads;
  std::vector<size_t> expected_bytes(kStreams, 0);
  std::vector<std::vector<size_t>> plan(kStreams * kWriters);
  std::mt19937 rng(11);
  for (int w = 0; w < kStreams * kWriters; ++w)
    for (int i = 0; i < kRecords; ++i) {
      size_t n = i % 25 == 0 ? 70000 + rng() % 20000 : 1 + rng() % 2000;
      plan[w].push_back(n);
      expected_bytes[w % kStreams] += 5 + n;
    }
  for (int w = 0; w < kStreams * kWriters; ++w)
    threads.emplace_back([&, w] {
      for (size_t n : plan[w]) ASSERT_FALSE(streams[w % kStreams]->Write(record(uint8_t(w), n)));
    });
  std::vector<std::thread> readers;
  std::vector<int> records_seen(kStreams, 0);
  std::vector<std::string> failures(kStreams);
  for (int s = 0; s < kStreams; ++s)
    readers.emplace_back([&, s] {
      size_t seen = 0;
      std::vector<uint8_t> head, body;
      while (seen < expected_bytes[s]) {
        if (auto e = ReadExactly(*streams[s], head, 5)) return void(failures[s] = e.message());
        size_t n = size_t(head[0]) << 24 | size_t(head[1]) << 16 | size_t(head[2]) << 8 | head[3];
        if (n > 100000 || head[4] % kStreams != s) return void(failures[s] = "bad record header");
        if (auto e = ReadExactly(*streams[s], body, n)) return void(failures[s] = e.message());
        for (uint8_t b : body)
          if (b != head[4]) return void(failures[s] = "record mixed with another");
        seen += 5 + n;
        ++records_seen[s];
      }
    });
  for (auto& t : threads) t.join();
  for (auto& t : readers) t.join();
  for (int s = 0; s < kStreams; ++s) {
    EXPECT_EQ(failures[s], "");
    EXPECT_EQ(records_seen[s], kWriters * kRecords);
  }
  EXPECT_FALSE(session->IsClosed());
}

}  // namespace
