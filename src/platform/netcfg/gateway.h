#pragma once
// The machine's default gateway, from the kernel's IPv4 routing table.
#include <string>

#include "base/error.h"

namespace platform::netcfg {

inline constexpr const char* kRouteTable = "/proc/net/route";

// The gateway of the first route that has one, in dotted decimal; the error
// "no gateway found" when none has; the error of reading the table otherwise.
base::Result<std::string> DefaultGateway(const std::string& table = kRouteTable);

}  // namespace platform::netcfg
