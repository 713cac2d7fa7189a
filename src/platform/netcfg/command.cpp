/*
 * Finds a program through PATH and runs it with posix_spawn, with no shell and standard input from
 * the null device. Its output is either discarded or read from a pipe until end of file, and then
 * the child is reaped. A failed lookup, a failed start, a nonzero exit and death by a signal each
 * become a worded error in CommandResult.
 */
#include "platform/netcfg/command.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/errno_text.h"
#include "base/fd.h"

extern char** environ;

namespace platform::netcfg {
namespace {

// 0 when path is a file that can be run, else the errno value saying why not.
int CheckExecutable(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno;
  // Only checks whether any execute bit is set. A directory, or a file with no execute bit, is
  // reported as EACCES.
  if (S_ISDIR(st.st_mode) || (st.st_mode & 0111) == 0) return EACCES;
  return 0;
}

base::Error NotFound(const std::string& name) {
  return base::Error("exec: \"" + name + "\": executable file not found in $PATH");
}

std::string SignalName(int sig) {
  const char* s = ::strsignal(sig);
  std::string name = s ? s : "signal " + std::to_string(sig);
  // Lowers the first letter of the C library's text, so "Killed" becomes "signal: killed".
  if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
  return name;
}

}  // namespace

base::Result<std::string> LookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    int err = CheckExecutable(name);
    if (err == 0) return {name, {}};
    return {"", base::Error("exec: \"" + name + "\": " + base::ErrnoText(err))};
  }
  const char* env = std::getenv("PATH");
  std::string path = env ? env : "";
  size_t start = 0;
  // An empty PATH searches nothing and falls through to "not found".
  while (!path.empty()) {
    size_t end = path.find(':', start);
    std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // An empty element stands for the working folder. For example, PATH "/usr/bin::/bin" tries
    // "./name" second, and that find is refused below.
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    if (CheckExecutable(candidate) == 0) {
      // An empty, "." or other relative element names the working folder,
      // which anyone may have put a program of that name in: this process
      // runs as root, so such a find is refused and the search ends.
      if (candidate[0] != '/') {
        return {"", base::Error("exec: \"" + name + "\": cannot run executable found relative to current directory")};
      }
      return {candidate, {}};
    }
    // The last element has no colon after it, so the search ends there.
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return {"", NotFound(name)};
}

CommandResult RunCommand(const std::string& program, const std::vector<std::string>& args, Output output) {
  CommandResult res;
  auto [path, lookErr] = LookPath(program);
  if (lookErr) {
    res.err = lookErr;
    return res;
  }

  std::vector<std::string> words;
  words.reserve(args.size() + 1);
  // argv[0] is the name as the caller gave it, not the resolved path.
  words.push_back(program);
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  base::Fd rd, wr;
  if (output == Output::kCombined) {
    int p[2];
    // Close-on-exec, so commands started by other threads meanwhile do not
    // inherit the write end and hold the pipe open.
    if (::pipe2(p, O_CLOEXEC) != 0) {
      res.err = base::Error(base::OpError("fork/exec", path, errno));
      return res;
    }
    rd.reset(p[0]);
    wr.reset(p[1]);
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Standard input comes from the null device, so the child never reads this process's input.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (output == Output::kCombined) {
    posix_spawn_file_actions_adddup2(&fa, wr.get(), 1);
    posix_spawn_file_actions_adddup2(&fa, wr.get(), 2);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    // Descriptor 2 duplicates the null-device descriptor 1, which must already be open in the
    // child.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with default signal handling whatever this process ignores.
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attr, &all);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  pid_t pid = -1;
  // The path from LookPath always contains a "/", so posix_spawnp runs it directly and does not
  // search again.
  int rc = ::posix_spawnp(&pid, path.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // Closes the parent's write end. Otherwise the read loop below would never see end of file,
  // because this process would still hold the pipe open.
  wr.reset();
  if (rc != 0) {
    res.err = base::Error(base::OpError("fork/exec", path, rc));
    return res;
  }

  // The pipe is drained before waitpid. A child that fills the pipe would block forever if the
  // parent waited first.
  if (rd) {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(rd.get(), buf, sizeof buf);
      if (n > 0) {
        res.output.append(buf, static_cast<size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        break;
      }
    }
  }

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      res.err = base::Error(base::OpError("wait", path, errno));
      return res;
    }
  }
  // A normal exit with status 0 leaves err empty.
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) != 0) res.err = base::Error("exit status " + std::to_string(WEXITSTATUS(status)));
  } else if (WIFSIGNALED(status)) {
    res.err = base::Error("signal: " + SignalName(WTERMSIG(status)));
  }
  return res;
}

}  // namespace platform::netcfg
