/*
 * Shared HTTP helpers: ASCII case folding, escaping for HTML and URL paths, percent-decoding,
 * formatting and parsing HTTP dates, and writing timestamped log lines to stderr. Headers keeps
 * its fields as an ordered list of pairs and compares names with EqualFold. The loopback checks
 * back FromWebPage, which decides whether a request came from a browser page; it looks at the
 * Origin and Sec-Fetch-Site headers first and at the Host last. PlainError sends a plain-text
 * error reply.
 */
#include <unistd.h>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/http/internal.h"
#include "platform/http/server.h"

#include <arpa/inet.h>

namespace platform::http {
namespace detail {

namespace {
// ASCII-only lowering, independent of locale; bytes outside A–Z, including non-ASCII ones, are
// left unchanged.
char LowerByte(char c) { return (c >= 'A' && c <= 'Z') ? char(c + 32) : c; }
// Returns -1 for a non-hex character, which Unescape treats as a failure.
int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
}  // namespace

// Case-insensitive for ASCII letters only, so "Content-Type" equals "content-type".
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerByte(a[i]) != LowerByte(b[i])) return false;
  }
  return true;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = LowerByte(c);
  return out;
}

// Only spaces and tabs are stripped, not CR or LF.
std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string HtmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      // Quotes become numeric references, so the output can also go inside a quoted attribute.
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// Letters, digits and "-_.~$&+,:;=@" are kept, and '/' is kept only when keep_slash is set. With
// keep_slash false, "a b/c" becomes "a%20b%2Fc".
std::string EscapePath(std::string_view s, bool keep_slash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::strchr("-_.~$&+,:;=@", c) != nullptr || (c == '/' && keep_slash);
    // strchr also finds the string's terminating NUL, so without this line a zero byte would be
    // kept rather than written as %00.
    if (c == 0) keep = false;
    if (keep) {
      out += char(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::optional<std::string> Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // A '%' needs two more characters, so a trailing "%" or "%4" makes the whole result nullopt,
    // as does a non-hex digit.
    if (i + 2 >= s.size()) return std::nullopt;
    int h = HexVal(s[i + 1]), l = HexVal(s[i + 2]);
    if (h < 0 || l < 0) return std::nullopt;
    // "%41" gives 4*16+1 = 65, which is 'A'. '+' is copied as it is and is not turned into a
    // space.
    out += char(h * 16 + l);
    i += 2;
  }
  return out;
}

std::string FormatHttpDate(time_t t) {
  struct tm tm {};
  // Always UTC, with fixed English day and month names that do not depend on the locale; for t = 0
  // the result is "Thu, 01 Jan 1970 00:00:00 GMT".
  gmtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::optional<time_t> ParseHttpDate(std::string_view s) {
  // Each layout must consume the whole text.
  static constexpr const char* kLayouts[] = {
      "%a, %d %b %Y %H:%M:%S GMT",  // RFC 1123
      "%A, %d-%b-%y %H:%M:%S GMT",  // RFC 850
      "%a %b %e %H:%M:%S %Y",       // asctime
  };
  // strptime needs a NUL-terminated string, which a string_view does not guarantee.
  std::string text(s);
  for (const char* layout : kLayouts) {
    struct tm tm {};
    const char* end = strptime(text.c_str(), layout, &tm);
    // timegm reads the parsed fields as UTC. A layout that leaves trailing text unparsed counts as
    // a failure.
    if (end != nullptr && *end == '\0') return timegm(&tm);
  }
  return std::nullopt;
}

void StdLog(std::string_view text) {
  time_t now = time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  char prefix[64];
  std::snprintf(prefix, sizeof prefix, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string line = prefix;
  line += text;
  // A newline is added only when the text does not already end with one.
  if (line.empty() || line.back() != '\n') line += '\n';
  // The whole line goes to fd 2 in a single write; the result is ignored.
  [[maybe_unused]] auto n = ::write(2, line.data(), line.size());
}

}  // namespace detail

// ---- Headers ----

std::string Headers::Get(std::string_view name) const {
  // Returns the first matching value, or an empty string when the name is absent, which looks the
  // same as an empty value; use Has to tell them apart.
  for (const auto& [k, v] : fields_) {
    if (detail::EqualFold(k, name)) return v;
  }
  return {};
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_) {
    if (detail::EqualFold(k, name)) out.push_back(v);
  }
  return out;
}

bool Headers::Has(std::string_view name) const {
  for (const auto& f : fields_) {
    if (detail::EqualFold(f.first, name)) return true;
  }
  return false;
}

void Headers::Set(std::string_view name, std::string_view value) {
  // Removes every existing field with the name, in any letter case, so the new field goes to the
  // end of the order.
  Del(name);
  Add(name, value);
}

// Never merges or replaces fields; duplicates stay as separate entries.
void Headers::Add(std::string_view name, std::string_view value) { fields_.emplace_back(name, value); }

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return detail::EqualFold(f.first, name); });
}

// ---- status texts, addresses ----

std::string_view StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    // Codes not listed give an empty text.
    default: return "";
  }
}

namespace {

// An address without port or brackets: 127.0.0.0/8, ::1 or ::ffff:127.0.0.0/104.
bool LoopbackIp(const std::string& ip) {
  in_addr v4{};
  // Any IPv4 address whose top byte is 127.
  if (inet_pton(AF_INET, ip.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  // Brackets, ports and "%zone" suffixes make inet_pton fail, so callers must strip them first.
  if (inet_pton(AF_INET6, ip.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  // For an IPv4-mapped address, byte 12 is the first byte of the embedded IPv4 address.
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

// The Host of a request meant for this machine: "localhost" (any letter
// case), a loopback IPv4 literal, or a loopback IPv6 literal in brackets,
// each with or without ":port". Any other name may be one a web site made
// resolve to 127.0.0.1 (DNS rebinding), so it does not pass, however it begins.
bool LoopbackHost(std::string_view host) {
  std::string_view name = host, port;
  bool bracketed = host.starts_with('[');
  // Unbracketed, the first ':' starts the port. For "localhost:80" the name is "localhost" and the
  // port is "80".
  size_t end = bracketed ? host.find(']') : host.find(':');
  if (bracketed) {
    if (end == std::string_view::npos) return false;
    name = host.substr(1, end - 1);
    ++end;
    // After ']' only ":port" or nothing may follow.
    if (end < host.size() && host[end] != ':') return false;
  }
  if (end < host.size()) {
    if (!bracketed) name = host.substr(0, end);
    port = host.substr(end + 1);
    // The port must be one to five digits; its value is not range-checked.
    if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) {
          return c >= '0' && c <= '9';
        })) {
      return false;
    }
  }
  if (bracketed) return name.find(':') != std::string_view::npos && LoopbackIp(std::string(name));
  // An unbracketed "::1" fails before this point, because its port text ":1" is not all digits.
  return detail::EqualFold(name, "localhost") || LoopbackIp(std::string(name));
}

}  // namespace

bool IsLoopbackAddr(std::string_view addr) {
  std::string host(addr);
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    if (close == std::string::npos) return false;
    host = host.substr(1, close - 1);
  } else if (std::count(host.begin(), host.end(), ':') == 1) {
    host = host.substr(0, host.find(':'));
  }
  // A zone suffix is cut off, so "fe80::1%lo" is tested as "fe80::1" (not loopback).
  if (auto pct = host.find('%'); pct != std::string::npos) host.resize(pct);
  return LoopbackIp(host);
}

namespace detail {

bool FromWebPage(const Request& req) {
  // A page's POST and its scripts' requests to other sites carry Origin; a
  // current browser marks every request with Sec-Fetch-Site, "none" only for
  // an address the user opened directly. The client and curl send neither.
  if (req.Header().Has("Origin")) return true;
  for (const auto& site : req.Header().Values("Sec-Fetch-Site")) {
    if (site != "none") return true;
  }
  // A request with an empty Host counts as from a page only when Version() is 11 or more.
  if (req.Host().empty()) return req.Version() >= 11;
  return !LoopbackHost(req.Host());
}

}  // namespace detail

void PlainError(ResponseWriter& w, std::string_view text, int status) {
  // Any Content-Length set earlier is removed, since it would not match this body.
  w.Header().Del("Content-Length");
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  // Tells browsers to keep the text/plain type instead of guessing one.
  w.Header().Set("X-Content-Type-Options", "nosniff");
  // The headers must be changed before WriteHeader. The body is the text plus a newline.
  w.WriteHeader(status);
  std::string body(text);
  body += '\n';
  w.Write(body);
}

}  // namespace platform::http
