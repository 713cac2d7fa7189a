#pragma once
// Texts of system errors in the form the log lines and error texts use:
// "open /dev/net/tun: no such file or directory".
#include <cstring>
#include <string>
#include <string_view>

namespace platform::netcfg {

// The C library's text for an errno value, starting in lower case.
inline std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

// "<op> <what>: <errno text>"
inline std::string OpError(std::string_view op, std::string_view what, int err) {
  std::string s;
  s.append(op).append(" ").append(what).append(": ").append(ErrnoText(err));
  return s;
}

}  // namespace platform::netcfg
