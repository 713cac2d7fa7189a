#pragma once
// The configuration agent: obtains the network lease from the configuration
// service for one activation and renews it on a thread of its own until closed.
//
//   auto agent = core::NewConfAgent(base::BuildSettings(), MACHINEID);
//   agent->SetAccessToken(token);
//   auto [info, err] = agent->Acquire();   // direct, then through HTTP-DNS
//   ...
//   agent->Close();                        // ends the renewals
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/json.h"
#include "base/settings.h"
#include "common/network_info.h"
#include "platform/https/client.h"

namespace core {

inline constexpr int64_t tunnelCodeSuccess = 10000;
inline constexpr int64_t tunnelSignupCodeInvalidOrg = 200001;
inline constexpr int64_t tunnelSignupCodeUserExists = 200002;
inline constexpr int64_t tunnelLoginCodeUserNotFound = 200003;
inline constexpr int64_t tunnelLoginCodeUserNotPass = 200004;
inline constexpr int64_t tunnelAcquiredCodeFail = 200005;
inline constexpr int64_t tunnelNetworkCodeRenewFail = 200006;
inline constexpr int64_t tunnelLoginCodeOrgNotFound = 200007;

// The service's error codes and the texts the user reads for them.
const std::map<int64_t, std::string>& codeMap();

// The error of a reply whose code is not tunnelCodeSuccess: "<code> text".
base::Error codeError(int64_t code);

inline constexpr std::string_view kAcquirePath = "/api/v1/tunnel/lumora/network/acquire";
inline constexpr std::string_view kRenewPath = "/api/v1/tunnel/lumora/network/renew";

// The envelope of every reply of the configuration service.
struct ReplyBody {
  int64_t Code = 0;
  nlohmann::json Data;  // null when absent
  std::string Message;  // read, never used

  static constexpr auto Fields() {
    return std::make_tuple(base::Field("Code", "code", &ReplyBody::Code), base::Field("Data", "data", &ReplyBody::Data),
                           base::Field("Message", "message", &ReplyBody::Message));
  }
  static constexpr std::string_view kTypeName = "ReplyBody";
};

// Where the "data" of a success reply goes: decodes that JSON text into a record.
using DataSink = std::function<base::Error(const std::string& json)>;

template <class T>
DataSink DecodeInto(T& record) {
  return [&record](const std::string& json) { return base::DecodeJson(json, record); };
}

// Accepts a decoded envelope: its code's error, or the "data" decoded into `obj`
// (a null or missing "data" leaves the record as it is).
base::Error applyReply(const ReplyBody& reply, const DataSink& obj);

// The most of a service reply that is read. A service that sends more (or never
// stops) fails the attempt like a reply that is not JSON, after reading only this.
inline constexpr size_t kMaxReplySize = 1 << 20;

// Decodes a service reply's body into `out`: the JSON reader's error when it does
// not decode. A body cut at kMaxReplySize is an unfinished document, whatever
// its first part holds.
template <class T>
base::Error decodeReplyBody(const platform::https::Reply& reply, T& out) {
  base::Error err = base::DecodeJson(reply.body, out);
  if (!err && reply.body_cut) err = base::Error("unexpected end of JSON input");
  return err;
}

class ConfAgent {
 public:
  // The waits of the agent; the defaults are the product's.
  struct Timing {
    std::chrono::milliseconds renew_period{60000};
    std::chrono::milliseconds request_timeout{10000};  // every request to the service
    std::chrono::milliseconds lookup_timeout{5000};    // each HTTP-DNS lookup
  };

  // Starts the renewal thread. Uses conf_server, conf_host, httpdns_ips,
  // httpdns_account and ca_file of `settings`; `machine_id` is sent as "X-DID".
  ConfAgent(const base::Settings& settings, std::string machine_id, Timing timing);
  // Closes the agent and waits for its renewal thread (at most one request's time-out).
  ~ConfAgent();
  ConfAgent(const ConfAgent&) = delete;
  ConfAgent& operator=(const ConfAgent&) = delete;

  // Replaces the token; every later request, renewals included, sends the new one.
  void SetAccessToken(std::string accessToken);
  // Obtains a new lease: directly, and through the HTTP-DNS fallback when that fails.
  // On success the lease is also the one the renewal thread renews.
  base::Result<std::shared_ptr<common::NetworkInfo>> Acquire();
  // One renewal request for the lease `uniqID` on address `ip`.
  base::Error Renew(const std::string& ip, const std::string& uniqID);
  // Ends the renewals; acts once, returns at once.
  void Close();

  // One direct request to `url`; `obj` (may be empty) receives the reply's "data".
  base::Error doRequest(const std::string& method, const std::string& url, const DataSink& obj,
                        const std::optional<std::string>& body);
  // The request for `url` (a path) on `host`, sent through each address the HTTP-DNS
  // service gives for it in turn (httpdns.cpp).
  base::Error doRequestWithHTTPDnsResolver(const std::string& method, const std::string& host, const std::string& url,
                                           const DataSink& obj, const std::optional<std::string>& body);

  // The lease of the last successful Acquire; empty before.
  std::shared_ptr<const common::NetworkInfo> currentNetworkInfo() const;

 private:
  // The renewal thread's body: a renewal of the held lease at every tick, the first at `next`.
  void renewInteval(std::chrono::steady_clock::time_point next);
  // A request to the service with the four headers (the host name read anew), no
  // proxy, the request time-out and the CA file; the same for direct requests and
  // those through resolved addresses.
  platform::https::Request newRequest(const std::string& method, const std::string& url,
                                      const std::optional<std::string>& body) const;

  const base::Settings settings_;
  const std::string machineId_;
  const Timing timing_;

  // The token and the lease are written by the activation and control threads
  // while the renewal thread reads them.
  mutable std::mutex mu_;
  std::string accessToken_;
  std::shared_ptr<const common::NetworkInfo> currentNetworkInfo_;
  bool done_ = false;
  std::condition_variable doneCv_;
  std::thread renewThread_;  // last: started once everything above is ready
};

std::shared_ptr<ConfAgent> NewConfAgent(const base::Settings& settings, std::string machine_id,
                                        ConfAgent::Timing timing = {});

// The computer's host name; empty when it cannot be read.
std::string hostName();

}  // namespace core
