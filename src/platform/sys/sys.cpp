/*
 * Thin wrappers over POSIX and C library calls that report host and process facts. None keeps
 * state between calls, and those that can fail return a base::Result whose error text names the
 * cause.
 */
#include "platform/sys/sys.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <cerrno>
#include <cstdlib>

#include "base/errno_text.h"
#include "base/fd.h"

namespace platform::sys {

bool ProcessExists(int32_t pid) {
  if (pid <= 0) return false;
  // Signal 0 only checks that the process exists and may be signalled. EPERM means it exists but
  // belongs to someone else.
  if (::kill(pid, 0) == 0) return true;
  return errno == EPERM;
}

base::Result<std::string> UserConfigDir() {
  const char* home = std::getenv("HOME");
#ifdef __APPLE__
  if (!home || !*home) return {"", base::Error("$HOME is not defined")};
  return {std::string(home) + "/Library/Application Support", {}};
#else
  // XDG_CONFIG_HOME wins only when it is set and non-empty. With it set to "" and HOME=/home/u,
  // the result is "/home/u/.config".
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg) return {xdg, {}};
  if (!home || !*home) return {"", base::Error("neither $XDG_CONFIG_HOME nor $HOME are defined")};
  return {std::string(home) + "/.config", {}};
#endif
}

base::Result<std::string> Hostname() {
  struct utsname u {};
  if (::uname(&u) != 0) return {"", base::Error("uname failed")};
  return {u.nodename, {}};
}

base::Result<std::string> ReadFile(const std::string& path) {
  const base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return {"", base::Error(base::OpError("open", path, errno))};
  std::string content;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {"", base::Error(base::OpError("read", path, errno))};
    // A read of 0 is end of file. A folder opens fine and fails here with EISDIR.
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  return {std::move(content), {}};
}

std::string NewUUIDv4() {
  uuid_t id;
  uuid_generate_random(id);
  // 36 characters of canonical text plus the terminating NUL.
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

void RaiseOpenFileLimit() {
  rlimit lim{};
  // Nothing is done when the soft limit already equals the hard one.
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
}

}  // namespace platform::sys
