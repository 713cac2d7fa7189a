#include "logs/webhook.h"

#include <algorithm>
#include <cctype>

#include "base/format.h"
#include "logs/curl.h"
#include "logs/net.h"

namespace logs {

namespace {

// The reply body is not wanted; taking it all lets the exchange end normally.
size_t discardBody(char*, size_t size, size_t n, void*) { return size * n; }

// Keeps the text of the last status line ("204 No Content"): after redirects,
// the final reply's.
size_t keepStatusText(char* p, size_t size, size_t n, void* userdata) {
  std::string_view line(p, size * n);
  if (line.starts_with("HTTP/")) {
    auto* status = static_cast<std::string*>(userdata);
    const size_t sp = line.find(' ');
    std::string_view rest = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    while (!rest.empty() && (rest.back() == '\n' || rest.back() == '\r')) rest.remove_suffix(1);
    status->assign(rest);
  }
  return size * n;
}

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
  if (scheme != "http" && scheme != "https") return base::Error(base::Sprintf("Post %q: unsupported protocol scheme %q", url, scheme));

  curl::GlobalInit();
  curl::Easy h(curl_easy_init());
  if (!h) return base::Error("out of memory");
  CURL* c = h.get();
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::string status;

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
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, keepStatusText);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &status);

  const CURLcode rc = curl_easy_perform(c);
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  if (rc != CURLE_OK && code == 0) {
    const std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    return base::Error(base::Sprintf("Post %q: %s", url, detail));
  }
  // A reply whose status arrived counts by its status; its body is not read.
  if (code != 200) return base::Error(base::Sprintf("Post webhook failed %s %d", status, code));
  return {};
}

}  // namespace logs
