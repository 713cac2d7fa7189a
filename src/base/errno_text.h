#pragma once
// Texts of system errors in the form the log lines and error texts use:
// "open /dev/net/tun: no such file or directory".
#include <cstring>
#include <string>
#include <string_view>

namespace base {

// The C library's text for an errno value, starting in lower case (unless the
// text starts with an abbreviation, as "RFS specific error" does). Safe to call
// from any thread: std::strerror may hand out a buffer shared by all threads.
inline std::string ErrnoText(int err) {
  char buf[256];
  std::string s = strerror_r(err, buf, sizeof buf);  // the GNU form: returns the text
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

}  // namespace base
