/*
 * Writes the new text to "<path>.tmp", flushes and closes it, then renames it over the path. The
 * first failing step is recorded with its errno, later steps are skipped, and the temporary file
 * is removed.
 */
#include "platform/sys/state_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd.h"

namespace platform::sys {

StateFileError ReplaceStateFile(const std::string& path, std::string_view text) {
  // An empty path would put the temporary file in the working folder.
  if (path.empty()) return {StateFileStep::kCreate, ENOENT, ""};
  const std::string tmp = path + ".tmp";
  ::unlink(tmp.c_str());
  base::Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!fd) return {StateFileStep::kCreate, errno, tmp};
  StateFileError failed;
  auto fail = [&](StateFileStep step, int err) { failed = {step, err, tmp}; };
  while (!text.empty()) {
    const ssize_t n = ::write(fd.get(), text.data(), text.size());
    // An interrupted write is retried, and a short write loops with the bytes still unsent.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      fail(StateFileStep::kWrite, errno);
      break;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  if (!failed && ::fsync(fd.get()) != 0) fail(StateFileStep::kSync, errno);
  // Close runs even after a failure. release() keeps Fd from closing the descriptor again, and a
  // close error is kept only when nothing failed earlier.
  if (::close(fd.release()) != 0 && !failed) fail(StateFileStep::kClose, errno);
  if (!failed && ::rename(tmp.c_str(), path.c_str()) != 0) fail(StateFileStep::kRename, errno);
  if (failed) ::unlink(tmp.c_str());
  return failed;
}

}  // namespace platform::sys
