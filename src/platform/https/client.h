#pragma once
// One HTTPS (or HTTP) request/reply exchange over libcurl.
//
// Every call makes a fresh connection that serves that request alone. The peer's
// certificate is always verified (chain against the CA file or the system trust
// store, and the name against the URL's host, also when the connection is
// redirected to another address with `connect_to`).
//
//   platform::https::Request req;
//   req.method = "POST";
//   req.url = "https://conf.example/api/v1/x";
//   req.headers = {{"Authorization", token}};
//   req.body = R"({"a":1})";
//   auto reply = platform::https::Do(req);
//   if (reply.err) ...               // nothing or not all was exchanged
//   else if (reply.status != 200) ...
//   else if (reply.body_err) ...     // the body broke off after the status
//
// Safe to call from any number of threads at once.
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace platform::https {

enum class ProxyMode {
  kNone,         // connect directly, whatever the environment says
  kEnvironment,  // https_proxy / HTTPS_PROXY / all_proxy / no_proxy apply
};

// Sends the connection for `host` (any port when `port` is empty) to `to_host`
// (and `to_port`, or the requested port when empty). The URL, the Host header,
// the TLS server name and the certificate check keep the original host.
struct ConnectTo {
  std::string host;
  std::string port;
  std::string to_host;
  std::string to_port;
};

struct Request {
  std::string method = "GET";
  std::string url;
  // Sent in this order after the client's own (Host, Accept). An empty value is
  // sent as an empty header. A value holding CR, LF or NUL is refused.
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;  // absent: no body
  // Sent as "Content-Type" when not empty; when empty no Content-Type is sent,
  // not even for a body.
  std::string content_type;
  std::chrono::milliseconds timeout{10000};  // the whole exchange; zero or less: none
  ProxyMode proxy = ProxyMode::kNone;
  std::string ca_file;  // empty: the system trust store
  std::vector<ConnectTo> connect_to;
  // The most reply body kept; zero: no limit. A longer body ends the exchange
  // there, with `body_cut` set and no error.
  size_t max_body = 0;
};

struct Reply {
  // The exchange failed: either the request could not be built (`built` false,
  // nothing was sent) or no reply status arrived.
  base::Error err;
  bool built = true;
  int status = 0;
  std::string body;
  // The status arrived but the body could not be read whole; `body` holds what came.
  base::Error body_err;
  // The body was longer than `max_body`: `body` holds its first `max_body`
  // bytes and the rest was never read.
  bool body_cut = false;
};

Reply Do(const Request& req);

// The request's refusal when a header cannot be sent as given (bad name, or a value
// holding CR, LF or NUL); empty when every header is fine. The text names the header
// but never shows its value, which may be a secret.
base::Error CheckHeaders(const std::vector<std::pair<std::string, std::string>>& headers);

}  // namespace platform::https
