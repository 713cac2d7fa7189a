#pragma once
// Client side of the smux stream multiplexer, protocol version 1, wire-compatible
// with the Go library the tunnel nodes run. One Session owns one connected TCP
// socket; Streams are byte streams carried in PSH frames on it.
//
// Threads: every session runs a receive thread, a send thread and (with
// keep-alive on) a timer thread that queues the keep-alive NOPs and judges the
// peer's liveness. Writers encode their frames into the session's bounded send
// queue and return (WriteFilled has the writer make the frame's bytes right
// there, without a copy); the send thread writes whatever has queued up with
// one system call. A write's frames enter the queue together, so frames never
// interleave on the wire and a NOP never lands inside a write or a frame. On a
// quiet link a write needs no sender: with nothing before its frames in the
// queue and nobody sending, the writer takes the sender's role and puts them on
// the socket itself (never waiting for it; what the socket does not take stays
// first in the queue for the send thread).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/io.h"

namespace platform::smux {

// Error texts the library reports, so callers and logs see the same words.
inline constexpr std::string_view kErrClosedPipe = "io: read/write on closed pipe";
inline constexpr std::string_view kErrTimeout = "timeout";
inline constexpr std::string_view kErrGoAway = "stream id overflows, should start a new connection";
inline constexpr std::string_view kErrInvalidProtocol = "invalid protocol";

// Frame commands of protocol version 1.
enum class Cmd : uint8_t { kSyn = 0, kFin = 1, kPsh = 2, kNop = 3, kUpd = 4 };
inline constexpr size_t kHeaderSize = 8;

// The 8-byte frame header: version, command, payload length (u16 LE), stream id (u32 LE).
struct Header {
  uint8_t version = 1;
  Cmd cmd = Cmd::kNop;
  uint16_t length = 0;
  uint32_t stream_id = 0;

  void Encode(uint8_t out[kHeaderSize]) const;
  static Header Decode(const uint8_t in[kHeaderSize]);
};

// The library's defaults. Only version 1 is spoken; max_stream_buffer is kept for
// completeness (version 1 has no per-stream window).
struct Config {
  int version = 1;
  bool keep_alive = true;
  std::chrono::milliseconds keep_alive_interval{std::chrono::seconds(10)};
  std::chrono::milliseconds keep_alive_timeout{std::chrono::seconds(30)};
  size_t max_frame_size = 32768;
  size_t max_receive_buffer = 4194304;
  size_t max_stream_buffer = 65536;
};

// Checks a configuration the way the library does; an empty Error when usable.
base::Error VerifyConfig(const Config& config);

class SessionCore;  // shared state of one session (smux.cpp)

// A call that fills room it is given and returns how many bytes it wrote
// there; it refers to the callable, which must outlive it.
class FillFn {
 public:
  template <class F>
    requires(!std::is_same_v<std::decay_t<F>, FillFn>)
  FillFn(F&& f)  // NOLINT: made from any callable, as std::function is
      : obj_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* o, std::span<uint8_t> room) -> size_t {
          return (*static_cast<std::remove_reference_t<F>*>(o))(room);
        }) {}
  size_t operator()(std::span<uint8_t> room) const { return call_(obj_, room); }

 private:
  void* obj_;
  size_t (*call_)(void*, std::span<uint8_t>);
};

// For a reading thread that batches what it does with the data: whether its
// last Stream::Read left bytes in that stream (more is ready without waiting).
bool LastReadLeftMore();
// Sets what this thread runs just before one of its Stream::Reads waits for
// data (once per Read): the moment to finish a batch. Empty: nothing.
void OnReadWait(std::function<void()> f);

class Stream : public base::Reader, public base::Writer {
  struct Key {
    explicit Key() = default;
  };

 public:
  // Streams are made by Session::OpenStream only.
  Stream(Key, std::shared_ptr<SessionCore> core, uint32_t id);
  // A stream dropped without Close is forgotten (its data from then on is
  // discarded) without a FIN.
  ~Stream() override;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  uint32_t ID() const { return id_; }

  // Reads what has arrived, across PSH frame boundaries. After a FIN from the peer:
  // the buffered bytes, then EOF. After the connection failed: the buffered bytes,
  // then the socket's error ("EOF", "connection reset by peer", "invalid protocol").
  // After a local close (stream or session): the buffered bytes, then kErrClosedPipe
  // for a read that was waiting, EOF for later reads.
  base::Result<size_t> Read(std::span<uint8_t> buf) override;

  // Reads as Read does, but takes the oldest chunk of what the stream holds
  // (up to 256 KiB) without copying it: `into` is swapped with the chunk's
  // buffer, in which `keep` (bytes the caller still needs in front of the
  // new ones, such as a frame the last read cut off; they may lie in `into`
  // itself) were put just in front of them. Returns the count of new bytes;
  // `keep` and they lie in `into` from *begin on. What `into` held before is
  // lost: the stream keeps that storage for a later chunk (a few such). A
  // `keep` longer than the room in front costs that read a copy.
  // LastReadLeftMore tells whether the stream held more than `more` new
  // bytes, as if a Read of that size had left some. Unless `wait`, a stream
  // with nothing to read returns 0 bytes and no error at once, and leaves
  // `into` alone.
  base::Result<size_t> ReadSwap(std::span<const uint8_t> keep, std::vector<uint8_t>& into, size_t more,
                                size_t* begin, bool wait = true);

  // Hands all of buf to the session as PSH frames of at most max_frame_size
  // bytes and returns; the session's send thread puts them on the socket. Blocks
  // while the session's send queue is full (the peer or the network is slower
  // than the writers). Safe from several threads: the frames of one Write stay
  // together on the wire. A write of zero bytes sends nothing. Fails with
  // kErrClosedPipe after Close, kErrTimeout when the write deadline passes before
  // the queue had room (frames not yet queued are not sent; those queued are), or
  // the socket's error ("broken pipe", "connection reset by peer", ...) once a
  // send has failed. Data queued when the session is closed is dropped.
  base::Error Write(std::span<const uint8_t> buf) override;

  // Writes one PSH frame whose payload fill makes in place: fill gets max
  // bytes of room in the send queue, writes the payload there and returns
  // its length (at most max); nothing is sent for 0. The room is reserved
  // first (waiting as Write does), and fill runs without the session's lock,
  // so other writers queue and the sender sends meanwhile; the frame goes
  // out once fill returns, behind what was queued before it was reserved.
  // Past the session's largest frame the bytes are filled aside and cut into
  // frames as Write does. Fails as Write does; fill is not called when the
  // failure is known before.
  base::Error WriteFilled(size_t max, FillFn fill);

  // While one is in scope on a thread, that thread's writes leave sending to
  // the session's send thread (woken if it sleeps) whenever the link is busy,
  // where otherwise a writer puts the first frames of a burst on the socket
  // itself. For a writer that falls behind its own input: the send thread
  // then sends while the writer goes on making frames.
  class Behind {
   public:
    explicit Behind(bool behind);
    ~Behind();
    Behind(const Behind&) = delete;
    Behind& operator=(const Behind&) = delete;

   private:
    bool before_;
  };

  // Deadline for later writes (steady clock); ClearWriteDeadline removes it.
  void SetWriteDeadline(std::chrono::steady_clock::time_point deadline);
  void ClearWriteDeadline();

  // Marks the stream dead, sends one FIN and forgets the stream; unread bytes are
  // given back to the session's receive budget. A second Close gives kErrClosedPipe.
  base::Error Close();

 private:
  friend class SessionCore;

  // Receive side, called by the session's receive thread. Push queues the
  // pieces' bytes, in order (false: the stream is closed and they were
  // dropped); the readers are woken by a later Wake.
  bool Push(std::span<const std::span<const uint8_t>> pieces);
  void PushFin();
  // The session was closed: reads end, writes fail.
  void SessionClosed();
  // Wakes waiting readers: data came, or the session stopped receiving.
  void Wake();
  // Waits, with mu_ held in l, until the stream holds bytes (no error) or a
  // read must end (its error), as Read describes; unless `wait`, returns no
  // error at once when there is nothing to read yet.
  base::Error waitReadable(std::unique_lock<std::mutex>& l, bool wait = true);

  std::shared_ptr<SessionCore> core_;
  const uint32_t id_;

  std::mutex mu_;
  std::condition_variable readable_;
  // Received, unread bytes, oldest first, in chunks of a fixed size that
  // each start their bytes past room in front of them (what ReadSwap keeps
  // goes there): chunk.buf[chunk.begin, chunk.end).
  struct Chunk {
    std::vector<uint8_t> buf;
    size_t begin = 0, end = 0;
  };
  // A chunk's buffer, a spare one when there is one.
  std::vector<uint8_t> chunkBuffer();
  // Keeps a buffer done with for a later chunk, while only a few are kept.
  void spare(std::vector<uint8_t>&& buf);
  std::deque<Chunk> chunks_;
  std::vector<std::vector<uint8_t>> spares_;
  size_t size_ = 0;  // unread byte count
  bool fin_ = false;           // the peer sent FIN
  bool closed_ = false;        // closed locally (Close or session close)
  std::atomic<bool> close_called_{false};

  // Write deadline as steady-clock ticks since its epoch; zero: none. Atomic, so
  // a write costs no lock for it.
  std::atomic<std::chrono::steady_clock::rep> write_deadline_{0};
};

class Session {
  struct Key {
    explicit Key() = default;
  };

 public:
  // Sessions are made by Client only.
  Session(Key, std::shared_ptr<SessionCore> core);
  // Starts the client side over a connected TCP socket, taking ownership of fd
  // (it is closed on failure too). Returns nullptr and sets *err when the
  // configuration is unusable.
  static std::shared_ptr<Session> Client(int fd, const Config& config = {}, base::Error* err = nullptr);

  // Closes the session (see Close) and waits for its threads. Streams still
  // held keep the (shut down) descriptor until they are released.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Opens the next stream (ids 3, 5, 7, ...) by sending one SYN; usable at once.
  // Fails with kErrClosedPipe after Close, kErrGoAway when the ids are used up, or
  // the connection's error.
  std::shared_ptr<Stream> OpenStream(base::Error* err = nullptr);

  // Marks every stream dead and closes the TCP connection; no FINs are sent.
  // Also what the keep-alive check does when the peer has gone silent.
  void Close();
  bool IsClosed() const;

  // Streams currently open (0 once closed).
  size_t NumStreams() const;

 private:
  std::shared_ptr<SessionCore> core_;
  std::thread receiver_;
  std::thread sender_;
  std::thread timer_;
};

}  // namespace platform::smux
