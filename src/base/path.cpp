/*
 * Lexical path and address helpers that share no state. CleanPath makes one pass over the input,
 * with r reading and out collecting elements; dotdot marks the point below which ".." may remove
 * nothing. JoinPath joins the non-empty elements with "/" and hands the result to CleanPath.
 * PathExt returns a view into its own argument. JoinHostPort brackets any host containing ":", and
 * SplitHostPort removes those brackets when it reads the address back.
 */
#include "base/path.h"

namespace base {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  size_t r = 0;
  size_t dotdot = 0;  // where ".." can no longer back up
  if (rooted) {
    out.push_back('/');
    r = 1;
    // The floor sits just past the root "/", so "/a/.." backs up to "/" and never removes it.
    dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        // Back up to the previous "/" (or to where backing up must stop).
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        // Trace "/a/b/..": out is "/a/b", w stops at the "/" before b, and out becomes "/a".
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        // The floor moves past the kept "..", so in "../.." the second ".." is kept instead of
        // undoing the first.
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && path[r] != '/'; ++r) out.push_back(path[r]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string JoinPath(std::initializer_list<std::string_view> elems) {
  std::string joined;
  bool any = false;
  for (std::string_view e : elems) {
    if (e.empty()) continue;
    if (any) joined.push_back('/');
    joined += e;
    any = true;
  }
  // Input whose elements are all empty gives "", not the "." that CleanPath would return.
  return any ? CleanPath(joined) : std::string();
}

std::string_view PathExt(std::string_view path) {
  // The scan stops at the last "/", so "a.d/b" has no extension, while ".bashrc" is all extension.
  for (size_t i = path.size(); i > 0 && path[i - 1] != '/'; --i) {
    if (path[i - 1] == '.') return path.substr(i - 1);
  }
  return {};
}

Result<HostPort> SplitHostPort(std::string_view hostport) {
  auto fail = [&](std::string_view why) {
    Result<HostPort> r;
    r.err = Error("address " + std::string(hostport) + ": " + std::string(why));
    return r;
  };
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  const size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) return fail(kMissingPort);
  std::string_view host;
  size_t j = 0;
  size_t k = 0;
  if (hostport[0] == '[') {
    // The first ']' must come just before the last ':'.
    const size_t end = hostport.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hostport.size()) return fail(kMissingPort);
    // Trace "[::1]:80:90": "]" is at 4 and the last ":" is at 8. The character after "]" is ":",
    // so the error is too many colons. "[::1]x:80" fails as missing port instead.
    if (end + 1 != i) return fail(hostport[end + 1] == ':' ? kTooManyColons : kMissingPort);
    host = hostport.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hostport.substr(0, i);
    if (host.find(':') != std::string_view::npos) return fail(kTooManyColons);
  }
  // In the bracket form, j and k skip the one allowed "[" and "]". Otherwise any bracket is an
  // error, as in "a]:80".
  if (hostport.find('[', j) != std::string_view::npos) return fail("unexpected '[' in address");
  if (hostport.find(']', k) != std::string_view::npos) return fail("unexpected ']' in address");
  Result<HostPort> r;
  r.value.host = std::string(host);
  r.value.port = std::string(hostport.substr(i + 1));
  return r;
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]:" + std::string(port);
  return std::string(host) + ":" + std::string(port);
}

}  // namespace base
