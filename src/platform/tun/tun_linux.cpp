// Linux backend of the virtual interface: /dev/net/tun in TUN mode without
// packet information, with offload headers unless they are turned off.
#include <fcntl.h>
#include <linux/bpf.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "base/cores.h"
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
thread_local std::function<void()> tlOnEmpty;
thread_local bool tlTellsEmpty = false;
thread_local QueueRead tlQueue;

// The interface flags to try, most wanted first.
std::vector<short> tryFlags(bool offload, bool multi) {
  std::vector<short> out;
  for (short vnet : {short(offload ? IFF_VNET_HDR : 0), short(0)}) {
    for (short mq : {short(multi ? IFF_MULTI_QUEUE : 0), short(0)}) {
      const short f = static_cast<short>(IFF_TUN | IFF_NO_PI | vnet | mq);
      if (std::find(out.begin(), out.end(), f) == out.end()) out.push_back(f);
    }
  }
  return out;
}

// Attaches one more queue to the interface the first queue made, with its
// flags and offloads; -1 when the kernel refuses.
int attachQueue(ifreq ifr, unsigned offloads) {
  int fd = ::open(kCloneDevice, O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  if (::ioctl(fd, TUNSETIFF, &ifr) < 0 || (offloads != 0 && ::ioctl(fd, TUNSETOFFLOAD, offloads) < 0)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bpf_insn insn(uint8_t code, uint8_t dst, uint8_t src, int16_t off, int32_t imm) {
  bpf_insn i{};
  i.code = code;
  i.dst_reg = dst & 0x0f;
  i.src_reg = src & 0x0f;
  i.off = off;
  i.imm = imm;
  return i;
}

// A BPF map of the given kind and sizes; -1 when the kernel makes none.
int makeMap(bpf_map_type type, uint32_t key, uint32_t value, uint32_t entries) {
  bpf_attr attr{};
  attr.map_type = type;
  attr.key_size = key;
  attr.value_size = value;
  attr.max_entries = entries;
  return static_cast<int>(::syscall(__NR_bpf, BPF_MAP_CREATE, &attr, sizeof attr));
}

// Flows the interface remembers the queue of. A flow idle for long enough to
// be forgotten has no packet left in its old queue.
constexpr uint32_t kSteeredFlows = 8192;

// Puts each packet the kernel sends out on a queue of its flow: the IPv4
// addresses and protocol, and for TCP and UDP outside a later fragment the
// ports (the relay's own notion of a flow); anything not IPv4 goes to the
// first queue and takes no turn. Each flow keeps the queue it was first given, and new flows are given
// the queues in turn, so that a few busy flows share the readers out evenly
// (a hash of the flow would put two of them on one queue as often as not).
// Where the kernel keeps no such table, the queue is the hash of the flow.
// The kernel takes the program's result modulo the number of queues. False
// when the kernel does not run such programs.
bool steerByFlow(int fd) {
  constexpr uint8_t kMov = BPF_ALU64 | BPF_MOV | BPF_X, kMovK = BPF_ALU64 | BPF_MOV | BPF_K;
  constexpr uint8_t kXor = BPF_ALU64 | BPF_XOR | BPF_X, kAndK = BPF_ALU64 | BPF_AND | BPF_K;
  constexpr uint8_t kAddK = BPF_ALU64 | BPF_ADD | BPF_K;
  constexpr uint8_t kRshK = BPF_ALU64 | BPF_RSH | BPF_K, kLshK = BPF_ALU64 | BPF_LSH | BPF_K;
  constexpr uint8_t kJneK = BPF_JMP | BPF_JNE | BPF_K, kJeqK = BPF_JMP | BPF_JEQ | BPF_K;
  constexpr uint8_t kAbsB = BPF_LD | BPF_ABS | BPF_B, kAbsH = BPF_LD | BPF_ABS | BPF_H, kAbsW = BPF_LD | BPF_ABS | BPF_W;
  constexpr uint8_t kLdxW = BPF_LDX | BPF_MEM | BPF_W, kStxW = BPF_STX | BPF_MEM | BPF_W, kStW = BPF_ST | BPF_MEM | BPF_W;
  constexpr uint8_t kCall = BPF_JMP | BPF_CALL, kExit = BPF_JMP | BPF_EXIT;
  // The low and high halves of loading a map's address.
  auto mapLo = [](uint8_t dst, int mapFd) { return insn(BPF_LD | BPF_DW | BPF_IMM, dst, BPF_PSEUDO_MAP_FD, 0, mapFd); };
  const bpf_insn mapHi = insn(0, 0, 0, 0, 0);

  // r6 holds the packet for the loads (they put their value in r0), r7 the
  // hash, r8 the protocol, r9 the IPv4 header length. A load past the end of
  // the packet ends the program with 0.
  std::vector<bpf_insn> prog = {
      insn(kMov, 6, 1, 0, 0),                       // 0
      insn(kMovK, 7, 0, 0, 0),                      // 1
      insn(kAbsB, 0, 0, 0, 0),                      // 2: version and header length
      insn(kRshK, 0, 0, 0, 4),                      // 3
      insn(kJeqK, 0, 0, 2, 4),                      // 4: IPv4 -> 7
      insn(kMovK, 0, 0, 0, 0),                      // 5: anything else to the first queue
      insn(kExit, 0, 0, 0, 0),                      // 6
      insn(kAbsW, 0, 0, 0, 12),                     // 7: source address
      insn(kMov, 7, 0, 0, 0),                       // 8
      insn(kAbsW, 0, 0, 0, 16),                     // 9: destination address
      insn(kXor, 7, 0, 0, 0),                       // 10
      insn(kAbsB, 0, 0, 0, 9),                      // 11: protocol
      insn(kMov, 8, 0, 0, 0),                       // 12
      insn(kLshK, 0, 0, 0, 24),                     // 13
      insn(kXor, 7, 0, 0, 0),                       // 14
      insn(kJeqK, 8, 0, 1, 6),                      // 15: TCP -> 17
      insn(kJneK, 8, 0, 9, 17),                     // 16: not UDP -> 26
      insn(kAbsH, 0, 0, 0, 6),                      // 17: fragment offset
      insn(kAndK, 0, 0, 0, 0x1fff),                 // 18
      insn(kJneK, 0, 0, 6, 0),                      // 19: a later fragment -> 26
      insn(kAbsB, 0, 0, 0, 0),                      // 20
      insn(kAndK, 0, 0, 0, 0x0f),                   // 21
      insn(kLshK, 0, 0, 0, 2),                      // 22
      insn(kMov, 9, 0, 0, 0),                       // 23
      insn(BPF_LD | BPF_IND | BPF_W, 0, 9, 0, 0),   // 24: both ports
      insn(kXor, 7, 0, 0, 0),                       // 25
      insn(kMov, 0, 7, 0, 0),                       // 26: mixed into the low bits
      insn(BPF_ALU | BPF_MUL | BPF_K, 0, 0, 0, static_cast<int32_t>(0x9e3779b1u)),  // 27
      insn(BPF_ALU | BPF_MOV | BPF_X, 1, 0, 0, 0),  // 28
      insn(BPF_ALU | BPF_RSH | BPF_K, 1, 0, 0, 16),  // 29
      insn(BPF_ALU | BPF_XOR | BPF_X, 0, 1, 0, 0),  // 30
      insn(kExit, 0, 0, 0, 0),                      // 31: the hash (without a table)
  };
  auto load = [](const std::vector<bpf_insn>& code) {
    static const char kLicense[] = "GPL";
    bpf_attr attr{};
    attr.prog_type = BPF_PROG_TYPE_SOCKET_FILTER;
    attr.insns = reinterpret_cast<uintptr_t>(code.data());
    attr.insn_cnt = static_cast<uint32_t>(code.size());
    attr.license = reinterpret_cast<uintptr_t>(kLicense);
    return static_cast<int>(::syscall(__NR_bpf, BPF_PROG_LOAD, &attr, sizeof attr));
  };
  int progFd = -1;
  const int flows = makeMap(BPF_MAP_TYPE_LRU_HASH, 4, 4, kSteeredFlows);
  const int turn = flows < 0 ? -1 : makeMap(BPF_MAP_TYPE_ARRAY, 4, 4, 1);
  if (turn >= 0) {
    // r7 now holds the flow's hash, the key of its entry at fp-4; r8 the
    // queue a new flow gets, kept at fp-8.
    const std::vector<bpf_insn> table = {
        insn(kMov, 7, 0, 0, 0),                          // 31
        insn(kStxW, 10, 7, -4, 0),                       // 32: the key
        mapLo(1, flows), mapHi,                          // 33, 34
        insn(kMov, 2, 10, 0, 0),                         // 35
        insn(kAddK, 2, 0, 0, -4),                        // 36
        insn(kCall, 0, 0, 0, BPF_FUNC_map_lookup_elem),  // 37
        insn(kJeqK, 0, 0, 2, 0),                         // 38: a new flow -> 41
        insn(kLdxW, 0, 0, 0, 0),                         // 39: its queue
        insn(kExit, 0, 0, 0, 0),                         // 40
        mapLo(1, turn), mapHi,                           // 41, 42
        insn(kStW, 10, 0, -8, 0),                        // 43: the turn's key, 0
        insn(kMov, 2, 10, 0, 0),                         // 44
        insn(kAddK, 2, 0, 0, -8),                        // 45
        insn(kCall, 0, 0, 0, BPF_FUNC_map_lookup_elem),  // 46
        insn(kJeqK, 0, 0, 24, 0),                        // 47: no turn -> 72
        insn(kLdxW, 8, 0, 0, 0),                         // 48: the queue whose turn it is
        insn(kMov, 9, 8, 0, 0),                          // 49
        insn(kAddK, 9, 0, 0, 1),                         // 50
        insn(kStxW, 0, 9, 0, 0),                         // 51: the next flow's turn
        insn(kStxW, 10, 8, -8, 0),                       // 52
        mapLo(1, flows), mapHi,                          // 53, 54
        insn(kMov, 2, 10, 0, 0),                         // 55
        insn(kAddK, 2, 0, 0, -4),                        // 56
        insn(kMov, 3, 10, 0, 0),                         // 57
        insn(kAddK, 3, 0, 0, -8),                        // 58
        insn(kMovK, 4, 0, 0, BPF_NOEXIST),               // 59
        insn(kCall, 0, 0, 0, BPF_FUNC_map_update_elem),  // 60
        insn(kJeqK, 0, 0, 8, 0),                         // 61: remembered -> 70
        // Another packet of the flow, on another CPU, gave it a queue first
        // (or the table is full of flows too recent to forget).
        mapLo(1, flows), mapHi,                          // 62, 63
        insn(kMov, 2, 10, 0, 0),                         // 64
        insn(kAddK, 2, 0, 0, -4),                        // 65
        insn(kCall, 0, 0, 0, BPF_FUNC_map_lookup_elem),  // 66
        insn(kJeqK, 0, 0, 2, 0),                         // 67: none -> 70
        insn(kLdxW, 0, 0, 0, 0),                         // 68
        insn(kExit, 0, 0, 0, 0),                         // 69
        insn(kMov, 0, 8, 0, 0),                          // 70: the queue given
        insn(kExit, 0, 0, 0, 0),                         // 71
        insn(kMov, 0, 7, 0, 0),                          // 72: the hash
        insn(kExit, 0, 0, 0, 0),                         // 73
    };
    std::vector<bpf_insn> withTable(prog.begin(), prog.end() - 1);
    withTable.insert(withTable.end(), table.begin(), table.end());
    progFd = load(withTable);
  }
  // The program keeps its own references to the maps.
  if (flows >= 0) ::close(flows);
  if (turn >= 0) ::close(turn);
  if (progFd < 0) progFd = load(prog);
  if (progFd < 0) return false;
  // The interface keeps its own reference to the program.
  const bool ok = ::ioctl(fd, TUNSETSTEERINGEBPF, &progFd) == 0;
  ::close(progFd);
  return ok;
}

bool offloadFromEnv() {
  const char* v = std::getenv("TUNNEL_TUN_OFFLOAD");
  return v == nullptr || std::string_view(v) != "0";
}

// The read side of one receive queue: its descriptor and, with offload
// headers, the last header and a super-packet being cut (under mu).
struct RxQueue {
  explicit RxQueue(int fd, bool vnet) : fd(fd) {
    if (vnet) spill.resize(kMaxSuperPacket);
  }
  int fd;
  std::mutex mu;
  // Reads of this queue under way (0 or 1, as they are serialised): counted
  // apart from the other queues' so that readers do not meet at one lock or
  // one counter for every packet.
  alignas(64) std::atomic<int> inflight{0};
  virtio_net_hdr hdr{};
  std::vector<uint8_t> spill;
  Splitter split;
};

class LinuxInterface final : public Interface {
 public:
  // fds: the receive queues' descriptors, the first also for writing.
  LinuxInterface(std::string name, const std::vector<int>& fds, int wake, bool vnet, bool offload, bool udpOffload)
      : name_(std::move(name)), fd_(fds.front()), wake_(wake), vnet_(vnet), offload_(offload), join_(udpOffload) {
    for (int fd : fds) rx_.push_back(std::make_unique<RxQueue>(fd, vnet));
  }
  ~LinuxInterface() override {
    Close();
    ::close(wake_);
  }

  const std::string& Name() const override { return name_; }

  base::Result<size_t> Read(std::span<uint8_t> buf) override { return ReadQueue(0, buf); }
  size_t Queues() const override { return rx_.size(); }

  base::Result<size_t> ReadQueue(size_t q, std::span<uint8_t> buf) override {
    RxQueue& rx = *rx_.at(q);
    std::lock_guard serial(rx.mu);
    tlTellsEmpty = true;
    tlQueue = {q, rx_.size()};
    // Outside Enter: what the hook does may take a while, and must not hold up a Close.
    if (!rx.split.Pending() && tlBeforeWait) tlBeforeWait();
    if (!EnterRead(rx)) return closedRead(rx);
    base::Result<size_t> r;
    // Whether this read found the queue empty once and ran the empty hook.
    bool emptied = false;
    for (;;) {
      // The rest of a super-packet goes first, one segment per read.
      if (rx.split.Pending()) {
        if (size_t n = rx.split.Next(buf)) {
          r.value = n;
          tlCut = true;
          break;
        }
      }
      tlCut = false;
      bool empty = false;
      r = readRaw(rx, buf, tlOnEmpty && !emptied ? &empty : nullptr);
      if (empty) {
        // Nothing waits: what was gathered goes on before this thread sleeps,
        // outside Enter, as it may wait for the threads it hands it to.
        LeaveRead(rx);
        emptied = true;
        tlOnEmpty();
        if (!EnterRead(rx)) return closedRead(rx);
        continue;
      }
      if (emptied) tlWaited = true;
      if (r.err || !vnet_) break;
      if (auto n = unwrap(rx, buf, r.value)) {
        r.value = *n;
        tlCut = rx.hdr.gso_type != VIRTIO_NET_HDR_GSO_NONE;
        break;
      }
    }
    LeaveRead(rx);
    if (r.err && tlOnEmpty) tlOnEmpty();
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
    // Each output is written from where its packets lie, in one gathering
    // write. A join that fails is written again a packet at a time, so only
    // a packet that fails on its own is lost.
    join_.DrainPieces([&](std::span<const iovec> pieces, size_t packets) {
      auto r = writeRaw(pieces.data(), static_cast<int>(pieces.size()));
      if (r.err && packets == 1) failed(r.err);
      return !r.err;
    });
    Leave();
  }

  base::Error Close() override {
    std::unique_lock lk(mu_);
    if (closed_) return Closed("close");
    closed_ = true;
    closing_.store(true);
    uint64_t one = 1;
    // Wakes a waiting read; an eventfd write of 1 cannot fail short of overflow.
    [[maybe_unused]] ssize_t ignored = ::write(wake_, &one, sizeof one);
    // The descriptor is released only when no read or write uses it, so its
    // number cannot be reused under a running call.
    idle_.wait(lk, [this] {
      return inflight_ == 0 && std::all_of(rx_.begin(), rx_.end(), [](const auto& rx) { return rx->inflight.load() == 0; });
    });
    // The interface goes with its last queue.
    for (auto& rx : rx_) ::close(rx->fd);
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
  base::Result<size_t> writeRaw(const iovec* iov, int cnt) {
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

  // A read that met a closed interface (rx.mu held, outside Enter): the rest
  // of a super-packet is dropped, and what was gathered from it finished.
  base::Result<size_t> closedRead(RxQueue& rx) {
    if (rx.split.Pending()) {
      rx.split.Clear();
      if (tlBeforeWait) tlBeforeWait();
    }
    if (tlOnEmpty) tlOnEmpty();
    return {0, Closed("read")};
  }

  // One read from a queue: with offload headers, the header goes to its hdr,
  // the packet to buf and whatever does not fit in buf to its spill buffer.
  // With empty, an empty queue sets it and returns at once instead of waiting.
  base::Result<size_t> readRaw(RxQueue& rx, std::span<uint8_t> buf, bool* empty = nullptr) {
    iovec iov[3];
    int cnt = 0;
    if (vnet_) iov[cnt++] = {&rx.hdr, kVnetHdrSize};
    iov[cnt++] = {buf.data(), buf.size()};
    if (vnet_ && buf.size() < rx.spill.size()) {
      iov[cnt++] = {rx.spill.data() + buf.size(), rx.spill.size() - buf.size()};
    }
    // Under load a packet is usually waiting: try the read first and poll only
    // when the queue is empty, which halves the system calls per packet.
    tlWaited = false;
    for (;;) {
      ssize_t got = ::readv(rx.fd, iov, cnt);
      if (got >= 0) return {static_cast<size_t>(got), {}};
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return {0, base::Error(OpError("read", name_, errno))};
      tlWaited = true;
      if (empty != nullptr) {
        *empty = true;
        return {0, {}};
      }
      pollfd fds[2] = {{rx.fd, POLLIN, 0}, {wake_, POLLIN, 0}};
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
  std::optional<size_t> unwrap(RxQueue& rx, std::span<uint8_t> buf, size_t got) {
    if (got < kVnetHdrSize) return std::nullopt;
    const size_t len = got - kVnetHdrSize;
    if (rx.hdr.gso_type == VIRTIO_NET_HDR_GSO_NONE) {
      // Longer than buf: handed on cut short, as a plain read would be.
      if (len > buf.size()) return buf.size();
      if (!CompleteChecksum(rx.hdr, buf.first(len))) return std::nullopt;
      return len;
    }
    // Whole in the spill buffer for cutting: the part read into buf goes in front.
    std::memcpy(rx.spill.data(), buf.data(), std::min(len, buf.size()));
    if (!rx.split.Load(rx.hdr, std::span(rx.spill).first(len))) return std::nullopt;
    size_t n = rx.split.Next(buf);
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
  // Enter and Leave for a read of queue rx, without the lock: the count and
  // closing_ are each written before the other is looked at, so a Close
  // either sees the read counted or the read sees the Close.
  bool EnterRead(RxQueue& rx) {
    rx.inflight.fetch_add(1);
    if (!closing_.load()) return true;
    LeaveRead(rx);
    return false;
  }
  void LeaveRead(RxQueue& rx) {
    if (rx.inflight.fetch_sub(1) == 1 && closing_.load()) {
      std::lock_guard lk(mu_);
      idle_.notify_all();
    }
  }
  base::Error Closed(std::string_view op) const {
    std::string s;
    s.append(op).append(" ").append(name_).append(": file already closed");
    return base::Error(std::move(s));
  }

  const std::string name_;
  int fd_;  // the first queue's, which takes the writes
  const int wake_;
  std::mutex write_mu_;
  std::mutex mu_;
  std::condition_variable idle_;
  bool closed_ = false;
  std::atomic<bool> closing_{false};  // closed_, for reads that look without the lock
  int inflight_ = 0;  // writes under way
  const bool vnet_;     // every read and write carries an offload header
  const bool offload_;  // and the kernel may hand over super-packets
  // Read side: one per receive queue, the first on fd_.
  std::vector<std::unique_ptr<RxQueue>> rx_;
  // Write side (under write_mu_): a batch being joined.
  Coalescer join_;
};

}  // namespace

bool LastReadWasCut() { return tlCut; }
bool LastReadWaited() { return tlWaited; }
void OnReadWait(std::function<void()> f) { tlBeforeWait = std::move(f); }
void OnReadEmpty(std::function<void()> f) { tlOnEmpty = std::move(f); }
bool ReadsTellEmpty() { return tlTellsEmpty; }
QueueRead LastReadQueue() { return tlQueue; }

OpenResult Open(const std::string& name) { return OpenWith(name, offloadFromEnv()); }

OpenResult OpenWith(const std::string& name, bool offload) { return OpenQueues(name, offload, 1); }

OpenResult OpenDevice(const std::string& name) { return OpenQueues(name, offloadFromEnv(), base::HelperThreads()); }

OpenResult OpenQueues(const std::string& name, bool offload, size_t queues) {
  if (name.empty() || name.size() >= IFNAMSIZ) return {nullptr, base::Error(OpError("create", name, EINVAL))};
  // A TUN device without multi-queue refuses a second attach with EBUSY, but
  // an existing interface of another kind or a detached persistent one would
  // be taken over or fail otherwise: any existing name counts as a busy unit.
  if (::if_nametoindex(name.c_str()) != 0) return {nullptr, base::Error(OpError("create", name, EBUSY))};
  int fd = ::open(kCloneDevice, O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return {nullptr, base::Error(OpError("open", kCloneDevice, errno))};
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  // Most wanted first; a driver that does not know a flag refuses it with
  // EINVAL, and the next try goes without it.
  int rc = -1;
  for (short flags : tryFlags(offload, queues > 1)) {
    // A multi-queue open of an existing name would attach to it: the first
    // queue insists on making the interface.
    ifr.ifr_flags = static_cast<short>(flags | ((flags & IFF_MULTI_QUEUE) != 0 ? IFF_TUN_EXCL : 0));
    rc = ::ioctl(fd, TUNSETIFF, &ifr);
    if (rc == 0 || errno != EINVAL) break;
  }
  if (rc < 0) {
    int err = errno;
    ::close(fd);
    return {nullptr, base::Error(OpError("create", name, err))};
  }
  // The further queues attach with the same flags, less the insistence.
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags & ~IFF_TUN_EXCL);
  const short flags = ifr.ifr_flags;
  const bool vnet = (flags & IFF_VNET_HDR) != 0;
  unsigned offloads = 0;
  if (vnet) {
    for (unsigned f : kOffloads) {
      if (::ioctl(fd, TUNSETOFFLOAD, f) == 0) {
        offloads = f;
        break;
      }
    }
    // Refused: the headers stay, and every packet arrives whole with its checksum done.
  }
  std::vector<int> fds{fd};
  // Further queues only where the kernel takes our choice of queue per flow:
  // its own choice follows the queue each flow was last written to, and would
  // move a flow to another queue (and reader) while packets of it still wait
  // in the old one.
  if ((flags & IFF_MULTI_QUEUE) != 0 && queues > 1 && steerByFlow(fd)) {
    while (fds.size() < queues) {
      int more = attachQueue(ifr, offloads);
      if (more < 0) break;  // the queues so far serve
      fds.push_back(more);
    }
  }
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int err = errno;
    for (int f : fds) ::close(f);
    return {nullptr, base::Error(OpError("eventfd", name, err))};
  }
  const bool udpOffload = (offloads & kTunUso4) != 0;  // a kernel that hands over UDP super-packets also takes them
  return {std::make_shared<LinuxInterface>(name, fds, wake, vnet, offloads != 0, udpOffload), {}};
}

}  // namespace platform::tun
