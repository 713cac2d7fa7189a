#pragma once
// A read-only view of one raw IPv4 datagram, as read from the virtual
// interface or received from a node.
#include <cstdint>
#include <span>
#include <string>

namespace common {

class Packet {
 public:
  explicit Packet(std::span<const uint8_t> data) : data_(data) {}

  // The IP version: the high four bits of the first byte (0 for an empty buffer).
  int Version() const { return data_.empty() ? 0 : data_[0] >> 4; }
  // Shorter than an IPv4 header, or not IPv4. The length is tested first.
  bool Invalid() const { return data_.size() < 20 || Version() != 4; }
  // The IP header announces more bytes than the buffer holds: a read cut the
  // packet short. Only IPv4 and IPv6 headers are looked at.
  bool Truncated() const {
    if (Version() == 4 && data_.size() >= 20) return (size_t{data_[2]} << 8 | data_[3]) > data_.size();
    if (Version() == 6 && data_.size() >= 40) return 40 + (size_t{data_[4]} << 8 | data_[5]) > data_.size();
    return false;
  }
  // The destination address in dotted decimal; call only on a valid packet.
  std::string Dst() const;

 private:
  std::span<const uint8_t> data_;
};

}  // namespace common
