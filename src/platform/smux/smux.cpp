#include "platform/smux/smux.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/errno_text.h"
#include "base/spin.h"

namespace platform::smux {
namespace {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

// Bytes taken from the socket per receive call. Frames are parsed out of this
// buffer, so small packets cost one system call per batch, not per frame.
constexpr size_t kReadChunk = 128 * 1024;
// Encoded frames waiting for the session's sender. A writer waits while this
// many bytes wait (room reserved for frames being filled counts), so at most
// this much plus one write's frames wait, and the sender holds no more than
// that again while it writes the batch it took.
constexpr size_t kQueueLimit = 256 * 1024;
// The send queue's memory, taken once per session: room for what may wait
// and what the sender holds (each at most kQueueLimit and one frame), the end
// of the ring a frame did not fit into, and control frames.
constexpr size_t kArenaSize = 2 * kQueueLimit + 4 * (kHeaderSize + 65535);
// Most pieces of memory one system call takes; neighbouring frames are one piece.
constexpr size_t kMaxIov = 64;
// A write that comes sooner than this after the previous one is queued.
constexpr auto kBurstGap = std::chrono::microseconds(50);
// Writes of one burst that writers put on the socket themselves while the
// sender sleeps (a super-packet's frames, say); a longer burst wakes the
// sender, which then sends while the writers go on sealing.
constexpr int kOwnSendsPerBurst = 64;

// Whether the writing thread is behind its input (Stream::Behind).
thread_local bool tlBehind = false;

base::Error Err(std::string_view text) { return base::Error(std::string(text)); }

// The socket error as the peer library words it ("broken pipe", "connection reset by peer").
base::Error ErrnoError(int e) { return base::Error(base::ErrnoText(e)); }

// No deadline is the zero time point.
bool Expired(TimePoint deadline) { return deadline != TimePoint{} && Clock::now() >= deadline; }

// Frames side by side in the send queue's memory: one frame, or several.
struct Region {
  size_t off;   // where it starts in the queue's memory
  size_t len;   // its bytes; 0 once it turned out empty
  bool filled;  // its bytes are final: the sender may take it
};

// The send queue's regions in order: a ring that grows when full and never
// gives memory back, so queueing and sending a frame allocate nothing.
class Regions {
 public:
  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  Region& operator[](size_t i) { return ring_[(head_ + i) & (ring_.size() - 1)]; }
  const Region& operator[](size_t i) const { return ring_[(head_ + i) & (ring_.size() - 1)]; }
  Region& front() { return (*this)[0]; }
  const Region& front() const { return (*this)[0]; }
  Region& back() { return (*this)[size_ - 1]; }
  const Region& back() const { return (*this)[size_ - 1]; }
  void push_back(const Region& r) {
    if (size_ == ring_.size()) {
      std::vector<Region> bigger(ring_.size() * 2);
      for (size_t i = 0; i < size_; ++i) bigger[i] = (*this)[i];
      ring_.swap(bigger);
      head_ = 0;
    }
    ++size_;
    back() = r;
  }
  void pop_back() { --size_; }
  void pop_front() {
    head_ = (head_ + 1) & (ring_.size() - 1);
    --size_;
  }
  void clear() { head_ = size_ = 0; }

 private:
  std::vector<Region> ring_ = std::vector<Region>(64);  // a power of two long
  size_t head_ = 0;
  size_t size_ = 0;
};

// How long a thread tries for the send lock before it sleeps on it: the lock
// is held for a few dozen instructions at a time.
constexpr auto kSendLockSpin = std::chrono::microseconds(2);
// How long the receive thread tries for a stream's lock before it sleeps on
// it: longer than a reader takes to copy a full read out (Read; ReadSwap
// holds it for less).
constexpr auto kPushSpin = std::chrono::microseconds(100);
// A stream keeps what arrived in chunks of kChunk bytes, each with room in
// front of it for the bytes a ReadSwap keeps in front of it: more than a
// frame of the tunnel at its usual MTU; a longer one costs that read a copy.
constexpr size_t kChunk = 256 * 1024;
constexpr size_t kRoomInFront = 16 * 1024;
// Buffers kept for later chunks: as many as a reader that swaps hands back
// before the receiving thread needs them again.
constexpr size_t kSpareChunks = 4;

// Takes the lock, trying it for up to `limit` first: sleeping on a lock held
// only briefly would cost both sides a system call each.
void LockSoon(std::unique_lock<std::mutex>& l, std::chrono::nanoseconds limit = kSendLockSpin) {
  if (l.try_lock()) return;  // the usual case, without reading the clock
  if (!base::SpinUntil([&] { return l.try_lock(); }, limit)) l.lock();
}

thread_local bool tlLeftMore = false;
thread_local std::function<void()> tlBeforeWait;

}  // namespace

bool LastReadLeftMore() { return tlLeftMore; }
void OnReadWait(std::function<void()> f) { tlBeforeWait = std::move(f); }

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

  void SendLoop();

  // Hands data to the sender as PSH frames, all of them together unless the
  // deadline passes first (frames already handed over are still sent).
  base::Error SendData(uint32_t sid, std::span<const uint8_t> data, TimePoint deadline);
  // Reserves one PSH frame of up to max payload bytes in the queue, has fill
  // write the payload there without the lock, and hands over what it wrote.
  base::Error SendFilled(uint32_t sid, size_t max, FillFn fill, TimePoint deadline);
  // Queues a SYN or FIN and waits until it is on the socket.
  base::Error SendControl(Cmd cmd, uint32_t sid);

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
  // Under send_mu_: whether a region of n bytes fits in the ring now.
  bool Fits(size_t n) const;
  // Under send_mu_: makes a region of n bytes (it must fit) at the queue's
  // end and returns its sequence number.
  uint64_t Reserve(size_t n, bool filled);
  // Under send_mu_: the region of a sequence number; nullptr once it left the
  // queue (sent, or dropped after a failure).
  Region* RegionAt(uint64_t seq) {
    return seq >= first_seq_ && seq - first_seq_ < regions_.size() ? &regions_[seq - first_seq_] : nullptr;
  }
  // Under send_mu_: the region at the queue's end, just filled, joins the one
  // before it when that one is filled, not on its way and ends where it
  // starts: the sender then looks at a few regions, not one per packet.
  void JoinLast();
  // Under send_mu_: appends one encoded frame to the queue.
  uint64_t Enqueue(uint8_t version, Cmd cmd, uint32_t sid, const uint8_t* payload, size_t n);
  // Under send_mu_: the error a sender meets, or none while the queue takes frames.
  base::Error SendError() const {
    if (IsClosed()) return Err(kErrClosedPipe);
    return write_err_;
  }
  // Under send_mu_: waits on space_cv_ for ready() until deadline (zero: none);
  // false when the deadline passed first.
  template <class Pred>
  bool WaitSpace(std::unique_lock<std::mutex>& l, TimePoint deadline, Pred ready);
  // Under send_mu_: ends a write that took the queue for itself.
  void ReleaseQueue();
  // Under send_mu_: wakes the sender if it waits for work; call the returned
  // notification after unlocking.
  // While a batch is on its way nobody is woken: whoever sends it looks at the
  // queue when done.
  bool TakeIdleSender() { return !sending_ && std::exchange(sender_idle_, false); }
  bool FrontReady() const { return !regions_.empty() && regions_.front().filled; }
  // Under send_mu_: whether a write that came at `now` follows the last one
  // closely; notes it. The time is read before the lock is taken.
  bool Busy(TimePoint now) { return now - std::exchange(last_write_, now) < kBurstGap; }
  // Under send_mu_, after a write's frames were handed over (first its first
  // one): on a quiet link, or while the sender sleeps in the first writes of
  // a burst, with them first in the queue and nobody sending, the writer puts
  // them on the socket itself, never waiting for it (what the socket does not
  // take stays first for the sender); otherwise the sender is woken if it
  // sleeps. A short burst leaves the sender asleep because waking it costs
  // the writer a system call and the sender a switch in and out, more than
  // the writer's own system call; a long one, or a writer behind its input
  // (Stream::Behind), is worth a sender that sends while the writer goes on.
  // Unlocks.
  base::Error Handed(std::unique_lock<std::mutex>& l, uint64_t first, bool busy);
  // Under send_mu_, with sending_ just set: writes the filled regions at the
  // queue's front; with wait, every byte of them, else what the socket takes
  // now. Unlocks while writing; the bytes written leave the queue.
  base::Error SendFront(std::unique_lock<std::mutex>& l, bool wait);
  base::Error SendVec(iovec*& iov, size_t& count, bool wait);
  // Under send_mu_: the socket failed; queued frames are dropped and everyone
  // waiting (the send thread included) sees the error.
  void SendFailed(base::Error err) {
    if (!IsClosed()) write_err_ = std::move(err);
    first_seq_ += regions_.size();
    regions_.clear();
    queued_ = 0;
    work_cv_.notify_all();
    if (space_waiters_ > 0) space_cv_.notify_all();
  }
  void SendKeepAlive();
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
  base::Error recv_err_;                  // written once, before recv_ended_
  std::atomic<bool> header_seen_{false};  // a complete header arrived since the last check
  std::atomic<int64_t> budget_;           // session receive budget, may dip below zero
  std::mutex budget_mu_;
  std::condition_variable budget_cv_;

  // Send side. Writers put their frames into the queue, a ring of regions in
  // arena_, and return: small copies under send_mu_, and frames they fill
  // themselves (sealed packets) in a region reserved under it and filled
  // without it. One sender at a time (the send thread, or a writer on a quiet
  // link) takes the filled regions at the front and writes them with one
  // system call, so frames go out whole, in queue order, and never interleave.
  std::mutex send_mu_;
  std::condition_variable work_cv_;   // the sender waits for frames
  std::condition_variable space_cv_;  // writers wait for room, the queue or a sent frame
  std::unique_ptr<uint8_t[]> arena_{new uint8_t[kArenaSize]};
  Regions regions_;             // queued, in order; the front ones may be on their way
  uint64_t first_seq_ = 0;      // sequence number of regions_.front()
  size_t tail_ = 0;             // where the next region goes in arena_
  size_t queued_ = 0;           // bytes of the regions not on their way
  size_t taken_ = 0;            // regions at the front on their way to the socket
  uint64_t nop_next_ = 0;       // sequence number after the last queued NOP
  bool queue_held_ = false;     // a write larger than the room left is being queued
  bool nop_due_ = false;        // a keep-alive NOP waits for that write to end
  bool sender_idle_ = false;    // the sender waits on work_cv_
  int own_sends_ = 0;           // writes of this burst that their writers sent
  TimePoint last_write_;        // when the last data write came in
  bool sending_ = false;        // a batch is on its way to the socket (sender or inline writer)
  std::atomic<uint64_t> handed_{0};  // counts writes that left frames ready at the queue's front
  int space_waiters_ = 0;       // threads waiting on space_cv_
  base::Error write_err_;       // the socket failed; every later send fails the same way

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
    std::lock_guard l(send_mu_);
    work_cv_.notify_all();
    space_cv_.notify_all();
  }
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
  size_t remaining = 0;            // payload bytes of the current frame still to come
  std::shared_ptr<Stream> target;  // where they go; none: discarded
  // The stream of the last PSH frame: the next one is nearly always for it
  // too, and looking it up in the table costs a lock per frame. Not owned, so
  // a stream dropped meanwhile is not kept alive by this.
  uint32_t last_id = 0;
  std::weak_ptr<Stream> last;
  // Readers are woken once per batch taken from the socket, not once per frame:
  // with small packets a wake-up per frame costs more than the data itself.
  std::vector<std::shared_ptr<Stream>> to_wake;
  auto wake = [&] {
    for (auto& s : to_wake) s->Wake();
    to_wake.clear();
  };
  // The payloads of a batch for one stream, one after the other, go into it
  // together: one lock of the stream for them all, not one per frame, which
  // the stream's reader would otherwise meet at every turn. Their bytes count
  // against the budget from the moment they are taken.
  std::shared_ptr<Stream> held;
  std::vector<std::span<const uint8_t>> pieces;
  size_t held_bytes = 0;
  auto push = [&] {
    if (!held) return;
    if (held->Push(pieces) && (to_wake.empty() || to_wake.back() != held)) to_wake.push_back(held);
    held.reset();
    pieces.clear();
    held_bytes = 0;
  };
  for (;;) {
    // Take every complete piece out of the buffer.
    for (;;) {
      if (remaining > 0) {
        size_t n = std::min(remaining, end - beg);
        if (n == 0) break;
        if (target) {
          if (held != target) {
            push();
            held = target;
          }
          pieces.push_back({buf.data() + beg, n});
          held_bytes += n;
        }
        beg += n;
        remaining -= n;
        if (remaining == 0) target.reset();
        continue;
      }
      // While the budget is spent the socket is left alone, so the peer meets
      // TCP back-pressure instead of losing data.
      if (budget_.load(std::memory_order_acquire) - static_cast<int64_t>(held_bytes) <= 0) {
        push();
        wake();  // the readers are what refills the budget
        std::unique_lock l(budget_mu_);
        budget_cv_.wait(l, [&] { return budget_.load(std::memory_order_acquire) > 0 || IsClosed(); });
      }
      if (IsClosed()) return;
      if (end - beg < kHeaderSize) break;
      Header h = Header::Decode(buf.data() + beg);
      beg += kHeaderSize;
      header_seen_.store(true, std::memory_order_release);
      if (h.version != config_.version) {
        push();
        return EndReceive(Err(kErrInvalidProtocol));
      }
      switch (h.cmd) {
        case Cmd::kNop: break;
        case Cmd::kSyn:
          // Streams opened by the peer are never accepted by a client; their
          // data is discarded like that of any unknown stream.
          break;
        case Cmd::kFin:
          push();  // the data before it first
          if (auto s = Find(h.stream_id)) s->PushFin();
          break;
        case Cmd::kPsh:
          remaining = h.length;
          if (remaining > 0) {
            if (h.stream_id == last_id) target = last.lock();
            if (!target) {
              target = Find(h.stream_id);
              last_id = h.stream_id;
              last = target;
            }
          }
          break;
        case Cmd::kUpd:
          remaining = 8;  // read exactly its fixed body, whatever the length says
          break;
        default:
          push();
          return EndReceive(Err(kErrInvalidProtocol));
      }
    }
    push();  // before the buffer's bytes move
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
      SendKeepAlive();  // never waits for the socket
      l.lock();
    }
  }
}

bool SessionCore::Fits(size_t n) const {
  if (regions_.empty()) return n <= kArenaSize;
  const size_t head = regions_.front().off;
  if (regions_.back().off < head) return tail_ + n <= head;  // wrapped: the room lies between
  return tail_ + n <= kArenaSize || n <= head;
}

uint64_t SessionCore::Reserve(size_t n, bool filled) {
  if (regions_.empty()) tail_ = 0;
  // A region is one piece of memory: one that does not fit before the ring's
  // end starts again at its beginning.
  else if (regions_.back().off >= regions_.front().off && tail_ + n > kArenaSize) tail_ = 0;
  regions_.push_back(Region{tail_, n, filled});
  tail_ += n;
  queued_ += n;
  return first_seq_ + regions_.size() - 1;
}

void SessionCore::JoinLast() {
  if (regions_.size() < taken_ + 2) return;
  const Region& last = regions_.back();
  Region& before = regions_[regions_.size() - 2];
  if (!before.filled || before.off + before.len != last.off) return;
  before.len += last.len;
  regions_.pop_back();  // nobody holds its number: it was the last, and filled
}

uint64_t SessionCore::Enqueue(uint8_t version, Cmd cmd, uint32_t sid, const uint8_t* payload, size_t n) {
  const uint64_t seq = Reserve(kHeaderSize + n, true);
  uint8_t* at = arena_.get() + regions_.back().off;
  Header{version, cmd, static_cast<uint16_t>(n), sid}.Encode(at);
  if (n > 0) std::memcpy(at + kHeaderSize, payload, n);
  JoinLast();
  return seq;
}

template <class Pred>
bool SessionCore::WaitSpace(std::unique_lock<std::mutex>& l, TimePoint deadline, Pred ready) {
  if (ready()) return true;
  ++space_waiters_;
  bool ok = true;
  if (deadline == TimePoint{}) {
    space_cv_.wait(l, ready);
  } else {
    ok = space_cv_.wait_until(l, deadline, ready);
  }
  --space_waiters_;
  return ok;
}

void SessionCore::ReleaseQueue() {
  queue_held_ = false;
  // The keep-alive that came due meanwhile goes behind the write's last frame.
  if (nop_due_ && !SendError() && Fits(kHeaderSize)) {
    nop_next_ = Enqueue(static_cast<uint8_t>(config_.version), Cmd::kNop, 0, nullptr, 0) + 1;
  }
  nop_due_ = false;
  if (space_waiters_ > 0) space_cv_.notify_all();
}

base::Error SessionCore::SendData(uint32_t sid, std::span<const uint8_t> data, TimePoint deadline) {
  const uint8_t version = static_cast<uint8_t>(config_.version);
  const size_t frame_size = config_.max_frame_size;
  auto piece = [&](size_t off) { return kHeaderSize + std::min(frame_size, data.size() - off); };
  const TimePoint now = Clock::now();
  std::unique_lock l(send_mu_);
  auto room = [&] { return (!queue_held_ && queued_ < kQueueLimit && Fits(piece(0))) || SendError(); };
  if (!WaitSpace(l, deadline, room)) return Err(kErrTimeout);
  if (base::Error e = SendError()) return e;
  // On a quiet link (no write just before), or while the sender sleeps, the
  // frames may go straight out from here, sparing the sender's wake-up.
  // Writes that follow each other closely while the sender is up go through
  // it, which merges them.
  const bool busy = Busy(now);
  const uint64_t first = first_seq_ + regions_.size();
  size_t off = 0;
  for (;;) {
    while (off < data.size() && queued_ < kQueueLimit && Fits(piece(off))) {
      const size_t n = piece(off) - kHeaderSize;
      Enqueue(version, Cmd::kPsh, sid, data.data() + off, n);
      off += n;
    }
    if (off == data.size()) {
      if (queue_held_) ReleaseQueue();
      return Handed(l, first, busy);
    }
    // The rest waits for room, and no other frame may come between.
    queue_held_ = true;
    if (TakeIdleSender()) {
      l.unlock();
      work_cv_.notify_one();
      l.lock();
    }
    const bool in_time =
        WaitSpace(l, deadline, [&] { return (queued_ < kQueueLimit && Fits(piece(off))) || SendError(); });
    base::Error e = in_time ? SendError() : Err(kErrTimeout);
    if (e) {
      ReleaseQueue();
      return e;
    }
  }
}

base::Error SessionCore::SendFilled(uint32_t sid, size_t max, FillFn fill, TimePoint deadline) {
  if (max > config_.max_frame_size) {
    // More than one frame: filled aside, then cut into frames.
    std::vector<uint8_t> data(max);
    return SendData(sid, std::span(data).first(std::min(fill(data), max)), deadline);
  }
  std::unique_lock l(send_mu_, std::defer_lock);
  LockSoon(l);
  const size_t n = kHeaderSize + max;
  auto room = [&] { return (!queue_held_ && queued_ < kQueueLimit && Fits(n)) || SendError(); };
  if (!WaitSpace(l, deadline, room)) return Err(kErrTimeout);
  if (base::Error e = SendError()) return e;
  const uint64_t seq = Reserve(n, false);
  uint8_t* at = arena_.get() + regions_.back().off;
  l.unlock();
  // The region is this writer's alone until it is marked filled: nobody sends,
  // moves or reuses it meanwhile, so it is filled without the lock.
  const size_t used = std::min(fill(std::span(at + kHeaderSize, max)), max);
  if (used > 0) Header{static_cast<uint8_t>(config_.version), Cmd::kPsh, static_cast<uint16_t>(used), sid}.Encode(at);
  const TimePoint now = Clock::now();
  LockSoon(l);
  // Closed or failed meanwhile: the frame is not sent.
  if (base::Error e = SendError()) return e;
  Region* r = RegionAt(seq);
  // What was reserved but not used is given back; at the queue's end, to the
  // ring too.
  const size_t len = used > 0 ? kHeaderSize + used : 0;
  queued_ -= r->len - len;
  r->len = len;
  r->filled = true;
  if (seq + 1 == first_seq_ + regions_.size()) {
    tail_ = r->off + len;
    JoinLast();
  }
  if (space_waiters_ > 0 && len < n) space_cv_.notify_all();
  return Handed(l, seq, Busy(now));
}

base::Error SessionCore::Handed(std::unique_lock<std::mutex>& l, uint64_t first, bool busy) {
  if (!busy) own_sends_ = 0;
  const bool own = !busy || (sender_idle_ && !tlBehind && own_sends_ < kOwnSendsPerBurst);
  if (own && !sending_ && first == first_seq_ && FrontReady()) {
    if (busy) ++own_sends_;
    sending_ = true;
    base::Error e = SendFront(l, false);
    sending_ = false;
    if (e) {
      SendFailed(std::move(e));
      return SendError();
    }
    if (space_waiters_ > 0) space_cv_.notify_all();
  }
  const bool ready = FrontReady();
  if (ready) handed_.fetch_add(1, std::memory_order_relaxed);
  const bool wake = ready && TakeIdleSender();
  l.unlock();
  if (wake) work_cv_.notify_one();
  return {};
}

base::Error SessionCore::SendFront(std::unique_lock<std::mutex>& l, bool wait) {
  iovec iov[kMaxIov];
  size_t count = 0, bytes = 0;
  uint8_t* const base = arena_.get();
  for (size_t i = 0; i < regions_.size(); ++i) {
    const Region& r = regions_[i];
    if (!r.filled) break;
    if (r.len > 0) {
      if (count > 0 && static_cast<uint8_t*>(iov[count - 1].iov_base) + iov[count - 1].iov_len == base + r.off) {
        iov[count - 1].iov_len += r.len;
      } else if (count < kMaxIov) {
        iov[count++] = {base + r.off, r.len};
      } else {
        break;
      }
      bytes += r.len;
    }
    ++taken_;
  }
  queued_ -= bytes;
  const bool room = space_waiters_ > 0;  // what is taken leaves room in the queue
  l.unlock();
  if (room) space_cv_.notify_all();
  iovec* rest = iov;
  base::Error err = SendVec(rest, count, wait);
  LockSoon(l);
  const size_t taken = std::exchange(taken_, 0);
  if (err) return err;
  size_t left = 0;
  for (size_t i = 0; i < count; ++i) left += rest[i].iov_len;
  queued_ += left;
  // Regions written whole leave the queue; one written in part keeps the
  // rest, perhaps inside a frame, at the front.
  size_t sent = bytes - left;
  for (size_t i = 0; i < taken; ++i) {
    Region& r = regions_.front();
    if (r.len > sent) {
      r.off += sent;
      r.len -= sent;
      break;
    }
    sent -= r.len;
    regions_.pop_front();
    ++first_seq_;
  }
  return {};
}

base::Error SessionCore::SendControl(Cmd cmd, uint32_t sid) {
  std::unique_lock l(send_mu_);
  WaitSpace(l, TimePoint{}, [&] { return (!queue_held_ && Fits(kHeaderSize)) || SendError(); });
  if (base::Error e = SendError()) return e;
  const uint64_t seq = Enqueue(static_cast<uint8_t>(config_.version), cmd, sid, nullptr, 0);
  if (TakeIdleSender()) work_cv_.notify_one();
  WaitSpace(l, TimePoint{}, [&] { return first_seq_ > seq || SendError(); });
  return SendError();
}

// A keep-alive goes behind what is queued, at a frame boundary that is also a
// write boundary; one waiting unsent is enough.
void SessionCore::SendKeepAlive() {
  std::unique_lock l(send_mu_);
  if (SendError()) return;
  if (queue_held_) {
    nop_due_ = true;
    return;
  }
  if (first_seq_ < nop_next_ || !Fits(kHeaderSize)) return;  // the next tick sends one
  nop_next_ = Enqueue(static_cast<uint8_t>(config_.version), Cmd::kNop, 0, nullptr, 0) + 1;
  if (FrontReady() && TakeIdleSender()) work_cv_.notify_one();
}

void SessionCore::SendLoop() {
  std::unique_lock l(send_mu_);
  for (;;) {
    // With a writer filling the room at the queue's front, the sender
    // watches the queue for a moment before sleeping: a writer sealing frames
    // back to back hands them over within it, and waking a sleeping sender
    // would cost that writer a system call per hand-over. With nothing being
    // filled nothing is due, and the sender sleeps at once.
    if (!sending_ && !regions_.empty() && !regions_.front().filled && !SendError()) {
      const uint64_t seen = handed_.load(std::memory_order_relaxed);
      l.unlock();
      base::SpinUntil([&] { return handed_.load(std::memory_order_relaxed) != seen || IsClosed(); });
      LockSoon(l);
    }
    while ((!FrontReady() || sending_) && !SendError()) {
      sender_idle_ = true;
      work_cv_.wait(l);
    }
    sender_idle_ = false;
    if (SendError()) return;
    sending_ = true;
    base::Error err = SendFront(l, true);
    sending_ = false;
    if (err) return SendFailed(std::move(err));
    if (space_waiters_ > 0) space_cv_.notify_all();
  }
}

// Sends the iovecs, moving iov and count past what went out. With wait it
// sends every byte, waiting for room as long as it takes; without, it stops
// when the socket is full and leaves the rest in iov and count.
base::Error SessionCore::SendVec(iovec*& iov, size_t& count, bool wait) {
  while (count > 0) {
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = count;
    ssize_t r = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | (wait ? 0 : MSG_DONTWAIT));
    if (r < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return ErrnoError(errno);
      if (!wait) return {};
      pollfd p{fd_, POLLOUT, 0};
      if (::poll(&p, 1, -1) < 0 && errno != EINTR) return ErrnoError(errno);
      continue;
    }
    size_t n = static_cast<size_t>(r);
    while (count > 0 && n >= iov->iov_len) {
      n -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<uint8_t*>(iov->iov_base) + n;
      iov->iov_len -= n;
    }
  }
  return {};
}

// ---------------------------------------------------------------------------

Stream::Behind::Behind(bool behind) : before_(std::exchange(tlBehind, behind)) {}
Stream::Behind::~Behind() { tlBehind = before_; }

Stream::Stream(Key, std::shared_ptr<SessionCore> core, uint32_t id) : core_(std::move(core)), id_(id) {}

Stream::~Stream() {
  if (close_called_.load()) return;
  // Dropped without Close: forget it and give its unread bytes back, no FIN.
  core_->Forget(id_);
  core_->ReturnTokens(size_);
}

base::Error Stream::waitReadable(std::unique_lock<std::mutex>& l, bool wait) {
  bool waited = false;
  bool told = false;
  for (;;) {
    if (size_ > 0) return {};
    if (closed_) return waited ? Err(kErrClosedPipe) : Err(base::kEOF);
    if (fin_) return Err(base::kEOF);
    if (core_->ReceiveEnded()) return core_->ReceiveError();
    tlLeftMore = false;
    if (!wait) return {};
    if (!told && tlBeforeWait) {
      // Without the lock: the caller's work may take a while (and may write).
      told = true;
      l.unlock();
      tlBeforeWait();
      l.lock();
      continue;
    }
    readable_.wait(l);
    waited = true;
  }
}

base::Result<size_t> Stream::Read(std::span<uint8_t> buf) {
  if (buf.empty()) return {0, {}};
  std::unique_lock l(mu_);
  if (base::Error err = waitReadable(l)) return {0, err};
  size_t n = 0;
  while (n < buf.size() && !chunks_.empty()) {
    Chunk& c = chunks_.front();
    const size_t take = std::min(buf.size() - n, c.end - c.begin);
    std::memcpy(buf.data() + n, c.buf.data() + c.begin, take);
    c.begin += take;
    n += take;
    if (c.begin < c.end) break;
    spare(std::move(c.buf));
    chunks_.pop_front();
  }
  size_ -= n;
  tlLeftMore = size_ > 0;
  l.unlock();
  core_->ReturnTokens(n);
  return {n, {}};
}

base::Result<size_t> Stream::ReadSwap(std::span<const uint8_t> keep, std::vector<uint8_t>& into, size_t more,
                                      size_t* begin, bool wait) {
  std::unique_lock l(mu_);
  if (base::Error err = waitReadable(l, wait)) return {0, err};
  if (size_ == 0) return {0, {}};  // not waiting, and nothing yet
  Chunk& c = chunks_.front();
  const size_t n = c.end - c.begin;
  if (c.begin < keep.size()) {
    // Kept bytes longer than the room in front: this read copies after all.
    std::vector<uint8_t> roomier(keep.size() + n);
    std::memcpy(roomier.data() + keep.size(), c.buf.data() + c.begin, n);
    c.buf.swap(roomier);
    c.begin = keep.size();
  }
  if (!keep.empty()) std::memcpy(c.buf.data() + c.begin - keep.size(), keep.data(), keep.size());
  *begin = c.begin - keep.size();
  into.swap(c.buf);
  spare(std::move(c.buf));
  chunks_.pop_front();
  tlLeftMore = size_ > more;  // as if a read of `more` bytes had left some
  size_ -= n;
  l.unlock();
  core_->ReturnTokens(n);
  return {n, {}};
}

std::vector<uint8_t> Stream::chunkBuffer() {
  std::vector<uint8_t> buf;
  if (!spares_.empty()) {
    buf = std::move(spares_.back());
    spares_.pop_back();
  }
  if (buf.size() < kRoomInFront + kChunk) buf.resize(kRoomInFront + kChunk);
  return buf;
}

void Stream::spare(std::vector<uint8_t>&& buf) {
  if (spares_.size() < kSpareChunks && buf.capacity() >= kRoomInFront + kChunk) spares_.push_back(std::move(buf));
}

base::Error Stream::Write(std::span<const uint8_t> buf) {
  if (close_called_.load(std::memory_order_acquire) || core_->IsClosed()) return Err(kErrClosedPipe);
  if (buf.empty()) return {};
  const TimePoint deadline{Clock::duration(write_deadline_.load(std::memory_order_relaxed))};
  if (Expired(deadline)) return Err(kErrTimeout);
  return core_->SendData(id_, buf, deadline);
}

base::Error Stream::WriteFilled(size_t max, FillFn fill) {
  if (close_called_.load(std::memory_order_acquire) || core_->IsClosed()) return Err(kErrClosedPipe);
  const TimePoint deadline{Clock::duration(write_deadline_.load(std::memory_order_relaxed))};
  if (Expired(deadline)) return Err(kErrTimeout);
  return core_->SendFilled(id_, max, fill, deadline);
}

void Stream::SetWriteDeadline(std::chrono::steady_clock::time_point deadline) {
  write_deadline_.store(deadline.time_since_epoch().count(), std::memory_order_relaxed);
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
    size_ = 0;
    chunks_.clear();
    spares_.clear();
  }
  readable_.notify_all();
  if (already_dead) return Err(kErrClosedPipe);  // the session closed it before
  base::Error err = core_->SendControl(Cmd::kFin, id_);
  core_->Forget(id_);
  core_->ReturnTokens(unread);
  return err;
}

bool Stream::Push(std::span<const std::span<const uint8_t>> pieces) {
  size_t n = 0;
  for (auto p : pieces) n += p.size();
  {
    // The reader holds the lock while it takes a read out; waiting for that
    // by spinning spares the reader the system call that would wake this
    // thread when it lets go.
    std::unique_lock l(mu_, std::defer_lock);
    LockSoon(l, kPushSpin);
    if (closed_) return false;  // closed here: read and dropped, costs nothing
    for (auto p : pieces) {
      while (!p.empty()) {
        if (chunks_.empty() || chunks_.back().end == chunks_.back().buf.size()) {
          chunks_.push_back({chunkBuffer(), kRoomInFront, kRoomInFront});
        }
        Chunk& c = chunks_.back();
        const size_t take = std::min(p.size(), c.buf.size() - c.end);
        std::memcpy(c.buf.data() + c.end, p.data(), take);
        c.end += take;
        p = p.subspan(take);
      }
    }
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
  session->sender_ = std::thread([core] { core->SendLoop(); });
  if (config.keep_alive) session->timer_ = std::thread([core] { core->TimerLoop(); });
  if (err) *err = {};
  return session;
}

Session::~Session() {
  core_->Close();
  if (receiver_.joinable()) receiver_.join();
  if (sender_.joinable()) sender_.join();
  if (timer_.joinable()) timer_.join();
}

std::shared_ptr<Stream> Session::OpenStream(base::Error* err) { return core_->Open(err); }

void Session::Close() { core_->Close(); }

bool Session::IsClosed() const { return core_->IsClosed(); }

size_t Session::NumStreams() const { return core_->NumStreams(); }

}  // namespace platform::smux
