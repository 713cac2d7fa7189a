// The writer of kind "conn": every line that passes its level goes over a
// network connection that the writer dials itself (TCP, UDP, a unix socket).
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>

#include "base/errno_text.h"
#include "base/record.h"
#include "logs/logger.h"
#include "logs/net.h"
#include "logs/writers.h"

namespace logs {

namespace {

// One dialled connection as a byte sink. Closing it keeps the object: a writer
// that goes on referring to a closed connection loses its lines quietly rather
// than writing to a descriptor number that may since belong to something else.
class netConn : public base::Writer {
 public:
  explicit netConn(int fd) : fd_(fd) {}
  ~netConn() override { Close(); }
  netConn(const netConn&) = delete;
  netConn& operator=(const netConn&) = delete;

  base::Error Write(std::span<const uint8_t> buf) override {
    if (fd_ < 0) return base::Error("use of closed network connection");
    // A peer that went away must not end the process with SIGPIPE.
    ssize_t n;
    do {
      n = ::send(fd_, buf.data(), buf.size(), MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return base::Error(base::OpError("write", "", errno));
    return {};
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

struct connSettings {
  bool ReconnectOnMsg = false;
  bool Reconnect = false;
  std::string Net;
  std::string Addr;
  int64_t Level = LevelDebug;
  static constexpr std::string_view kTypeName = "connWriter";
  static constexpr auto Fields() {
    return std::make_tuple(
        base::Field("ReconnectOnMsg", "reconnectOnMsg", &connSettings::ReconnectOnMsg),
        base::Field("Reconnect", "reconnect", &connSettings::Reconnect), base::Field("Net", "net", &connSettings::Net),
        base::Field("Addr", "addr", &connSettings::Addr), base::Field("Level", "level", &connSettings::Level));
  }
};

class connWriter : public sendingWriter<connSettings> {
 public:
  void Destroy() override {
    std::lock_guard<std::mutex> lk(mu_);
    if (innerWriter_) innerWriter_->Close();
  }

 protected:
  base::Error send(Time when, const std::string& msg) override {
    // The connection and its line writer are replaced inside a call, so calls
    // take turns; the line writer's own mutex would only cover the write.
    std::lock_guard<std::mutex> lk(mu_);
    bool connectNow;
    if (s_.Reconnect) {
      s_.Reconnect = false;
      connectNow = true;
    } else {
      connectNow = !innerWriter_ || s_.ReconnectOnMsg;
    }
    if (connectNow) {
      if (base::Error err = connect()) return err;
    }
    lg_->println(when, msg);  // a failed write is not reported: the line is lost
    if (s_.ReconnectOnMsg) innerWriter_->Close();
    return {};
  }

 private:
  base::Error connect() {
    if (innerWriter_) {
      lg_.reset();
      innerWriter_.reset();
    }
    auto [fd, err] = Dial(s_.Net, s_.Addr);
    if (err) return err;
    innerWriter_ = std::make_unique<netConn>(fd);
    lg_ = std::make_unique<logWriter>(*innerWriter_);
    return {};
  }

  std::mutex mu_;
  std::unique_ptr<netConn> innerWriter_;
  std::unique_ptr<logWriter> lg_;
};

}  // namespace

std::unique_ptr<Logger> NewConn() { return std::make_unique<connWriter>(); }

}  // namespace logs
