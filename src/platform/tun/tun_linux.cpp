// Linux backend of the virtual interface: /dev/net/tun in TUN mode without
// packet information, with offload headers unless they are turned off.
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "base/errno_text.h"
#include "platform/tun/offload.h"
#include "platform/tun/tun.h"

namespace platform::tun {
namespace {

using base::OpError;

constexpr const char* kCloneDevice = "/dev/net/tun";
// The largest packet the device hands over: an IP packet of 64 KiB.
constexpr size_t kMaxSuperPacket = 65536;

// What the device may hand over, most first: the kernel refuses flags it does not know.
constexpr unsigned kOffloads[] = {
    TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6 | kTunUso4 | kTunUso6,
    TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6,
};

thread_local bool tlCut = false;
thread_local bool tlWaited = false;
thread_local std::function<void()> tlBeforeWait;

bool offloadFromEnv() {
  const char* v = std::getenv("TUNNEL_TUN_OFFLOAD");
  return v == nullptr || std::string_view(v) != "0";
}

class LinuxInterface final : public Interface {
 public:
  LinuxInterface(std::string name, int fd, int wake, bool vnet, bool offload, bool udpOffload)
      : name_(std::move(name)), fd_(fd), wake_(wake), vnet_(vnet), offload_(offload), join_(udpOffload) {
    if (vnet_) spill_.resize(kMaxSuperPacket);
  }
  ~LinuxInterface() override {
    Close();
    ::close(wake_);
  }

  const std::string& Name() const override { return name_; }

  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    std::lock_guard serial(read_mu_);
    // Outside Enter: what the hook does may take a while, and must not hold up a Close.
    if (!split_.Pending() && tlBeforeWait) tlBeforeWait();
    if (!Enter()) {
      // The rest of a super-packet is dropped, and what was gathered from it finished.
      if (split_.Pending()) {
        split_.Clear();
        if (tlBeforeWait) tlBeforeWait();
      }
      return {0, Closed("read")};
    }
    base::Result<size_t> r;
    for (;;) {
      // The rest of a super-packet goes first, one segment per read.
      if (split_.Pending()) {
        if (size_t n = split_.Next(buf)) {
          r.value = n;
          tlCut = true;
          break;
        }
      }
      tlCut = false;
      r = readRaw(buf);
      if (r.err || !vnet_) break;
      if (auto n = unwrap(buf, r.value)) {
        r.value = *n;
        tlCut = hdr_.gso_type != VIRTIO_NET_HDR_GSO_NONE;
        break;
      }
    }
    Leave();
    return r;
  }

  bool Offloading() const override { return offload_; }

  base::Result<size_t> Write(std::span<const uint8_t> buf) override {
    if (base::Error err = refuse(buf)) return {0, err};
    std::lock_guard serial(write_mu_);
    if (!Enter()) return {0, Closed("write")};
    // Packets we write need no work from the kernel: an all-zero offload header.
    static const virtio_net_hdr none{};
    iovec iov[2] = {{const_cast<virtio_net_hdr*>(&none), kVnetHdrSize}, {const_cast<uint8_t*>(buf.data()), buf.size()}};
    auto r = vnet_ ? writeRaw(iov, 2) : writeRaw(iov + 1, 1);
    if (!r.err && vnet_) r.value -= kVnetHdrSize;
    Leave();
    return r;
  }

  void WriteBatch(std::span<const std::span<const uint8_t>> pkts, const WriteFailed& failed) override {
    if (!offload_) return Interface::WriteBatch(pkts, failed);
    std::lock_guard serial(write_mu_);
    if (!Enter()) {
      for (size_t i = 0; i < pkts.size(); ++i) failed(Closed("write"));
      return;
    }
    for (auto p : pkts) {
      if (base::Error err = refuse(p)) {
        failed(err);
      } else {
        join_.Add(p);
      }
    }
    join_.Drain([&](std::span<const uint8_t> bytes, size_t packets) {
      iovec iov{const_cast<uint8_t*>(bytes.data()), bytes.size()};
      if (auto r = writeRaw(&iov, 1); r.err) {
        for (size_t i = 0; i < packets; ++i) failed(r.err);
      }
    });
    Leave();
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
  // An empty packet or one of neither IP version.
  base::Error refuse(std::span<const uint8_t> buf) const {
    if (buf.empty() || ((buf[0] >> 4) != 4 && (buf[0] >> 4) != 6)) return base::Error(OpError("write", name_, EINVAL));
    return {};
  }

  // One write of the given pieces as one packet; write_mu_ is held.
  base::Result<size_t> writeRaw(iovec* iov, int cnt) {
    for (;;) {
      ssize_t n = ::writev(fd_, iov, cnt);
      if (n >= 0) return {static_cast<size_t>(n), {}};
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return {0, base::Error(OpError("write", name_, errno))};
      // The kernel's queue towards the stack is full: wait until it takes more.
      pollfd fds[2] = {{fd_, POLLOUT, 0}, {wake_, POLLIN, 0}};
      if (::poll(fds, 2, -1) >= 0 && fds[1].revents != 0) return {0, Closed("write")};
    }
  }

  // One read from the device: with offload headers, the header goes to hdr_,
  // the packet to buf and whatever does not fit in buf to the spill buffer.
  base::Result<size_t> readRaw(std::span<uint8_t> buf) {
    iovec iov[3];
    int cnt = 0;
    if (vnet_) iov[cnt++] = {&hdr_, kVnetHdrSize};
    iov[cnt++] = {buf.data(), buf.size()};
    if (vnet_ && buf.size() < spill_.size()) iov[cnt++] = {spill_.data() + buf.size(), spill_.size() - buf.size()};
    // Under load a packet is usually waiting: try the read first and poll only
    // when the queue is empty, which halves the system calls per packet.
    tlWaited = false;
    for (;;) {
      ssize_t got = ::readv(fd_, iov, cnt);
      if (got >= 0) return {static_cast<size_t>(got), {}};
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return {0, base::Error(OpError("read", name_, errno))};
      tlWaited = true;
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      int n = ::poll(fds, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return {0, base::Error(OpError("read", name_, errno))};
      }
      // Close was called: the wake descriptor stays readable for good.
      if (fds[1].revents != 0) return {0, Closed("read")};
    }
  }

  // The packet in buf after its offload header: its length, with its checksum
  // completed; a super-packet is loaded for cutting and its first segment
  // written to buf. Nothing when the read gave nothing usable (dropped).
  std::optional<size_t> unwrap(std::span<uint8_t> buf, size_t got) {
    if (got < kVnetHdrSize) return std::nullopt;
    const size_t len = got - kVnetHdrSize;
    if (hdr_.gso_type == VIRTIO_NET_HDR_GSO_NONE) {
      // Longer than buf: handed on cut short, as a plain read would be.
      if (len > buf.size()) return buf.size();
      if (!CompleteChecksum(hdr_, buf.first(len))) return std::nullopt;
      return len;
    }
    // Whole in the spill buffer for cutting: the part read into buf goes in front.
    std::memcpy(spill_.data(), buf.data(), std::min(len, buf.size()));
    if (!split_.Load(hdr_, std::span(spill_).first(len))) return std::nullopt;
    size_t n = split_.Next(buf);
    if (n == 0) return std::nullopt;
    return n;
  }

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
  const bool vnet_;     // every read and write carries an offload header
  const bool offload_;  // and the kernel may hand over super-packets
  // Read side (under read_mu_): the last header, a super-packet being cut.
  virtio_net_hdr hdr_{};
  std::vector<uint8_t> spill_;
  Splitter split_;
  // Write side (under write_mu_): a batch being joined.
  Coalescer join_;
};

}  // namespace

bool LastReadWasCut() { return tlCut; }
bool LastReadWaited() { return tlWaited; }
void OnReadWait(std::function<void()> f) { tlBeforeWait = std::move(f); }

OpenResult Open(const std::string& name) { return OpenWith(name, offloadFromEnv()); }

OpenResult OpenWith(const std::string& name, bool offload) {
  if (name.empty() || name.size() >= IFNAMSIZ) return {nullptr, base::Error(OpError("create", name, EINVAL))};
  // A TUN device without multi-queue refuses a second attach with EBUSY, but
  // an existing interface of another kind or a detached persistent one would
  // be taken over or fail otherwise: any existing name counts as a busy unit.
  if (::if_nametoindex(name.c_str()) != 0) return {nullptr, base::Error(OpError("create", name, EBUSY))};
  int fd = ::open(kCloneDevice, O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return {nullptr, base::Error(OpError("open", kCloneDevice, errno))};
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | (offload ? IFF_VNET_HDR : 0);
  int rc = ::ioctl(fd, TUNSETIFF, &ifr);
  bool vnet = offload && rc == 0;
  if (rc < 0 && offload && errno == EINVAL) {
    // A driver without offload headers: the plain device.
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    rc = ::ioctl(fd, TUNSETIFF, &ifr);
  }
  if (rc < 0) {
    int err = errno;
    ::close(fd);
    return {nullptr, base::Error(OpError("create", name, err))};
  }
  bool offloading = false, udpOffload = false;
  if (vnet) {
    for (unsigned flags : kOffloads) {
      if (::ioctl(fd, TUNSETOFFLOAD, flags) == 0) {
        offloading = true;
        // A kernel that hands over UDP super-packets also takes them.
        udpOffload = (flags & kTunUso4) != 0;
        break;
      }
    }
    // Refused: the headers stay, and every packet arrives whole with its checksum done.
  }
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int err = errno;
    ::close(fd);
    return {nullptr, base::Error(OpError("eventfd", name, err))};
  }
  return {std::make_shared<LinuxInterface>(name, fd, wake, vnet, offloading, udpOffload), {}};
}

}  // namespace platform::tun
