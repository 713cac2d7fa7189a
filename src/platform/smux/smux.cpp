#include "platform/smux/smux.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>
#include <unordered_map>

namespace platform::smux {
namespace {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

// Bytes taken from the socket per receive call. Frames are parsed out of this
// buffer, so small packets cost one system call per batch, not per frame.
constexpr size_t kReadChunk = 128 * 1024;
// Frames handed to one sendmsg; a write larger than this many frames goes out in
// several calls, still under the same write lock.
constexpr size_t kFramesPerSend = 16;

base::Error Err(std::string_view text) { return base::Error(std::string(text)); }

// The socket error as the peer library words it ("broken pipe", "connection reset by peer").
base::Error ErrnoError(int e) {
  std::string text = std::strerror(e);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return base::Error(std::move(text));
}

// No deadline is the zero time point.
bool Expired(TimePoint deadline) { return deadline != TimePoint{} && Clock::now() >= deadline; }

// The turn to use the socket's sending half. A plain mutex would do, but a
// sender with a deadline must be able to give up waiting for its turn.
class SendTurn {
 public:
  // Waits for the turn until deadline (zero: no deadline); false when it passed.
  bool Acquire(TimePoint deadline) {
    std::unique_lock l(mu_);
    auto free = [this] { return !busy_; };
    if (deadline == TimePoint{}) {
      cv_.wait(l, free);
    } else if (!cv_.wait_until(l, deadline, free)) {
      return false;
    }
    busy_ = true;
    return true;
  }
  void Release() {
    {
      std::lock_guard l(mu_);
      busy_ = false;
    }
    cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool busy_ = false;
};

// Holds the turn for one scope.
class TurnGuard {
 public:
  TurnGuard(SendTurn& turn, TimePoint deadline) : turn_(turn), held_(turn.Acquire(deadline)) {}
  ~TurnGuard() {
    if (held_) turn_.Release();
  }
  TurnGuard(const TurnGuard&) = delete;
  TurnGuard& operator=(const TurnGuard&) = delete;
  bool held() const { return held_; }

 private:
  SendTurn& turn_;
  const bool held_;
};

}  // namespace

void Header::Encode(uint8_t out[kHeaderSize]) const {
  out[0] = version;
  out[1] = static_cast<uint8_t>(cmd);
  out[2] = static_cast<uint8_t>(length);
  out[3] = static_cast<uint8_t>(length >> 8);
  out[4] = static_cast<uint8_t>(stream_id);
  out[5] = static_cast<uint8_t>(stream_id >> 8);
  out[6] = static_cast<uint8_t>(stream_id >> 16);
  out[7] = static_cast<uint8_t>(stream_id >> 24);
}

Header Header::Decode(const uint8_t in[kHeaderSize]) {
  Header h;
  h.version = in[0];
  h.cmd = static_cast<Cmd>(in[1]);
  h.length = static_cast<uint16_t>(in[2] | in[3] << 8);
  h.stream_id = uint32_t(in[4]) | uint32_t(in[5]) << 8 | uint32_t(in[6]) << 16 | uint32_t(in[7]) << 24;
  return h;
}

base::Error VerifyConfig(const Config& c) {
  // Only version 1 is spoken: version 2 needs window updates this client does not send.
  if (c.version != 1) return Err("unsupported protocol version");
  if (c.keep_alive) {
    if (c.keep_alive_interval <= std::chrono::milliseconds::zero()) return Err("keep-alive interval must be positive");
    if (c.keep_alive_timeout < c.keep_alive_interval)
      return Err("keep-alive timeout must be larger than keep-alive interval");
  }
  if (c.max_frame_size == 0) return Err("max frame size must be positive");
  if (c.max_frame_size > 65535) return Err("max frame size must not be larger than 65535");
  if (c.max_receive_buffer == 0) return Err("max receive buffer must be positive");
  if (c.max_stream_buffer == 0) return Err("max stream buffer must be positive");
  if (c.max_stream_buffer > c.max_receive_buffer)
    return Err("max stream buffer must not be larger than max receive buffer");
  if (c.max_stream_buffer > 2147483647) return Err("max stream buffer cannot be larger than 2147483647");
  return {};
}

// ---------------------------------------------------------------------------
// Session state shared by the session handle, its threads and its streams.

class SessionCore : public std::enable_shared_from_this<SessionCore> {
 public:
  SessionCore(int fd, const Config& config)
      : fd_(fd), config_(config), budget_(static_cast<int64_t>(config.max_receive_buffer)) {}
  ~SessionCore() { ::close(fd_); }

  void RecvLoop();
  void TimerLoop();

  std::shared_ptr<Stream> Open(base::Error* err);
  void Close();
  bool IsClosed() const { return closed_.load(std::memory_order_acquire); }
  size_t NumStreams() {
    if (IsClosed()) return 0;
    std::lock_guard l(mu_);
    return streams_.size();
  }

  // Sends data on a stream as PSH frames, in one piece under the write lock.
  base::Error SendData(uint32_t sid, std::span<const uint8_t> data, TimePoint deadline) {
    return Send(Cmd::kPsh, sid, data, deadline);
  }
  base::Error SendControl(Cmd cmd, uint32_t sid) { return Send(cmd, sid, {}, TimePoint{}); }

  // Unread bytes given back by a reader or a closed stream.
  void ReturnTokens(size_t n) {
    if (n == 0) return;
    int64_t before = budget_.fetch_add(static_cast<int64_t>(n), std::memory_order_acq_rel);
    if (before <= 0 && before + static_cast<int64_t>(n) > 0) {
      std::lock_guard l(budget_mu_);
      budget_cv_.notify_all();
    }
  }
  void TakeTokens(size_t n) { budget_.fetch_sub(static_cast<int64_t>(n), std::memory_order_acq_rel); }

  void Forget(uint32_t sid) {
    std::lock_guard l(mu_);
    streams_.erase(sid);
  }

  // Set once the receive loop has ended; the error is fixed from then on.
  bool ReceiveEnded() const { return recv_ended_.load(std::memory_order_acquire); }
  const base::Error& ReceiveError() const { return recv_err_; }

 private:
  base::Error Send(Cmd cmd, uint32_t sid, std::span<const uint8_t> data, TimePoint deadline);
  base::Error Transmit(Cmd cmd, uint32_t sid, std::span<const uint8_t> data, TimePoint deadline);
  base::Error SendAll(const iovec* iov, size_t count, TimePoint deadline, size_t* sent);
  void SendKeepAlive(TimePoint deadline);
  void EndReceive(base::Error err);
  std::shared_ptr<Stream> Find(uint32_t sid) {
    std::lock_guard l(mu_);
    auto it = streams_.find(sid);
    return it == streams_.end() ? nullptr : it->second.lock();
  }
  std::vector<std::shared_ptr<Stream>> Snapshot() {
    std::vector<std::shared_ptr<Stream>> out;
    std::lock_guard l(mu_);
    for (auto& [id, weak] : streams_)
      if (auto s = weak.lock()) out.push_back(std::move(s));
    return out;
  }

  const int fd_;
  const Config config_;
  std::atomic<bool> closed_{false};

  // Stream table and id counter.
  std::mutex mu_;
  std::unordered_map<uint32_t, std::weak_ptr<Stream>> streams_;
  uint32_t next_id_ = 1;
  bool go_away_ = false;

  // Receive side.
  std::atomic<bool> recv_ended_{false};
  base::Error recv_err_;                 // written once, before recv_ended_
  std::atomic<bool> header_seen_{false};  // a complete header arrived since the last check
  std::atomic<int64_t> budget_;           // session receive budget, may dip below zero
  std::mutex budget_mu_;
  std::condition_variable budget_cv_;

  // Send side: one writer at a time owns the socket's sending half.
  SendTurn turn_;
  std::vector<uint8_t> tail_;         // rest of a frame cut short by a deadline; goes out first
  base::Error write_err_;             // the socket failed; every later send fails the same way
  std::atomic<bool> nop_due_{false};  // a keep-alive NOP waits for the next sender

  std::mutex timer_mu_;
  std::condition_variable timer_cv_;
};

std::shared_ptr<Stream> SessionCore::Open(base::Error* err) {
  auto fail = [err](base::Error e) -> std::shared_ptr<Stream> {
    if (err) *err = std::move(e);
    return nullptr;
  };
  if (IsClosed()) return fail(Err(kErrClosedPipe));
  std::shared_ptr<Stream> stream;
  {
    std::lock_guard l(mu_);
    if (go_away_) return fail(Err(kErrGoAway));
    next_id_ += 2;
    if (next_id_ == next_id_ % 2) {  // the id counter wrapped round
      go_away_ = true;
      return fail(Err(kErrGoAway));
    }
    stream = std::make_shared<Stream>(Stream::Key{}, shared_from_this(), next_id_);
    // Known before the SYN leaves, so an answer that comes at once is kept.
    streams_[next_id_] = stream;
  }
  if (auto e = SendControl(Cmd::kSyn, stream->ID())) {
    Forget(stream->ID());
    stream->close_called_ = true;
    return fail(e);
  }
  if (ReceiveEnded() && !recv_err_.Is(kErrInvalidProtocol)) {
    Forget(stream->ID());
    stream->close_called_ = true;
    return fail(recv_err_);
  }
  if (IsClosed()) {
    stream->close_called_ = true;
    return fail(Err(kErrClosedPipe));
  }
  if (err) *err = {};
  return stream;
}

void SessionCore::Close() {
  if (closed_.exchange(true, std::memory_order_acq_rel)) return;
  std::vector<std::shared_ptr<Stream>> streams = Snapshot();
  {
    std::lock_guard l(mu_);
    streams_.clear();
  }
  for (auto& s : streams) s->SessionClosed();
  // Wakes the receive thread and any blocked sender; the descriptor itself is
  // closed once nothing can use it any more.
  ::shutdown(fd_, SHUT_RDWR);
  {
    std::lock_guard l(budget_mu_);
    budget_cv_.notify_all();
  }
  {
    std::lock_guard l(timer_mu_);
    timer_cv_.notify_all();
  }
}

void SessionCore::EndReceive(base::Error err) {
  recv_err_ = std::move(err);
  recv_ended_.store(true, std::memory_order_release);
  for (auto& s : Snapshot()) s->Wake();
}

void SessionCore::RecvLoop() {
  std::vector<uint8_t> buf(kReadChunk);
  size_t beg = 0, end = 0;
  size_t remaining = 0;             // payload bytes of the current frame still to come
  std::shared_ptr<Stream> target;  // where they go; none: discarded
  // Readers are woken once per batch taken from the socket, not once per frame:
  // with small packets a wake-up per frame costs more than the data itself.
  std::vector<std::shared_ptr<Stream>> to_wake;
  auto wake = [&] {
    for (auto& s : to_wake) s->Wake();
    to_wake.clear();
  };
  for (;;) {
    // Take every complete piece out of the buffer.
    for (;;) {
      if (remaining > 0) {
        size_t n = std::min(remaining, end - beg);
        if (n == 0) break;
        if (target && target->Push(buf.data() + beg, n) && (to_wake.empty() || to_wake.back() != target))
          to_wake.push_back(target);
        beg += n;
        remaining -= n;
        if (remaining == 0) target.reset();
        continue;
      }
      // While the budget is spent the socket is left alone, so the peer meets
      // TCP back-pressure instead of losing data.
      if (budget_.load(std::memory_order_acquire) <= 0) {
        wake();  // the readers are what refills the budget
        std::unique_lock l(budget_mu_);
        budget_cv_.wait(l, [&] { return budget_.load(std::memory_order_acquire) > 0 || IsClosed(); });
      }
      if (IsClosed()) return;
      if (end - beg < kHeaderSize) break;
      Header h = Header::Decode(buf.data() + beg);
      beg += kHeaderSize;
      header_seen_.store(true, std::memory_order_release);
      if (h.version != config_.version) return EndReceive(Err(kErrInvalidProtocol));
      switch (h.cmd) {
        case Cmd::kNop:
          break;
        case Cmd::kSyn:
          // Streams opened by the peer are never accepted by a client; their
          // data is discarded like that of any unknown stream.
          break;
        case Cmd::kFin:
          if (auto s = Find(h.stream_id)) s->PushFin();
          break;
        case Cmd::kPsh:
          remaining = h.length;
          if (remaining > 0) target = Find(h.stream_id);
          break;
        case Cmd::kUpd:
          remaining = 8;  // read exactly its fixed body, whatever the length says
          break;
        default:
          return EndReceive(Err(kErrInvalidProtocol));
      }
    }
    wake();
    if (beg == end) {
      beg = end = 0;
    } else if (beg > 0) {  // a partial header is left: move it to the front
      std::memmove(buf.data(), buf.data() + beg, end - beg);
      end -= beg;
      beg = 0;
    }
    ssize_t r = ::recv(fd_, buf.data() + end, buf.size() - end, 0);
    if (r > 0) {
      end += static_cast<size_t>(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (IsClosed()) return;
    if (r == 0) return EndReceive(Err(remaining > 0 || end > beg ? base::kUnexpectedEOF : base::kEOF));
    return EndReceive(ErrnoError(errno));
  }
}

void SessionCore::TimerLoop() {
  const auto interval = config_.keep_alive_interval;
  const auto timeout = config_.keep_alive_timeout;
  const TimePoint start = Clock::now();
  TimePoint next_ping = start + interval;
  TimePoint next_check = start + timeout;
  std::unique_lock l(timer_mu_);
  for (;;) {
    if (timer_cv_.wait_until(l, std::min(next_ping, next_check), [&] { return IsClosed(); })) return;
    const TimePoint now = Clock::now();
    if (now >= next_check) {
      while (next_check <= now) next_check += timeout;
      // Silence is judged only while reading: a side that stopped reading
      // because its buffer is full cannot blame the peer.
      if (!header_seen_.exchange(false, std::memory_order_acq_rel) && budget_.load(std::memory_order_acquire) > 0) {
        l.unlock();
        Close();
        return;
      }
    }
    if (now >= next_ping) {
      while (next_ping <= now) next_ping += interval;
      l.unlock();
      // A blocked socket must not hold up the next tick or the liveness check.
      SendKeepAlive(std::min(next_ping, next_check));
      l.lock();
    }
  }
}

void SessionCore::SendKeepAlive(TimePoint deadline) {
  nop_due_.store(true, std::memory_order_release);
  TurnGuard turn(turn_, deadline);
  if (!turn.held()) return;  // the NOP stays due for the next sender
  if (IsClosed() || write_err_) return;
  if (!nop_due_.load(std::memory_order_acquire)) return;  // someone sent it meanwhile
  Transmit(Cmd::kNop, 0, {}, deadline);
}

base::Error SessionCore::Send(Cmd cmd, uint32_t sid, std::span<const uint8_t> data, TimePoint deadline) {
  TurnGuard turn(turn_, deadline);
  if (!turn.held()) return Err(kErrTimeout);
  if (IsClosed()) return Err(kErrClosedPipe);
  if (write_err_) return write_err_;
  return Transmit(cmd, sid, data, deadline);
}

// Under the write lock: the unfinished tail of an earlier frame, a due NOP, then
// the frames of this call. cmd kNop with no data sends only what is due.
base::Error SessionCore::Transmit(Cmd cmd, uint32_t sid, std::span<const uint8_t> data, TimePoint deadline) {
  auto fail = [this](base::Error e) {
    if (IsClosed()) return Err(kErrClosedPipe);
    write_err_ = e;
    return e;
  };
  if (!tail_.empty()) {
    iovec iov{tail_.data(), tail_.size()};
    size_t sent = 0;
    base::Error e = SendAll(&iov, 1, deadline, &sent);
    tail_.erase(tail_.begin(), tail_.begin() + static_cast<ptrdiff_t>(sent));
    if (e) return e.Is(kErrTimeout) ? e : fail(e);
  }

  const uint8_t version = static_cast<uint8_t>(config_.version);
  const size_t frame_size = config_.max_frame_size;
  bool first = true;
  size_t off = 0;
  do {
    uint8_t headers[kFramesPerSend + 1][kHeaderSize];
    iovec iov[2 * kFramesPerSend + 1];
    size_t frame_end[kFramesPerSend + 1];  // running byte count at the end of each frame
    bool frame_is_nop[kFramesPerSend + 1];
    size_t frames = 0, count = 0, total = 0;
    auto add = [&](Cmd c, uint32_t id, std::span<const uint8_t> payload) {
      Header{version, c, static_cast<uint16_t>(payload.size()), id}.Encode(headers[frames]);
      iov[count++] = {headers[frames], kHeaderSize};
      if (!payload.empty()) iov[count++] = {const_cast<uint8_t*>(payload.data()), payload.size()};
      total += kHeaderSize + payload.size();
      frame_end[frames] = total;
      frame_is_nop[frames] = c == Cmd::kNop;
      ++frames;
    };
    // A keep-alive that came due rides in front of this write.
    if (first && nop_due_.exchange(false, std::memory_order_acq_rel)) add(Cmd::kNop, 0, {});
    if (cmd == Cmd::kPsh) {
      while (off < data.size() && count + 2 <= std::size(iov)) {
        size_t n = std::min(frame_size, data.size() - off);
        add(Cmd::kPsh, sid, data.subspan(off, n));
        off += n;
      }
    } else if (first && cmd != Cmd::kNop) {
      add(cmd, sid, {});
    }
    first = false;
    if (frames == 0) return {};

    size_t sent = 0;
    base::Error e = SendAll(iov, count, deadline, &sent);
    if (!e) continue;
    if (!e.Is(kErrTimeout)) return fail(e);
    // The deadline passed. A frame begun on the wire must still be finished
    // before anything else, or the peer would read garbage; the frames not
    // begun are dropped (a NOP among them stays due).
    size_t start = 0;
    for (size_t f = 0; f < frames; ++f) {
      if (sent >= frame_end[f]) {
        start = frame_end[f];
        continue;
      }
      if (sent > start) {
        // Keep the bytes of this frame that did not go out: [sent, frame end).
        tail_.clear();
        size_t pos = 0;
        for (size_t i = 0; i < count && pos < frame_end[f]; ++i) {
          const auto* p = static_cast<const uint8_t*>(iov[i].iov_base);
          const size_t from = std::max(pos, sent), to = std::min(pos + iov[i].iov_len, frame_end[f]);
          if (from < to) tail_.insert(tail_.end(), p + (from - pos), p + (to - pos));
          pos += iov[i].iov_len;
        }
      } else if (frame_is_nop[f]) {
        nop_due_.store(true, std::memory_order_release);
      }
      start = frame_end[f];
    }
    return e;
  } while (off < data.size());
  return {};
}

// Sends every byte of the iovecs, waiting for room until the deadline. Reports
// how many bytes went out.
base::Error SessionCore::SendAll(const iovec* frames, size_t count, TimePoint deadline, size_t* sent) {
  // A copy to advance through; the caller's iovecs stay as they were, so a
  // frame cut short can be rebuilt from them.
  iovec copy[2 * kFramesPerSend + 1];
  std::copy_n(frames, count, copy);
  iovec* iov = copy;
  *sent = 0;
  const bool timed = deadline != TimePoint{};
  while (count > 0) {
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = count;
    ssize_t r = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | (timed ? MSG_DONTWAIT : 0));
    if (r < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return ErrnoError(errno);
      if (Expired(deadline)) return Err(kErrTimeout);
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      pollfd p{fd_, POLLOUT, 0};
      int pr = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 1)));
      if (pr < 0 && errno != EINTR) return ErrnoError(errno);
      continue;
    }
    size_t n = static_cast<size_t>(r);
    *sent += n;
    while (count > 0 && n >= iov->iov_len) {
      n -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<uint8_t*>(iov->iov_base) + n;
      iov->iov_len -= n;
      if (Expired(deadline)) return Err(kErrTimeout);
    }
  }
  return {};
}

// ---------------------------------------------------------------------------

Stream::Stream(Key, std::shared_ptr<SessionCore> core, uint32_t id) : core_(std::move(core)), id_(id) {}

Stream::~Stream() {
  if (close_called_.load()) return;
  // Dropped without Close: forget it and give its unread bytes back, no FIN.
  core_->Forget(id_);
  core_->ReturnTokens(size_);
}

base::Result<size_t> Stream::Read(std::span<uint8_t> buf) {
  if (buf.empty()) return {0, {}};
  std::unique_lock l(mu_);
  bool waited = false;
  for (;;) {
    if (size_ > 0) {
      const size_t cap = ring_.size();
      const size_t n = std::min(buf.size(), size_);
      const size_t first = std::min(n, cap - head_);
      std::memcpy(buf.data(), ring_.data() + head_, first);
      std::memcpy(buf.data() + first, ring_.data(), n - first);
      head_ = (head_ + n) % cap;
      size_ -= n;
      if (size_ == 0) head_ = 0;
      l.unlock();
      core_->ReturnTokens(n);
      return {n, {}};
    }
    if (closed_) return {0, waited ? Err(kErrClosedPipe) : Err(base::kEOF)};
    if (fin_) return {0, Err(base::kEOF)};
    if (core_->ReceiveEnded()) return {0, core_->ReceiveError()};
    readable_.wait(l);
    waited = true;
  }
}

base::Error Stream::Write(std::span<const uint8_t> buf) {
  if (close_called_.load(std::memory_order_acquire) || core_->IsClosed()) return Err(kErrClosedPipe);
  if (buf.empty()) return {};
  std::chrono::steady_clock::time_point deadline;
  {
    std::lock_guard l(deadline_mu_);
    deadline = write_deadline_;
  }
  if (Expired(deadline)) return Err(kErrTimeout);
  return core_->SendData(id_, buf, deadline);
}

void Stream::SetWriteDeadline(std::chrono::steady_clock::time_point deadline) {
  std::lock_guard l(deadline_mu_);
  write_deadline_ = deadline;
}

void Stream::ClearWriteDeadline() { SetWriteDeadline({}); }

base::Error Stream::Close() {
  if (close_called_.exchange(true, std::memory_order_acq_rel)) return Err(kErrClosedPipe);
  size_t unread;
  bool already_dead;
  {
    std::lock_guard l(mu_);
    already_dead = closed_;
    closed_ = true;
    unread = size_;
    size_ = head_ = 0;
    ring_ = {};
  }
  readable_.notify_all();
  if (already_dead) return Err(kErrClosedPipe);  // the session closed it before
  base::Error err = core_->SendControl(Cmd::kFin, id_);
  core_->Forget(id_);
  core_->ReturnTokens(unread);
  return err;
}

bool Stream::Push(const uint8_t* data, size_t n) {
  {
    std::lock_guard l(mu_);
    if (closed_) return false;  // closed here: read and dropped, costs nothing
    size_t cap = ring_.size();
    if (size_ + n > cap) {
      size_t grown = std::max<size_t>({cap * 2, size_ + n, 4096});
      std::vector<uint8_t> bigger(grown);
      const size_t first = std::min(size_, cap - head_);
      if (size_ > 0) {
        std::memcpy(bigger.data(), ring_.data() + head_, first);
        std::memcpy(bigger.data() + first, ring_.data(), size_ - first);
      }
      ring_.swap(bigger);
      head_ = 0;
      cap = grown;
    }
    const size_t tail = (head_ + size_) % cap;
    const size_t first = std::min(n, cap - tail);
    std::memcpy(ring_.data() + tail, data, first);
    std::memcpy(ring_.data(), data + first, n - first);
    size_ += n;
    core_->TakeTokens(n);
  }
  return true;
}

void Stream::PushFin() {
  {
    std::lock_guard l(mu_);
    fin_ = true;
  }
  readable_.notify_all();
}

void Stream::SessionClosed() {
  {
    std::lock_guard l(mu_);
    closed_ = true;
  }
  readable_.notify_all();
}

void Stream::Wake() {
  { std::lock_guard l(mu_); }
  readable_.notify_all();
}

// ---------------------------------------------------------------------------

Session::Session(Key, std::shared_ptr<SessionCore> core) : core_(std::move(core)) {}

std::shared_ptr<Session> Session::Client(int fd, const Config& config, base::Error* err) {
  if (base::Error e = VerifyConfig(config)) {
    ::close(fd);
    if (err) *err = std::move(e);
    return nullptr;
  }
  // Frames are written whole; waiting to merge small ones only adds latency.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  auto core = std::make_shared<SessionCore>(fd, config);
  auto session = std::make_shared<Session>(Key{}, core);
  session->receiver_ = std::thread([core] { core->RecvLoop(); });
  if (config.keep_alive) session->timer_ = std::thread([core] { core->TimerLoop(); });
  if (err) *err = {};
  return session;
}

Session::~Session() {
  core_->Close();
  if (receiver_.joinable()) receiver_.join();
  if (timer_.joinable()) timer_.join();
}

std::shared_ptr<Stream> Session::OpenStream(base::Error* err) { return core_->Open(err); }

void Session::Close() { core_->Close(); }

bool Session::IsClosed() const { return core_->IsClosed(); }

size_t Session::NumStreams() const { return core_->NumStreams(); }

}  // namespace platform::smux
