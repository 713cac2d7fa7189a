#include "platform/https/client.h"

#include <curl/curl.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>

#include "base/errno_text.h"
#include "logs/curl.h"

namespace platform::https {
namespace {

using logs::curl::Easy;
using logs::curl::Slist;

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using Url = std::unique_ptr<CURLU, UrlDeleter>;

bool IsTokenChar(unsigned char c) { return std::isalnum(c) || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr; }

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

// A text in double quotes with quotes, backslashes and control bytes escaped,
// the way error texts show URLs and names.
std::string Quote(std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

// "GET" -> "Get": the operation word that leads a failed exchange's text.
std::string OpName(std::string_view method) {
  std::string op(method);
  for (size_t i = 1; i < op.size(); ++i) op[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(op[i])));
  return op;
}

struct BodySink {
  std::string* body;
  size_t max;  // zero: no limit
  bool cut = false;
};

size_t AppendBody(char* p, size_t size, size_t n, void* userdata) {
  auto* sink = static_cast<BodySink*>(userdata);
  const size_t len = size * n;
  if (sink->max > 0 && sink->body->size() + len > sink->max) {
    // A reply past the limit is not read any further: whatever the peer keeps
    // sending would only cost memory and time.
    sink->body->append(p, sink->max - sink->body->size());
    sink->cut = true;
    return 0;
  }
  sink->body->append(p, len);
  return len;
}

std::string ConnectToLine(const ConnectTo& c) {
  std::string to = c.to_host;
  // An IPv6 address must be bracketed here, or its colons would read as separators.
  if (to.find(':') != std::string::npos && to.front() != '[') to = "[" + to + "]";
  return c.host + ":" + c.port + ":" + to + ":" + c.to_port;
}

// The address a connection for host:port goes to, as failures name it.
std::string DialAddress(const std::string& host, const std::string& port, const std::vector<ConnectTo>& connect_to) {
  std::string to_host = host;
  std::string to_port = port;
  for (const auto& c : connect_to) {
    if ((c.host.empty() || c.host == host) && (c.port.empty() || c.port == port)) {
      if (!c.to_host.empty()) to_host = c.to_host;
      if (!c.to_port.empty()) to_port = c.to_port;
      break;
    }
  }
  if (to_host.find(':') != std::string::npos && to_host.front() != '[') to_host = "[" + to_host + "]";
  return to_host + ":" + to_port;
}

// The text that explains why an exchange failed, after the operation and URL.
std::string Cause(CURLcode rc, CURL* h, const char* errbuf, const std::string& host, const std::string& dial_addr,
                  bool in_body) {
  std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
      return in_body ? "context deadline exceeded (Client.Timeout or context cancellation while reading body)"
                     : "context deadline exceeded (Client.Timeout exceeded while awaiting headers)";
    case CURLE_COULDNT_CONNECT: {
      long os_err = 0;
      curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_err);
      if (os_err == 0) return detail;
      return "dial tcp " + dial_addr + ": connect: " + base::ErrnoText(static_cast<int>(os_err));
    }
    case CURLE_COULDNT_RESOLVE_HOST: return "dial tcp: lookup " + host + ": no such host";
    case CURLE_PEER_FAILED_VERIFICATION: return "tls: failed to verify certificate: " + detail;
    case CURLE_GOT_NOTHING: return "EOF";
    case CURLE_PARTIAL_FILE: return "unexpected EOF";
    default: return detail;
  }
}

}  // namespace

base::Error CheckHeaders(const std::vector<std::pair<std::string, std::string>>& headers) {
  for (const auto& [name, value] : headers) {
    if (!IsToken(name)) return base::Error("net/http: invalid header field name " + Quote(name));
    for (char c : value) {
      // A CR or LF would end the header early and let the value smuggle in
      // headers or a whole request of its own; NUL is cut off by some servers.
      if (c == '\r' || c == '\n' || c == '\0') {
        return base::Error("net/http: invalid header field value for " + Quote(name));
      }
    }
  }
  return {};
}

Reply Do(const Request& req) {
  logs::curl::GlobalInit();
  Reply reply;
  auto refuse = [&reply](std::string text) {
    reply.err = base::Error(std::move(text));
    reply.built = false;
    return reply;
  };

  if (!IsToken(req.method)) return refuse("net/http: invalid method " + Quote(req.method));
  Url url(curl_url());
  if (!url) return refuse("out of memory");
  if (CURLUcode uc = curl_url_set(url.get(), CURLUPART_URL, req.url.c_str(), 0); uc != CURLUE_OK) {
    return refuse("parse " + Quote(req.url) + ": " + curl_url_strerror(uc));
  }
  auto url_part = [&url](CURLUPart what, unsigned flags) {
    char* part = nullptr;
    std::string out;
    if (curl_url_get(url.get(), what, &part, flags) == CURLUE_OK) out = part;
    curl_free(part);
    return out;
  };
  const std::string scheme = url_part(CURLUPART_SCHEME, 0);
  const std::string host = url_part(CURLUPART_HOST, 0);
  const std::string port = url_part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  const std::string dial_addr = DialAddress(host, port, req.connect_to);
  if (scheme != "https" && scheme != "http") {
    return refuse(OpName(req.method) + " " + Quote(req.url) + ": unsupported protocol scheme " + Quote(scheme));
  }
  if (base::Error err = CheckHeaders(req.headers)) return refuse(err.message());

  Easy h(curl_easy_init());
  if (!h) return refuse("out of memory");
  CURL* c = h.get();
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!req.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, req.ca_file.c_str());
  if (req.timeout.count() > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  if (req.proxy == ProxyMode::kNone) {
    // An empty proxy turns off the environment's proxy variables as well.
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  }

  Slist connect_to;
  for (const auto& ct : req.connect_to) {
    if (!logs::curl::Append(connect_to, ConnectToLine(ct))) return refuse("out of memory");
  }
  if (connect_to) curl_easy_setopt(c, CURLOPT_CONNECT_TO, connect_to.get());

  // Method and body. A POST, PUT or PATCH without a body still says its length is 0.
  const bool sends_body = req.body.has_value() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
  if (sends_body) {
    const std::string& body = req.body ? *req.body : std::string();
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(c, CURLOPT_COPYPOSTFIELDS, body.c_str());
    if (req.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (req.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  Slist headers;
  auto add_header = [&headers](const std::string& line) { return logs::curl::Append(headers, line); };
  bool ok = true;
  for (const auto& [name, value] : req.headers) {
    // "Name;" is how an empty value is sent; "Name:" alone would drop the header.
    ok = ok && add_header(value.empty() ? name + ";" : name + ": " + value);
  }
  if (!req.content_type.empty()) {
    ok = ok && add_header("Content-Type: " + req.content_type);
  } else if (sends_body) {
    ok = ok && add_header("Content-Type:");  // no form type of the client's own
  }
  ok = ok && add_header("Expect:");  // send the body at once, without waiting for 100 Continue
  if (!ok) return refuse("out of memory");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

  BodySink sink{&reply.body, req.max_body};
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, AppendBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);

  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  const bool got_status = status >= 200;
  if (got_status) reply.status = static_cast<int>(status);
  if (rc == CURLE_WRITE_ERROR && sink.cut) {
    reply.body_cut = true;
    return reply;
  }
  if (rc == CURLE_OK) return reply;
  if (got_status) {
    reply.body_err = base::Error(Cause(rc, c, errbuf, host, dial_addr, true));
  } else {
    reply.body.clear();
    reply.err =
        base::Error(OpName(req.method) + " " + Quote(req.url) + ": " + Cause(rc, c, errbuf, host, dial_addr, false));
  }
  return reply;
}

}  // namespace platform::https
