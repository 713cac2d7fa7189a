#pragma once
// The HTTP-DNS lookup: the configuration host's addresses, asked of an HTTPS
// name service at fixed addresses when the system's own resolution or the
// direct connection to the service has failed.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/record.h"
#include "base/settings.h"

namespace core {

// The name service's reply; only "ips" is used.
struct httpDnsResponse {
  std::string Host;
  std::vector<std::string> Ips;
  int64_t Ttl = 0;
  int64_t OriginTtl = 0;
  std::string ClientIp;

  static constexpr auto Fields() {
    return std::make_tuple(base::Field("Host", "host", &httpDnsResponse::Host),
                           base::Field("Ips", "ips", &httpDnsResponse::Ips),
                           base::Field("Ttl", "ttl", &httpDnsResponse::Ttl),
                           base::Field("OriginTtl", "origin_ttl", &httpDnsResponse::OriginTtl),
                           base::Field("ClientIp", "client_ip", &httpDnsResponse::ClientIp));
  }
  static constexpr std::string_view kTypeName = "httpDnsResponse";
};

// Asks the service addresses of `settings.httpdns_ips` in order, each with `timeout`
// for the whole exchange, and returns the first non-empty "ips" list as given;
// empty when none gave one. Proxy variables of the environment apply.
std::vector<std::string> resolveFromHttpDns(const base::Settings& settings, const std::string& host,
                                            std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace core
