// Linux backend of the virtual interface: /dev/net/tun in TUN mode without
// packet information.
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "platform/sys/errno_text.h"
#include "platform/tun/tun.h"

namespace platform::tun {
namespace {

using sys::OpError;

constexpr const char* kCloneDevice = "/dev/net/tun";

class LinuxInterface final : public Interface {
 public:
  LinuxInterface(std::string name, int fd, int wake) : name_(std::move(name)), fd_(fd), wake_(wake) {}
  ~LinuxInterface() override {
    Close();
    ::close(wake_);
  }

  const std::string& Name() const override { return name_; }

  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    std::lock_guard serial(read_mu_);
    if (!Enter()) return {0, Closed("read")};
    base::Result<size_t> r;
    // Under load a packet is usually waiting: try the read first and poll only
    // when the queue is empty, which halves the system calls per packet.
    for (ssize_t got; (got = ::read(fd_, buf.data(), buf.size())) >= 0 || errno == EINTR;) {
      if (got >= 0) {
        Leave();
        return {static_cast<size_t>(got), {}};
      }
    }
    if (errno != EAGAIN) {
      r.err = base::Error(OpError("read", name_, errno));
      Leave();
      return r;
    }
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      int n = ::poll(fds, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        r.err = base::Error(OpError("read", name_, errno));
        break;
      }
      if (fds[1].revents != 0) {
        // Close was called: the wake descriptor stays readable for good.
        r.err = Closed("read");
        break;
      }
      if (fds[0].revents == 0) continue;
      ssize_t got = ::read(fd_, buf.data(), buf.size());
      if (got < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        r.err = base::Error(OpError("read", name_, errno));
        break;
      }
      r.value = static_cast<size_t>(got);
      break;
    }
    Leave();
    return r;
  }

  base::Result<size_t> Write(std::span<const uint8_t> buf) override {
    if (buf.empty()) return {0, base::Error(OpError("write", name_, EINVAL))};
    uint8_t version = buf[0] >> 4;
    if (version != 4 && version != 6) return {0, base::Error(OpError("write", name_, EINVAL))};
    std::lock_guard serial(write_mu_);
    if (!Enter()) return {0, Closed("write")};
    base::Result<size_t> r;
    for (;;) {
      ssize_t n = ::write(fd_, buf.data(), buf.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) {
          // The kernel's queue towards the stack is full: wait until it takes more.
          pollfd fds[2] = {{fd_, POLLOUT, 0}, {wake_, POLLIN, 0}};
          if (::poll(fds, 2, -1) >= 0 && fds[1].revents != 0) {
            r.err = Closed("write");
            break;
          }
          continue;
        }
        r.err = base::Error(OpError("write", name_, errno));
        break;
      }
      r.value = static_cast<size_t>(n);
      break;
    }
    Leave();
    return r;
  }

  base::Error Close() override {
    std::unique_lock lk(mu_);
    if (closed_) return Closed("close");
    closed_ = true;
    uint64_t one = 1;
    // Wakes a waiting read; an eventfd write of 1 cannot fail short of overflow.
    [[maybe_unused]] ssize_t ignored = ::write(wake_, &one, sizeof one);
    // The descriptor is released only when no read or write uses it, so its
    // number cannot be reused under a running call.
    idle_.wait(lk, [this] { return inflight_ == 0; });
    ::close(fd_);
    fd_ = -1;
    return {};
  }

 private:
  bool Enter() {
    std::lock_guard lk(mu_);
    if (closed_) return false;
    ++inflight_;
    return true;
  }
  void Leave() {
    std::lock_guard lk(mu_);
    if (--inflight_ == 0) idle_.notify_all();
  }
  base::Error Closed(std::string_view op) const {
    std::string s;
    s.append(op).append(" ").append(name_).append(": file already closed");
    return base::Error(std::move(s));
  }

  const std::string name_;
  int fd_;
  const int wake_;
  std::mutex read_mu_, write_mu_;
  std::mutex mu_;
  std::condition_variable idle_;
  bool closed_ = false;
  int inflight_ = 0;
};

}  // namespace

OpenResult Open(const std::string& name) {
  if (name.empty() || name.size() >= IFNAMSIZ) return {nullptr, base::Error(OpError("create", name, EINVAL))};
  // A TUN device without multi-queue refuses a second attach with EBUSY, but
  // an existing interface of another kind or a detached persistent one would
  // be taken over or fail otherwise: any existing name counts as a busy unit.
  if (::if_nametoindex(name.c_str()) != 0) return {nullptr, base::Error(OpError("create", name, EBUSY))};
  int fd = ::open(kCloneDevice, O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return {nullptr, base::Error(OpError("open", kCloneDevice, errno))};
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
    int err = errno;
    ::close(fd);
    return {nullptr, base::Error(OpError("create", name, err))};
  }
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int err = errno;
    ::close(fd);
    return {nullptr, base::Error(OpError("eventfd", name, err))};
  }
  return {std::make_shared<LinuxInterface>(name, fd, wake), {}};
}

}  // namespace platform::tun
