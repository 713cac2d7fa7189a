/*
 * Scans the kernel's IPv4 route table line by line and returns the first nonzero gateway field as
 * dotted text. The table's error is returned if it cannot be opened, and "no gateway found" if no
 * line has a gateway.
 */
#include "platform/netcfg/gateway.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/errno_text.h"

namespace platform::netcfg {

base::Result<std::string> DefaultGateway(const std::string& table) {
  std::ifstream in(table);
  // The stream may fail without setting errno, so ENOENT stands in when errno is 0.
  if (!in) return {"", base::Error(base::OpError("open", table, errno ? errno : ENOENT))};
  std::string line;
  std::getline(in, line);  // heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string iface, dest, gw;
    if (!(fields >> iface >> dest >> gw)) continue;
    char* end = nullptr;
    unsigned long v = std::strtoul(gw.c_str(), &end, 16);
    // A gateway of 0 means the route has none. Text that does not parse completely as hexadecimal
    // is skipped.
    if (end == gw.c_str() || *end != '\0' || v == 0) continue;
    // The table prints the address word as it lies in memory, in network order.
    uint32_t word = static_cast<uint32_t>(v);
    in_addr a{};
    // On a little-endian machine, "0101A8C0" parses to 0x0101A8C0. Its bytes in memory are C0 A8
    // 01 01, which inet_ntop prints as 192.168.1.1.
    std::memcpy(&a, &word, sizeof word);
    char text[INET_ADDRSTRLEN];
    if (::inet_ntop(AF_INET, &a, text, sizeof text) == nullptr) continue;
    return {text, {}};
  }
  return {"", base::Error("no gateway found")};
}

}  // namespace platform::netcfg
