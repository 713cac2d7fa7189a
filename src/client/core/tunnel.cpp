// The packet relay and the set-up that installs it.
//
// Pipeline map (one activation). Each arrow is a hand-over; "no queue" means
// the next step runs on the same thread before the next packet is taken.
//
//   machine -> node
//     device reader threads (common::Device::read; one per receive queue of
//     the interface, up to four, each owning its queue's read side; the
//     kernel puts all packets of a flow on one queue, new flows on the
//     queues in turn, so a flow is read by one thread, in order; the steps
//     below run on each reader at the same time, with their per-thread
//     state; a buffer of the lease's MTU, at
//     least 2048 bytes, per packet,
//     taken from those the sealers hand back once the frame is sent, so
//     the steady state allocates nothing)
//       TUN read of one packet (one system call; a packet cut short is
//       dropped). With offloads the kernel hands over TCP and UDP
//       super-packets of up to 64 KiB in one read; the interface keeps one
//       and cuts the next MTU-sized segment (headers and checksums redone)
//       into the reader's buffer on each read, so a segment costs a copy and
//       a checksum pass instead of a system call.
//       -> onDeviceData, no queue: header checks, a counted copy of the
//          published State (one short lock), the node-address and direct
//          prefix checks on the address bytes
//       -> the sealer of the packet's flow (one sealer per receive queue
//          where their numbers match, else a hash of the flow): its queue
//          (512 packets; the reader waits while it is full) takes the
//          packet's buffer itself,
//          no copy. While super-packets of several flows come in faster
//          than they are read (the read of one found it waiting, and the one
//          before was of another flow), the segments of one go to the queue
//          16 at a time (Handover), the rest at the start of the next read
//          that is not of that super-packet: a few wake-ups per super-packet,
//          the sealer starting while the reader still cuts, the reader only
//          cutting and the other sealers sealing the other flows. A packet
//          read on its own while packets come back to back is held with the
//          others for their sealers (Gathered) until the read that finds the
//          queue empty, 16 for one sealer or 32 in all: one hand-over and at
//          most one wake-up per chunk. Otherwise,
//          while the sealer sleeps with nothing queued, the reader seals the
//          packet itself, with the sealer's context:
//          - a lone packet on a quiet link (none in the last 50 us) is sent
//            at once, which spares it a wake-up;
//          - the segments of a super-packet for the main node (an unhurried
//            link, or the only busy flow of the receive queue) are sealed
//            straight into the link's send queue, up to 32 KiB of frames at
//            a time (16 KiB while the reader is behind, as for a sealer
//            below, since the send thread then sends), the rest at the start
//            of the next read that is not of that super-packet: no hand-over
//            and wake-up of a sealer and back, and nothing is held while the
//            reader waits.
//     sealing threads (Sealer; up to four, each with its own sealing
//       contexts) take their queue in order, up to 64 packets at a time
//       -> Peer::WriteFilled -> smux Stream::WriteFilled: the packets for the
//          main node, up to 16 KiB of frames at a time, are sealed (one
//          ChaCha20-Poly1305 pass each, no allocation, no copy) straight into
//          room for one PSH frame reserved in the session's bounded send
//          queue (256 KiB; the writer waits while it is full). The queue's
//          lock is held only to reserve and to hand the frame over, so the
//          send thread sends what went before while the rest are sealed; on
//          a quiet link, or in the first writes of a burst while the send
//          thread sleeps, the writing thread puts the frame on the socket
//          itself, never waiting for it, unless it is a reader sealing a
//          stream itself that is behind its interface (the last three
//          super-packets were waiting for it): then the send thread sends. A
//          packet for a direct node is sealed on its own into its link's
//          queue, the frames before it first.
//     smux send thread (owns the socket's write side) takes every frame
//     handed over at the queue's front and writes them with one system call;
//     a writer wakes it only while it sleeps.
//     One flow always takes one reader and one sealer, so its packets keep
//     their order.
//
//   node -> machine
//     smux receive thread (owns the socket's read side and a 128 KiB read
//     buffer) parses the session's frames and copies each payload into its
//     stream's chunks (256 KiB each, bounded by the session's 4 MiB budget),
//     the payloads of one receive call under one lock of the stream
//       -> the peer's connect-loop thread (PeerConn::run; owns the TCP
//          connection, the session and three buffers) takes the stream's
//          oldest chunk with one read, by swapping a buffer for it (the frame
//          the last read cut off is put in front of it, no other copy), opens
//          every whole frame in it in place and hands the packets over in
//          order: from its own thread when the stream held no more than a
//          chunk, else through the
//          peer's delivery thread, which holds up to two runs, so it finds
//          the next one ready when it ends one (the next read goes to the next
//          buffer and is opened while those runs are written). A long run of
//          that kind is opened on several threads: the loop opens its share
//          and goes on reading, the frame openers open theirs, and the
//          delivery thread waits for them before it hands the run on. Waiting
//          threads look a while before they sleep (an opener, and the loop
//          for room at the delivery thread, about a run's time), so under
//          load the hand-overs cost no wake-ups
//       -> onData, no queue: header check, the thread's State copy (taken
//          again only after a publication, let go at the end of a run), then
//          - while more packets of the same read follow, the packet joins
//            this thread's batch (DownBatch) where it lies, no copy;
//          - at the last one the batch, this packet included, is written: one
//            TUN write per super-packet (consecutive in-order segments of one
//            TCP flow joined, with an offload header) or per other packet;
//            a lone packet is written straight from the receive buffer.
//          Nothing is held once a read's packets are handed over, so nothing
//          waits while the thread sleeps, and the buffer is reused only then.
//
//   a failed write to the main node (reader or sealer, whichever wrote it)
//     -> resetDevice: the device reset, asked for the interface the packet
//        was read from (Job::iface), once per failure of the link; the
//        first request for the interface being served runs the reset on
//        its thread, every other one returns at once and its packet is
//        dropped. The reset closes the old interface first (its readers
//        end) and starts the new one's readers last.
//
// The activation (Start, Close) runs on a control request's thread under the
// control server's activation lock; the relay never takes that lock.
#include "client/core/tunnel.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <utility>

#include "base/cores.h"
#include "base/format.h"
#include "base/spin.h"
#include "common/logger.h"
#include "common/packet.h"
#include "common/protocol.h"
#include "platform/smux/smux.h"
#include "platform/tun/tun.h"

namespace core {

namespace {

constexpr size_t kDataKeySize = 32;
constexpr size_t kCipherPrefix = 5;
// Packets a sealing thread holds at most before the device reader waits.
constexpr size_t kSealQueue = 512;
// Segments of a super-packet handed to their sealer at once: enough to spare
// wake-ups, few enough that sealing starts while the reader still cuts.
constexpr size_t kHandOverChunk = 16;
// Packets read one per read that a device reader holds at most for all
// sealers together: a sealer whose share grows slowly still gets them soon.
constexpr size_t kGatherLimit = 2 * kHandOverChunk;
// Bytes of frames a sealer, or a reader sealing a super-packet itself, seals
// into the link's send queue at a time: the send thread sends the ones before
// while the rest are sealed, which a single stream's speed needs.
constexpr size_t kSealerEarly = 16 * 1024;
// Bytes of frames a reader that seals a super-packet itself, and is not
// behind its interface, writes at a time: it also sends them itself, so an
// early write gains nothing, and a larger one costs fewer system calls (and
// wake-ups of the far end) per byte. No more than the link's largest frame.
constexpr size_t kOwnWrite = 32 * 1024;
// Super-packets read in a row without waiting after which a reader that seals
// a stream itself leaves the socket writes to the link's send thread: a
// stream that outruns the reader then gets two threads, while a paced one,
// whose super-packets come a few at a time, still costs no wake-ups.
constexpr int kBehindReads = 3;

// The flow of an IPv4 packet: its addresses, protocol and, for TCP and UDP,
// its ports (absent in a fragment after the first). Packets of one flow get
// one number, so they take one sealing thread and keep their order.
size_t flowOf(std::span<const uint8_t> p) {
  auto be32 = [&](size_t at) {
    return uint32_t{p[at]} << 24 | uint32_t{p[at + 1]} << 16 | uint32_t{p[at + 2]} << 8 | p[at + 3];
  };
  uint64_t h = uint64_t{be32(12)} << 32 | be32(16);
  h ^= uint64_t{p[9]} << 17;
  const size_t ihl = size_t{p[0] & 0x0fu} * 4;
  const bool firstFragment = (p[6] & 0x1f) == 0 && p[7] == 0;
  if ((p[9] == 6 || p[9] == 17) && firstFragment && p.size() >= ihl + 4) h ^= uint64_t{be32(ihl)} << 7;
  h *= 0x9e3779b97f4a7c15ull;
  return static_cast<size_t>(h >> 32);
}

// The sealer of a packet's flow. The interface gives new flows its queues in
// turn and reads each flow from one queue: with a sealer per queue, the
// queue the packet came from picks it, so the flows spread over the sealers
// as evenly as over the readers (a hash of each would put two busy flows on
// one sealer as often as not). Otherwise (one queue, or a packet that came
// from no queue) a hash of the flow picks it.
size_t sealerOf(size_t flow, size_t sealers) {
  const platform::tun::QueueRead q = platform::tun::LastReadQueue();
  return q.count == sealers ? q.index : flow % sealers;
}

// Writes the sealed frames of the jobs' packets, back to back, made right
// where the link queues them for sending (no copy), with sealing context
// `key`; `bytes` is their total length.
template <class Jobs>
base::Error writeSealed(Peer& link, const Jobs& jobs, size_t bytes, const common::ChaCha20Poly1305& key) {
  auto seal = [&](std::span<uint8_t> room) {
    // One lock of the context for the whole run, not one per packet.
    const common::ChaCha20Poly1305::SealRun run(key);
    size_t used = 0;
    for (const auto& job : jobs) used += common::TunnelPacket::EncodeV2To(job.packet, key, room.subspan(used)).size();
    return used;
  };
  return link.WriteFilled(bytes, seal).err;
}

// The bytes of the frame that carries a packet.
size_t frameBytes(const std::vector<uint8_t>& packet) { return packet.size() + common::kDataOverhead; }

// The device reset that a packet read from interface `iface` of the
// activation's device asks for when its write to the main node failed. The
// device carries out the first request for the interface it serves and drops
// the rest (those of the same interface, and of one replaced since). The
// relay asks only once for each failure of the link (a connection lost or an
// attempt that failed): until the link has tried again, a fresh interface
// cannot help, so the interface is replaced at the link's dialling pace, not
// at the pace of the packets that keep failing meanwhile.
void resetDevice(const Tunnel::State& s, uint64_t iface) {
  if (iface != s.dev->Generation()) return;  // read from an interface replaced since
  const uint64_t failures = s.lconn->Failures();
  uint64_t last = s.resetAtFailure->load();
  if (last == failures || !s.resetAtFailure->compare_exchange_strong(last, failures)) return;
  (void)s.dev->Reset(iface);
}

// Seals the jobs, a run for the main node of one activation whose frames
// take `bytes`, into its link with the activation's sealing context `w`. A
// failed write, on a link still open, is logged and resets the device.
template <class Jobs>
void writeMain(const Jobs& jobs, size_t bytes, size_t w) {
  const Tunnel::State& s = *jobs.front().s;
  const base::Error werr = writeSealed(*s.lconn, jobs, bytes, *s.mainSealers[w]);
  if (!werr || s.lconn->IsClose()) return;
  common::LogError("write to udp", werr);
  // A sealer's run may hold packets of interfaces before and after a reset:
  // the newest one is the interface the failure speaks of.
  uint64_t iface = 0;
  for (const auto& job : jobs) iface = std::max(iface, job.iface);
  resetDevice(s, iface);
}

// Gives the jobs' packet buffers back to their devices, once sealed.
template <class Jobs>
void recycle(Jobs&& jobs) {
  for (auto& job : jobs) {
    if (job.s->dev) job.s->dev->Recycle(std::move(job.packet));
  }
}

// The flow of the super-packet this reader thread cut last: while every
// super-packet it reads is of one flow, that flow is the only busy one on its
// receive queue.
thread_local size_t tlLastSuperFlow = 0;
// Super-packets this reader thread read in a row that were waiting for it
// (the read did not wait): from kBehindReads on it is behind its interface.
thread_local int tlReadsBehind = 0;
bool readerBehind() { return tlReadsBehind >= kBehindReads; }
thread_local bool tlUpHooked = false;
thread_local bool tlReaderHooked = false;
// A device reader's (or a node packet thread's) copy of the published State,
// and the publication it is.
struct ReaderState {
  const void* tunnel = nullptr;
  uint64_t published = 0;
  std::shared_ptr<const Tunnel::State> s;
};
thread_local ReaderState tlReaderState;

// A CIDR text parsed as the platform's parser does: an IPv4 or IPv6 address,
// "/", and a prefix length of decimal digits (leading zeros allowed) within
// the address size.
bool parseCIDR(const std::string& text, int* family, uint8_t network[16], int* bits) {
  const auto slash = text.find('/');
  if (slash == std::string::npos) return false;
  const std::string addr = text.substr(0, slash);
  const std::string len = text.substr(slash + 1);
  if (len.empty()) return false;
  int n = 0;
  for (char c : len) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
    if (n > 128) return false;  // beyond any address size; also keeps n from overflowing
  }
  uint8_t buf[16] = {};
  int size = 0;
  if (addr.find(':') == std::string::npos) {
    if (inet_pton(AF_INET, addr.c_str(), buf) != 1) return false;
    *family = AF_INET;
    size = 4;
  } else {
    if (inet_pton(AF_INET6, addr.c_str(), buf) != 1) return false;
    *family = AF_INET6;
    size = 16;
  }
  if (n > size * 8) return false;
  for (int i = 0; i < size; i++) {
    const int keep = std::min(8, std::max(0, n - i * 8));
    buf[i] &= static_cast<uint8_t>(keep == 0 ? 0 : 0xff << (8 - keep));
  }
  std::memset(network, 0, 16);
  std::memcpy(network, buf, size);
  *bits = n;
  return true;
}

}  // namespace

// One sealing thread and its queue. The device reader hands each packet to
// the sealer of its flow, and a sealer takes its queue in order, so the
// packets of one flow reach the wire in the order they were read.
class Tunnel::Sealer {
 public:
  Sealer(Tunnel& tunnel, size_t index) : tunnel_(tunnel), index_(index), thread_([this] { loop(); }) {}
  ~Sealer() { Stop(); }

  // Sends what is queued, then ends the thread; later jobs are dropped.
  void Stop() {
    {
      std::lock_guard l(mu_);
      stop_ = true;
    }
    work_.notify_all();
    space_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  // Queues a job, waiting while the queue is full; a job whose activation has
  // ended (live no longer names it) is dropped instead, as is any after Stop.
  // While this sealer is asleep with nothing queued, the job is not queued
  // when the link is quiet (no packet just before) or the packet is a segment
  // of a super-packet: false tells the caller to send it itself. That spares
  // a lone packet the wake-up of this thread, and a super-packet's segments,
  // which the reader cuts without a system call, a hand-over each. Nothing of
  // the flow is on its way then, so the order holds.
  bool Push(Job& job, const std::atomic<uint64_t>& live, bool segment) {
    std::unique_lock l(mu_);
    if (leftToCaller(*job.s, live, segment)) return false;
    queue(l, std::span(&job, 1), live);
    return true;
  }
  // Whether a packet that is no segment, with none of its reader's held for
  // this sealer, is left to the caller to send itself, as Push would leave it;
  // if not, the caller queues it later with PushAll.
  bool LeavesToCaller(const Job& job, const std::atomic<uint64_t>& live) {
    std::lock_guard l(mu_);
    return leftToCaller(*job.s, live, false);
  }
  // Queues jobs of one activation together, in order, as Push does one,
  // and empties `jobs` (those of an activation that ended are not taken).
  void PushAll(std::vector<Job>& jobs, const std::atomic<uint64_t>& live) {
    if (jobs.empty()) return;
    {
      std::unique_lock l(mu_);
      lastPush_ = std::chrono::steady_clock::now();
      queue(l, jobs, live);
    }
    jobs.clear();
  }
  size_t index() const { return index_; }
  // Lets a reader that waits for room look at the activation again.
  void WakeWaiters() {
    std::lock_guard l(mu_);
    space_.notify_all();
  }

 private:
  // Under mu_: whether a packet of activation s that comes now is left to its
  // reader to seal; notes its time.
  bool leftToCaller(const State& s, const std::atomic<uint64_t>& live, bool segment) {
    const auto now = std::chrono::steady_clock::now();
    const bool quiet = now - lastPush_ >= kQuietGap;
    lastPush_ = now;
    return (quiet || segment) && waiting_ && q_.empty() && !stop_ && live.load() == s.generation;
  }

  // Under mu_: waits for room, then queues the jobs and wakes the thread.
  void queue(std::unique_lock<std::mutex>& l, std::span<Job> jobs, const std::atomic<uint64_t>& live) {
    const uint64_t gen = jobs.front().s->generation;
    space_.wait(l, [&] { return q_.size() < kSealQueue || stop_ || live.load() != gen; });
    if (stop_ || live.load() != gen) return;
    for (Job& job : jobs) q_.push_back(std::move(job));
    queued_.store(q_.size(), std::memory_order_release);
    const bool wake = waiting_;
    l.unlock();
    if (wake) work_.notify_one();
  }

  void loop() {
    std::vector<Job> batch;
    batch.reserve(kBatch);
    std::unique_lock l(mu_);
    for (;;) {
      if (q_.empty() && !stop_) {
        // A reader handing over the next chunk may be at it right now: look
        // for it a moment before sleeping, which spares the reader a
        // wake-up call. Only a moment: under load the chunks come a few
        // dozen reads apart, and a longer look that finds nothing (at the
        // end of every burst, such as each super-packet of a stream at a
        // steady rate) costs more than the wake-ups it spares.
        l.unlock();
        base::SpinUntil([&] { return queued_.load(std::memory_order_acquire) != 0; }, kLookBeforeSleep);
        l.lock();
      }
      waiting_ = true;
      work_.wait(l, [&] { return !q_.empty() || stop_; });
      waiting_ = false;
      if (q_.empty()) return;
      const bool wasFull = q_.size() >= kSealQueue;
      while (!q_.empty() && batch.size() < kBatch) {
        batch.push_back(std::move(q_.front()));
        q_.pop_front();
      }
      queued_.store(q_.size(), std::memory_order_release);
      l.unlock();
      if (wasFull) space_.notify_all();
      for (size_t i = 0; i < batch.size();) {
        const Job& job = batch[i];
        if (job.dc) {
          tunnel_.send(job, index_);
          i++;
          continue;
        }
        // The run of packets for the same main node, up to kSealerEarly bytes
        // of frames (at least one packet), sealed into the link together.
        size_t j = i, bytes = 0;
        for (; j < batch.size() && !batch[j].dc && batch[j].s == job.s; j++) {
          const size_t frame = frameBytes(batch[j].packet);
          if (j > i && bytes + frame > kSealerEarly) break;
          bytes += frame;
        }
        writeMain(std::span(batch).subspan(i, j - i), bytes, index_);
        i = j;
      }
      recycle(batch);
      batch.clear();  // the jobs' States are let go without the lock
      l.lock();
    }
  }

  static constexpr size_t kBatch = 64;
  static constexpr auto kLookBeforeSleep = std::chrono::microseconds(1);
  // A packet that comes sooner than this after the previous one is queued.
  static constexpr auto kQuietGap = std::chrono::microseconds(50);

  Tunnel& tunnel_;
  const size_t index_;
  std::mutex mu_;
  std::condition_variable work_, space_;
  std::deque<Job> q_;
  std::atomic<size_t> queued_{0};  // q_.size(), for looking without the lock
  std::chrono::steady_clock::time_point lastPush_;
  bool waiting_ = false;
  bool stop_ = false;
  std::thread thread_;  // last: it uses the members above
};

DirectPrefix DirectPrefix::Parse(const std::string& text) {
  DirectPrefix p;
  const auto slash = text.find('/');
  if (slash == std::string::npos || text.find('/', slash + 1) != std::string::npos) return p;
  p.valid = parseCIDR(text, &p.family, p.network, &p.bits);
  return p;
}

bool DirectPrefix::Matches(const std::string& dst) const {
  uint8_t addr[4];
  return inet_pton(AF_INET, dst.c_str(), addr) == 1 && Matches(addr);
}

bool DirectPrefix::Matches(const uint8_t dst[4]) const {
  // The destination with this prefix's length names the same network: only an
  // IPv4 prefix can hold an IPv4 destination.
  if (!valid || family != AF_INET) return false;
  for (int i = 0; i < 4; i++) {
    const int keep = std::min(8, std::max(0, bits - i * 8));
    const uint8_t mask = static_cast<uint8_t>(keep == 0 ? 0 : 0xff << (8 - keep));
    if ((dst[i] & mask) != network[i]) return false;
  }
  return true;
}

std::vector<uint8_t> dataKey(const std::string& cipher, uint32_t clusterID, const std::string& token,
                             const std::string& ip, const std::string& separators) {
  const char sep0 = separators.size() > 0 ? separators[0] : '|';
  const char sep1 = separators.size() > 1 ? separators[1] : sep0;
  const char sep2 = separators.size() > 2 ? separators[2] : sep1;
  std::string text = cipher.substr(0, kCipherPrefix);
  text += sep0;
  text += std::to_string(clusterID);
  text += sep1;
  text += token;
  text += sep2;
  text += ip;
  std::vector<uint8_t> key(kDataKeySize, 0);
  std::memcpy(key.data(), text.data(), std::min(text.size(), kDataKeySize));
  return key;
}

Tunnel::Tunnel(const base::Settings& settings, DeviceFactory newDevice, PeerFactory newPeer, size_t sealers)
    : settings_(settings), newDevice_(std::move(newDevice)), newPeer_(std::move(newPeer)) {
  const size_t n = sealers == 0 ? base::HelperThreads() : sealers;
  for (size_t i = 0; i < n; i++) sealers_.push_back(std::make_unique<Sealer>(*this, i));
}

Tunnel::~Tunnel() {
  // An activation still running is closed; one already closed is not closed
  // again (that would repeat the device's close line).
  if (live_.load() != 0) Close();
  // The sealers send what they hold (to closed links) and end; they stay in
  // place until the devices' readers, which may still hand them packets, are gone.
  for (const auto& sealer : sealers_) sealer->Stop();
  publish(std::make_shared<State>());
  devices_.clear();
}

void Tunnel::pruneDevices() {
  std::erase_if(devices_, [](const common::DevicePtr& d) { return d.use_count() == 1; });
}

std::shared_ptr<const Tunnel::State> Tunnel::snapshot() const {
  std::lock_guard<std::mutex> lk(stateMu_);
  return state_;
}

void Tunnel::publish(std::shared_ptr<const State> s) {
  std::lock_guard<std::mutex> lk(stateMu_);
  state_ = std::move(s);
  published_.fetch_add(1, std::memory_order_release);
}

base::Error Tunnel::Start(Node node, const std::vector<std::string>& nodeAddrs,
                          std::shared_ptr<const common::NetworkInfo> lease, const std::map<std::string, Node>& direct,
                          const std::string& token, const std::string& email, std::shared_ptr<ConfAgent> agent) {
  const common::NetworkInfo& info = *lease;
  // The virtual interface, with host routes for the node through the physical gateway.
  auto [dev, devErr] = newDevice_(nodeAddrs, lease);
  if (devErr) return devErr;
  pruneDevices();
  devices_.push_back(dev);
  common::LogDebug("create network success ", info);

  // The main connection.
  if (node.Cipher.size() <= kCipherPrefix) node.Cipher = settings_.default_cipher;
  const auto mainKey = dataKey(node.Cipher, info.ClusterID, token, info.Ip, settings_.key_separators);
  const auto handshakeKey = std::span(reinterpret_cast<const uint8_t*>(node.Cipher.data()), node.Cipher.size());

  auto next = std::make_shared<State>();
  next->generation = ++generation_;
  next->dev = dev;
  next->confAgent = std::move(agent);
  next->nodeAddrs = nodeAddrs;
  if (std::array<uint8_t, 4> a; inet_pton(AF_INET, nodeAddrs[0].c_str(), a.data()) == 1) next->firstNodeAddr = a;
  next->mainSealers = common::MakeCipherContexts(mainKey, sealers_.size());

  const uint64_t gen = next->generation;
  auto onDataFn = [this, gen](std::span<const uint8_t> packet, const base::Error& e) { onData(gen, packet, e); };

  next->lconn = newPeer_(info.ClusterID, node, token, info.Ip, email, handshakeKey, mainKey);
  next->lconn->OnData(onDataFn);
  next->lconn->Start();
  common::LogDebug("set node data receive callback");

  // The direct peers: dialled as given, keyed by their prefix text.
  for (const auto& [prefix, dnode] : direct) {
    const auto nodeKey = dataKey(dnode.Cipher, info.ClusterID, token, info.Ip, settings_.key_separators);
    directConn dc;
    dc.sealers = common::MakeCipherContexts(nodeKey, sealers_.size());
    const auto nodeHandshakeKey = std::span(reinterpret_cast<const uint8_t*>(dnode.Cipher.data()), dnode.Cipher.size());
    dc.conn = newPeer_(info.ClusterID, dnode, token, info.Ip, email, nodeHandshakeKey, nodeKey);
    dc.conn->OnData(onDataFn);
    dc.prefix = DirectPrefix::Parse(prefix);
    dc.conn->Start();
    next->direct[prefix] = std::move(dc);
  }
  common::LogDebug("connect gateway ", node.IP, node.Port, "success");

  // Publish the activation for the relay.
  publish(next);
  live_.store(gen);

  // Packets from the machine flow from here on.
  dev->OnData([this](std::vector<uint8_t> packet, base::Error e) { onDeviceData(std::move(packet), e); });
  common::LogDebug("set device data receive callback");
  return {};
}

void Tunnel::Close() {
  // Packets of this activation are no longer queued for sealing.
  live_.store(0);
  for (const auto& sealer : sealers_) sealer->WakeWaiters();
  const auto s = snapshot();
  if (s->dev) s->dev->Close();
  // Each Close waits for its connect loop, which ends promptly once its
  // connection is closed; the loops never take the activation lock.
  if (s->lconn) s->lconn->Close();
  if (s->confAgent) s->confAgent->Close();
  for (const auto& [prefix, dc] : s->direct) dc.conn->Close();
  // The last objects stay for "/state" and "/reset_token"; the direct peers go.
  if (!s->direct.empty()) {
    auto next = std::make_shared<State>(*s);
    next->direct.clear();
    publish(std::move(next));
  }
  pruneDevices();
}

namespace {

// Packets from a node that its connection's thread holds back while more
// that were read with them follow: written together, so that segments of one
// flow go into the interface as one super-packet. They stay where the
// connection read them (valid until the run ends), so only their places are
// kept. One per thread; it is written out at the end of each run and when a
// packet for another device comes.
struct DownBatch {
  common::DevicePtr dev;
  std::vector<std::span<const uint8_t>> spans;

  void Add(const common::DevicePtr& d, std::span<const uint8_t> p) {
    if (dev && dev != d) Flush();
    dev = d;
    spans.push_back(p);
  }
  void Flush() {
    if (!dev) return;
    dev->WriteBatch(spans, [](const base::Error& e) { common::LogInfo("write to adapter fail: ", e); });
    spans.clear();
    dev.reset();  // a held device must not outlive its activation here
  }
};
thread_local DownBatch tlDown;

}  // namespace

void Tunnel::onData(uint64_t generation, std::span<const uint8_t> packet, const base::Error& err) {
  DownBatch& batch = tlDown;
  const bool more = !err && MorePacketsFollow();
  std::shared_ptr<const State> s;
  if (!err && !common::Packet(packet).Invalid()) {
    // The thread's copy, taken again only when a new one was published.
    s = readerSnapshot();
    // A packet that arrives before its activation is published has no device yet.
    if (s->generation != generation || !s->dev) s.reset();
  }
  if (s && (more || batch.dev)) {
    batch.Add(s->dev, packet);
    s.reset();
  }
  if (!more) {
    batch.Flush();
    tlReaderState.s.reset();  // nothing of an activation is held between runs
  }
  if (!s) return;
  // Nothing held and nothing more ready: the packet goes in on its own, at once.
  auto [n, werr] = s->dev->Write(packet);
  (void)n;
  if (werr) common::LogInfo("write to adapter fail: ", werr);
}

const Tunnel::directConn* Tunnel::routeDirect(const State& s, const uint8_t dst[4], base::Error* err) const {
  // The first matching entry wins, not the longest prefix.
  for (const auto& [text, dc] : s.direct) {
    if (dc.prefix.Matches(dst)) return &dc;
  }
  if (err != nullptr) *err = base::Errorf("no route to host %d.%d.%d.%d", dst[0], dst[1], dst[2], dst[3]);
  return nullptr;
}

void Tunnel::onDeviceData(std::vector<uint8_t> packet, const base::Error& err) {
  if (err) return;
  const common::Packet pkt(packet);
  if (pkt.Invalid()) return;
  // Link-local unicast (169.254/16) and multicast (224/4) stay off the tunnel.
  if ((packet[16] == 169 && packet[17] == 254) || (packet[16] & 0xf0) == 0xe0) return;
  const bool segment = platform::tun::LastReadWasCut();
  Handover& h = handover();
  if (segment) {
    // Packets held from before go first: one of them may be of this flow.
    if (Gathered& g = gathered(); g.count > 0) handOverGathered(g);
  }
  if (segment && h.s && live_.load() == h.s->generation) {
    // The next segment of a super-packet (nothing else was read in between):
    // the same flow, node and activation as the segments before it, and the
    // same way to the link.
    const size_t frame = frameBytes(packet);
    if (h.own && h.bytes + frame > (readerBehind() ? kSealerEarly : kOwnWrite)) handOver(h);
    h.bytes += frame;
    h.jobs.push_back(Job{std::move(packet), h.s, nullptr, common::Device::ReaderGeneration()});
    if (!h.own && h.jobs.size() >= kHandOverChunk) handOver(h);
    return;
  }
  // A packet read on its own from an interface that tells when its queue
  // is empty is held for its sealer while packets come back to back.
  const bool held = !segment && platform::tun::ReadsTellEmpty();
  if (held) hookReader();
  auto s = held ? readerSnapshot() : snapshot();
  if (!s->lconn) return;
  const uint8_t* dst = packet.data() + 16;

  if (s->firstNodeAddr && std::memcmp(dst, s->firstNodeAddr->data(), 4) == 0) {
    // The machine routed the node's own address into the tunnel: put the host
    // routes back on the physical gateway.
    common::LogWarn("refresh default router");
    if (base::Error e = s->dev->AddRouteToDefault(s->nodeAddrs)) common::LogWarn("refresh default router fail: ", e);
    return;
  }

  const directConn* dc = nullptr;
  if (!s->direct.empty()) {
    dc = routeDirect(*s, dst, nullptr);
    if (dc) common::LogDebug("write direct via ipv6 to dst %s", pkt.Dst());
  }
  const size_t flow = flowOf(packet);
  Sealer& sealer = *sealers_[sealerOf(flow, sealers_.size())];
  if (segment && !dc) {
    if (!std::exchange(tlUpHooked, true)) {
      platform::tun::OnReadWait([this] {
        Handover& ended = handover();
        handOver(ended);
        ended.s.reset();  // a held activation must not outlive its packets here
      });
    }
    // What is left of a super-packet whose activation ended while it was cut
    // is let go first, so that what is held is always of one activation.
    handOver(h);
    // The first segment of a super-packet for the main node: how it goes to
    // the link decides the way of all its segments.
    const bool onlyFlow = std::exchange(tlLastSuperFlow, flow) == flow;
    const bool waited = platform::tun::LastReadWaited();
    tlReadsBehind = waited ? 0 : tlReadsBehind + 1;
    h.sealer = &sealer;
    h.s = s;
    h.own = false;
    h.bytes = frameBytes(packet);
    Job job{std::move(packet), std::move(s), nullptr, common::Device::ReaderGeneration()};
    if (!onlyFlow && !waited) {
      // Super-packets of several flows come in faster than they are read:
      // this thread only cuts them, and the sealer of each flow gets the
      // segments of one 16 at a time, the rest before the next read that is
      // not of it, while the other sealers seal the other flows.
      h.jobs.push_back(std::move(job));
      return;
    }
    // Queued behind what the sealer holds, the segment keeps its flow's
    // order; the rest of its super-packet follows it there.
    if (sealer.Push(job, live_, true)) return;
    // The sealer sleeps with nothing queued, so nothing of this flow is on its
    // way: this thread seals the segments itself, with the sealer's context
    // (it has its lock), straight into the link's send queue, a few at a time
    // as it cuts them. No hand-over to the sealer and back: an unhurried
    // link, or the only busy flow of this receive queue.
    h.own = true;
    h.jobs.push_back(std::move(job));
    return;
  }
  Job job{std::move(packet), std::move(s), dc, common::Device::ReaderGeneration()};
  // Such a packet, while packets come back to back, waits for the queue to
  // be empty (or a chunk for its sealer) with others: one hand-over and at
  // most one wake-up per chunk.
  if (held ? gather(job, sealer) : sealer.Push(job, live_, segment)) return;
  // A quiet link or a segment for a direct node: sealed and sent here, with
  // the sealer's own context.
  send(job, sealer.index());
  recycle(std::span(&job, 1));
}

Tunnel::Handover& Tunnel::handover() {
  thread_local Handover h;
  return h;
}

void Tunnel::handOver(Handover& h) {
  const size_t bytes = std::exchange(h.bytes, 0);
  if (h.jobs.empty()) return;
  if (!h.own) {
    h.sealer->PushAll(h.jobs, live_);
    return;
  }
  if (live_.load() == h.s->generation) {
    const platform::smux::Stream::Behind behind(readerBehind());
    writeMain(h.jobs, bytes, h.sealer->index());
  }
  recycle(h.jobs);
  h.jobs.clear();
}

Tunnel::Gathered& Tunnel::gathered() {
  thread_local Gathered g;
  return g;
}

void Tunnel::hookReader() {
  if (std::exchange(tlReaderHooked, true)) return;
  platform::tun::OnReadEmpty([this] {
    handOverGathered(gathered());
    tlReaderState.s.reset();  // nothing of an activation is held while the reader sleeps
  });
}

std::shared_ptr<const Tunnel::State> Tunnel::readerSnapshot() {
  ReaderState& r = tlReaderState;
  const uint64_t published = published_.load(std::memory_order_acquire);
  if (!r.s || r.tunnel != this || r.published != published) {
    r.s = snapshot();
    r.tunnel = this;
    r.published = published;
  }
  return r.s;
}

bool Tunnel::gather(Job& job, Sealer& sealer) {
  Gathered& g = gathered();
  if (g.jobs.size() < sealers_.size()) g.jobs.resize(sealers_.size());
  std::vector<Job>& mine = g.jobs[sealer.index()];
  // With none of its held, the sealer may leave a packet on a quiet link to
  // this thread; one held before would then be passed.
  if (mine.empty() && sealer.LeavesToCaller(job, live_)) return false;
  if (!mine.empty() && mine.back().s->generation != job.s->generation) {
    // The jobs of one hand-over are of one activation.
    g.count -= mine.size();
    sealer.PushAll(mine, live_);
  }
  mine.push_back(std::move(job));
  g.count++;
  if (mine.size() >= kHandOverChunk) {
    g.count -= mine.size();
    sealer.PushAll(mine, live_);
  } else if (g.count >= kGatherLimit) {
    handOverGathered(g);
  }
  return true;
}

void Tunnel::handOverGathered(Gathered& g) {
  if (g.count == 0) return;
  for (size_t i = 0; i < g.jobs.size(); i++) {
    sealers_[i]->PushAll(g.jobs[i], live_);
  }
  g.count = 0;
}

void Tunnel::send(const Job& job, size_t w) {
  const size_t bytes = frameBytes(job.packet);
  const auto one = std::span(&job, 1);
  if (job.dc) {
    const base::Error werr = writeSealed(*job.dc->conn, one, bytes, *job.dc->sealers[w]);
    if (!werr) return;
    common::LogError("write direct to peer fail: %v", werr);
  }
  writeMain(one, bytes, w);
}

}  // namespace core
