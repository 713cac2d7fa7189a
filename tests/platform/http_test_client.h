#pragma once
// A raw HTTP/1.1 client over a loopback socket for the server tests: it sends
// bytes exactly as written and reads replies one at a time.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/fd.h"

namespace http_test {

struct Reply {
  std::string status_line;
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool ok = false;  // a whole reply was read

  bool Has(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (strcasecmp(k.c_str(), std::string(name).c_str()) == 0) return true;
    }
    return false;
  }
  std::string Get(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (strcasecmp(k.c_str(), std::string(name).c_str()) == 0) return v;
    }
    return {};
  }
};

class Client {
 public:
  // Connects to host:port; `source` binds the local address first when given.
  explicit Client(uint16_t port, const char* host = "127.0.0.1", const char* source = nullptr) {
    fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    timeval tv{10, 0};  // no test waits longer than this for a byte
    ::setsockopt(fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (source != nullptr) {
      sockaddr_in src{};
      src.sin_family = AF_INET;
      inet_pton(AF_INET, source, &src.sin_addr);
      ::bind(fd(), reinterpret_cast<sockaddr*>(&src), sizeof src);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, host, &a.sin_addr);
    connected_ = ::connect(fd(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }

  bool connected() const { return connected_; }
  int fd() const { return fd_.get(); }

  void Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd(), data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(size_t(n));
    }
  }

  // Reads one reply. A HEAD reply (head = true) and 1xx/204/304 have no body.
  Reply Read(bool head = false) {
    Reply r;
    std::string head_text;
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return r;
    }
    head_text = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    size_t line_end = head_text.find("\r\n");
    r.status_line = head_text.substr(0, line_end);
    if (r.status_line.size() >= 12) r.status = std::stoi(r.status_line.substr(9, 3));
    size_t pos = line_end == std::string::npos ? head_text.size() : line_end + 2;
    while (pos < head_text.size()) {
      size_t e = head_text.find("\r\n", pos);
      if (e == std::string::npos) e = head_text.size();
      std::string line = head_text.substr(pos, e - pos);
      size_t colon = line.find(':');
      std::string v = line.substr(colon + 1);
      while (!v.empty() && v[0] == ' ') v.erase(0, 1);
      r.headers.emplace_back(line.substr(0, colon), v);
      pos = e + 2;
    }
    if (head || r.status / 100 == 1 || r.status == 204 || r.status == 304) {
      r.ok = true;
      return r;
    }
    if (strcasecmp(r.Get("Transfer-Encoding").c_str(), "chunked") == 0) {
      while (true) {
        size_t le;
        while ((le = buf_.find("\r\n")) == std::string::npos) {
          if (!Fill()) return r;
        }
        size_t n = std::stoul(buf_.substr(0, le), nullptr, 16);
        while (buf_.size() < le + 2 + n + 2) {
          if (!Fill()) return r;
        }
        r.body += buf_.substr(le + 2, n);
        buf_.erase(0, le + 2 + n + 2);
        if (n == 0) break;
      }
    } else if (r.Has("Content-Length")) {
      size_t n = std::stoul(r.Get("Content-Length"));
      while (buf_.size() < n) {
        if (!Fill()) return r;
      }
      r.body = buf_.substr(0, n);
      buf_.erase(0, n);
    } else {
      while (Fill()) {
      }
      r.body = std::move(buf_);
      buf_.clear();
    }
    r.ok = true;
    return r;
  }

  // Everything until the server closes (or the time-out).
  std::string ReadToEnd() {
    while (Fill()) {
    }
    return std::exchange(buf_, {});
  }

  // True when the server has closed the connection (nothing more to read).
  bool PeerClosed() {
    if (!buf_.empty()) return false;
    return !Fill();
  }

 private:
  bool Fill() {
    char tmp[65536];
    ssize_t n;
    // With a receive time-out set, an interrupted wait is not restarted by
    // the kernel: it comes back as EINTR, which is no end of the reply.
    do n = ::recv(fd(), tmp, sizeof tmp, 0);
    while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    buf_.append(tmp, size_t(n));
    return true;
  }

  base::Fd fd_;
  bool connected_ = false;
  std::string buf_;
};

// One request on a fresh connection.
inline Reply Exchange(uint16_t port, std::string_view request, bool head = false) {
  Client c(port);
  c.Send(request);
  return c.Read(head);
}

}  // namespace http_test
