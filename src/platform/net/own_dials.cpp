#include "platform/net/own_dials.h"

#include <map>
#include <mutex>
#include <utility>

#include "platform/net/sockaddr.h"

namespace platform::net {

// A dialed socket as its own address and the address it dialed.
struct OwnDialMark::Key {
  IpPort local;
  IpPort remote;
  auto operator<=>(const Key&) const = default;
};

namespace {

struct Registry {
  std::mutex mu;
  // A count, not a flag: a socket number's mark may still be ending while a
  // new mark for the same addresses begins.
  std::map<OwnDialMark::Key, int> marks;
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

OwnDialMark::OwnDialMark(int fd) {
  auto local = LocalOf(fd);
  auto remote = PeerOf(fd);
  if (!local || !remote) return;
  key_ = std::make_unique<Key>(Key{*local, *remote});
  auto& r = registry();
  std::lock_guard lock(r.mu);
  ++r.marks[*key_];
}

OwnDialMark::~OwnDialMark() {
  if (!key_) return;
  auto& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.marks.find(*key_);
  if (it != r.marks.end() && --it->second == 0) r.marks.erase(it);
}

OwnDialMark::OwnDialMark(OwnDialMark&&) noexcept = default;

OwnDialMark& OwnDialMark::operator=(OwnDialMark&& other) noexcept {
  if (this != &other) {
    OwnDialMark old(std::move(*this));
    key_ = std::move(other.key_);
  }
  return *this;
}

bool IsOwnDial(int accepted_fd) {
  auto peer = PeerOf(accepted_fd);
  auto local = LocalOf(accepted_fd);
  if (!peer || !local) return false;
  auto& r = registry();
  std::lock_guard lock(r.mu);
  return r.marks.contains(OwnDialMark::Key{*peer, *local});
}

}  // namespace platform::net
