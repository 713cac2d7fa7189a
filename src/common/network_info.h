#pragma once
// The network lease handed out by the configuration service: the tunnel address
// and what the virtual interface is configured with.
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/record.h"

namespace common {

struct NetworkInfo {
  std::string Ip;       // the client's tunnel address
  std::string Gateway;  // carried, not acted on
  int Mask = 0;         // prefix length
  std::vector<std::string> DNS;
  std::vector<std::string> Routes;  // CIDR texts
  std::string UniqId;               // the lease id sent back on renewal
  int64_t ExpiredAt = 0;
  int MTU = 0;
  uint32_t ClusterID = 0;

  static constexpr auto Fields() {
    return std::make_tuple(
        base::Field("Ip", "ip", &NetworkInfo::Ip), base::Field("Gateway", "gateway", &NetworkInfo::Gateway),
        base::Field("Mask", "mask", &NetworkInfo::Mask), base::Field("DNS", "dns", &NetworkInfo::DNS),
        base::Field("Routes", "routes", &NetworkInfo::Routes), base::Field("UniqId", "uniq_id", &NetworkInfo::UniqId),
        base::Field("ExpiredAt", "expired_at", &NetworkInfo::ExpiredAt), base::Field("MTU", "mtu", &NetworkInfo::MTU),
        base::Field("ClusterID", "cluster_id", &NetworkInfo::ClusterID));
  }
  static constexpr std::string_view kTypeName = "NetworkInfo";
};

}  // namespace common
