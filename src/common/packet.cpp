/*
 * Formats bytes 16 to 19 of an IPv4 header, the destination address, as dotted decimal.
 */
#include "common/packet.h"

namespace common {

std::string Packet::Dst() const {
  std::string out;
  out.reserve(15);
  for (int i = 16; i < 20; i++) {
    if (i > 16) out.push_back('.');
    out += std::to_string(data_[i]);
  }
  return out;
}

}  // namespace common
