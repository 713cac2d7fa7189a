/*
 * Tests the rotating file writer in a temporary folder: names, permissions, rotation by line
 * count, size and day, the midnight timer, clean-up of old files, refusal of entries planted in a
 * shared folder, and the threads it uses. Most tests give the writer a FakeClock's scheduler, so
 * day changes and timers happen only when a test sets the time. Eventually polls for effects of
 * work done on other threads. Rotated names take the form stem.date[.NNN]suffix, dated by the day
 * the file was opened.
 */
#include "logs/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "logs/log.h"
#include "logs/logger.h"
#include "testutil.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using logs::writeStderr;
using logtest::FakeClock;
using logtest::localTime;
using logtest::ReadFile;

// Only line feeds are counted, so a last line without one does not count.
int countLines(const std::string& path) {
  const std::string s = ReadFile(path);
  return static_cast<int>(std::count(s.begin(), s.end(), '\n'));
}

// lstat reports a link's own mode rather than its target's; the mask keeps the permission and
// special bits.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

using testutil::Eventually;

// tmp_ is declared first, so dir_ and dir, which are initialised in declaration order, can read
// its path.
class FileWriterTest : public testing::Test {
 protected:
  const testutil::TempDir tmp_{"filewriter"};
  const fs::path dir_{tmp_.path()};
  const std::string dir{tmp_.path()};
};

// The filename and `extra` are spliced in unescaped, so paths must hold no quote or backslash.
// `extra` is raw JSON members placed after a comma.
std::string cfg(const std::string& filename, const std::string& extra = "") {
  return "{\"filename\": \"" + filename + "\"" + (extra.empty() ? "" : ", " + extra) + "}";
}

TEST_F(FileWriterTest, NamesAndSettings) {
  struct Case {
    std::string file, stem, suffix;
  };
  // The stem is the name without its last extension, and ".log" is used when there is none. A dot
  // in a folder name ("app.d") doesn't count, and a trailing dot gives the suffix "." alone.
  const std::vector<Case> cases = {
      {dir + "/tunnel.log", dir + "/tunnel", ".log"},
      {dir + "/app", dir + "/app", ".log"},
      {dir + "/app.d/server", dir + "/app.d/server", ".log"},
      {dir + "/x.", dir + "/x", "."},
  };
  fs::create_directories(dir + "/app.d");
  for (const auto& c : cases) {
    logs::fileLogWriter w;
    ASSERT_FALSE(w.Init(cfg(c.file, "\"daily\": false"))) << c.file;
    EXPECT_EQ(w.fileNameOnly(), c.stem);
    EXPECT_EQ(w.suffix(), c.suffix);
  }
  // A missing filename fails Init, and so do values of the wrong JSON type.
  logs::fileLogWriter w;
  EXPECT_EQ(w.Init("{}").message(), "jsonconfig must have filename");
  EXPECT_TRUE(w.Init("{\"filename\": \"" + dir + "/a.log\", \"maxdays\": \"3\"}"));
  EXPECT_TRUE(w.Init("{\"filename\": \"" + dir + "/a.log\", \"maxlines\": 1.5}"));
}

// Under umask 077, which would clear every group bit of a newly created file, the test expects
// exactly 0640, both for a file that already existed as 0600 and for a new one.
TEST_F(FileWriterTest, PermIsExactUnderAnyMask) {
  const mode_t old = ::umask(077);
  const std::string path = dir + "/perm.log";
  {
    ::close(::open(path.c_str(), O_CREAT | O_WRONLY, 0600));
    logs::fileLogWriter w;
    ASSERT_FALSE(w.Init(cfg(path, "\"perm\": \"0640\", \"daily\": false")));
    EXPECT_EQ(modeOf(path), 0640u);
  }
  {
    logs::fileLogWriter w;
    // "perm" is read as octal with or without a leading zero: "640" means 0640.
    ASSERT_FALSE(w.Init(cfg(dir + "/perm2.log", "\"perm\": \"640\", \"daily\": false")));
    EXPECT_EQ(modeOf(dir + "/perm2.log"), 0640u);
  }
  {
    logs::fileLogWriter w;  // the default
    ASSERT_FALSE(w.Init(cfg(dir + "/perm3.log", "\"daily\": false")));
    EXPECT_EQ(modeOf(dir + "/perm3.log"), 0660u);
  }
  ::umask(old);
  // A "0o" prefix is not accepted, "8" is no octal digit, and 22 octal digits need 66 bits, past
  // the range.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"0o640", "strconv.ParseInt: parsing \"0o640\": invalid syntax"},
      {"", "strconv.ParseInt: parsing \"\": invalid syntax"},
      {"64x", "strconv.ParseInt: parsing \"64x\": invalid syntax"},
      {"0648", "strconv.ParseInt: parsing \"0648\": invalid syntax"},
      {"7777777777777777777777", "strconv.ParseInt: parsing \"7777777777777777777777\": value out of range"},
  };
  for (const auto& [perm, want] : bad) {
    logs::fileLogWriter w;
    EXPECT_EQ(w.Init(cfg(dir + "/bad.log", "\"perm\": \"" + perm + "\"")).message(), want);
  }
  // No failing case creates the file, so the mode is checked before anything is opened.
  EXPECT_FALSE(fs::exists(dir + "/bad.log"));
}

TEST_F(FileWriterTest, ReopenCountsExistingLinesAndSize) {
  const std::string path = dir + "/t.log";
  std::ofstream(path) << "one\ntwo\nthree";  // the last line has no line feed
  FakeClock clock(localTime(2026, 3, 5, 10, 0, 0));
  logs::fileLogWriter w(clock.sched());
  // Only line feeds count: the existing text counts as 2 lines, "x" brings the count to 3, which
  // is maxlines, so "y" rotates first and starts the new file alone.
  ASSERT_FALSE(w.Init(cfg(path, "\"maxlines\": 3, \"daily\": false")));
  const logs::Time when = localTime(2026, 3, 5, 10, 0, 1);
  ASSERT_FALSE(w.WriteMsg(when, "x", 3));  // third counted line
  ASSERT_FALSE(w.WriteMsg(when, "y", 3));  // limit reached: rotates first
  EXPECT_TRUE(fs::exists(dir + "/t.2026-03-05.001.log"));
  EXPECT_EQ(countLines(path), 1);
}

// Two lines fill the file. The third moves them to .001 and starts a new file; the fifth moves
// lines three and four to .002.
TEST_F(FileWriterTest, LineLimitRotatesToNumberedNamesOfTheLinesDay) {
  const std::string path = dir + "/t.log";
  FakeClock clock(localTime(2026, 3, 5, 10, 0, 0));
  logs::fileLogWriter w(clock.sched());
  ASSERT_FALSE(w.Init(cfg(path, "\"maxlines\": 2")));
  const logs::Time day5 = localTime(2026, 3, 5, 10, 0, 1);
  for (int i = 0; i < 2; ++i) ASSERT_FALSE(w.WriteMsg(day5, "line", 3));
  EXPECT_EQ(countLines(path), 2);
  ASSERT_FALSE(w.WriteMsg(day5, "third", 3));
  EXPECT_EQ(countLines(dir + "/t.2026-03-05.001.log"), 2);
  // A rotated file is left read-only.
  EXPECT_EQ(modeOf(dir + "/t.2026-03-05.001.log"), 0440u);
  EXPECT_EQ(countLines(path), 1);
  ASSERT_FALSE(w.WriteMsg(day5, "fourth", 3));
  ASSERT_FALSE(w.WriteMsg(day5, "fifth", 3));
  EXPECT_EQ(countLines(dir + "/t.2026-03-05.002.log"), 2);
  EXPECT_FALSE(fs::exists(dir + "/t.2026-03-05.log"));  // with a limit the plain name is never used
}

// With maxsize 100, the check comes before each write. The second line is written at 60 bytes,
// which is under the limit, making 120. Only the third line, at 120, rotates.
TEST_F(FileWriterTest, SizeLimitLetsTheReachingLineThrough) {
  const std::string path = dir + "/s.log";
  FakeClock clock(localTime(2026, 3, 5, 10, 0, 0));
  logs::fileLogWriter w(clock.sched());
  ASSERT_FALSE(w.Init(cfg(path, "\"maxsize\": 100, \"daily\": false")));
  const std::string msg(32, 'm');  // 27 + 32 + 1 = 60 bytes a line
  const logs::Time when = localTime(2026, 3, 5, 10, 0, 1);
  ASSERT_FALSE(w.WriteMsg(when, msg, 3));
  ASSERT_FALSE(w.WriteMsg(when, msg, 3));
  EXPECT_EQ(fs::file_size(path), 120u);
  ASSERT_FALSE(w.WriteMsg(when, msg, 3));
  EXPECT_EQ(fs::file_size(dir + "/s.2026-03-05.001.log"), 120u);
  EXPECT_EQ(fs::file_size(path), 60u);
}

// With "rotate" false, neither maxlines 1 nor a new day rotates. Level 3 keeps the lines at 0, 3
// and 3 and drops those at 4 and 7, so 3 lines end up in one file.
TEST_F(FileWriterTest, LevelAndRotateSwitch) {
  const std::string path = dir + "/l.log";
  FakeClock clock(localTime(2026, 3, 5, 10, 0, 0));
  logs::fileLogWriter w(clock.sched());
  ASSERT_FALSE(w.Init(cfg(path, "\"level\": 3, \"maxlines\": 1, \"rotate\": false")));
  const logs::Time when = localTime(2026, 3, 6, 10, 0, 1);  // another day, too
  for (int level : {0, 3, 4, 7, 3}) ASSERT_FALSE(w.WriteMsg(when, "m", level));
  EXPECT_EQ(countLines(path), 3);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST_F(FileWriterTest, DayChangeOfALineRotatesUnderTheOpeningDate) {
  const std::string path = dir + "/d.log";
  FakeClock clock(localTime(2026, 3, 5, 10, 0, 0));
  logs::fileLogWriter w(clock.sched());
  ASSERT_FALSE(w.Init(cfg(path)));
  ASSERT_FALSE(w.WriteMsg(localTime(2026, 3, 5, 11, 0, 0), "on the 5th", 3));
  // The day of the month alone counts: 5 April is the same day as 5 March.
  ASSERT_FALSE(w.WriteMsg(localTime(2026, 4, 5, 11, 0, 0), "5 April", 3));
  EXPECT_EQ(countLines(path), 2);
  // The clock moves first, so the file reopened by the next line is dated the 6th, which names the
  // rotation of the 7th.
  clock.Set(localTime(2026, 3, 6, 9, 0, 0));
  ASSERT_FALSE(w.WriteMsg(localTime(2026, 3, 6, 9, 0, 0), "on the 6th", 3));
  EXPECT_EQ(countLines(dir + "/d.2026-03-05.log"), 2);
  EXPECT_EQ(ReadFile(path).substr(27), "on the 6th\n");
  // The plain name of the 6th exists already at the next rotation: number 001.
  std::ofstream(dir + "/d.2026-03-06.log") << "";
  // This line of the 7th rotates the file opened on the 6th, which holds the single line of the
  // 6th.
  ASSERT_FALSE(w.WriteMsg(localTime(2026, 3, 7, 9, 0, 0), "on the 7th", 3));
  EXPECT_EQ(countLines(dir + "/d.2026-03-06.001.log"), 1);
}

// Opened at 23:00, the writer arms one timer for the next midnight. It fires only once the clock
// passes midnight, rotating with no line written, and leaves an empty new file.
TEST_F(FileWriterTest, MidnightTimerRotatesWithoutLines) {
  const std::string path = dir + "/m.log";
  FakeClock clock(localTime(2026, 3, 5, 23, 0, 0));
  logs::fileLogWriter w(clock.sched());
  ASSERT_FALSE(w.Init(cfg(path)));
  // The timer may be armed after Init returns, so the test polls for it.
  ASSERT_TRUE(Eventually([&] { return clock.armed() == 1; }));
  // Just before the target nothing happens.
  clock.Set(localTime(2026, 3, 6, 0, 0, 0));
  // The sleep gives a timer that fired too early time to act; there is nothing to poll for.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(fs::exists(dir + "/m.2026-03-05.log"));
  clock.Set(localTime(2026, 3, 6, 0, 0, 0) + 1us);
  ASSERT_TRUE(Eventually([&] { return fs::exists(dir + "/m.2026-03-05.log") && fs::exists(path); }));
  EXPECT_EQ(modeOf(dir + "/m.2026-03-05.log"), 0440u);
  EXPECT_EQ(fs::file_size(path), 0u);
  // The new opening armed the next midnight's timer.
  ASSERT_TRUE(Eventually([&] { return clock.armed() == 1; }));
  clock.Set(localTime(2026, 3, 7, 0, 0, 1));
  ASSERT_TRUE(Eventually([&] { return fs::exists(dir + "/m.2026-03-06.log"); }));
}

// The plain name and all 999 numbered names of the 5th are taken. So each line of the 6th tries to
// rotate, reports one stderr line and is still written to the current file: 2 lines and 2 reports.
TEST_F(FileWriterTest, AllNamesTakenKeepsTheFileAndReportsEveryLine) {
  const std::string path = dir + "/full.log";
  std::ofstream(dir + "/full.2026-03-05.log") << "";
  for (int i = 1; i <= 999; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "/full.2026-03-05.%03d.log", i);
    std::ofstream(dir + name) << "";
  }
  FakeClock clock(localTime(2026, 3, 5, 10, 0, 0));
  logs::fileLogWriter w(clock.sched());
  ASSERT_FALSE(w.Init(cfg(path)));
  testing::internal::CaptureStderr();
  ASSERT_FALSE(w.WriteMsg(localTime(2026, 3, 6, 1, 0, 0), "a", 3));
  ASSERT_FALSE(w.WriteMsg(localTime(2026, 3, 6, 1, 0, 0), "b", 3));
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string line =
      "FileLogWriter(\"" + path + "\"): Rotate: Cannot find free log number to rename " + path + "\n";
  EXPECT_EQ(err, line + line);
  EXPECT_EQ(countLines(path), 2);
}

TEST_F(FileWriterTest, DeletedFileIsCreatedAgainAtTheNextRotation) {
  const std::string path = dir + "/gone.log";
  FakeClock clock(localTime(2026, 3, 5, 10, 0, 0));
  logs::fileLogWriter w(clock.sched());
  ASSERT_FALSE(w.Init(cfg(path)));
  ASSERT_FALSE(w.WriteMsg(localTime(2026, 3, 5, 10, 0, 0), "before", 3));
  fs::remove(path);
  // The write still reports success, yet nothing reappears under the name.
  ASSERT_FALSE(w.WriteMsg(localTime(2026, 3, 5, 10, 0, 1), "lost with the file", 3));
  EXPECT_FALSE(fs::exists(path));
  testing::internal::CaptureStderr();
  // The next day's rotation reports the failed lstat, then opens a new file under the name.
  ASSERT_FALSE(w.WriteMsg(localTime(2026, 3, 6, 10, 0, 0), "after", 3));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "FileLogWriter(\"" + path + "\"): Rotate: lstat " + path + ": no such file or directory\n");
  EXPECT_EQ(ReadFile(path).substr(27), "after\n");
}

TEST_F(FileWriterTest, FailedReopenIsRetriedBeforeEveryLine) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own under the lowered limit";
#endif
  const std::string path = dir + "/re.log";
  // The writer's descriptor is the lowest free one; a descriptor limit of that
  // number lets the file be renamed but not opened again.
  const int lowest = ::dup(0);
  ::close(lowest);
  // The writer is built right after `lowest` is freed again, so its file gets that descriptor
  // number.
  FakeClock clock(localTime(2026, 3, 5, 10, 0, 0));
  logs::fileLogWriter w(clock.sched());
  ASSERT_FALSE(w.Init(cfg(path)));
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  testing::internal::CaptureStderr();
  struct rlimit low = old;
  // A new descriptor must be below rlim_cur. With the limit at `lowest`, the reopen after the
  // rename fails with "too many open files".
  low.rlim_cur = static_cast<rlim_t>(lowest);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  const logs::Time day6 = localTime(2026, 3, 6, 1, 0, 0);
  // Each of the two lines rotates and fails to reopen, and its own error says the file is closed.
  // Each failure also prints a report.
  const base::Error first = w.WriteMsg(day6, "a", 3);
  const base::Error second = w.WriteMsg(day6, "b", 3);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  // With the old limit back, this rotation finds the name already gone (one report), opens a new
  // file and writes "c".
  const base::Error third = w.WriteMsg(day6, "c", 3);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(first.message(), "write " + path + ": file already closed");
  EXPECT_EQ(second.message(), "write " + path + ": file already closed");
  EXPECT_FALSE(third);
  const std::string prefix = "FileLogWriter(\"" + path + "\"): ";
  EXPECT_EQ(err, prefix + "Rotate StartLogger: open " + path + ": too many open files\n" + prefix +
                     "Rotate StartLogger: open " + path + ": too many open files\n" + prefix + "Rotate: lstat " + path +
                     ": no such file or directory\n");
  EXPECT_TRUE(fs::exists(dir + "/re.2026-03-05.log"));
  EXPECT_EQ(ReadFile(path).substr(27), "c\n");
}

// Sets a path's modification time `age` before `now`, not following links.
void age(const std::string& path, logs::Time now, std::chrono::seconds by) {
  // Floored to whole seconds with zero nanoseconds; both access and modification times are set.
  const auto t = std::chrono::floor<std::chrono::seconds>(now - by).time_since_epoch().count();
  struct timespec ts[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// With maxdays 3, clean-up removes regular files through subfolders whose names start with
// "tunnel" and end in ".log" and that are older than 72 h. It keeps other names, a folder with a
// matching name, a file exactly 72 h old, and anything behind a link.
TEST_F(FileWriterTest, CleanUpRemovesOldMatchingFilesWithoutFollowingLinks) {
  const std::string logs_ = dir + "/logs";
  const std::string other = dir + "/other";
  fs::create_directories(logs_ + "/sub/deeper");
  fs::create_directories(logs_ + "/sub/tunnel.old.log");
  fs::create_directories(other);
  // Now is floored to whole seconds, matching the whole-second times set by age, so tunnel-72h.log
  // is exactly at the retention and not a fraction past it.
  const logs::Time now = logs::Time(std::chrono::floor<std::chrono::seconds>(logs::Now()));
  const std::vector<std::string> files = {logs_ + "/tunnel.2026-01-01.log",
                                          logs_ + "/sub/tunnel-old.log",
                                          logs_ + "/sub/deeper/tunnel.x.log",
                                          logs_ + "/tunnel.txt",
                                          logs_ + "/old.log",
                                          logs_ + "/tunnel-72h.log",
                                          logs_ + "/tunnel-new.log",
                                          other + "/tunnel-linked.log"};
  for (const auto& f : files) std::ofstream(f) << "x";
  // The link is made before the ages are set, so making it doesn't change the "logs" folder's
  // times afterwards.
  fs::create_directory_symlink(other, logs_ + "/link");
  for (const auto& f : files) age(f, now, 73h);
  age(logs_ + "/sub/tunnel.old.log", now, 73h);
  age(logs_ + "/tunnel-72h.log", now, 72h);
  age(logs_ + "/tunnel-new.log", now, 1h);

  FakeClock clock(now);
  {
    logs::fileLogWriter w(clock.sched());
    // maxlines 1 makes the second line rotate, which starts the clean-up.
    ASSERT_FALSE(w.Init(cfg(logs_ + "/tunnel.log", "\"maxdays\": 3, \"maxlines\": 1")));
    ASSERT_FALSE(w.WriteMsg(now, "1", 3));
    ASSERT_FALSE(w.WriteMsg(now, "2", 3));  // rotates; the clean-up runs
  }                                         // the writer waits for its clean-up
  EXPECT_FALSE(fs::exists(logs_ + "/tunnel.2026-01-01.log"));
  EXPECT_FALSE(fs::exists(logs_ + "/sub/tunnel-old.log"));
  EXPECT_FALSE(fs::exists(logs_ + "/sub/deeper/tunnel.x.log"));
  EXPECT_TRUE(fs::exists(logs_ + "/tunnel.txt"));
  EXPECT_TRUE(fs::exists(logs_ + "/old.log"));
  EXPECT_TRUE(fs::is_directory(logs_ + "/sub/tunnel.old.log"));
  EXPECT_TRUE(fs::exists(logs_ + "/tunnel-72h.log"));  // exactly the retention: kept
  EXPECT_TRUE(fs::exists(logs_ + "/tunnel-new.log"));
  EXPECT_TRUE(fs::exists(other + "/tunnel-linked.log"));  // behind a link
  EXPECT_TRUE(fs::exists(logs_ + "/tunnel.log"));
}

// The log's folder is reached through a link, and the clean-up removes nothing there, not even a
// file 100 h old.
TEST_F(FileWriterTest, CleanUpOfALinkedFolderRemovesNothing) {
  const std::string real = dir + "/real";
  fs::create_directories(real);
  fs::create_directory_symlink(real, dir + "/linked");
  const logs::Time now = logs::Now();
  std::ofstream(real + "/tunnel-old.log") << "x";
  age(real + "/tunnel-old.log", now, 100h);
  FakeClock clock(now);
  {
    logs::fileLogWriter w(clock.sched());
    ASSERT_FALSE(w.Init(cfg(dir + "/linked/tunnel.log", "\"maxdays\": 3, \"maxlines\": 1")));
    ASSERT_FALSE(w.WriteMsg(now, "1", 3));
    ASSERT_FALSE(w.WriteMsg(now, "2", 3));
  }
  EXPECT_TRUE(fs::exists(real + "/tunnel-old.log"));
}

// The fake clock runs an hour ahead of the real file times, so with zero retention every matching
// file counts as old. Yet the current file, holding the "2" written after the rotation, must
// survive.
TEST_F(FileWriterTest, ZeroRetentionSparesTheCurrentFile) {
  FakeClock clock(logs::Now() + 1h);
  const std::string path = dir + "/z.log";
  {
    logs::fileLogWriter w(clock.sched());
    ASSERT_FALSE(w.Init(cfg(path, "\"maxdays\": 0, \"maxlines\": 1")));
    ASSERT_FALSE(w.WriteMsg(clock.Now(), "1", 3));
    ASSERT_FALSE(w.WriteMsg(clock.Now(), "2", 3));
  }
  EXPECT_EQ(ReadFile(path).substr(27), "2\n");
}

// A folder that every account may write to, as /tmp is, where another account
// (uid 65534) has planted entries before the root process gets there.
class SharedFolderTest : public FileWriterTest {
 protected:
  // The account number conventionally used for "nobody".
  static constexpr uid_t kOther = 65534;
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "planting entries of another account takes root";
    // Creating with mode 0 and then using chmod sets the exact mode whatever the umask. 01777 lets
    // everyone write, with the sticky bit that /tmp has.
    ASSERT_EQ(::mkdir(shared.c_str(), 0), 0);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    // The secret exists only to show, after each case, that the writer neither wrote to it nor
    // changed its mode.
    std::ofstream(secret) << "root only\n";
    ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
  }

  const std::string shared = dir + "/shared";
  const std::string secret = dir + "/secret";  // a file of root's that nobody else may read
  const std::string log = shared + "/tunnel.log";
};

// Each case plants one entry under the log's name and gives it the listed owner. It then opens the
// writer through BeeLogger.SetLogger, which must print exactly one line with the listed reason.
// The watched file must keep its content and mode.
TEST_F(SharedFolderTest, PlantedNamesAreRefusedLikeAFailedOpen) {
  struct Case {
    std::string what;
    std::function<void(const std::string& at, const std::string& secret)> plant;
    uid_t owner;       // of the planted entry
    bool reader;       // a reader holds the FIFO open while the writer opens
    bool watchItself;  // the planted file itself must stay as it was, else `secret`
    std::string reason;
  };
  auto link = [](const std::string& at, const std::string& target) {
    EXPECT_EQ(::symlink(target.c_str(), at.c_str()), 0);
  };
  auto fifo = [](const std::string& at, const std::string&) { EXPECT_EQ(::mkfifo(at.c_str(), 0666), 0); };
  auto hardLink = [](const std::string& at, const std::string& target) {
    EXPECT_EQ(::link(target.c_str(), at.c_str()), 0);
  };
  auto file = [](const std::string& at, const std::string&) {
    std::ofstream(at) << "theirs\n";
    EXPECT_EQ(::chmod(at.c_str(), 0600), 0);
  };
  // The hard link belongs to root because it is a second name of root's own file; the other
  // entries belong to kOther.
  const std::vector<Case> cases = {
      {"link to a file of root's", link, kOther, false, false, "too many levels of symbolic links"},
      {"FIFO without reader", fifo, kOther, false, false, "no such device or address"},
      {"FIFO with a reader", fifo, kOther, true, false, "no such device or address"},
      {"second name of a file of root's", hardLink, 0, false, false, "operation not permitted"},
      {"file of another account", file, kOther, false, true, "operation not permitted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.plant(log, secret);
    ASSERT_EQ(::lchown(log.c_str(), c.owner, c.owner), 0);
    // Opening a FIFO read-only and non-blocking succeeds without a writer, so the reader is in
    // place before the writer tries.
    const base::Fd reader(c.reader ? ::open(log.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1);
    const std::string watched = c.watchItself ? log : secret;
    const std::string before = ReadFile(watched);
    const mode_t modeBefore = modeOf(watched);

    testing::internal::CaptureStderr();
    {
      logs::BeeLogger l;
      // The opening runs on a thread of its own, so that an opening that
      // blocks fails the case instead of hanging the test.
      std::atomic<bool> done = false;
      std::thread opener([&] {
        (void)l.SetLogger("file", cfg(log, "\"maxdays\": 3"));
        done = true;
      });
      base::Fd release;
      // The wait is up to 3 s. A write-only open of a FIFO without a reader blocks, so opening a
      // reader releases it.
      if (!Eventually([&] { return done.load(); }, 3s)) {
        ADD_FAILURE() << "the opening blocked";
        release.reset(::open(log.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));  // a reader lets it go on
      }
      opener.join();
      l.Error("later line");  // goes nowhere, and nothing breaks
      l.Error("another");
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "logs.BeeLogger.SetLogger: open " + log + ": " + c.reason + "\n");
    EXPECT_EQ(ReadFile(watched), before);
    EXPECT_EQ(modeOf(watched), modeBefore);
    // With no writer left, a read gets 0 or an error, never a byte.
    if (reader) {
      char b;
      EXPECT_LE(::read(reader.get(), &b, 1), 0);  // not a byte reached the FIFO
    }
    // The planted entry is removed so that the next case plants its own.
    fs::remove(log);
  }
}

TEST_F(SharedFolderTest, RotationLeavesALinkPutInTheFilesPlaceAlone) {
  FakeClock clock(localTime(2026, 3, 5, 10, 0, 0));
  logs::fileLogWriter w(clock.sched());
  ASSERT_FALSE(w.Init(cfg(log, "\"maxlines\": 1, \"maxdays\": 3")));
  const logs::Time when = localTime(2026, 3, 5, 10, 0, 1);
  ASSERT_FALSE(w.WriteMsg(when, "1", 3));
  // The file goes (a clean-up of the shared folder, say) and another account
  // puts a link to a file of root's in its place.
  fs::remove(log);
  ASSERT_EQ(::symlink(secret.c_str(), log.c_str()), 0);
  ASSERT_EQ(::lchown(log.c_str(), kOther, kOther), 0);
  testing::internal::CaptureStderr();
  ASSERT_FALSE(w.WriteMsg(when, "2", 3));  // rotates the link away
  const std::string rotated = shared + "/tunnel.2026-03-05.001.log";
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "FileLogWriter(\"" + log + "\"): Rotate: open " + rotated + ": too many levels of symbolic links\n");
  EXPECT_EQ(modeOf(secret), 0600u);
  EXPECT_EQ(ReadFile(secret), "root only\n");
  // The rotation renamed the planted link itself. The failed open of the new name shows it was not
  // followed, and root's new file at 0660 then took the log's name.
  EXPECT_TRUE(fs::is_symlink(rotated));
  EXPECT_EQ(ReadFile(log).substr(27), "2\n");  // a new file of root's under the name
  EXPECT_EQ(modeOf(log), 0660u);
}

// In the sticky shared folder, clean-up with maxdays 3 removes only root's own regular files in
// folders root owns. It keeps kOther's files, root's file inside kOther's folder, links, a link to
// a folder, and a FIFO, though all are 5 days old.
TEST_F(SharedFolderTest, CleanUpRemovesOnlyOwnRegularFiles) {
  enum Kind { kDir, kFile, kLink, kFifo };
  struct Entry {
    std::string path;  // below `dir`
    Kind kind;
    uid_t owner;
    bool removed;
    std::string target = {};  // of a link, below `dir`
  };
  const std::vector<Entry> entries = {
      {"outside", kDir, 0, false},
      {"outside/tunnel-target.log", kFile, 0, false},
      {"shared/mine", kDir, 0, false},
      {"shared/sub", kDir, kOther, false},
      {"shared/theirs", kDir, kOther, false},
      {"shared/tunnel.2026-01-01.log", kFile, 0, true},
      {"shared/mine/tunnel-old.log", kFile, 0, true},
      {"shared/tunnel-theirs.log", kFile, kOther, false},
      {"shared/sub/tunnel-notes.log", kFile, kOther, false},
      {"shared/theirs/tunnel-root.log", kFile, 0, false},  // in a folder of another account
      {"shared/tunnel-link.log", kLink, 0, false, "outside/tunnel-target.log"},
      {"shared/linked", kLink, 0, false, "outside"},
      {"shared/tunnel-fifo.log", kFifo, 0, false},
  };
  const logs::Time now = logs::Time(std::chrono::floor<std::chrono::seconds>(logs::Now()));
  for (const auto& e : entries) {
    const std::string p = dir + "/" + e.path;
    switch (e.kind) {
      case kDir: ASSERT_EQ(::mkdir(p.c_str(), 0755), 0) << p; break;
      case kFile: std::ofstream(p) << "x"; break;
      case kLink: ASSERT_EQ(::symlink((dir + "/" + e.target).c_str(), p.c_str()), 0) << p; break;
      case kFifo: ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0) << p; break;
    }
  }
  // Owners and ages last, when the folders hold all they will hold.
  for (const auto& e : entries) {
    const std::string p = dir + "/" + e.path;
    ASSERT_EQ(::lchown(p.c_str(), e.owner, e.owner), 0) << p;
    // 5 days is well past the 3-day retention, so age alone never keeps an entry.
    age(p, now, 5 * 24h);
  }

  FakeClock clock(now);
  {
    logs::fileLogWriter w(clock.sched());
    ASSERT_FALSE(w.Init(cfg(log, "\"maxdays\": 3, \"maxlines\": 1")));
    ASSERT_FALSE(w.WriteMsg(now, "1", 3));
    ASSERT_FALSE(w.WriteMsg(now, "2", 3));  // rotates; the clean-up runs
  }                                         // the writer waits for its clean-up
  for (const auto& e : entries) {
    struct stat st {};
    // lstat, so a remaining link is found as itself; failing means the entry was removed.
    EXPECT_EQ(::lstat((dir + "/" + e.path).c_str(), &st) != 0, e.removed) << e.path;
  }
}

// The threads of this process, as the kernel lists them.
size_t threadCount() {
  // Each entry of /proc/self/task is one thread of this process.
  return static_cast<size_t>(std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator()));
}

// With maxlines 1, each of the 2700 lines rotates, 900 for each of three days, which is under the
// 999 numbered names a day allows. The thread count, sampled every 50 lines, must stay under 64,
// and the timers waiting must grow by one at most.
TEST_F(FileWriterTest, RotationsKeepTheThreadsBounded) {
  const std::string path = dir + "/busy.log";
  constexpr int kLines = 2700, kPerDay = 900;  // every rotation finds a free name of its line's day
  // The count taken before the writer exists is the baseline, so timers already waiting don't
  // affect the check.
  logs::TaskThread& timers = logs::Scheduler::System().timers();
  const size_t armedBefore = timers.Waiting();
  size_t most = 0, mostArmed = 0;
  {
    logs::fileLogWriter w;  // on the system clock: real timers, real clean-ups
    ASSERT_FALSE(w.Init(cfg(path, "\"maxlines\": 1")));
    for (int i = 0; i < kLines; ++i) {
      ASSERT_FALSE(w.WriteMsg(localTime(2026, 3, 5 + i / kPerDay, 10, 0, 0), "line", 3));
      if (i % 50 == 0) most = std::max(most, threadCount());
      mostArmed = std::max(mostArmed, timers.Waiting());
    }
    most = std::max(most, threadCount());
  }
  EXPECT_LT(most, 64u);
  EXPECT_EQ(mostArmed, armedBefore + 1);  // one timer for the writer, whatever the number of openings
  EXPECT_EQ(timers.Waiting(), armedBefore);
  int total = 0;
  // The rotated files and the current one together hold all 2700 lines.
  for (const auto& e : fs::directory_iterator(dir)) total += countLines(e.path().string());
  EXPECT_EQ(total, kLines);
}

// Takes from this process the right to start any further thread. The system
// exempts root from the process limit, so root becomes "nobody" first.
void forbidNewThreads() {
  // The group ids change first, because once the user ids are "nobody" the process may no longer
  // change its groups.
  if (::geteuid() == 0) {
    (void)::setresgid(65534, 65534, 65534);
    (void)::setresuid(65534, 65534, 65534);
  }
  // A soft and hard limit of 0 processes for the now unprivileged user makes any further thread
  // creation fail.
  struct rlimit none {
    0, 0
  };
  (void)::setrlimit(RLIMIT_NPROC, &none);
}

// With the "threadsafe" style, the death test runs the test binary again for the child. The child
// reaches this test with FILEWRITER_NOTHREAD_DIR set and uses the folder its parent made.
TEST(FileWriterNoThreads, TheFailureIsReportedAndTheLinesGoOn) {
  // A fresh process, whose library has started no thread yet. It finds the
  // folder through the environment, since it has a process number of its own.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const char* given = std::getenv("FILEWRITER_NOTHREAD_DIR");
  // Only the process without the variable makes the folder, so the child doesn't make a second
  // one.
  std::optional<testutil::TempDir> made;  // only the test's own process makes the folder
  if (!given) {
    made.emplace("filewriter-nothread");
    fs::permissions(made->path(), fs::perms::all);  // also for "nobody"
  }
  const std::string dir = given ? given : made->path();
  // The variable is set in the parent's environment, so the child started for EXPECT_EXIT inherits
  // it.
  testutil::ScopedEnv env("FILEWRITER_NOTHREAD_DIR", dir);
  const std::string path = dir + "/nothread.log", err = dir + "/stderr";
  EXPECT_EXIT(
      {
        const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 2);
        forbidNewThreads();
        try {
          std::thread([] {}).join();
          writeStderr("threads still start\n");
          ::_exit(0);
        } catch (const std::system_error&) {
        }
        logs::fileLogWriter w;
        bool ok = !w.Init(cfg(path, "\"maxlines\": 1"));
        for (int i = 0; i < 3; ++i) ok = !w.WriteMsg(logs::Now(), "line " + std::to_string(i), 3) && ok;
        ::_exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
  // The child's stderr went to this file through dup2.
  const std::string said = ReadFile(err);
  int total = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path() != err) total += countLines(e.path().string());
  }
  // A child that could still start a thread wrote this line and exited 0, and then the test has
  // nothing to show.
  if (said == "threads still start\n") GTEST_SKIP() << "this system lets the process start threads anyway";
  const auto lines = logtest::Lines(said);
  ASSERT_FALSE(lines.empty());
  // Every report comes from the writer, and all 3 lines reached a file although no thread could be
  // started.
  for (const auto& l : lines) EXPECT_TRUE(l.starts_with("FileLogWriter(\"" + path + "\"): ")) << l;
  EXPECT_EQ(total, 3);
}

// 8 threads each write 400 lines, 3200 in all, while rotation happens every 300 lines, so there
// are at least 11 files. No file may exceed 300 lines, and every line must be whole, with "thread
// " right after the 27-byte header.
TEST(FileWriterConcurrency, LinesStayWholeAcrossRotations) {
  const testutil::TempDir tmp("filewriter-conc");
  const fs::path dir = tmp.path();
  const std::string path = (dir / "c.log").string();
  constexpr int kThreads = 8, kLines = 400, kMax = 300;
  {
    logs::fileLogWriter w;
    ASSERT_FALSE(w.Init(cfg(path, "\"maxlines\": " + std::to_string(kMax))));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i) {
          EXPECT_FALSE(w.WriteMsg(logs::Now(), "thread " + std::to_string(t) + " line " + std::to_string(i), 3));
        }
      });
    }
    for (auto& th : threads) th.join();
  }
  int total = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    const int n = countLines(e.path().string());
    EXPECT_LE(n, kMax) << e.path();
    std::stringstream in(ReadFile(e.path().string()));
    for (std::string line; std::getline(in, line);) {
      EXPECT_EQ(line.substr(27, 7), "thread ") << line;
      ++total;
    }
  }
  EXPECT_EQ(total, kThreads * kLines);
}

}  // namespace
