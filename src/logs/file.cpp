#include "logs/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <exception>
#include <functional>
#include <vector>

#include "base/errno_text.h"
#include "base/fd.h"
#include "base/format.h"
#include "base/json.h"
#include "base/path.h"
#include "logs/logger.h"
#include "logs/writers.h"

namespace logs {

std::string dirOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return base::CleanPath(std::string_view(path).substr(0, slash + 1));
}

namespace {

// A base-8 integer with an optional sign and no prefix, worded on failure as the
// original number parser words it.
base::Result<int64_t> parseOctal(const std::string& s) {
  auto fail = [&](const char* why) {
    return base::Result<int64_t>{0, base::Errorf("strconv.ParseInt: parsing %q: %s", s, why)};
  };
  size_t i = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return fail("invalid syntax");
  uint64_t v = 0;
  const uint64_t limit = neg ? (uint64_t{1} << 63) : static_cast<uint64_t>(INT64_MAX);
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '7') return fail("invalid syntax");
    if (v > (limit >> 3)) return fail("value out of range");
    v = v * 8 + static_cast<uint64_t>(s[i] - '0');
    if (v > limit) return fail("value out of range");
  }
  return {neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v), {}};
}

std::string baseName(std::string_view path) {
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Opens a file of the writer's. The log lives in a folder that every account
// may write to (/tmp), so whatever another account put under the name first
// must neither receive root's lines nor have its mode changed: a symbolic link
// is not followed, a FIFO or device neither blocks the opening nor is kept,
// and a root process keeps no file that another account owns or that has a
// second name (a hard link to one of root's own files). A refused file fails
// like an open that fails, with an errno value for its reason. With `create`
// a missing file is made with `mode` (the creation mask applies).
base::Result<int> openOwnFile(const std::string& path, int access, bool create, mode_t mode) {
  const int flags = access | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  // An existing file is opened without O_CREAT, and a missing one made only
  // with O_EXCL: the outcome for a planted entry is then the same whatever
  // the system's own protections of shared folders say.
  int fd = ::open(path.c_str(), flags);
  if (fd < 0 && errno == ENOENT && create) {
    fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL, mode);
    if (fd < 0 && errno == EEXIST) fd = ::open(path.c_str(), flags);
  }
  if (fd < 0) return {-1, base::Error(base::OpError("open", path, errno))};
  base::Fd owned(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return {-1, base::Error(base::OpError("open", path, errno))};
  // A FIFO or a socket without a peer refuses a non-blocking writer with ENXIO;
  // every other special file gets the same answer.
  if (!S_ISREG(st.st_mode)) return {-1, base::Error(base::OpError("open", path, ENXIO))};
  const uid_t self = ::geteuid();
  if (self == 0 && (st.st_uid != self || st.st_nlink > 1)) {
    return {-1, base::Error(base::OpError("open", path, EPERM))};
  }
  // Only the opening was to be non-blocking; a regular file's reads and
  // writes go on as a plain descriptor's.
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) (void)::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return {owned.release(), {}};
}

// Local midnight at the start of the date 24 hours after `t`.
Time nextMidnight(Time t) { return startOfLocalDay(t + std::chrono::hours(24)); }

// MaxDays x 24 hours, capped at what a signed 64-bit count of nanoseconds holds.
std::chrono::nanoseconds retention(int64_t days) {
  constexpr int64_t kDayNs = int64_t{24} * 3600 * 1000000000;
  if (days > INT64_MAX / kDayNs) return std::chrono::nanoseconds(INT64_MAX);
  if (days < INT64_MIN / kDayNs) return std::chrono::nanoseconds(INT64_MIN);
  return std::chrono::nanoseconds(days * kDayNs);
}

// Made in advance: when memory has run out, no error text can be made any more.
const base::Error kOutOfMemory("out of memory");

}  // namespace

fileLogWriter::fileLogWriter(Scheduler& sched) : sched_(sched), clock_(sched.clock()) {}

fileLogWriter::~fileLogWriter() {
  {
    // A timer that fires from now on finds the writer closed and does nothing.
    std::lock_guard<std::mutex> lk(mu_);
    closed_ = true;
  }
  sched_.timers().Drop(this);
  sched_.cleanups().Drain(this);
  if (fd_ >= 0) ::close(fd_);
}

base::Error fileLogWriter::Init(const std::string& config) {
  if (base::Error err = base::DecodeJson(config, s_)) return err;
  if (s_.Filename.empty()) return base::Error("jsonconfig must have filename");
  suffix_ = std::string(base::PathExt(s_.Filename));
  fileNameOnly_ = s_.Filename.substr(0, s_.Filename.size() - suffix_.size());
  if (suffix_.empty()) suffix_ = ".log";
  // Nobody else holds the writer yet, but its first timer may fire at once.
  std::lock_guard<std::mutex> lk(mu_);
  return startLogger();
}

base::Error fileLogWriter::startLogger() {
  auto [fd, err] = createLogFile();
  if (err) return err;
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  return initFd();
}

base::Result<int> fileLogWriter::createLogFile() {
  auto [perm, err] = parseOctal(s_.Perm);
  if (err) return {-1, err};
  const mode_t mode = static_cast<mode_t>(perm) & 0777;
  auto [fd, openErr] = openOwnFile(s_.Filename, O_WRONLY | O_APPEND, true, mode);
  if (openErr) return {-1, openErr};
  // The creation mask may have taken bits away, and an existing file keeps its
  // old mode on opening: set the mode explicitly, on the file that was opened.
  (void)::fchmod(fd, mode);
  return {fd, {}};
}

base::Error fileLogWriter::initFd() {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return base::Errorf("get stat err: %s", base::OpError("stat", s_.Filename, errno));
  maxSizeCurSize_ = st.st_size;
  dailyOpenTime_ = clock_.Now();
  dailyOpenDate_ = localTime(dailyOpenTime_).day;
  maxLinesCurLines_ = 0;
  if (st.st_size > 0) {
    auto [count, err] = lines();
    if (err) return err;
    maxLinesCurLines_ = count;
  }
  if (s_.Daily) armMidnightTimer();
  return {};
}

void fileLogWriter::armMidnightTimer() {
  TaskThread& timers = sched_.timers();
  timers.Cancel(timerId_);
  timerId_ = 0;
  const uint64_t opening = ++opening_;
  const Time openTime = dailyOpenTime_;
  const std::chrono::nanoseconds wait = nextMidnight(openTime) - openTime + std::chrono::nanoseconds(100);
  auto [id, err] = timers.After(wait, this, [this, opening] { dailyRotate(opening); });
  // The file is open and takes lines; without its timer it is still rotated by
  // the first line of another day.
  if (err) return reportRotateError("start timer: ", err.message());
  timerId_ = id;
}

base::Result<int64_t> fileLogWriter::lines() {
  auto [rfd, err] = openOwnFile(s_.Filename, O_RDONLY, false, 0);
  if (err) return {0, err};
  const base::Fd fd(rfd);
  std::vector<char> buf(32768);
  int64_t count = 0;
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return {count, base::Error(base::OpError("read", s_.Filename, errno))};
    }
    if (n == 0) break;
    count += std::count(buf.data(), buf.data() + n, '\n');
  }
  return {count, {}};
}

bool fileLogWriter::needRotate(int day) const {
  return (s_.MaxLines > 0 && maxLinesCurLines_ >= s_.MaxLines) || (s_.MaxSize > 0 && maxSizeCurSize_ >= s_.MaxSize) ||
         (s_.Daily && day != dailyOpenDate_);
}

void fileLogWriter::reportRotateError(std::string_view text, std::string_view detail) noexcept {
  try {
    writeStderr(base::Sprintf("FileLogWriter(%q): %s%s\n", s_.Filename, text, detail));
  } catch (...) {
    // No memory for the quoting: the name as it is.
    writeStderr({"FileLogWriter(\"", s_.Filename, "\"): ", text, detail, "\n"});
  }
}

void fileLogWriter::rotate(Time logTime) noexcept {
  try {
    if (base::Error err = doRotate(logTime)) reportRotateError(err.message());
  } catch (const std::exception& e) {
    reportRotateError(failureText(e));
  } catch (...) {
    reportRotateError("unknown failure");
  }
}

base::Error fileLogWriter::WriteMsg(Time when, const std::string& msg, int level) {
  if (level > s_.Level) return {};
  try {
    return writeLine(when, msg);
  } catch (const std::exception& e) {
    // The line could not be made (memory ran out): it is lost, and the logger
    // reports the error like a failed write.
    try {
      return base::Error(failureText(e));
    } catch (...) {
      return kOutOfMemory;
    }
  }
}

base::Error fileLogWriter::writeLine(Time when, const std::string& msg) {
  // Each thread reuses its line buffer: no allocation per line.
  thread_local std::string line;
  line.clear();
  const int day = appendTimeHeader(line, when);
  line.append(msg);
  line.push_back('\n');

  std::lock_guard<std::mutex> lk(mu_);
  // The test, a due rotation and the write under one hold of the lock: no line
  // can slip into a file that another thread's line has just filled up, and a
  // thread queues once per line.
  if (s_.Rotate && needRotate(day)) rotate(when);
  if (fd_ < 0) return base::Error("write " + s_.Filename + ": file already closed");
  size_t off = 0;
  while (off < line.size()) {
    const ssize_t n = ::write(fd_, line.data() + off, line.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Only what reached the file counts towards the limits.
      return base::Error(base::OpError("write", s_.Filename, errno));
    }
    off += static_cast<size_t>(n);
  }
  maxLinesCurLines_++;
  maxSizeCurSize_ += static_cast<int64_t>(line.size());
  return {};
}

base::Error fileLogWriter::doRotate(Time logTime) {
  base::Error kept;
  std::string fname;
  struct stat st {};
  if (::lstat(s_.Filename.c_str(), &st) != 0) {
    kept = base::Error(base::OpError("lstat", s_.Filename, errno));
  } else {
    bool found = false;
    if (s_.MaxLines > 0 || s_.MaxSize > 0) {
      const std::string date = formatDate(logTime);
      for (int num = 1; num <= 999 && !found; ++num) {
        fname = fileNameOnly_ + base::Sprintf(".%s.%03d%s", date, num, suffix_);
        found = !exists(fname);
      }
    } else {
      const std::string date = formatDate(dailyOpenTime_);
      fname = base::Sprintf("%s.%s%s", fileNameOnly_, date, suffix_);
      found = !exists(fname);
      for (int num = 1; num <= 999 && !found; ++num) {
        fname = fileNameOnly_ + base::Sprintf(".%s.%03d%s", date, num, suffix_);
        found = !exists(fname);
      }
    }
    if (!found) return base::Errorf("Rotate: Cannot find free log number to rename %s", s_.Filename);

    // The handle is given up here; until the reopening succeeds no line may go
    // to a descriptor number that the system could hand to someone else.
    ::close(fd_);
    fd_ = -1;
    if (::rename(s_.Filename.c_str(), fname.c_str()) != 0) {
      kept = base::Error(base::OpError("rename", s_.Filename + " " + fname, errno));
    } else if (auto [rfd, err] = openOwnFile(fname, O_RDONLY, false, 0); err) {
      // What was moved is not the writer's file (someone put a link or a
      // file of their own in its place): its mode stays as it is.
      kept = err;
    } else if (const base::Fd rotated(rfd); ::fchmod(rotated.get(), 0440) != 0) {
      kept = base::Error(base::OpError("chmod", fname, errno));
    }
  }

  const base::Error startErr = startLogger();
  // One walk waiting serves every rotation before it.
  auto cleanUp = [this] {
    try {
      deleteOldLog();
    } catch (const std::exception& e) {
      // Memory ran out during the walk: it ends here, the next rotation's tries again.
      reportRotateError("clean-up: ", e.what());
    }
  };
  if (base::Error err = sched_.cleanups().PostOnce(this, cleanUp)) {
    reportRotateError("start clean-up: ", err.message());
  }
  if (startErr) return base::Errorf("Rotate StartLogger: %s", startErr.message());
  if (kept) return base::Errorf("Rotate: %s", kept.message());
  return {};
}

void fileLogWriter::dailyRotate(uint64_t opening) {
  std::lock_guard<std::mutex> lk(mu_);
  if (closed_ || opening != opening_) return;
  timerId_ = 0;
  if (needRotate(localTime(clock_.Now()).day)) rotate(clock_.Now());
}

void fileLogWriter::deleteOldLog() {
  const std::string root = dirOf(s_.Filename);
  const std::string prefix = baseName(fileNameOnly_);
  const auto keep = retention(s_.MaxDays);
  const Time now = clock_.Now();
  const uid_t self = ::geteuid();
  // The current file is never removed, also when the retention is zero or less.
  struct stat cur {};
  const bool haveCur = ::lstat(s_.Filename.c_str(), &cur) == 0;

  // The folder may be one that every account writes to: only regular files of
  // this process's own account are removed, and every step works relative to
  // a folder opened without following links, so nothing swapped in under a
  // name leads the removal elsewhere.
  auto visit = [&](int dfd, const std::string& path, const std::string& name, const struct stat& st) {
    try {
      if (!S_ISREG(st.st_mode) || st.st_uid != self) return;
      const auto mtime = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
      const auto age = std::chrono::nanoseconds(now.time_since_epoch()) - mtime;
      if (!(age > keep)) return;
      if (!name.starts_with(prefix) || !name.ends_with(suffix_)) return;
      if (haveCur && st.st_dev == cur.st_dev && st.st_ino == cur.st_ino) return;
      (void)::unlinkat(dfd, name.c_str(), 0);
    } catch (const std::exception& e) {
      writeStderr(base::Sprintf("Unable to delete old log '%s', error: %v\n", path, e.what()));
    }
  };

  // Depth first, entries of a folder in lexical order, each folder listed whole
  // before its entries are visited; links are examined, never followed, and a
  // folder of another account is not entered.
  std::function<void(int, const std::string&)> walk = [&](int dfd, const std::string& path) {
    std::vector<std::string> names;
    {
      const int listed = ::dup(dfd);
      DIR* d = listed >= 0 ? ::fdopendir(listed) : nullptr;
      if (!d) {
        if (listed >= 0) ::close(listed);
        return;
      }
      while (struct dirent* e = ::readdir(d)) {
        const std::string_view n = e->d_name;
        if (n != "." && n != "..") names.emplace_back(n);
      }
      ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    for (const auto& n : names) {
      const std::string child = path == "/" ? "/" + n : path + "/" + n;
      struct stat cst {};
      if (::fstatat(dfd, n.c_str(), &cst, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (!S_ISDIR(cst.st_mode)) {
        visit(dfd, child, n, cst);
        continue;
      }
      if (cst.st_uid != self) continue;
      const base::Fd sub(::openat(dfd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      struct stat sst {};
      // The folder opened must be the one examined, not one put in its place since.
      if (!sub || ::fstat(sub.get(), &sst) != 0 || sst.st_dev != cst.st_dev || sst.st_ino != cst.st_ino) continue;
      walk(sub.get(), child);
    }
  };
  // The log's own folder is entered whoever owns it (/tmp is root's); a
  // folder path that is a link is not.
  const base::Fd rootFd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (rootFd) walk(rootFd.get(), root);
}

void fileLogWriter::Flush() {
  std::lock_guard<std::mutex> lk(mu_);
  if (fd_ >= 0) (void)::fsync(fd_);
}

void fileLogWriter::Destroy() {
  std::lock_guard<std::mutex> lk(mu_);
  // A closed file has no midnight to wait for.
  sched_.timers().Cancel(timerId_);
  timerId_ = 0;
  ++opening_;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::unique_ptr<Logger> newFileWriter() { return std::make_unique<fileLogWriter>(); }

}  // namespace logs
