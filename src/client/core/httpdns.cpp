#include "client/core/httpdns.h"

#include <cstdio>

#include "base/format.h"
#include "base/json.h"
#include "client/core/conf_agent.h"
#include "logs/log.h"
#include "platform/https/client.h"

namespace core {
namespace {

// The name part of "name" or "name:port".
std::string hostNamePart(const std::string& host) {
  size_t colon = host.rfind(':');
  if (colon == std::string::npos || host.find(']') != std::string::npos) return host;
  return host.substr(0, colon);
}

void printAddresses(const std::vector<std::string>& ips) {
  std::string line = "[";
  for (size_t i = 0; i < ips.size(); ++i) {
    if (i > 0) line += ' ';
    line += ips[i];
  }
  line += "]\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

std::vector<std::string> resolveFromHttpDns(const base::Settings& settings, const std::string& host,
                                            std::chrono::milliseconds timeout) {
  for (const std::string& server : settings.httpdns_ips) {
    platform::https::Request req;
    req.url = base::Sprintf("https://%s/%d/d?host=%s", server, settings.httpdns_account, host);
    req.timeout = timeout;
    req.max_body = kMaxReplySize;
    req.proxy = platform::https::ProxyMode::kEnvironment;
    req.ca_file = settings.ca_file;
    platform::https::Reply reply = platform::https::Do(req);
    // The status is not looked at: a reply that lists addresses is good whatever it says.
    if (reply.err || reply.body_err) continue;
    httpDnsResponse resp;
    if (decodeReplyBody(reply, resp)) continue;
    if (!resp.Ips.empty()) return resp.Ips;
  }
  return {};
}

base::Error ConfAgent::doRequestWithHTTPDnsResolver(const std::string& method, const std::string& host,
                                                    const std::string& url, const DataSink& obj,
                                                    const std::optional<std::string>& body) {
  // `host` may carry a port ("name:port"); the name is what is resolved and matched.
  const std::string name = hostNamePart(host);
  std::vector<std::string> ips = resolveFromHttpDns(settings_, name, timing_.lookup_timeout);
  if (ips.empty()) return base::Error("resolve from https fail");
  printAddresses(ips);

  for (const std::string& ip : ips) {
    platform::https::Request req = newRequest(method, base::Sprintf("https://%s%s", host, url), body);
    // Only the connection goes to the resolved address; the TLS server name and
    // the certificate check stay on the host.
    req.connect_to = {{name, "", ip, ""}};

    platform::https::Reply reply = platform::https::Do(req);
    if (reply.err && !reply.built) return reply.err;
    if (reply.err) {
      logs::Warn("request fail: %v", reply.err);
      continue;
    }
    if (reply.status != 200) {
      logs::Warn("unexpected status %d", reply.status);
      continue;
    }
    if (reply.body_err) {
      logs::Warn("read response fail: %v", reply.body_err);
      continue;
    }
    ReplyBody envelope;
    if (base::Error err = decodeReplyBody(reply, envelope)) {
      logs::Warn("invalid response %v", err);
      continue;
    }
    return applyReply(envelope, obj);
  }
  return base::Error("try fallback request fail");
}

}  // namespace core
