#include "logs/webhook.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string_view>

#include "base/format.h"
#include "logs/curl.h"
#include "logs/net.h"

namespace logs {

namespace {

// The reply as far as it is read: the status of the response whose head is
// arriving, and whether that head has ended the exchange.
struct Reply {
  std::string statusText;  // "204 No Content"
  long code = 0;
  bool location = false;  // a Location header came with the status
  bool done = false;      // the final status has arrived; the body is not read
};

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != std::tolower(static_cast<unsigned char>(prefix[i]))) {
      return false;
    }
  }
  return true;
}

// Reads the head of each response. At the end of the final one (not an interim
// 1xx, not a redirection that is followed) it stops the exchange: the call
// returns with the status, whatever the server does with the body.
size_t readHead(char* p, size_t size, size_t n, void* userdata) {
  auto* reply = static_cast<Reply*>(userdata);
  std::string_view line(p, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    const size_t sp = line.find(' ');
    std::string_view rest = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    reply->statusText.assign(rest);
    reply->code = std::strtol(reply->statusText.c_str(), nullptr, 10);
    reply->location = false;
  } else if (startsWithNoCase(line, "location:")) {
    reply->location = true;
  } else if (line.empty()) {
    const bool interim = reply->code >= 100 && reply->code < 200;
    const bool followed = reply->code >= 300 && reply->code < 400 && reply->location;
    if (!interim && !followed) {
      reply->done = true;
      return 0;  // ends the transfer here
    }
  }
  return size * n;
}

// A body is never asked for; should one come, it is dropped.
size_t discardBody(char*, size_t size, size_t n, void*) { return size * n; }

// The scheme of a URL as a URL parser reads it: the letters before the first
// ":", lower-cased; empty when there is none.
std::string schemeOf(const std::string& url) {
  for (size_t i = 0; i < url.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(url[i]);
    if (std::isalpha(c)) continue;
    if (i > 0 && (std::isdigit(c) || c == '+' || c == '-' || c == '.')) continue;
    if (c == ':' && i > 0) {
      std::string s = url.substr(0, i);
      std::transform(s.begin(), s.end(), s.begin(), [](unsigned char ch) { return std::tolower(ch); });
      return s;
    }
    break;
  }
  return {};
}

}  // namespace

std::string encodeForm(std::vector<std::pair<std::string, std::string>> fields) {
  std::stable_sort(fields.begin(), fields.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  static const char kHex[] = "0123456789ABCDEF";
  auto escape = [](std::string& out, std::string_view s) {
    for (unsigned char c : s) {
      if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
        out.push_back(static_cast<char>(c));
      } else if (c == ' ') {
        out.push_back('+');
      } else {
        out.push_back('%');
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
      }
    }
  };
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out.push_back('&');
    escape(out, k);
    out.push_back('=');
    escape(out, v);
  }
  return out;
}

base::Error postWebhook(const std::string& url, const std::string& form) {
  const std::string scheme = schemeOf(url);
  if (scheme != "http" && scheme != "https")
    return base::Error(base::Sprintf("Post %q: unsupported protocol scheme %q", url, scheme));

  curl::GlobalInit();
  curl::Easy h(curl_easy_init());
  if (!h) return base::Error("out of memory");
  CURL* c = h.get();
  char errbuf[CURL_ERROR_SIZE] = {0};
  Reply reply;

  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // HTTP/1.1 keeps the server's own reason phrase in the status line.
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  const std::string ca = CAFile();
  if (!ca.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());

  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(form.size()));
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, form.c_str());
  curl::Slist headers;
  for (const char* line : {"Content-Type: application/x-www-form-urlencoded", "Expect:"}) {
    if (!curl::Append(headers, line)) return base::Error("out of memory");
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discardBody);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, readHead);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &reply);
  // A proxy's answer to CONNECT is no reply of the webhook's.
  curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

  const CURLcode rc = curl_easy_perform(c);
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  if (rc != CURLE_OK && !reply.done && code == 0) {
    const std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    return base::Error(base::Sprintf("Post %q: %s", url, detail));
  }
  // A reply whose status arrived counts by its status; its body is not read.
  if (reply.done) code = reply.code;
  if (code != 200) return base::Error(base::Sprintf("Post webhook failed %s %d", reply.statusText, code));
  return {};
}

}  // namespace logs
