// Address, MTU and routes of the device's interface, set with ifconfig and route.
#include <arpa/inet.h>

#include <cstring>

#include "base/format.h"
#include "common/device.h"
#include "common/device_args.h"
#include "common/logger.h"
#include "platform/netcfg/command.h"

namespace common {

namespace {

using platform::netcfg::Output;
using platform::netcfg::RunCommand;

// The subnet of an address with a prefix length, in CIDR text with the host
// bits cleared ("10.8.0.2/16" gives "10.8.0.0/16").
base::Result<std::string> SubnetOf(const std::string& cidr) {
  // The error is made once so that every rejection below names the whole input text.
  base::Error bad("invalid CIDR address: " + cidr);
  auto slash = cidr.find('/');
  if (slash == std::string::npos) return {"", bad};
  std::string addr = cidr.substr(0, slash), bits = cidr.substr(slash + 1);
  uint8_t raw[16];
  // A colon picks IPv6 and inet_pton then checks the text; raw has 16 bytes, enough for either
  // family.
  int family = addr.find(':') != std::string::npos ? AF_INET6 : AF_INET;
  if (::inet_pton(family, addr.c_str(), raw) != 1) return {"", bad};
  int size = family == AF_INET ? 32 : 128;
  // One to three digits only, so stoi can neither throw nor overflow: "/-1", "/abc" and "/" are
  // rejected, as is any prefix above 32 or 128.
  if (bits.empty() || bits.size() > 3 || bits.find_first_not_of("0123456789") != std::string::npos) return {"", bad};
  int prefix = std::stoi(bits);
  if (prefix > size) return {"", bad};
  for (int i = 0; i < size / 8; ++i) {
    int keep = prefix - i * 8;
    if (keep <= 0) {
      raw[i] = 0;
    } else if (keep < 8) {
      // The cast drops the bits shifted above the byte, so keep 4 gives 0xf0.
      raw[i] &= static_cast<uint8_t>(0xff << (8 - keep));
    }
  }
  char text[INET6_ADDRSTRLEN];
  ::inet_ntop(family, raw, text, sizeof text);
  return {std::string(text) + "/" + std::to_string(prefix), {}};
}

}  // namespace

base::Error Device::setIPAddress(const std::string& ifname, const std::string& localIP, int64_t mtu) {
  // Without a slash, find gives npos and ip is the whole of localIP.
  std::string ip = localIP.substr(0, localIP.find('/'));
  std::vector<std::string> args = {ifname, localIP, ip, "mtu", base::Sprintf("%d", mtu)};
  // A refused argument list fails like a failed ifconfig and nothing is run.
  base::Error err = RefusedArgument(args);
  if (!err) err = RunCommand("ifconfig", args, Output::kDiscard).err;
  if (err) return base::Errorf("set ip address fail: %v", err);

  // The address is already set when a bad CIDR stops here, so no subnet route is added.
  auto [subnet, perr] = SubnetOf(localIP);
  if (perr) return perr;
  AddRoutes({subnet});
  return {};
}

base::Error Device::AddRoutes(const std::vector<std::string>& cidrs) {
  // Routes point at the tunnel's own address from the lease.
  const std::string& gw = network_->Ip;
  // A refused argument list is skipped silently and a failed command is only logged, so AddRoutes
  // never reports an error.
  auto route = [&](const std::string& entry, const char* verb, const std::string& dest) {
    std::vector<std::string> args = {verb, dest, gw};
    if (RefusedArgument(args)) return;
    if (auto err = RunCommand("route", args, Output::kCombined).err)
      LogWarn("add route add %s %s fail %v", entry, gw, err);
  };
  for (const auto& cidr : cidrs) {
    if (cidr == "0.0.0.0/0") {
      // Two halves are more specific than the machine's own default route,
      // which stays in place for the tunnel's own traffic.
      route(cidr, "delete", "0.0.0.0/1");
      route(cidr, "add", "0.0.0.0/1");
      route(cidr, "delete", "128.0.0.0/1");
      route(cidr, "add", "128.0.0.0/1");
    } else {
      route(cidr, "add", cidr);
    }
  }
  return {};
}

base::Error Device::AddRouteToDefault(const std::vector<std::string>& cidrs) {
  // Only a failed lookup of the machine's gateway is returned; each route failure is logged and
  // the loop goes on.
  auto [gw, err] = platform::netcfg::DefaultGateway(options_.route_table);
  if (err) return err;
  for (const auto& cidr : cidrs) {
    std::vector<std::string> del = {"delete", cidr, gw};
    std::vector<std::string> add = {"add", cidr, gw};
    // Only the add list is checked; the delete list holds the same cidr and gateway.
    if (RefusedArgument(add)) continue;
    // The delete's result is ignored: a route that is not there yet is the usual case.
    RunCommand("route", del, Output::kCombined);
    auto res = RunCommand("route", add, Output::kCombined);
    if (res.err) LogWarn("route ", cidr, gw, "fail ", res.err, res.output);
  }
  return {};
}

}  // namespace common
