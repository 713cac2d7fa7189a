#include "client/core/peer.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <thread>

#include "base/cores.h"
#include "base/addrinfo.h"
#include "base/errno_text.h"
#include "base/path.h"
#include "base/spin.h"
#include "common/logger.h"
#include "common/protocol.h"
#include "logs/log.h"

namespace core {
namespace {

using SteadyClock = std::chrono::steady_clock;

base::Error dialError(const std::string& address, std::string_view what) {
  return base::Error("dial tcp " + address + ": " + std::string(what));
}

// How often a connection attempt looks whether its peer was closed meanwhile.
constexpr auto kDialCheck = std::chrono::milliseconds(50);

// Connects one socket by the time given, or until `stopped` says the peer was
// closed, so that a deactivation never waits for a node that does not answer;
// the descriptor comes back blocking, with Nagle off as the tunnel's small
// frames need.
base::Result<int> connectOne(const addrinfo& ai, SteadyClock::time_point deadline, const std::string& address,
                             const std::function<bool()>& stopped) {
  int fd = ::socket(ai.ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return {-1, dialError(address, "socket: " + base::ErrnoText(errno))};
  auto fail = [&](std::string what) -> base::Result<int> {
    ::close(fd);
    return {-1, dialError(address, what)};
  };
  if (::connect(fd, ai.ai_addr, ai.ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return fail("connect: " + base::ErrnoText(errno));
    for (;;) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
      if (left <= 0) return fail("i/o timeout");
      if (stopped()) return fail("operation was canceled");
      pollfd p{fd, POLLOUT, 0};
      int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, kDialCheck.count())));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return fail("poll: " + base::ErrnoText(errno));
      if (r > 0) break;
    }
    int soerr = 0;
    socklen_t len = sizeof(soerr);
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
    if (soerr != 0) return fail("connect: " + base::ErrnoText(soerr));
  }
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return {fd, {}};
}

// Dials "host:port" over TCP, resolving a host name, trying each address in
// turn within the one time-out; gives up early once `stopped` says so.
base::Result<int> dialTCP(const std::string& address, std::chrono::milliseconds timeout,
                          const std::function<bool()>& stopped) {
  const auto deadline = SteadyClock::now() + timeout;
  auto [hp, perr] = base::SplitHostPort(address);
  if (perr) return {-1, base::Error("dial tcp: " + perr.message())};
  const std::string& host = hp.host;
  const std::string& port = hp.port;
  auto [list, rc] = base::LookupAddr(host, port.c_str(), AF_UNSPEC, SOCK_STREAM, AI_NUMERICSERV);
  if (rc != 0) return {-1, base::Error("dial tcp: lookup " + host + ": " + ::gai_strerror(rc))};
  base::Result<int> last{-1, dialError(address, "no address")};
  for (const addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
    last = connectOne(*ai, deadline, address, stopped);
    if (!last.err || SteadyClock::now() >= deadline || stopped()) break;
  }
  return last;
}

// Under load a read brings many frames, which are opened and handed over
// together. A read that finds more than this in the stream is one of a
// connection that falls behind: the reader, not the link, holds it back.
constexpr size_t kBehindAfter = 256 * 1024;

thread_local bool tlMoreFollow = false;

// Threads that open the frames of one long run together (the connection's
// own included), each with a cipher context of its own.
common::CipherContexts openers(std::span<const uint8_t> key) {
  return common::MakeCipherContexts(key, base::HelperThreads());
}

using common::Frame;
using common::FrameOpener;

// The peer whose packets this thread is handing to the callback from a
// delivery thread (none on any other thread).
thread_local const void* tlDeliveringFor = nullptr;

// The frames of one read, and the round that opens them (0: opened).
struct Run {
  std::vector<Frame> frames;
  uint64_t round = 0;
};

// Hands the packets of runs to the callback on a thread of its own, so that
// the connection's thread reads and opens the next runs while the packets of
// this one go into the machine (writing them costs about as much as reading
// and opening them). Up to kDepth runs wait for it, so when it finishes one
// the next is there already: it neither waits for the connection's thread
// nor sleeps between runs while the link is busy. Runs go in order and one at
// a time, and whoever else delivers waits until all handed over are delivered
// (Wait), so the callback never runs on two threads at once and the packets
// keep their order. A run whose delivery fails (a frame that does not open)
// ends the delivery: the runs after it are dropped once opened, and Failed
// tells the connection's thread. The thread starts with the first run handed
// over and ends with the connection's read loop.
class Deliverer {
 public:
  // Runs handed over and not yet delivered, at most.
  static constexpr uint64_t kDepth = 2;
  static constexpr std::chrono::microseconds kWaitSpin{300};
  // Delivers a run, or with drop only lets it go (once its frames are opened:
  // the openers may still be writing them); an error ends the delivery.
  using Deliver = std::function<base::Error(Run&, bool drop)>;
  Deliverer(const void* peer, Deliver deliver) : peer_(peer), deliver_(std::move(deliver)) {}
  ~Deliverer() {
    {
      std::lock_guard l(mu_);
      stop_ = true;
    }
    work_.notify_one();
    if (thread_.joinable()) thread_.join();
  }
  Deliverer(const Deliverer&) = delete;
  Deliverer& operator=(const Deliverer&) = delete;

  // Waits until every run handed over has been delivered: their packets'
  // bytes may be reused from then on.
  void Wait() { waitPending(0); }
  // Hands a run over, once fewer than kDepth wait; its bytes must stay in
  // place until that many more runs were handed over, or until Wait returns.
  // Takes the run and leaves an empty one.
  void Hand(Run& run) {
    if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
    waitPending(kDepth - 1);
    const uint64_t n = handed_.load(std::memory_order_relaxed);
    std::swap(runs_[n % kDepth], run);  // the delivery thread leaves this slot alone until counted
    run.frames.clear();
    bool wake;
    {
      std::lock_guard l(mu_);
      handed_.store(n + 1, std::memory_order_release);
      wake = sleeping_;
    }
    if (wake) work_.notify_one();
  }
  // Whether a delivery failed; its error once Wait has returned.
  bool Failed() const { return failed_.load(std::memory_order_acquire); }
  const base::Error& Error() const { return err_; }

 private:
  // Waits until at most `most` runs are handed over and not yet delivered.
  // The connection's thread has nothing else to do meanwhile: it looks for
  // about as long as a run takes to deliver before it sleeps, which spares
  // the delivery thread, the busiest one then, a wake-up per run.
  void waitPending(uint64_t most) {
    const uint64_t handed = handed_.load(std::memory_order_relaxed);
    auto room = [&] { return handed - delivered_.load(std::memory_order_acquire) <= most; };
    if (base::SpinUntil(room, kWaitSpin)) return;
    std::unique_lock l(mu_);
    waiting_ = true;
    done_.wait(l, room);
    waiting_ = false;
  }

  void loop() {
    tlDeliveringFor = peer_;
    Run run;
    uint64_t next = 0;  // the run to deliver next
    auto ready = [&] { return handed_.load(std::memory_order_acquire) != next; };
    for (;;) {
      // Runs that follow each other closely find the thread awake.
      if (!base::SpinUntil(ready)) {
        std::unique_lock l(mu_);
        sleeping_ = true;
        work_.wait(l, [&] { return ready() || stop_; });
        sleeping_ = false;
        if (!ready()) return;
      }
      std::swap(run, runs_[next % kDepth]);
      const bool drop = failed_.load(std::memory_order_relaxed);
      if (base::Error err = deliver_(run, drop); err && !drop) {
        err_ = std::move(err);
        failed_.store(true, std::memory_order_release);
      }
      run.frames.clear();
      std::lock_guard l(mu_);
      delivered_.store(++next, std::memory_order_release);
      if (waiting_) done_.notify_one();
    }
  }

  const void* const peer_;
  const Deliver deliver_;
  std::mutex mu_;
  std::condition_variable work_, done_;
  Run runs_[kDepth];                    // run n waits in runs_[n % kDepth]
  std::atomic<uint64_t> handed_{0};     // runs handed over so far
  std::atomic<uint64_t> delivered_{0};  // runs delivered (or dropped) so far
  std::atomic<bool> failed_{false};     // a delivery failed; err_ says why
  base::Error err_;
  bool sleeping_ = false;  // the delivery thread sleeps until a run comes
  bool waiting_ = false;   // the connection's thread sleeps until runs are delivered
  bool stop_ = false;
  std::thread thread_;
};

const base::Error& endOfStream() {
  static const base::Error eof{std::string(base::kEOF)};
  return eof;
}

}  // namespace

base::Result<size_t> Peer::WriteFrames(std::span<const uint8_t> frames) {
  size_t done = 0;
  do {
    size_t len = frames.size() - done;
    if (const uint8_t* h = frames.data() + done; len >= common::kHeaderSize) {
      len = std::min(len, common::kHeaderSize + (size_t{h[6]} << 8 | h[7]));
    }
    auto [n, err] = Write(frames.subspan(done, len));
    if (err) return {done, err};
    done += len;
  } while (done < frames.size());
  return {done, {}};
}

base::Result<size_t> Peer::WriteFilled(size_t max, platform::smux::FillFn fill) {
  thread_local std::vector<uint8_t> buf;
  if (buf.size() < max) buf.resize(max);
  const size_t n = std::min(fill(std::span(buf).first(max)), max);
  if (n == 0) return {0, {}};
  return WriteFrames(std::span(buf).first(n));
}

bool MorePacketsFollow() { return tlMoreFollow; }

std::string dialAddress(const std::string& ip, int port) {
  std::string host = ip;
  if (host.find(':') != std::string::npos && !host.starts_with('[')) host = "[" + host + "]";
  return host + ":" + std::to_string(port);
}

PeerConn::PeerConn(uint32_t clusterID, Node node, std::string token, std::string internalIP, std::string email,
                   std::span<const uint8_t> handshakeKey, std::span<const uint8_t> dataKey, PeerOptions options)
    : clusterID_(clusterID),
      node_(std::move(node)),
      token_(std::move(token)),
      internalIP_(std::move(internalIP)),
      email_(std::move(email)),
      handshakeSealer_(handshakeKey),
      dataOpeners_(openers(dataKey)),
      options_(std::move(options)),
      trafficRecorder_(NewTrafficRecorder(options_.clock)) {}

PeerConn::~PeerConn() {
  Close();
  joinLoop();
}

std::shared_ptr<PeerConn> NewPeerConnTCP(uint32_t clusterID, Node node, std::string token, std::string internalIP,
                                         std::string email, std::span<const uint8_t> handshakeKey,
                                         std::span<const uint8_t> dataKey, PeerOptions options) {
  return std::make_shared<PeerConn>(clusterID, std::move(node), std::move(token), std::move(internalIP),
                                    std::move(email), handshakeKey, dataKey, std::move(options));
}

void PeerConn::Start() {
  loop_ = std::thread([this] { run(); });
}

void PeerConn::joinLoop() {
  if (!loop_.joinable()) return;
  // A packet callback may close the peer from the loop itself, or from the
  // thread that delivers for it, neither of which can wait for the loop's end.
  if (loop_.get_id() == std::this_thread::get_id() || tlDeliveringFor == this) {
    loop_.detach();
  } else {
    loop_.join();
  }
}

void PeerConn::run() {
  // The address is taken once; the node's record is not looked at again.
  const std::string address = dialAddress(node_.IP, node_.Port);
  std::thread sampler([this] { recordTraffic(); });
  while (!IsClose()) {
    std::shared_ptr<Stream> stream;
    std::shared_ptr<Session> session = connect(address, &stream);
    if (!session) {
      failures_.fetch_add(1, std::memory_order_release);
      sleep(options_.retryPause);
      continue;
    }
    {
      std::lock_guard lock(connMu_);
      conn_ = stream;
    }
    // Stored first, looked at second: Close raises done first and closes the
    // stored stream second, so a connection made while Close runs is closed by
    // one of the two sides.
    if (IsClose()) {
      session->Close();
      break;
    }
    readLoop(*stream);
    session->Close();
    if (IsClose()) break;
    failures_.fetch_add(1, std::memory_order_release);
    common::LogWarn("reconnect node ", node_.IP, node_.Port);
    sleep(options_.retryPause);
  }
  sampler.join();
}

std::shared_ptr<platform::smux::Session> PeerConn::connect(const std::string& address, std::shared_ptr<Stream>* out) {
  auto [fd, err] = dialTCP(address, options_.dialTimeout, [this] { return IsClose(); });
  if (err) {
    common::LogWarn("dial server fail: %v", err);
    return nullptr;
  }
  base::Error serr;
  std::shared_ptr<Session> session = Session::Client(fd, options_.smux, &serr);  // owns fd from here
  if (!session) {
    common::LogWarn("initial client fail: %v", serr);
    return nullptr;
  }
  base::Error oerr;
  std::shared_ptr<Stream> stream = session->OpenStream(&oerr);
  if (!stream) {
    common::LogWarn("open stream fail: %v", oerr);
    session->Close();
    return nullptr;
  }
  common::Handshake hs{token_, internalIP_, clusterID_, email_, "", ""};
  stream->SetWriteDeadline(SteadyClock::now() + options_.handshakeTimeout);
  auto [frame, herr] = hs.EncodeV2(handshakeSealer_);
  if (herr) {
    common::LogWarn("open stream fail: %v", herr);
    session->Close();
    return nullptr;
  }
  base::Error werr = stream->Write(frame);
  stream->ClearWriteDeadline();
  if (werr) {
    // Closing the connection also drops any part of the frame the deadline cut off.
    common::LogWarn("handshake fail: %v", werr);
    session->Close();
    return nullptr;
  }
  *out = std::move(stream);
  return session;
}

void PeerConn::readLoop(Stream& stream) {
  // A buffer per run the delivery thread may hold, and one more. Each read
  // takes the stream's oldest chunk by swapping a buffer for it rather than
  // copying; the whole frames in it are opened in place and handed over in
  // order. While the stream held more than kBehindAfter (the connection is
  // what holds the link back), the run goes to the delivery thread, the
  // helpers still opening their shares of it, and the next read gives the
  // stream the next buffer, which that thread has finished with by then;
  // otherwise the packets are handed over from here and the same buffer
  // goes back. A packet stays valid while the rest of its run is handed
  // over. A frame cut off at the end of a read is completed by the next one,
  // in front of it.
  constexpr size_t kBuffers = Deliverer::kDepth + 1;
  std::vector<uint8_t> bufs[kBuffers];
  size_t cur = 0;
  Run run;
  std::vector<std::span<const uint8_t>> packets;
  FrameOpener opener(dataOpeners_);
  // Waits for the run's frames to be opened and, unless it is dropped, hands
  // their packets over, up to the first that does not open, whose error it
  // returns. A dropped run waits too: its frames and buffer may be reused
  // only once no opener writes them any more.
  auto settle = [this, &opener](Run& r, std::vector<std::span<const uint8_t>>& out, bool drop) {
    opener.WaitOpened(r.round);
    if (drop) return base::Error();
    base::Error err;
    out.clear();
    for (const Frame& f : r.frames) {
      if (f.opened.err) {
        err = f.opened.err;  // the frames after it are not handed over
        break;
      }
      out.push_back(f.opened.value);
    }
    deliver(out);
    return err;
  };
  std::vector<std::span<const uint8_t>> delivering;  // the delivery thread's
  Deliverer deliverer(this, [&](Run& r, bool drop) { return settle(r, delivering, drop); });
  size_t beg = 0, end = 0;
  base::Error err;
  for (;;) {
    std::vector<uint8_t>& buf = bufs[cur];
    while (!err) {
      auto [size, ferr] = common::TunnelPacket::FrameSize({buf.data() + beg, end - beg});
      if (ferr) err = ferr;
      if (size == 0) break;
      run.frames.push_back({buf.data() + beg, size, {}});
      beg += size;
    }
    const bool handed = platform::smux::LastReadLeftMore() && !err && !run.frames.empty();
    run.round = opener.Open(run.frames, handed);
    if (handed) {
      deliverer.Hand(run);
    } else {
      deliverer.Wait();
      if (!deliverer.Failed()) {
        if (base::Error oerr = settle(run, packets, false)) err = oerr;  // a frame before the cut-off one
      }
      run.frames.clear();
    }
    if (err || deliverer.Failed()) {
      deliverer.Wait();
      if (deliverer.Failed()) err = deliverer.Error();  // it came first in the stream
      logs::Error("decode packet fail: %v", err);
      std::shared_ptr<const PacketCallback> cb = callback();
      if (cb) (*cb)({}, endOfStream());
      return;
    }
    // The packets of a handed run stay where they are until delivered: the
    // next buffer, whose run the delivery thread is done with, goes to the
    // stream; the cut-off frame is put in front of what the read brings.
    const std::span<const uint8_t> cutOff{buf.data() + beg, end - beg};
    if (handed) cur = (cur + 1) % kBuffers;
    size_t at = 0;
    const size_t more = kBehindAfter - std::min(kBehindAfter, cutOff.size());
    base::Result<size_t> got = stream.ReadSwap(cutOff, bufs[cur], more, &at, !handed);
    if (got.value == 0 && !got.err) {
      // Nothing behind a run handed over yet: it is seen through before the
      // read waits, so that a frame in it that did not open ends the loop.
      deliverer.Wait();
      if (deliverer.Failed()) {
        beg = end = 0;
        continue;
      }
      got = stream.ReadSwap(cutOff, bufs[cur], more, &at);
    }
    const auto& [n, rerr] = got;
    // The end of the stream inside a frame is an unexpected one, as for any
    // read of a whole frame; right after a header it is a plain end.
    if (rerr) {
      err = rerr.Is(base::kEOF) && !cutOff.empty() && cutOff.size() != common::kHeaderSize
                ? base::Error(std::string(base::kUnexpectedEOF))
                : rerr;
      beg = end = 0;
    } else {
      beg = at;
      end = at + cutOff.size() + n;
    }
  }
}

std::shared_ptr<const PacketCallback> PeerConn::callback() {
  std::lock_guard lock(onReadMu_);
  return onRead_;
}

void PeerConn::deliver(std::span<const std::span<const uint8_t>> packets) {
  if (packets.empty()) return;
  std::shared_ptr<const PacketCallback> cb = callback();
  size_t bytes = 0;
  for (size_t i = 0; i < packets.size(); ++i) {
    bytes += packets[i].size();
    tlMoreFollow = i + 1 < packets.size();
    if (cb) (*cb)(packets[i], base::Error());
  }
  tlMoreFollow = false;
  in_.fetch_add(bytes, std::memory_order_relaxed);  // once per run: the sealers count beside it
}

void PeerConn::OnData(PacketCallback f) {
  auto cb = f ? std::make_shared<const PacketCallback>(std::move(f)) : nullptr;
  std::lock_guard lock(onReadMu_);
  onRead_ = std::move(cb);
}

std::shared_ptr<PeerConn::Stream> PeerConn::stream() {
  std::lock_guard lock(connMu_);
  return conn_;
}

const base::Error& PeerConn::disconnected() {
  static const base::Error e{std::string(kErrPeerDisconnected)};
  return e;
}

base::Result<size_t> PeerConn::Write(std::span<const uint8_t> buf) {
  const auto stream = this->stream();
  if (!stream) return {0, disconnected()};
  out_.fetch_add(buf.size(), std::memory_order_relaxed);
  if (base::Error err = stream->Write(buf)) return {0, err};
  return {buf.size(), {}};
}

base::Result<size_t> PeerConn::WriteFilled(size_t max, platform::smux::FillFn fill) {
  const auto stream = this->stream();
  if (!stream) return {0, disconnected()};
  size_t n = 0;
  auto counted = [&](std::span<uint8_t> room) {
    n = std::min(fill(room), room.size());
    out_.fetch_add(n, std::memory_order_relaxed);
    return n;
  };
  if (base::Error err = stream->WriteFilled(max, counted)) return {0, err};
  return {n, {}};
}

void PeerConn::Close() {
  {
    std::lock_guard lock(doneMu_);
    if (done_.exchange(true)) return;
  }
  doneCv_.notify_all();
  if (const auto stream = this->stream()) stream->Close();
  // The loop ends promptly once its connection is closed.
  joinLoop();
}

bool PeerConn::sleep(std::chrono::milliseconds d) {
  std::unique_lock lock(doneMu_);
  return !doneCv_.wait_for(lock, d, [this] { return done_.load(); });
}

void PeerConn::recordTraffic() {
  const auto period = options_.sampleInterval;
  auto next = SteadyClock::now() + period;
  std::unique_lock lock(doneMu_);
  while (!doneCv_.wait_until(lock, next, [this] { return done_.load(); })) {
    lock.unlock();
    uint64_t in = in_.exchange(0);
    uint64_t out = out_.exchange(0);
    trafficRecorder_->AddRecord(in, out);
    // Like a ticker, ticks that could not be delivered in time are dropped.
    next += period;
    auto now = SteadyClock::now();
    if (next <= now) next = now + period;
    lock.lock();
  }
}

}  // namespace core
