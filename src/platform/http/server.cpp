// The HTTP/1.1 server. Event loops (Boost.Asio) hold the connections while
// they wait for a request and read its header (Beast parses it); the handler
// then runs on a worker of a small bounded pool, with the socket to itself,
// unless the route's loop attempt answers it on the loop at once. Replies are
// framed here (length or chunks, sniffing, keep-alive) so that files can go
// out with sendfile(2).
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <fcntl.h>
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <utility>

// The parser's headers draw false alarms from g++ 12 in optimised sanitizer builds.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wrestrict"
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#pragma GCC diagnostic pop

#include "base/addrinfo.h"
#include "base/errno_text.h"
#include "base/path.h"
#include "platform/http/internal.h"
#include "platform/http/server.h"
#include "platform/net/listen.h"
#include "platform/net/own_dials.h"
#include "platform/net/peer_uid.h"
#include "platform/sys/worker_pool.h"

namespace platform::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;

namespace {

constexpr size_t kMaxHeaderBytes = (1 << 20) + 4096;
constexpr size_t kBufferedReply = 2048;             // bytes held before the framing is decided
constexpr int64_t kMaxPostHandlerRead = 256 << 10;  // unread body drained to keep a connection
constexpr size_t kFlushAt = 64 << 10;

// What a caller that is not trusted may hold: one from the network, counted
// by its address, or a loopback connection of an account the caller check
// does not trust (or this process's own dial), counted by its socket's
// account. Trusted loopback callers are never timed out and never counted.
constexpr auto kHeaderTimeout = std::chrono::seconds(30);  // from waiting for a request to its whole header
constexpr auto kIdleTimeout = std::chrono::seconds(120);   // a kept-alive connection with no request
constexpr int kNetworkIoTimeoutMs = 60'000;                // a handler's write without progress
constexpr size_t kMaxConnsPerAddr = 64;                    // open connections of one address or account
constexpr size_t kMaxBusyPerAddr = 8;                      // of its requests on workers at once
constexpr size_t kMaxJsonBody = 1 << 20;                   // a JSON route's body, read before its handler
// Handlers may block for seconds ("/active" holds a lock while it connects),
// so they run on workers and never on the loop; a pool grows to its bound as
// requests come in at the same time, and no further.
constexpr size_t kLocalWorkers = 64;
constexpr size_t kNetworkWorkers = 32;
// Loopback callers are spread over this many event loops at most.
constexpr size_t kLoopbackLanes = 8;
// A worker that has answered a request keeps the connection for the next one
// when it comes at once and no other connection waits for a worker: a busy
// connection is then served without a trip through the loop per request.
constexpr int kInlineRequests = 1024;
constexpr timespec kInlineWait{0, 10'000'000};
constexpr timespec kNoWait{0, 0};  // a caller that is not trusted is never waited for

using base::ErrnoText;

// Waits until the socket is ready for `events`; false when `timeout_ms`
// (-1: none) passes first or the wait fails.
bool WaitReady(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  while (true) {
    int n = ::poll(&p, 1, timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

// A connection's socket (non-blocking, shared with the event loop) seen as a
// Beast SyncReadStream by the worker that runs a handler: a read that would
// block waits for the peer, at most `timeout_ms` without progress.
class FdStream {
 public:
  FdStream(int fd, int timeout_ms) : fd_(fd), timeout_ms_(timeout_ms) {}
  void set_timeout(int timeout_ms) { timeout_ms_ = timeout_ms; }
  template <class Buffers>
  size_t read_some(const Buffers& buffers) {
    error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class Buffers>
  size_t read_some(const Buffers& buffers, error_code& ec) {
    ec = {};
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      while (true) {
        ssize_t n = ::recv(fd_, b.data(), b.size(), MSG_DONTWAIT);
        if (n > 0) return size_t(n);
        if (n == 0) {
          ec = boost::asio::error::eof;
          return 0;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
          ec = error_code(errno, boost::system::system_category());
          return 0;
        }
        if (!WaitReady(fd_, POLLIN, timeout_ms_)) {
          ec = boost::asio::error::timed_out;
          return 0;
        }
      }
    }
    return 0;
  }

 private:
  int fd_;
  int timeout_ms_;
};

// Sends everything, waiting while the peer's window is full (at most
// `timeout_ms` without progress, -1: no limit).
bool SendAll(int fd, const iovec* iov_in, int count, int timeout_ms, int flags = 0) {
  iovec iov[8];
  std::copy(iov_in, iov_in + count, iov);
  int first = 0;
  while (first < count) {
    if (iov[first].iov_len == 0) {
      ++first;
      continue;
    }
    msghdr msg{};
    msg.msg_iov = iov + first;
    msg.msg_iovlen = size_t(count - first);
    ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT | flags);
    if (n < 0) {
      if (errno == EINTR) continue;
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && WaitReady(fd, POLLOUT, timeout_ms)) continue;
      return false;
    }
    size_t left = size_t(n);
    while (first < count && left >= iov[first].iov_len) {
      left -= iov[first].iov_len;
      ++first;
    }
    if (first < count) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  return true;
}

bool SendAll(int fd, std::string_view data, int timeout_ms, int flags = 0) {
  iovec iov{const_cast<char*>(data.data()), data.size()};
  return SendAll(fd, &iov, 1, timeout_ms, flags);
}

bool HasToken(std::string_view value, std::string_view token) {
  size_t i = 0;
  while (i <= value.size()) {
    size_t j = value.find(',', i);
    if (j == std::string_view::npos) j = value.size();
    if (detail::EqualFold(detail::TrimBlanks(value.substr(i, j - i)), token)) return true;
    i = j + 1;
  }
  return false;
}

// The statuses that refuse a request rather than answer it.
bool Refused(int status) { return status == 400 || status == 401 || status == 403 || status == 413; }

bool BodyAllowed(int status) {
  if (status >= 100 && status <= 199) return false;
  return status != 204 && status != 304;
}

// "content-type" → "Content-Type"; names with other than token bytes stay as they are.
std::string CanonicalKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    bool token = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
    if (!token || c == '\0') return std::string(name);
  }
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c -= 32;
    if (!upper && c >= 'A' && c <= 'Z') c += 32;
    upper = c == '-';
  }
  return out;
}

bool ValidHost(std::string_view h) {
  for (unsigned char c : h) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              (c != 0 && std::strchr("!$%&()*+,-.:;=[']_~", c) != nullptr);
    if (!ok) return false;
  }
  return true;
}

// "HTTP/<digit>.<digit>" at the end of the request line: a version we don't
// speak rather than a malformed one.
bool WellFormedVersion(const beast::flat_buffer& buf) {
  std::string_view data(static_cast<const char*>(buf.data().data()), buf.data().size());
  size_t eol = data.find("\r\n");
  if (eol == std::string_view::npos || eol < 8) return false;
  std::string_view v = data.substr(eol - 8, 8);
  return v.starts_with("HTTP/") && std::isdigit(static_cast<unsigned char>(v[5])) && v[6] == '.' &&
         std::isdigit(static_cast<unsigned char>(v[7]));
}

// The Date header, formatted once per second per thread.
const std::string& DateNow() {
  thread_local time_t last = 0;
  thread_local std::string text;
  time_t now = time(nullptr);
  if (now != last) {
    last = now;
    text = detail::FormatHttpDate(now);
  }
  return text;
}

std::string FormatAddr(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
    inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ntohs(a.sin_port));
  }
  const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
  if (IN6_IS_ADDR_V4MAPPED(&a.sin6_addr)) {
    inet_ntop(AF_INET, &a.sin6_addr.s6_addr[12], buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ntohs(a.sin6_port));
  }
  inet_ntop(AF_INET6, &a.sin6_addr, buf, sizeof buf);
  return "[" + std::string(buf) + "]:" + std::to_string(ntohs(a.sin6_port));
}

}  // namespace

// ---- one connection ----

class Conn;

// The request body, read from the connection as the handler asks for it.
class BodyReader final : public base::Reader {
 public:
  BodyReader(Conn& c, bhttp::request_parser<bhttp::buffer_body>& p, bool expect_continue)
      : conn_(c), parser_(p), expect_continue_(expect_continue) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override;
  bool Done() const { return parser_.is_done(); }
  bool ContinuePending() const { return expect_continue_ && !sent_continue_; }
  // The body was read before the handler ran: `data`, then `end` (base::kEOF
  // when the body is whole).
  void Preload(std::string data, base::Error end) {
    preloaded_ = true;
    sent_continue_ = true;
    data_ = std::move(data);
    failed_ = std::move(end);
  }
  // The preloaded body whole, however much was read of it, and its end.
  std::pair<std::string, base::Error> TakeBack() {
    pos_ = 0;
    return {std::move(data_), std::move(failed_)};
  }

 private:
  Conn& conn_;
  bhttp::request_parser<bhttp::buffer_body>& parser_;
  bool expect_continue_;
  bool sent_continue_ = false;
  bool preloaded_ = false;
  std::string data_;
  size_t pos_ = 0;
  base::Error failed_;
};

class ConnWriter final : public ResponseWriter {
 public:
  // `refusals_close`: a refused request (see Refused) ends the connection.
  ConnWriter(Conn& c, Request& req, BodyReader& body, bool head, bool close, bool refusals_close)
      : conn_(c), req_(req), body_(body), head_(head), close_(close), refusals_close_(refusals_close) {}
  Headers& Header() override { return header_; }
  void WriteHeader(int status) override;
  base::Error Write(std::string_view data) override;
  base::Error WriteFile(int fd, int64_t offset, int64_t len) override;
  int Status() const override { return status_; }
  bool HeaderWritten() const override { return wrote_header_; }

  // Ends the reply; true when the connection can carry the next request.
  bool Finish();

 private:
  base::Error CheckWrite(int64_t n);
  void Commit(bool final, std::string_view first_bytes);
  // What Commit adds to the handler's header fields: the sniffed type, the
  // length and the Connection value (each empty when none is added).
  struct Framing {
    std::string sniffed, length, connection;
  };
  // Decides how the body is framed and whether the connection stays; drops
  // the handler's fields that contradict that.
  Framing DecideFraming(bool final, std::string_view first_bytes);
  // The status line and the header fields, sorted, with the added ones last.
  std::string HeadText(const Framing& added);
  void Emit(std::string_view data);
  // more: file bytes follow at once, so the kernel may join them to these.
  bool Flush(bool more = false);
  void DrainBody();

  Conn& conn_;
  Request& req_;
  BodyReader& body_;
  bool head_;
  bool close_;
  const bool refusals_close_;
  Headers header_;
  Headers sent_;
  int status_ = 200;
  bool wrote_header_ = false;
  bool committed_ = false;
  bool chunked_ = false;
  bool broken_ = false;
  int64_t declared_ = -1;
  int64_t written_ = 0;
  std::string pending_;  // body bytes before the framing is decided
  std::string out_;      // wire bytes not yet sent
};

class Loop;
struct Lane;

// One client connection. The event loop owns it: it waits for requests
// (idle and slow connections cost no thread), reads their headers and, for a
// trusted caller's JSON route, the whole body; a worker of the loop's pool
// then runs the handler and writes the reply, and hands the connection back.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  // `key`: what a caller that is not trusted is counted as (its address, or
  // its account on loopback); unused for a trusted one.
  Conn(Loop& loop, Lane& lane, boost::asio::ip::tcp::socket sock, std::string remote, std::string key, bool trusted);
  int fd() const { return fd_; }
  // Reads and writes of a handler wait this long without progress (-1: no
  // limit, for trusted callers).
  int io_timeout() const { return trusted_ ? -1 : kNetworkIoTimeoutMs; }
  FdStream& stream() { return stream_; }
  beast::flat_buffer& buffer() { return buf_; }
  const std::string& key() const { return key_; }
  // A trusted loopback caller: exempt from the limits, and served its
  // local-only routes.
  bool trusted() const { return trusted_; }
  Lane& lane() const { return lane_; }
  // True while a route's loop attempt runs on the event loop: the reply is
  // then held whole and handed over by Queue, never waited for.
  bool on_loop() const { return on_loop_; }
  void Queue(std::string wire) {
    if (reply_.empty()) {
      reply_ = std::move(wire);
    } else {
      reply_ += wire;
    }
  }

  // On the loop: serve requests until the connection ends.
  void Start() { ReadHeader(); }
  // On the loop, while stopping: ends whatever the connection waits for.
  void Abort() { ::shutdown(fd_, SHUT_RDWR); }
  // On the loop, while stopping: ends a connection whose request waits for a worker.
  void Drop();

 private:
  using Timeout = std::chrono::steady_clock::duration;
  // Arms the connection's one timer; when it fires first, the pending wait
  // on the socket is cancelled. Disarm makes a timer that already fired harmless.
  void Arm(Timeout after);
  void Disarm();
  void WaitIdle();
  void ReadHeader();
  void OnHeader(error_code ec);
  // Builds the request from the parsed header; false after an error reply.
  bool BuildRequest();
  // The steps of BuildRequest: the header fields (Host and Transfer-Encoding
  // checked), then the request-target split into path and query. Each answers
  // a bad request itself and says false.
  bool TakeHeaders(Request& req);
  bool TakeTarget(Request& req);
  // At the first request: a connection trusted at accept loses that when
  // this process dialed it itself (port forwarding marks its dial only once
  // the dial has returned, which may be after the accept, but always before
  // it passes on the caller's first bytes). It is then counted as its
  // account; false when that account has its share already.
  bool ConfirmTrust();
  // A trusted caller's request to a JSON route: its whole body is read, then
  // it is tried on the loop (when the route has an attempt) or goes to a worker.
  void ReadJsonBody();
  void ReadBodyMore();
  // Hands the request to a worker, or queues it while its address has its
  // share of the workers.
  void Dispatch();
  void ToWorker();
  // On the loop: runs the route's loop attempt, whose body was read whole,
  // and sends the reply without waiting for the peer; a request that the
  // attempt declines goes to a worker with its body.
  void ServeOnLoop();
  // A worker gave back a connection that is not trusted: the next waiting
  // request of its address or account gets the worker.
  void Handed();
  // On a worker: serves the request, and the next ones while they come at
  // once and are not for the loop to try; gives what the loop does with the
  // connection when it comes back.
  std::function<void(Conn&)> ServeOnWorker(sys::WorkerPool& pool);
  // Runs the handler (on a worker) or, with `attempt`, the route's loop
  // attempt (on the loop). The connection carries on or ends, or the attempt
  // declined and nothing was answered (the body is kept for the handler).
  enum class Served { kKeep, kClose, kDeclined };
  Served ServeRequest(bool attempt = false);
  // On a worker: true when a whole request header is buffered, waiting
  // kInlineWait at most for bytes when none are.
  bool NextHeaderBuffered();
  void AfterRequest(bool keep);
  // Lets the client read the last reply before the socket goes away: the
  // sending side is shut, then what it still sends is swallowed for a while.
  void Linger();
  void Close();
  // An error reply on the loop: sent if the socket takes it at once.
  void RawError(int code, std::string_view detail, std::string_view body = {});

  Loop& loop_;
  Lane& lane_;
  boost::asio::ip::tcp::socket sock_;
  const boost::asio::ip::tcp protocol_;
  boost::asio::steady_timer timer_;
  uint64_t timer_gen_ = 0;
  int fd_;
  FdStream stream_;
  beast::flat_buffer buf_;
  std::string remote_, key_;
  bool trusted_;
  bool confirmed_ = false;  // see ConfirmTrust
  bool idle_ = false;       // a reply went out: the next request may take its time to come
  bool closed_ = false;
  std::optional<bhttp::request_parser<bhttp::buffer_body>> parser_;
  std::unique_ptr<Request> req_;
  ServeMux::Routing route_;  // where req_ goes, decided once at its header
  bool preloaded_ = false;
  std::string body_;
  base::Error body_end_;
  bool attempt_ = false;  // the request is first tried on the loop
  bool on_loop_ = false;  // see on_loop()
  std::string reply_;     // wire bytes of a reply made on the loop
  std::array<char, 4096> scratch_{};
};
base::Result<size_t> BodyReader::Read(std::span<uint8_t> buf) {
  if (preloaded_) {
    size_t n = std::min(buf.size(), data_.size() - pos_);
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    if (n > 0 || buf.empty()) return {n, {}};
    return {0, failed_};
  }
  if (failed_) return {0, failed_};
  if (expect_continue_ && !sent_continue_) {
    sent_continue_ = true;
    if (!parser_.is_done() && !SendAll(conn_.fd(), "HTTP/1.1 100 Continue\r\n\r\n", conn_.io_timeout())) {
      failed_ = base::Error("write: broken pipe");
      return {0, failed_};
    }
  }
  if (buf.empty()) return {0, {}};
  while (!parser_.is_done()) {
    auto& body = parser_.get().body();
    body.data = buf.data();
    body.size = buf.size();
    error_code ec;
    bhttp::read_some(conn_.stream(), conn_.buffer(), parser_, ec);
    if (ec == bhttp::error::need_buffer) ec = {};
    size_t n = buf.size() - body.size;
    body.data = nullptr;
    body.size = 0;
    if (ec) {
      failed_ = (ec == boost::asio::error::eof || ec == bhttp::error::partial_message)
                    ? base::Error(std::string(base::kUnexpectedEOF))
                    : base::Error(ec.message());
      if (n > 0) return {n, {}};
      return {0, failed_};
    }
    if (n > 0) return {n, {}};
  }
  return {0, base::Error(std::string(base::kEOF))};
}

base::Result<std::string> Request::ReadBody() {
  base::Result<std::string> out;
  if (body_ == nullptr) return out;
  std::string chunk(64 << 10, '\0');
  while (true) {
    auto [n, err] = body_->Read({reinterpret_cast<uint8_t*>(chunk.data()), chunk.size()});
    out.value.append(chunk.data(), n);
    if (err) {
      if (!err.Is(base::kEOF)) out.err = err;
      return out;
    }
  }
}

void ConnWriter::WriteHeader(int status) {
  if (wrote_header_) {
    detail::StdLog("http: superfluous response.WriteHeader call");
    return;
  }
  wrote_header_ = true;
  status_ = status;
  sent_ = header_;
  if (std::string cl = sent_.Get("Content-Length"); !cl.empty()) {
    int64_t v = -1;
    auto [p, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), v);
    if (ec == std::errc() && p == cl.data() + cl.size() && v >= 0) {
      declared_ = v;
    } else {
      detail::StdLog("http: invalid Content-Length of \"" + cl + "\"");
      sent_.Del("Content-Length");
    }
  }
}

base::Error ConnWriter::CheckWrite(int64_t n) {
  if (!wrote_header_) WriteHeader(200);
  if (broken_) return base::Error("write: broken pipe");
  if (!BodyAllowed(status_)) return base::Error("http: request method or response status code does not allow body");
  if (declared_ >= 0 && written_ + n > declared_)
    return base::Error("http: wrote more than the declared Content-Length");
  return {};
}

base::Error ConnWriter::Write(std::string_view data) {
  if (auto err = CheckWrite(int64_t(data.size()))) return err;
  written_ += int64_t(data.size());
  if (!committed_) {
    if (pending_.size() + data.size() <= kBufferedReply) {
      pending_.append(data);
      return {};
    }
    std::string first = pending_;
    first.append(data.substr(0, std::min<size_t>(data.size(), 512)));
    Commit(false, first);
    Emit(pending_);
    pending_.clear();
  }
  Emit(data);
  return broken_ ? base::Error("write: broken pipe") : base::Error();
}

base::Error ConnWriter::WriteFile(int fd, int64_t offset, int64_t len) {
  if (len <= 0) return CheckWrite(0);
  if (!committed_ && pending_.size() + size_t(len) <= kBufferedReply) {
    std::string data(size_t(len), '\0');
    ssize_t n = ::pread(fd, data.data(), data.size(), offset);
    if (n < 0) return base::Error("read: " + ErrnoText(errno));
    data.resize(size_t(n));
    if (auto err = Write(data)) return err;
    return n < len ? base::Error(std::string(base::kUnexpectedEOF)) : base::Error();
  }
  if (auto err = CheckWrite(len)) return err;
  written_ += len;
  if (!committed_) {
    std::string first = pending_;
    if (first.size() < 512) {
      std::string head(512 - first.size(), '\0');
      ssize_t n = ::pread(fd, head.data(), std::min<int64_t>(int64_t(head.size()), len), offset);
      if (n > 0) first.append(head.data(), size_t(n));
    }
    Commit(false, first);
    Emit(pending_);
    pending_.clear();
  }
  if (head_) return {};
  if (!chunked_ && !conn_.on_loop()) {
    if (!Flush(/*more=*/true)) return base::Error("write: broken pipe");
    while (len > 0) {
      off_t off = offset;
      ssize_t n = ::sendfile(conn_.fd(), fd, &off, size_t(std::min<int64_t>(len, 1 << 30)));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && WaitReady(conn_.fd(), POLLOUT, conn_.io_timeout())) {
        continue;
      }
      if (n < 0 && (errno == EINVAL || errno == ENOSYS)) break;  // not a regular file: copy below
      if (n <= 0) {
        // The declared length can no longer be met: the connection must end.
        broken_ = true;
        close_ = true;
        return base::Error(n == 0 ? std::string(base::kUnexpectedEOF) : "sendfile: " + ErrnoText(errno));
      }
      offset += n;
      len -= n;
    }
    if (len == 0) return {};
  }
  std::string block(size_t(std::min<int64_t>(len, 256 << 10)), '\0');
  while (len > 0) {
    ssize_t n = ::pread(fd, block.data(), size_t(std::min<int64_t>(len, int64_t(block.size()))), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      broken_ = true;
      close_ = true;
      return base::Error(n == 0 ? std::string(base::kUnexpectedEOF) : "read: " + ErrnoText(errno));
    }
    Emit({block.data(), size_t(n)});
    if (broken_) return base::Error("write: broken pipe");
    offset += n;
    len -= n;
  }
  return {};
}

void ConnWriter::DrainBody() {
  if (body_.Done() || close_) return;
  if (body_.ContinuePending()) {
    // The client still waits for our word before it sends the body: the
    // stream is in an unknown state, so it ends after this reply.
    close_ = true;
    return;
  }
  std::string scratch(16 << 10, '\0');
  int64_t drained = 0;
  while (true) {
    auto [n, err] = body_.Read({reinterpret_cast<uint8_t*>(scratch.data()), scratch.size()});
    drained += int64_t(n);
    if (err) {
      if (!err.Is(base::kEOF)) close_ = true;
      return;
    }
    if (drained > kMaxPostHandlerRead) {
      close_ = true;
      return;
    }
  }
}

void ConnWriter::Commit(bool final, std::string_view first_bytes) {
  committed_ = true;
  DrainBody();
  const Framing added = DecideFraming(final, first_bytes);
  out_.insert(0, HeadText(added));
}

ConnWriter::Framing ConnWriter::DecideFraming(bool final, std::string_view first_bytes) {
  Headers& h = sent_;
  const int version = req_.Version();
  h.Del("Transfer-Encoding");
  const bool body_ok = BodyAllowed(status_);
  std::string sniffed, length, connection;
  if (body_ok) {
    if (!h.Has("Content-Type") && h.Get("Content-Encoding").empty() && !first_bytes.empty()) {
      sniffed = DetectContentType(first_bytes);
    }
    if (declared_ < 0) {
      if (final) {
        if (!head_ || written_ > 0) length = std::to_string(written_);
      } else if (!head_) {
        if (version >= 11) {
          chunked_ = true;
        } else {
          close_ = true;
        }
      }
    }
  } else {
    if (status_ == 304) h.Del("Content-Type");
    h.Del("Content-Length");
    declared_ = -1;
  }
  if (HasToken(h.Get("Connection"), "close")) close_ = true;
  // A caller that is not trusted gets no second try on a connection it was
  // refused on, and its unread body is never waited for.
  if (refusals_close_ && Refused(status_)) close_ = true;
  const bool has_length = declared_ >= 0 || !length.empty();
  if (version < 11) {
    bool keep = HasToken(req_.Header().Get("Connection"), "keep-alive") && has_length && !close_;
    if (keep) {
      if (!h.Has("Connection")) connection = "keep-alive";
    } else {
      close_ = true;
      h.Del("Connection");
    }
  } else if (close_ && !HasToken(h.Get("Connection"), "close")) {
    h.Del("Connection");
    connection = "close";
  }
  return {std::move(sniffed), std::move(length), std::move(connection)};
}

std::string ConnWriter::HeadText(const Framing& added) {
  const Headers& h = sent_;
  const int version = req_.Version();
  std::string head;
  head.reserve(256);
  head += version < 11 ? "HTTP/1.0 " : "HTTP/1.1 ";
  head += std::to_string(status_);
  head += ' ';
  std::string_view text = StatusText(status_);
  head += text.empty() ? "status code " + std::to_string(status_) : std::string(text);
  head += "\r\n";
  std::vector<std::pair<std::string, const std::string*>> fields;
  fields.reserve(h.All().size());
  for (const auto& [k, v] : h.All()) fields.emplace_back(CanonicalKey(k), &v);
  std::stable_sort(fields.begin(), fields.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  auto add = [&](std::string_view k, std::string_view v) {
    // A value that would break the framing is never sent.
    if (v.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos ||
        k.find_first_of(std::string_view("\r\n\0: ", 5)) != std::string_view::npos) {
      detail::StdLog("http: invalid header field " + std::string(k) + " dropped");
      return;
    }
    head += k;
    head += ": ";
    head += v;
    head += "\r\n";
  };
  for (const auto& [k, v] : fields) add(k, *v);
  if (!h.Has("Date")) add("Date", DateNow());
  if (!added.length.empty()) add("Content-Length", added.length);
  if (!added.sniffed.empty()) add("Content-Type", added.sniffed);
  if (!added.connection.empty()) add("Connection", added.connection);
  if (chunked_) add("Transfer-Encoding", "chunked");
  head += "\r\n";
  return head;
}

void ConnWriter::Emit(std::string_view data) {
  if (head_ || data.empty() || broken_) return;
  char size_line[24];
  size_t size_len = 0;
  if (chunked_) {
    auto r = std::to_chars(size_line, size_line + 16, data.size(), 16);
    size_len = size_t(r.ptr - size_line);
    size_line[size_len++] = '\r';
    size_line[size_len++] = '\n';
  }
  if (data.size() < 16384 || conn_.on_loop()) {
    out_.append(size_line, size_len);
    out_.append(data);
    if (chunked_) out_ += "\r\n";
    if (out_.size() >= kFlushAt && !conn_.on_loop()) Flush();
    return;
  }
  // A large block goes out straight from the caller's memory.
  iovec iov[4] = {{out_.data(), out_.size()},
                  {size_line, size_len},
                  {const_cast<char*>(data.data()), data.size()},
                  {const_cast<char*>("\r\n"), chunked_ ? size_t(2) : size_t(0)}};
  if (!SendAll(conn_.fd(), iov, 4, conn_.io_timeout())) broken_ = true;
  out_.clear();
}

bool ConnWriter::Flush(bool more) {
  if (!out_.empty() && !broken_) {
    if (conn_.on_loop()) {
      conn_.Queue(std::move(out_));
    } else if (!SendAll(conn_.fd(), out_, conn_.io_timeout(), more ? MSG_MORE : 0)) {
      broken_ = true;
    }
  }
  out_.clear();
  return !broken_;
}

bool ConnWriter::Finish() {
  if (!wrote_header_) WriteHeader(200);
  if (!committed_) {
    Commit(true, pending_);
    Emit(pending_);
    pending_.clear();
  }
  if (chunked_ && !broken_) out_ += "0\r\n\r\n";
  if (declared_ >= 0 && !head_ && BodyAllowed(status_) && written_ != declared_) close_ = true;
  Flush();
  return !close_ && !broken_;
}

// One event-loop thread and the connections it holds. The first lane runs on
// the thread that called Serve: it accepts, and holds every caller that is
// not trusted (from the network, or another account's on loopback). Trusted
// loopback callers are spread over the other lanes, so that local requests
// are read, and quick routes answered, on several cores at once, and no flood
// ever holds up the loop that serves them. A lane's thread starts with its
// first connection, so a server with few callers keeps few threads.
struct Lane {
  boost::asio::io_context io{1};
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard{
      boost::asio::make_work_guard(io)};
  std::unordered_map<Conn*, std::shared_ptr<Conn>> conns;
  std::thread thread;  // none for the first lane
};

// A descriptor that is closed unless taken: an accepted socket on its way to
// a lane that may already have stopped.
struct PassedFd {
  int fd;
  explicit PassedFd(int f) : fd(f) {}
  PassedFd(PassedFd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  PassedFd& operator=(PassedFd&&) = delete;
  ~PassedFd() {
    if (fd >= 0) ::close(fd);
  }
  int Take() { return std::exchange(fd, -1); }
};

// The lanes of loopback callers: three for every four cores, at most
// kLoopbackLanes. The callers run on the same machine, and a loop on every
// core would only take turns with them.
size_t LoopbackLanes() {
  const size_t cores = std::thread::hardware_concurrency();
  return std::clamp<size_t>(cores * 3 / 4, 1, kLoopbackLanes);
}

// The event loops of one Serve call: the listener, every connection and the
// workers that run handlers. Everything here but the pools runs on the first
// lane's thread; a connection of another lane lives on that lane's thread.
class Loop {
 public:
  Loop(const ServeMux& mux, CallerCheck check, std::string listen_addr)
      : mux(mux), check(std::move(check)), listen_addr(std::move(listen_addr)) {}

  void StartAccept();
  // What a loopback caller is: trusted, or else the account it is counted as.
  struct Standing {
    bool trusted;
    std::string account;
  };
  Standing StandingOf(int fd) const;
  // Waits for the lanes' threads once the loops have stopped.
  void JoinLanes();
  void BeginStop();
  void Closed(Conn* c);

  std::vector<std::unique_ptr<Lane>> lanes = MakeLanes();
  Lane& main = *lanes.front();
  boost::asio::io_context& io = main.io;
  boost::asio::ip::tcp::acceptor acceptor{io};
  boost::asio::steady_timer backoff{io};
  std::chrono::milliseconds delay{0};
  const ServeMux& mux;
  const CallerCheck check;
  const std::string listen_addr;
  std::atomic<bool> stopping{false};  // set on the first lane, looked at by every thread
  base::Error result;
  // Per caller that is not trusted (a network address, or a loopback
  // account): its open connections, its requests on workers and the ones
  // waiting for their turn, so that one caller never holds every worker
  // (slow readers of large files would). Such callers live on the first
  // lane, but one that loses its trust at its first request stays on its
  // lane: the lock lets that lane count it too.
  struct Addr {
    size_t conns = 0;
    size_t busy = 0;
    std::deque<std::shared_ptr<Conn>> waiting;
  };
  std::mutex per_addr_mu;
  std::unordered_map<std::string, Addr> per_addr;
  // Counts a connection of `key`; false when that passes its share (it is
  // counted all the same: Uncount gives it back).
  bool Count(const std::string& key);
  // Trusted callers have workers of their own, so that no flood can keep
  // the control routes waiting.
  sys::WorkerPool local_workers{kLocalWorkers};
  sys::WorkerPool network_workers{kNetworkWorkers};

 private:
  static std::vector<std::unique_ptr<Lane>> MakeLanes() {
    std::vector<std::unique_ptr<Lane>> out;
    out.push_back(std::make_unique<Lane>());
    for (size_t i = 0, n = LoopbackLanes(); i < n; ++i) out.push_back(std::make_unique<Lane>());
    return out;
  }
  void AcceptReady();
  void Admit(int fd, const sockaddr_storage& peer);
  // The lane of the next loopback caller, its thread started; the first
  // lane when no thread can be made.
  Lane& NextLane();
  // Makes the connection on `lane`'s thread.
  void Open(Lane& lane, int fd, int family, std::string remote, std::string key, bool trusted);
  // A counted connection of `key` ends.
  void Uncount(const std::string& key);
  // On a lane's thread, while stopping: ends what its connections wait for.
  void StopLane(Lane& lane);
  size_t next_lane_ = 0;
};

Lane& Loop::NextLane() {
  if (lanes.size() == 1) return main;
  Lane& lane = *lanes[1 + next_lane_++ % (lanes.size() - 1)];
  if (!lane.thread.joinable()) {
    try {
      lane.thread = std::thread([&lane] { lane.io.run(); });
    } catch (const std::system_error&) {
      return main;
    }
  }
  return lane;
}

void Loop::JoinLanes() {
  for (auto& lane : lanes) {
    if (lane->thread.joinable()) lane->thread.join();
  }
}

void Loop::StartAccept() {
  acceptor.async_wait(boost::asio::ip::tcp::acceptor::wait_read, [this](error_code ec) {
    if (stopping) return;
    if (ec) {
      result = base::Error("accept tcp " + listen_addr + ": " + ec.message());
      BeginStop();
      return;
    }
    AcceptReady();
  });
}

void Loop::AcceptReady() {
  // A bounded batch, so a flood of connects cannot keep the loop from the
  // connections it already holds.
  for (int i = 0;; ++i) {
    if (i == 256) {
      // More may be waiting, and they will not be announced again.
      boost::asio::post(io, [this] {
        if (!stopping) AcceptReady();
      });
      return;
    }
    sockaddr_storage peer{};
    socklen_t plen = sizeof peer;
    int fd =
        ::accept4(acceptor.native_handle(), reinterpret_cast<sockaddr*>(&peer), &plen, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK) break;
      if (err == EINTR || err == ECONNABORTED) continue;
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM || err == EPROTO) {
        // Out of descriptors or memory for now: try again a little later
        // instead of spinning on the pending connection or giving up.
        delay =
            delay.count() == 0 ? std::chrono::milliseconds(5) : std::min(delay * 2, std::chrono::milliseconds(1000));
        detail::StdLog("http: Accept error: accept tcp " + listen_addr + ": accept4: " + ErrnoText(err) +
                       "; retrying in " + std::to_string(delay.count()) + "ms");
        backoff.expires_after(delay);
        backoff.async_wait([this](error_code ec) {
          if (!ec && !stopping) AcceptReady();
        });
        return;
      }
      result = base::Error("accept tcp " + listen_addr + ": accept4: " + ErrnoText(err));
      BeginStop();
      return;
    }
    delay = std::chrono::milliseconds(0);
    Admit(fd, peer);
  }
  StartAccept();
}

Loop::Standing Loop::StandingOf(int fd) const {
  const bool own = platform::net::IsOwnDial(fd);
  if (!own && !check) return {true, {}};
  const std::optional<uid_t> uid = platform::net::PeerUid(fd);
  if (!own && uid && check(*uid)) return {true, {}};
  return {false, uid ? "uid " + std::to_string(*uid) : "uid ?"};
}

void Loop::Admit(int fd, const sockaddr_storage& peer) {
  std::string remote = FormatAddr(peer);
  std::string key;
  bool trusted = false;
  if (IsLoopbackAddr(remote)) {
    // Every loopback caller has the same address: its socket's account
    // tells them apart.
    Standing s = StandingOf(fd);
    trusted = s.trusted;
    key = std::move(s.account);
  } else {
    key = remote.substr(0, remote.rfind(':'));
  }
  // One address or account gets a bounded share; more is refused at once so
  // the backlog keeps draining for everyone else.
  if (!trusted && !Count(key)) {
    Uncount(key);
    ::close(fd);
    return;
  }
  int one = 1, idle = 15;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof idle);
  const int family = peer.ss_family;
  Lane& lane = trusted ? NextLane() : main;
  if (&lane == &main) return Open(main, fd, family, std::move(remote), std::move(key), trusted);
  boost::asio::post(lane.io, [this, &lane, family, passed = PassedFd(fd), remote = std::move(remote)]() mutable {
    if (stopping) return;
    Open(lane, passed.Take(), family, std::move(remote), {}, true);
  });
}

void Loop::Open(Lane& lane, int fd, int family, std::string remote, std::string key, bool trusted) {
  boost::asio::ip::tcp::socket sock(lane.io);
  error_code ec;
  sock.assign(family == AF_INET ? boost::asio::ip::tcp::v4() : boost::asio::ip::tcp::v6(), fd, ec);
  if (ec) {
    ::close(fd);
    if (!trusted) Uncount(key);
    return;
  }
  auto c = std::make_shared<Conn>(*this, lane, std::move(sock), std::move(remote), std::move(key), trusted);
  lane.conns.emplace(c.get(), c);
  c->Start();
}

bool Loop::Count(const std::string& key) {
  std::lock_guard lock(per_addr_mu);
  return ++per_addr[key].conns <= kMaxConnsPerAddr;
}

void Loop::Uncount(const std::string& key) {
  std::lock_guard lock(per_addr_mu);
  auto it = per_addr.find(key);
  if (it != per_addr.end() && --it->second.conns == 0) per_addr.erase(it);
}

void Loop::Closed(Conn* c) {
  if (!c->trusted()) Uncount(c->key());
  Lane& lane = c->lane();
  lane.conns.erase(c);
  if (stopping && lane.conns.empty()) lane.guard.reset();
}

void Loop::BeginStop() {
  if (stopping) return;
  stopping = true;
  error_code ignored;
  acceptor.close(ignored);
  backoff.cancel();
  for (size_t i = 1; i < lanes.size(); ++i) {
    boost::asio::post(lanes[i]->io, [this, &lane = *lanes[i]] { StopLane(lane); });
  }
  for (auto& [p, c] : main.conns) c->Abort();
  // Requests waiting for a worker end here, each on its lane: nothing else
  // would wake them.
  std::vector<std::shared_ptr<Conn>> waiting;
  {
    std::lock_guard lock(per_addr_mu);
    for (auto& [key, a] : per_addr) {
      waiting.insert(waiting.end(), a.waiting.begin(), a.waiting.end());
      a.waiting.clear();
    }
  }
  for (auto& c : waiting) {
    if (&c->lane() == &main) {
      c->Drop();
    } else {
      boost::asio::post(c->lane().io, [c] { c->Drop(); });
    }
  }
  if (main.conns.empty()) main.guard.reset();
}

void Loop::StopLane(Lane& lane) {
  for (auto& [p, c] : lane.conns) c->Abort();
  if (lane.conns.empty()) lane.guard.reset();
}

static boost::asio::ip::tcp ProtocolOf(const boost::asio::ip::tcp::socket& sock) {
  error_code ec;
  auto ep = sock.local_endpoint(ec);
  return ec ? boost::asio::ip::tcp::v6() : ep.protocol();
}

Conn::Conn(Loop& loop, Lane& lane, boost::asio::ip::tcp::socket sock, std::string remote, std::string key, bool trusted)
    : loop_(loop),
      lane_(lane),
      sock_(std::move(sock)),
      protocol_(ProtocolOf(sock_)),
      timer_(lane.io),
      fd_(sock_.native_handle()),
      stream_(fd_, trusted ? -1 : kNetworkIoTimeoutMs),
      remote_(std::move(remote)),
      key_(std::move(key)),
      trusted_(trusted) {}

void Conn::Arm(Timeout after) {
  uint64_t gen = ++timer_gen_;
  timer_.expires_after(after);
  timer_.async_wait([self = shared_from_this(), gen](error_code ec) {
    if (ec || gen != self->timer_gen_) return;
    error_code ignored;
    self->sock_.cancel(ignored);
  });
}

void Conn::Disarm() {
  ++timer_gen_;
  timer_.cancel();
}

void Conn::WaitIdle() {
  // Trusted callers may keep a connection open as long as they like.
  if (trusted_ || buf_.size() > 0) return ReadHeader();
  // The loop hears of bytes only as they arrive: ones that came while the
  // handler ran are looked for here.
  char c;
  if (::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT) >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
    return ReadHeader();
  }
  Arm(kIdleTimeout);
  sock_.async_wait(boost::asio::ip::tcp::socket::wait_read, [self = shared_from_this()](error_code ec) {
    self->Disarm();
    if (ec || self->loop_.stopping) return self->Close();
    self->ReadHeader();
  });
}

void Conn::ReadHeader() {
  parser_.emplace();
  parser_->header_limit(std::uint32_t(kMaxHeaderBytes));
  parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
  if (!trusted_) Arm(kHeaderTimeout);
  bhttp::async_read_header(sock_, buf_, *parser_, [self = shared_from_this()](error_code ec, size_t) {
    if (!self->trusted_) self->Disarm();
    self->OnHeader(ec);
  });
}

void Conn::OnHeader(error_code ec) {
  if (loop_.stopping) return Close();
  if (ec) {
    auto& parser = *parser_;
    if (ec == bhttp::error::header_limit) {
      RawError(431, {});
    } else if (ec == bhttp::error::bad_version && WellFormedVersion(buf_)) {
      RawError(505, "unsupported protocol version");
    } else if (ec == bhttp::error::bad_transfer_encoding && parser.get().count(bhttp::field::content_length) == 0) {
      // A repeated Transfer-Encoding. With a Content-Length beside it, the
      // request is refused as malformed (400 below): the two lengths could
      // be read differently by a proxy in front of us.
      RawError(501, {}, "Unsupported transfer encoding");
    } else if (ec.category() == error_code(bhttp::error::end_of_stream).category() &&
               ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
      RawError(400, {});
    }
    return Linger();
  }
  if (!BuildRequest()) return Linger();
  if (!ConfirmTrust()) return Close();
  route_ = loop_.mux.RouteOf(*req_);
  if (trusted_) {
    // A JSON route gets its whole body before the handler runs, so a caller
    // that stops sending never holds the handler (and the locks it takes).
    if (route_.LocalOnly()) return ReadJsonBody();
    return Dispatch();
  }
  // Nothing that a caller who is not trusted sends is waited for: a JSON
  // route refuses it here on the loop, and a page goes to a worker without
  // its body (ServeRequest).
  if (route_.LocalOnly()) return ServeOnLoop();
  Dispatch();
}

bool Conn::ConfirmTrust() {
  if (confirmed_) return true;
  confirmed_ = true;
  if (!trusted_ || !platform::net::IsOwnDial(fd_)) return true;
  trusted_ = false;
  req_->trusted_local_ = false;
  stream_.set_timeout(kNetworkIoTimeoutMs);
  key_ = loop_.StandingOf(fd_).account;
  return loop_.Count(key_);
}

bool Conn::BuildRequest() {
  auto& msg = parser_->get();
  req_ = std::make_unique<Request>();
  Request& req = *req_;
  req.version_ = int(msg.version());
  if (req.version_ / 10 != 1) {
    RawError(505, "unsupported protocol version");
    return false;
  }
  req.method_ = std::string(msg.method_string());
  req.target_ = std::string(msg.target());
  req.remote_addr_ = remote_;
  req.trusted_local_ = trusted_;
  return TakeHeaders(req) && TakeTarget(req);
}

bool Conn::TakeHeaders(Request& req) {
  int hosts = 0;
  for (const auto& f : parser_->get()) {
    std::string_view name(f.name_string().data(), f.name_string().size());
    std::string_view value(f.value().data(), f.value().size());
    if (detail::EqualFold(name, "Host")) {
      ++hosts;
      req.host_ = std::string(value);
      continue;
    }
    req.headers_.Add(name, detail::TrimBlanks(value));
  }
  if (hosts > 1) {
    RawError(400, {});
    return false;
  }
  if (hosts == 0 && req.version_ >= 11) {
    RawError(400, "missing required Host header");
    return false;
  }
  if (!ValidHost(req.host_)) {
    RawError(400, "malformed Host header");
    return false;
  }
  if (auto te = req.headers_.Values("Transfer-Encoding"); !te.empty()) {
    if (te.size() != 1 || !detail::EqualFold(te[0], "chunked")) {
      RawError(501, {}, "Unsupported transfer encoding");
      return false;
    }
  }
  return true;
}

// The request-target: origin form, absolute form, "*" or a CONNECT authority.
bool Conn::TakeTarget(Request& req) {
  std::string_view target = req.target_;
  std::string_view path_and_query;
  if (target == "*") {
    path_and_query = "*";
  } else if (!target.empty() && target[0] == '/') {
    path_and_query = target;
  } else if (req.method_ == "CONNECT") {
    req.host_ = std::string(target);
  } else if (auto scheme_end = target.find("://");
             scheme_end != std::string_view::npos && scheme_end > 0 &&
             std::all_of(target.begin(), target.begin() + long(scheme_end), [](char c) {
               return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
             })) {
    std::string_view rest = target.substr(scheme_end + 3);
    size_t slash = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, slash);
    if (!authority.empty()) req.host_ = std::string(authority);
    path_and_query = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  } else {
    RawError(400, {});
    return false;
  }
  size_t q = path_and_query.find('?');
  req.raw_path_ = std::string(path_and_query.substr(0, q));
  if (q != std::string_view::npos) req.raw_query_ = std::string(path_and_query.substr(q + 1));
  auto decoded = detail::Unescape(req.raw_path_);
  if (!decoded) {
    RawError(400, {});
    return false;
  }
  req.path_ = std::move(*decoded);
  return true;
}

void Conn::ReadJsonBody() {
  attempt_ = route_.OnLoop();
  preloaded_ = true;
  body_.clear();
  body_end_ = base::Error(std::string(base::kEOF));
  if (parser_->is_done()) return Dispatch();
  if (HasToken(req_->headers_.Get("Expect"), "100-continue") && req_->version_ >= 11) {
    SendAll(fd_, "HTTP/1.1 100 Continue\r\n\r\n", 0);
  }
  ReadBodyMore();
}

void Conn::ReadBodyMore() {
  const size_t have = body_.size();
  body_.resize(have + (16 << 10));
  auto& b = parser_->get().body();
  b.data = body_.data() + have;
  b.size = body_.size() - have;
  bhttp::async_read_some(sock_, buf_, *parser_, [self = shared_from_this()](error_code ec, size_t) {
    auto& b = self->parser_->get().body();
    self->body_.resize(self->body_.size() - b.size);
    b.data = nullptr;
    b.size = 0;
    if (self->loop_.stopping) return self->Close();
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) {
      self->body_end_ = (ec == boost::asio::error::eof || ec == bhttp::error::partial_message)
                            ? base::Error(std::string(base::kUnexpectedEOF))
                            : base::Error(ec.message());
      return self->Dispatch();
    }
    if (self->body_.size() > kMaxJsonBody) {
      self->body_.resize(kMaxJsonBody);
      self->body_end_ = base::Error("http: request body too large");
      return self->Dispatch();
    }
    if (self->parser_->is_done()) return self->Dispatch();
    self->ReadBodyMore();
  });
}

void Conn::Dispatch() {
  if (attempt_) {
    attempt_ = false;
    return ServeOnLoop();
  }
  if (!trusted_) {
    std::lock_guard lock(loop_.per_addr_mu);
    Loop::Addr& a = loop_.per_addr[key_];
    if (a.busy >= kMaxBusyPerAddr) {
      a.waiting.push_back(shared_from_this());
      return;
    }
    ++a.busy;
  }
  ToWorker();
}

void Conn::ToWorker() {
  // While a worker has the socket, the loop does not listen to it: every
  // request would wake the loop for nothing.
  error_code ignored;
  sock_.release(ignored);
  const auto protocol = protocol_;
  sys::WorkerPool& pool = trusted_ ? loop_.local_workers : loop_.network_workers;
  pool.Post([self = shared_from_this(), &pool, protocol]() mutable {
    auto next = self->ServeOnWorker(pool);
    // The connection goes back whole: no reference stays on the worker.
    auto& io = self->lane_.io;
    boost::asio::post(io, [self = std::move(self), next = std::move(next), protocol] {
      if (!self->trusted_) self->Handed();
      error_code ec;
      self->sock_.assign(protocol, self->fd_, ec);
      if (ec) ::close(self->fd_);
      if (ec || self->loop_.stopping) {
        self->req_.reset();
        return self->Close();
      }
      next(*self);
    });
  });
}

void Conn::ServeOnLoop() {
  on_loop_ = true;
  const Served served = ServeRequest(/*attempt=*/true);
  on_loop_ = false;
  if (served == Served::kDeclined) {
    reply_.clear();
    return Dispatch();
  }
  const bool keep = served == Served::kKeep;
  // The reply goes out at once when the socket takes it, as it nearly always
  // does; else the loop sends the rest as the peer reads, holding no thread.
  size_t sent = 0;
  bool failed = false;
  while (sent < reply_.size()) {
    ssize_t n = ::send(fd_, reply_.data() + sent, reply_.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += size_t(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      failed = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
      break;
    }
  }
  if (failed || sent == reply_.size()) {
    reply_.clear();
    return AfterRequest(keep && !failed);
  }
  reply_.erase(0, sent);
  boost::asio::async_write(sock_, boost::asio::buffer(reply_),
                           [self = shared_from_this(), keep](error_code ec, size_t) {
                             self->reply_.clear();
                             self->AfterRequest(keep && !ec);
                           });
}

void Conn::Handed() {
  std::shared_ptr<Conn> next;
  {
    std::lock_guard lock(loop_.per_addr_mu);
    Loop::Addr& a = loop_.per_addr[key_];
    --a.busy;
    if (a.waiting.empty() || loop_.stopping) return;
    next = std::move(a.waiting.front());
    a.waiting.pop_front();
    ++a.busy;
  }
  if (&next->lane_ == &lane_) return next->ToWorker();
  boost::asio::post(next->lane_.io, [next] { next->ToWorker(); });
}

void Conn::Drop() {
  req_.reset();
  Close();
}

std::function<void(Conn&)> Conn::ServeOnWorker(sys::WorkerPool& pool) {
  // What the loop does with the connection when it comes back.
  std::function<void(Conn&)> next;
  bool keep = ServeRequest() == Served::kKeep;
  for (int n = 0;; ++n) {
    if (!keep) {
      next = [](Conn& c) { c.AfterRequest(false); };
      break;
    }
    if (n == kInlineRequests || loop_.stopping || pool.Waiting() || !NextHeaderBuffered()) {
      next = [](Conn& c) { c.AfterRequest(true); };
      break;
    }
    parser_.emplace();
    parser_->header_limit(std::uint32_t(kMaxHeaderBytes));
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    error_code ec;
    bhttp::read_header(stream_, buf_, *parser_, ec);  // whole in the buffer: no wait
    if (ec) {
      next = [ec](Conn& c) { c.OnHeader(ec); };
      break;
    }
    if (!BuildRequest()) {
      next = [](Conn& c) { c.Linger(); };
      break;
    }
    route_ = loop_.mux.RouteOf(*req_);
    if (route_.LocalOnly() && trusted_) {
      // A route tried on the loop goes back there, as does a body still to
      // come: the loop reads it.
      if (route_.OnLoop() || !parser_->is_done()) {
        next = [](Conn& c) { c.ReadJsonBody(); };
        break;
      }
      preloaded_ = true;
      body_.clear();
      body_end_ = base::Error(std::string(base::kEOF));
    }
    keep = ServeRequest() == Served::kKeep;
  }
  return next;
}

bool Conn::NextHeaderBuffered() {
  auto has_end = [&] {
    std::string_view data(static_cast<const char*>(buf_.data().data()), buf_.data().size());
    return data.find("\r\n\r\n") != std::string_view::npos;
  };
  if (has_end()) return true;
  if (buf_.size() == 0) {
    pollfd p{fd_, POLLIN, 0};
    if (::ppoll(&p, 1, trusted_ ? &kInlineWait : &kNoWait, nullptr) <= 0) return false;
  }
  auto room = buf_.prepare(8192);
  ssize_t n = ::recv(fd_, room.data(), room.size(), MSG_DONTWAIT);
  if (n <= 0) return false;
  buf_.commit(size_t(n));
  return has_end();
}

Conn::Served Conn::ServeRequest(bool attempt) {
  Request& req = *req_;
  auto& parser = *parser_;
  const bool has_body = parser.chunked() || (parser.content_length() && *parser.content_length() > 0);
  // The body of a caller that is not trusted is never waited for: its
  // request is answered without it, and the connection ends after the reply.
  const bool unread_body = has_body && !trusted_ && !preloaded_;
  const std::string expect = req.headers_.Get("Expect");
  bool expect_continue = false;
  bool expectation_failed = false;
  if (HasToken(expect, "100-continue")) {
    expect_continue = req.version_ >= 11 && has_body;
  } else if (!expect.empty()) {
    expectation_failed = true;
  }
  BodyReader body(*this, parser, expect_continue);
  if (preloaded_) {
    body.Preload(std::move(body_), std::move(body_end_));
    preloaded_ = false;
    body_ = {};
    body_end_ = {};
  } else if (unread_body) {
    body.Preload({}, base::Error("http: request body not read"));
  }
  req.body_ = &body;
  bool close = unread_body || (req.version_ >= 11 ? HasToken(req.headers_.Get("Connection"), "close")
                                                  : !HasToken(req.headers_.Get("Connection"), "keep-alive"));
  ConnWriter w(*this, req, body, req.method_ == "HEAD", close, /*refusals_close=*/!trusted_);

  if (expectation_failed) {
    w.Header().Set("Connection", "close");
    w.WriteHeader(417);
    w.Finish();
    return Served::kClose;
  }
  auto finish = [&w] { return w.Finish() ? Served::kKeep : Served::kClose; };
  if (req.target_ == "*" && req.method_ == "OPTIONS") {
    w.Header().Set("Content-Length", "0");
    return finish();
  }
  try {
    if (!attempt) {
      loop_.mux.ServeHTTP(route_, req, w);
    } else if (!loop_.mux.TryServeHTTP(route_, req, w)) {
      // The body was read whole before: the handler gets all of it. What
      // the attempt wrote is never sent.
      std::tie(body_, body_end_) = body.TakeBack();
      preloaded_ = true;
      return Served::kDeclined;
    }
  } catch (const std::exception& e) {
    detail::StdLog("http: panic serving " + remote_ + ": " + e.what());
    return Served::kClose;
  } catch (...) {
    detail::StdLog("http: panic serving " + remote_ + ": unknown exception");
    return Served::kClose;
  }
  return finish();
}

void Conn::AfterRequest(bool keep) {
  req_.reset();
  if (loop_.stopping) return Close();
  if (!keep) return Linger();
  WaitIdle();
}

void Conn::Linger() {
  if (loop_.stopping) return Close();
  ::shutdown(fd_, SHUT_WR);
  Arm(std::chrono::milliseconds(500));
  struct Swallow {
    std::shared_ptr<Conn> self;
    void operator()(error_code ec, size_t) {
      if (ec || self->loop_.stopping) {
        self->Disarm();
        return self->Close();
      }
      self->sock_.async_read_some(boost::asio::buffer(self->scratch_), std::move(*this));
    }
  };
  sock_.async_read_some(boost::asio::buffer(scratch_), Swallow{shared_from_this()});
}

void Conn::Close() {
  if (closed_) return;
  closed_ = true;
  Disarm();
  error_code ignored;
  sock_.close(ignored);
  loop_.Closed(this);
}

void Conn::RawError(int code, std::string_view detail, std::string_view body) {
  std::string status = std::to_string(code) + " " + std::string(StatusText(code));
  if (!detail.empty()) status += ": " + std::string(detail);
  std::string reply = "HTTP/1.1 " + status +
                      "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" +
                      std::string(body.empty() ? std::string_view(status) : body);
  SendAll(fd_, reply, 0);
}

// ---- the server ----

struct Server::State {
  std::mutex mu;
  std::condition_variable cv;
  int listen_fd = -1;
  std::string listen_addr;
  uint16_t port = 0;
  bool stopping = false;
  bool serving = false;
  Loop* loop = nullptr;  // while Serve runs
  CallerCheck check;
  std::thread serve_thread;
};

Server::Server(ServeMux& mux) : mux_(mux), state_(std::make_shared<State>()) {}

Server::~Server() {
  Stop();
  std::lock_guard lock(state_->mu);
  if (state_->listen_fd >= 0 && !state_->serving) {
    ::close(state_->listen_fd);
    state_->listen_fd = -1;
  }
}

uint16_t Server::Port() const {
  std::lock_guard lock(state_->mu);
  return state_->port;
}

namespace {

// A listen port: a number up to 65535 or a service name; none is 0.
base::Error ListenPort(const std::string& port, int& port_num) {
  port_num = 0;
  if (port.empty()) return {};
  auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), port_num);
  if (ec != std::errc() || p != port.data() + port.size()) {
    servent* se = getservbyname(port.c_str(), "tcp");
    if (se == nullptr) return base::Error("listen tcp: lookup port " + port + ": unknown port");
    port_num = ntohs(uint16_t(se->s_port));
  } else if (port_num < 0 || port_num > 65535) {
    return base::Error("listen tcp: address " + port + ": invalid port");
  }
  return {};
}

// The socket address a listen address stands for: an empty or unspecified
// host is the dual-stack wildcard, a name its first IPv4 address (else its
// first IPv6 one), a port a number or a service name.
base::Error ListenAddress(std::string_view addr, sockaddr_storage& ss, socklen_t& len, bool& dual) {
  const std::string prefix = "listen tcp " + std::string(addr) + ": ";
  auto [hp, split_err] = base::SplitHostPort(addr);
  if (split_err) return base::Error("listen tcp: " + split_err.message());
  std::string host = hp.host, port = hp.port;
  int port_num = 0;
  if (base::Error err = ListenPort(port, port_num)) return err;

  in_addr v4{};
  in6_addr v6{};
  if (host.empty() || host == "0.0.0.0" || host == "::") {
    dual = true;
  } else if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
  } else if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
  } else {
    const auto [res, rc] = base::LookupAddr(host, nullptr, AF_UNSPEC, SOCK_STREAM);
    if (rc != 0) {
      return base::Error(prefix + "lookup " + host + ": " + gai_strerror(rc));
    }
    const addrinfo* pick = nullptr;
    for (const addrinfo* r = res.get(); r != nullptr; r = r->ai_next) {
      if (r->ai_family == AF_INET) {
        pick = r;
        break;
      }
      if (pick == nullptr && r->ai_family == AF_INET6) pick = r;
    }
    if (pick != nullptr && pick->ai_family == AF_INET) v4 = reinterpret_cast<sockaddr_in*>(pick->ai_addr)->sin_addr;
    if (pick != nullptr && pick->ai_family == AF_INET6) {
      v6 = reinterpret_cast<sockaddr_in6*>(pick->ai_addr)->sin6_addr;
      host = "::";  // marks the family below
    } else {
      host = "0.0.0.0";
    }
    bool found = pick != nullptr;
    if (!found) return base::Error(prefix + "no suitable address found");
  }
  if (dual || host.find(':') != std::string::npos) {
    auto& a = reinterpret_cast<sockaddr_in6&>(ss);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(uint16_t(port_num));
    a.sin6_addr = dual ? in6addr_any : v6;
    len = sizeof a;
  } else {
    auto& a = reinterpret_cast<sockaddr_in&>(ss);
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port_num));
    a.sin_addr = v4;
    len = sizeof a;
  }
  return {};
}

}  // namespace

base::Error Server::Listen(std::string_view addr) {
  // sendfile(2) has no MSG_NOSIGNAL: a client that goes away mid-file would
  // otherwise end the whole process with SIGPIPE instead of failing one write.
  struct sigaction current {};
  if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) ::signal(SIGPIPE, SIG_IGN);
  const std::string prefix = "listen tcp " + std::string(addr) + ": ";
  sockaddr_storage ss{};
  socklen_t len = 0;
  bool dual = false;
  if (base::Error err = ListenAddress(addr, ss, len, dual)) return err;
  platform::net::Listener l = platform::net::ListenTCP(ss, len, dual);
  if (l.failed != platform::net::ListenStep::kNone) {
    return base::Error(prefix + platform::net::StepName(l.failed) + ": " + ErrnoText(l.err));
  }
  const int fd = l.fd.release();
  sockaddr_storage bound{};
  socklen_t blen = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &blen);
  uint16_t bound_port = bound.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in&>(bound).sin_port)
                                                   : ntohs(reinterpret_cast<sockaddr_in6&>(bound).sin6_port);
  std::lock_guard lock(state_->mu);
  if (state_->listen_fd >= 0) ::close(state_->listen_fd);
  state_->listen_fd = fd;
  state_->listen_addr = dual ? "[::]:" + std::to_string(bound_port) : FormatAddr(bound);
  state_->port = bound_port;
  state_->stopping = false;
  return {};
}

void Server::SetCallerCheck(CallerCheck check) {
  std::lock_guard lock(state_->mu);
  state_->check = std::move(check);
}

base::Error Server::Serve() {
  auto st = state_;
  std::unique_ptr<Loop> loop;
  int lfd;
  {
    std::lock_guard lock(st->mu);
    if (st->listen_fd < 0) return base::Error("http: Server closed");
    if (st->stopping) return {};
    lfd = st->listen_fd;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(lfd, reinterpret_cast<sockaddr*>(&ss), &len);
    loop = std::make_unique<Loop>(mux_, st->check, st->listen_addr);
    ::fcntl(lfd, F_SETFL, ::fcntl(lfd, F_GETFL) | O_NONBLOCK);
    error_code ec;
    loop->acceptor.assign(ss.ss_family == AF_INET ? boost::asio::ip::tcp::v4() : boost::asio::ip::tcp::v6(), lfd, ec);
    if (ec) return base::Error("accept tcp " + st->listen_addr + ": " + ec.message());
    st->listen_fd = -1;  // the loop's acceptor owns it now
    st->serving = true;
    st->loop = loop.get();
  }
  loop->StartAccept();
  loop->io.run();
  loop->JoinLanes();
  // Every connection is closed; the workers have nothing left to do.
  loop->local_workers.Join();
  loop->network_workers.Join();
  base::Error result = loop->result;
  {
    std::lock_guard lock(st->mu);
    st->loop = nullptr;
    loop.reset();
    st->serving = false;
  }
  st->cv.notify_all();
  return result;
}

base::Error Server::Start(std::string_view addr) {
  if (auto err = Listen(addr)) return err;
  std::lock_guard lock(state_->mu);
  state_->serve_thread = std::thread([this] { Serve(); });
  return {};
}

void Server::Stop() {
  auto st = state_;
  std::thread serve_thread;
  {
    std::unique_lock lock(st->mu);
    st->stopping = true;
    if (st->loop != nullptr) {
      Loop* loop = st->loop;
      boost::asio::post(loop->io, [loop] { loop->BeginStop(); });
    } else if (st->listen_fd >= 0) {
      ::shutdown(st->listen_fd, SHUT_RDWR);
    }
    serve_thread = std::move(st->serve_thread);
    if (!serve_thread.joinable()) {
      // Serve runs on a caller's thread: wait until it has let everything go.
      st->cv.wait(lock, [&] { return !st->serving; });
    }
  }
  if (serve_thread.joinable()) serve_thread.join();
}

base::Error ListenAndServe(std::string_view addr, ServeMux& mux) {
  Server server(mux);
  if (auto err = server.Listen(addr)) return err;
  return server.Serve();
}

}  // namespace platform::http
