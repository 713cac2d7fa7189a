// The HTTP/1.1 server: Beast parses the requests of a blocking socket, one
// thread per connection; replies are framed here (length or chunks, sniffing,
// keep-alive) so that files can go out with sendfile(2).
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

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <limits>
#include <charconv>
#include <chrono>
#include <cstring>
#include <list>
#include <optional>
#include <thread>

// The parser's headers draw false alarms from g++ 12 in optimised sanitizer builds.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wrestrict"
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#pragma GCC diagnostic pop

#include "base/path.h"
#include "platform/http/internal.h"
#include "platform/http/server.h"
#include "platform/sys/errno_text.h"

namespace platform::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;

namespace {

constexpr size_t kMaxHeaderBytes = (1 << 20) + 4096;
constexpr size_t kBufferedReply = 2048;       // bytes held before the framing is decided
constexpr int64_t kMaxPostHandlerRead = 256 << 10;  // unread body drained to keep a connection
constexpr size_t kFlushAt = 64 << 10;

using sys::ErrnoText;

// A blocking socket seen as a Beast SyncReadStream.
class FdStream {
 public:
  explicit FdStream(int fd) : fd_(fd) {}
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
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
         ++it) {
      boost::asio::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      ssize_t n;
      do {
        n = ::recv(fd_, b.data(), b.size(), 0);
      } while (n < 0 && errno == EINTR);
      if (n < 0) {
        ec = error_code(errno, boost::system::system_category());
        return 0;
      }
      if (n == 0) {
        ec = boost::asio::error::eof;
        return 0;
      }
      return size_t(n);
    }
    return 0;
  }

 private:
  int fd_;
};

bool SendAll(int fd, const iovec* iov_in, int count, int flags = 0) {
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
    ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | flags);
    if (n < 0) {
      if (errno == EINTR) continue;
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

bool SendAll(int fd, std::string_view data, int flags = 0) {
  iovec iov{const_cast<char*>(data.data()), data.size()};
  return SendAll(fd, &iov, 1, flags);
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

 private:
  Conn& conn_;
  bhttp::request_parser<bhttp::buffer_body>& parser_;
  bool expect_continue_;
  bool sent_continue_ = false;
  base::Error failed_;
};

class ConnWriter final : public ResponseWriter {
 public:
  ConnWriter(Conn& c, Request& req, BodyReader& body, bool head, bool close)
      : conn_(c), req_(req), body_(body), head_(head), close_(close) {}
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
  void Emit(std::string_view data);
  // more: file bytes follow at once, so the kernel may join them to these.
  bool Flush(bool more = false);
  void DrainBody();

  Conn& conn_;
  Request& req_;
  BodyReader& body_;
  bool head_;
  bool close_;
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

class Conn {
 public:
  Conn(int fd, std::string remote, const ServeMux& mux, const CallerCheck& check)
      : fd_(fd), stream_(fd), remote_(std::move(remote)), mux_(mux), trusted_local_([this, &check] {
          if (!trusted_) trusted_ = IsLoopbackAddr(remote_) && (!check || check(fd_));
          return *trusted_;
        }) {}
  void Serve();
  int fd() const { return fd_; }
  FdStream& stream() { return stream_; }
  beast::flat_buffer& buffer() { return buf_; }

 private:
  bool ServeOne();
  void RawError(int code, std::string_view detail, std::string_view body = {});

  int fd_;
  FdStream stream_;
  beast::flat_buffer buf_;
  std::string remote_;
  const ServeMux& mux_;
  std::optional<bool> trusted_;
  const std::function<bool()> trusted_local_;
};

base::Result<size_t> BodyReader::Read(std::span<uint8_t> buf) {
  if (failed_) return {0, failed_};
  if (expect_continue_ && !sent_continue_) {
    sent_continue_ = true;
    if (!parser_.is_done() && !SendAll(conn_.fd(), "HTTP/1.1 100 Continue\r\n\r\n")) {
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

bool Request::TrustedLocal() const {
  return trusted_local_ != nullptr ? (*trusted_local_)() : IsLoopbackAddr(remote_addr_);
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
  if (declared_ >= 0 && written_ + n > declared_) return base::Error("http: wrote more than the declared Content-Length");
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
  if (!chunked_) {
    if (!Flush(/*more=*/true)) return base::Error("write: broken pipe");
    while (len > 0) {
      off_t off = offset;
      ssize_t n = ::sendfile(conn_.fd(), fd, &off, size_t(std::min<int64_t>(len, 1 << 30)));
      if (n < 0 && errno == EINTR) continue;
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
  if (!length.empty()) add("Content-Length", length);
  if (!sniffed.empty()) add("Content-Type", sniffed);
  if (!connection.empty()) add("Connection", connection);
  if (chunked_) add("Transfer-Encoding", "chunked");
  head += "\r\n";
  out_.insert(0, head);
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
  if (data.size() < 16384) {
    out_.append(size_line, size_len);
    out_.append(data);
    if (chunked_) out_ += "\r\n";
    if (out_.size() >= kFlushAt) Flush();
    return;
  }
  // A large block goes out straight from the caller's memory.
  iovec iov[4] = {{out_.data(), out_.size()},
                  {size_line, size_len},
                  {const_cast<char*>(data.data()), data.size()},
                  {const_cast<char*>("\r\n"), chunked_ ? size_t(2) : size_t(0)}};
  if (!SendAll(conn_.fd(), iov, 4)) broken_ = true;
  out_.clear();
}

bool ConnWriter::Flush(bool more) {
  if (!out_.empty() && !broken_) {
    if (!SendAll(conn_.fd(), out_, more ? MSG_MORE : 0)) broken_ = true;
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

void Conn::RawError(int code, std::string_view detail, std::string_view body) {
  std::string status = std::to_string(code) + " " + std::string(StatusText(code));
  if (!detail.empty()) status += ": " + std::string(detail);
  std::string reply = "HTTP/1.1 " + status +
                      "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" +
                      std::string(body.empty() ? std::string_view(status) : body);
  SendAll(fd_, reply);
}

void Conn::Serve() {
  while (ServeOne()) {
  }
  // Let the client read the last reply before the socket goes away: shut the
  // sending side, then swallow what it still sends for a short while.
  ::shutdown(fd_, SHUT_WR);
  char scratch[4096];
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, int(left.count())) <= 0) break;
    if (::recv(fd_, scratch, sizeof scratch, 0) <= 0) break;
  }
}

bool Conn::ServeOne() {
  bhttp::request_parser<bhttp::buffer_body> parser;
  parser.header_limit(std::uint32_t(kMaxHeaderBytes));
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  error_code ec;
  bhttp::read_header(stream_, buf_, parser, ec);
  if (ec) {
    if (ec == bhttp::error::header_limit) {
      RawError(431, {});
    } else if (ec == bhttp::error::bad_version && WellFormedVersion(buf_)) {
      RawError(505, "unsupported protocol version");
    } else if (ec == bhttp::error::bad_transfer_encoding &&
               parser.get().count(bhttp::field::content_length) == 0) {
      // A repeated Transfer-Encoding. With a Content-Length beside it, the
      // request is refused as malformed (400 below): the two lengths could
      // be read differently by a proxy in front of us.
      RawError(501, {}, "Unsupported transfer encoding");
    } else if (ec.category() == error_code(bhttp::error::end_of_stream).category() && ec != bhttp::error::end_of_stream &&
               ec != bhttp::error::partial_message) {
      RawError(400, {});
    }
    return false;
  }
  auto& msg = parser.get();
  Request req;
  req.version_ = int(msg.version());
  if (req.version_ / 10 != 1) {
    RawError(505, "unsupported protocol version");
    return false;
  }
  req.method_ = std::string(msg.method_string());
  req.target_ = std::string(msg.target());
  req.remote_addr_ = remote_;
  req.trusted_local_ = &trusted_local_;
  int hosts = 0;
  for (const auto& f : msg) {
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

  // The request-target: origin form, absolute form, "*" or a CONNECT authority.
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

  const bool has_body = parser.chunked() || (parser.content_length() && *parser.content_length() > 0);
  const std::string expect = req.headers_.Get("Expect");
  bool expect_continue = false;
  bool expectation_failed = false;
  if (HasToken(expect, "100-continue")) {
    expect_continue = req.version_ >= 11 && has_body;
  } else if (!expect.empty()) {
    expectation_failed = true;
  }
  BodyReader body(*this, parser, expect_continue);
  req.body_ = &body;
  bool close = req.version_ >= 11 ? HasToken(req.headers_.Get("Connection"), "close")
                                   : !HasToken(req.headers_.Get("Connection"), "keep-alive");
  ConnWriter w(*this, req, body, req.method_ == "HEAD", close);

  if (expectation_failed) {
    w.Header().Set("Connection", "close");
    w.WriteHeader(417);
    w.Finish();
    return false;
  }
  if (req.target_ == "*" && req.method_ == "OPTIONS") {
    w.Header().Set("Content-Length", "0");
    return w.Finish();
  }
  try {
    mux_.ServeHTTP(req, w);
  } catch (const std::exception& e) {
    detail::StdLog("http: panic serving " + remote_ + ": " + e.what());
    return false;
  } catch (...) {
    detail::StdLog("http: panic serving " + remote_ + ": unknown exception");
    return false;
  }
  return w.Finish();
}

// ---- the server ----

struct Server::State {
  struct Client {
    int fd = -1;
    std::thread thread;
    bool done = false;
  };
  std::mutex mu;
  CallerCheck check;  // set before serving, read-only after
  int listen_fd = -1;
  std::string listen_addr;
  uint16_t port = 0;
  bool stopping = false;
  bool serving = false;
  std::thread serve_thread;
  std::list<Client> clients;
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

void Server::SetCallerCheck(CallerCheck check) {
  std::lock_guard lock(state_->mu);
  state_->check = std::move(check);
}

base::Error Server::Listen(std::string_view addr) {
  // sendfile(2) has no MSG_NOSIGNAL: a client that goes away mid-file would
  // otherwise end the whole process with SIGPIPE instead of failing one write.
  struct sigaction current {};
  if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) ::signal(SIGPIPE, SIG_IGN);
  const std::string prefix = "listen tcp " + std::string(addr) + ": ";
  auto [hp, split_err] = base::SplitHostPort(addr);
  if (split_err) return base::Error("listen tcp: " + split_err.message());
  std::string host = hp.host, port = hp.port;
  int port_num = 0;
  if (!port.empty()) {
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), port_num);
    if (ec != std::errc() || p != port.data() + port.size()) {
      servent* se = getservbyname(port.c_str(), "tcp");
      if (se == nullptr) return base::Error("listen tcp: lookup port " + port + ": unknown port");
      port_num = ntohs(uint16_t(se->s_port));
    } else if (port_num < 0 || port_num > 65535) {
      return base::Error("listen tcp: address " + port + ": invalid port");
    }
  }

  sockaddr_storage ss{};
  socklen_t len = 0;
  bool dual = false;
  in_addr v4{};
  in6_addr v6{};
  if (host.empty() || host == "0.0.0.0" || host == "::") {
    dual = true;
  } else if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
  } else if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
  } else {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res); rc != 0) {
      return base::Error(prefix + "lookup " + host + ": " + gai_strerror(rc));
    }
    const addrinfo* pick = nullptr;
    for (auto* r = res; r != nullptr; r = r->ai_next) {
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
    freeaddrinfo(res);
    if (!found) return base::Error(prefix + "no suitable address found");
  }
  int family;
  if (dual || host.find(':') != std::string::npos) {
    family = AF_INET6;
    auto& a = reinterpret_cast<sockaddr_in6&>(ss);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(uint16_t(port_num));
    a.sin6_addr = dual ? in6addr_any : v6;
    len = sizeof a;
  } else {
    family = AF_INET;
    auto& a = reinterpret_cast<sockaddr_in&>(ss);
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port_num));
    a.sin_addr = v4;
    len = sizeof a;
  }
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Error(prefix + "socket: " + ErrnoText(errno));
  int one = 1, zero = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, dual ? &zero : &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    int err = errno;
    ::close(fd);
    return base::Error(prefix + "bind: " + ErrnoText(err));
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    ::close(fd);
    return base::Error(prefix + "listen: " + ErrnoText(err));
  }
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

base::Error Server::Serve() {
  auto st = state_;
  int lfd;
  {
    std::lock_guard lock(st->mu);
    if (st->listen_fd < 0) return base::Error("http: Server closed");
    if (st->stopping) return {};
    st->serving = true;
    lfd = st->listen_fd;
  }
  auto delay = std::chrono::milliseconds(0);
  base::Error result;
  while (true) {
    sockaddr_storage peer{};
    socklen_t plen = sizeof peer;
    int fd = ::accept4(lfd, reinterpret_cast<sockaddr*>(&peer), &plen, SOCK_CLOEXEC);
    // Threads of finished connections are joined here, so they don't pile up.
    std::list<State::Client> finished;
    {
      std::lock_guard lock(st->mu);
      for (auto it = st->clients.begin(); it != st->clients.end();) {
        auto next = std::next(it);
        if (it->done) finished.splice(finished.end(), st->clients, it);
        it = next;
      }
    }
    for (auto& c : finished) c.thread.join();
    if (fd < 0) {
      int err = errno;
      {
        std::lock_guard lock(st->mu);
        if (st->stopping) break;
      }
      if (err == EINTR || err == ECONNABORTED) continue;
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM || err == EAGAIN || err == EPROTO) {
        delay = delay.count() == 0 ? std::chrono::milliseconds(5) : std::min(delay * 2, std::chrono::milliseconds(1000));
        detail::StdLog("http: Accept error: accept tcp " + st->listen_addr + ": accept4: " + ErrnoText(err) +
                       "; retrying in " + std::to_string(delay.count()) + "ms");
        std::this_thread::sleep_for(delay);
        continue;
      }
      result = base::Error("accept tcp " + st->listen_addr + ": accept4: " + ErrnoText(err));
      break;
    }
    delay = std::chrono::milliseconds(0);
    int one = 1, idle = 15;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof idle);
    std::string remote = FormatAddr(peer);
    std::lock_guard lock(st->mu);
    if (st->stopping) {
      ::close(fd);
      break;
    }
    auto& client = st->clients.emplace_back();
    client.fd = fd;
    try {
      client.thread = std::thread([st, &client, fd, remote = std::move(remote), &mux = mux_] {
        Conn(fd, remote, mux, st->check).Serve();
        std::lock_guard lock(st->mu);
        ::close(client.fd);
        client.fd = -1;
        client.done = true;
      });
    } catch (const std::system_error&) {
      ::close(fd);
      st->clients.pop_back();
    }
  }
  std::lock_guard lock(st->mu);
  ::close(st->listen_fd);
  st->listen_fd = -1;
  st->serving = false;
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
    std::lock_guard lock(st->mu);
    st->stopping = true;
    if (st->listen_fd >= 0) ::shutdown(st->listen_fd, SHUT_RDWR);
    for (auto& c : st->clients) {
      if (c.fd >= 0) ::shutdown(c.fd, SHUT_RDWR);
    }
    serve_thread = std::move(st->serve_thread);
  }
  if (serve_thread.joinable()) serve_thread.join();
  std::list<State::Client> clients;
  {
    std::lock_guard lock(st->mu);
    clients.swap(st->clients);
  }
  for (auto& c : clients) c.thread.join();
}

base::Error ListenAndServe(std::string_view addr, ServeMux& mux) {
  Server server(mux);
  if (auto err = server.Listen(addr)) return err;
  return server.Serve();
}

}  // namespace platform::http
