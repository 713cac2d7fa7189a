/*
 * Tests the logging library: how messages are formatted, how level names are parsed, the
 * 27-character time header, and a BeeLogger with writers attached through SetLogger. Two test
 * writer kinds, "capture" and "capture2", are registered once. Both append into one shared,
 * mutex-guarded Captured record, so every test that uses them calls registerTestKinds first to
 * clear it and reset the failure switches. The process-wide functions (logs::Debug, logs::Init and
 * so on) run inside EXPECT_EXIT children with stdout redirected to a file that the parent reads
 * back, so each child starts from the library's start-up state.
 */
#include "logs/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "logs/logger.h"
#include "testutil.h"

namespace {

using logtest::Lines;
using logtest::localTime;
using logtest::ReadFile;

// A record that exposes its fields through Fields(). The last two expectations show formatLog
// printing it with the first Field argument as a label under %+v, and as bare values in braces
// when it is appended after plain text.
struct Rec {
  int a = 0;
  std::string b;
  static constexpr auto Fields() {
    return std::make_tuple(base::Field("A", "a", &Rec::a), base::Field("B", "b", &Rec::b));
  }
};

// Text with no arguments comes back verbatim, % signs included. With arguments but no verb, the
// values are appended with spaces, and %% still collapses to a single %. An Error or a number in
// first place is printed, and any later arguments follow it with spaces.
TEST(FormatLog, Rules) {
  const base::Error boom("boom");
  EXPECT_EQ(logs::formatLog("100% sure %s %%"), "100% sure %s %%");  // lone text: unchanged
  EXPECT_EQ(logs::formatLog("user %s has %d", std::string("x"), 7), "user x has 7");
  EXPECT_EQ(logs::formatLog("connected", "a", 2), "connected a 2");
  EXPECT_EQ(logs::formatLog("100%% done", 5), "100% done 5");
  EXPECT_EQ(logs::formatLog(boom), "boom");
  EXPECT_EQ(logs::formatLog(boom, 3), "boom 3");
  EXPECT_EQ(logs::formatLog(42), "42");
  EXPECT_EQ(logs::formatLog(42, "x"), "42 x");
  EXPECT_EQ(logs::formatLog("rec %+v", Rec{2, "y"}), "rec {A:2 B:y}");
  EXPECT_EQ(logs::formatLog("reply", Rec{2, "y"}), "reply {2 y}");
}

TEST(Level, Names) {
  // Only the exact lower-case names map to their own numbers. "warning", mixed case, the empty
  // name and unknown names all fall back to 6, the same value as "info".
  const std::vector<std::pair<std::string, int>> cases = {{"debug", 7},    {"info", 6},     {"warn", 4}, {"error", 3},
                                                          {"critical", 2}, {"warning", 6},  {"WARN", 6}, {"Error", 6},
                                                          {"", 6},         {"emergency", 6}};
  for (const auto& [name, want] : cases) EXPECT_EQ(logs::Level(name), want) << name;
}

TEST(TimeHeader, Layout) {
  struct Case {
    logs::Time when;
    std::string header;
    int day;
  };
  // The header is a four-digit year (999 becomes 0999), month, day, time, six digits of
  // microseconds and a trailing space, 27 characters in all. The day of the month is returned
  // beside it.
  const std::vector<Case> cases = {
      {localTime(2026, 3, 5, 7, 5, 9, 12), "2026/03/05 07:05:09.000012 ", 5},
      {localTime(2026, 12, 31, 23, 59, 59, 999999), "2026/12/31 23:59:59.999999 ", 31},
      {localTime(999, 1, 2, 3, 4, 5), "0999/01/02 03:04:05.000000 ", 2},
  };
  for (const auto& c : cases) {
    auto [header, day] = logs::formatTimeHeader(c.when);
    EXPECT_EQ(header, c.header);
    EXPECT_EQ(header.size(), 27u);
    EXPECT_EQ(day, c.day);
  }
}

TEST(TimeHeader, Itoa) {
  std::string b;
  // itoa appends the number zero-padded to at least the given width and never truncates: 7 at
  // width 3 gives "007", 12345 at width 2 keeps all five digits, and 0 at width 0 still writes
  // "0".
  logs::itoa(b, 7, 3);
  logs::itoa(b, 12345, 2);
  logs::itoa(b, 0, 0);
  EXPECT_EQ(b, "007123450");
}

// A writer kind for tests: keeps every message it is handed.
struct Captured {
  // Guards lines and both flags, because writers on several threads append here at once.
  std::mutex mu;
  std::vector<std::pair<std::string, int>> lines;
  // When set, WriteMsg records the message and then returns an error.
  bool fail = false;
  bool raise = false;  // fails by throwing
};
// One instance is shared by every captureWriter of both kinds, so a test sees all writes in one
// list, in arrival order.
Captured& captured() {
  static Captured c;
  return c;
}
class captureWriter : public logs::Logger {
 public:
  void Destroy() override {}
  void Flush() override {}
  base::Error Init(const std::string& config) override {
    if (config == "bad") return base::Error("bad config");
    return {};
  }
  // The message is stored before either failure path runs, so a failing write still shows up in
  // lines.
  base::Error WriteMsg(logs::Time, const std::string& msg, int level) override {
    std::lock_guard<std::mutex> lk(captured().mu);
    captured().lines.emplace_back(msg, level);
    if (captured().fail) return base::Error("sink broken");
    if (captured().raise) throw std::runtime_error("sink exploded");
    return {};
  }
};
void registerTestKinds() {
  // Registering a kind twice ends the process, so the static initialiser limits registration to
  // once per process.
  static const bool once = [] {
    logs::Register("capture", [] { return std::make_unique<captureWriter>(); });
    logs::Register("capture2", [] { return std::make_unique<captureWriter>(); });
    return true;
  }();
  (void)once;
  // The reset runs on every call, not only the first, so each test starts with no lines and no
  // forced failures.
  std::lock_guard<std::mutex> lk(captured().mu);
  captured().lines.clear();
  captured().fail = false;
  captured().raise = false;
}

TEST(SetLogger, DuplicateUnknownAndFailingInit) {
  registerTestKinds();
  logs::BeeLogger l;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(l.SetLogger("capture"));
  base::Error dup = l.SetLogger("capture");
  // The returned message quotes the name, with its inner quote escaped.
  base::Error unknown = l.SetLogger("no\"such");
  base::Error failed = l.SetLogger("capture2", "bad");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(dup.message(), "logs: duplicate adaptername \"capture\" (you have set this logger before)");
  EXPECT_EQ(unknown.message(), "logs: unknown adaptername \"no\\\"such\" (forgotten Register?)");
  EXPECT_EQ(failed.message(), "bad config");
  // Only the failing Init is reported.
  EXPECT_EQ(err, "logs.BeeLogger.SetLogger: bad config\n");
  // The failed writer was not attached: the kind can still be set.
  EXPECT_FALSE(l.SetLogger("capture2", ""));
}

TEST(SetLogger, EveryWriterKindIsRegistered) {
  logs::BeeLogger l;
  testing::internal::CaptureStderr();
  // Each built-in kind must be known by name. Init may still refuse the empty config, so only the
  // "unknown adaptername" text is ruled out, and stderr is swallowed.
  for (const std::string kind : {"conn", "console", "file", "jianliao", "multifile", "slack", "smtp"}) {
    EXPECT_EQ(l.SetLogger(kind, "{}").message().find("unknown adaptername"), std::string::npos) << kind;
  }
  (void)testing::internal::GetCapturedStderr();
}

TEST(SetLogger, FirstCallDropsConsoleAndLevelFilters) {
  registerTestKinds();
  logs::BeeLogger l;  // starts with the console writer
  EXPECT_FALSE(l.SetLogger("capture"));
  EXPECT_FALSE(l.SetLogger("console", "{\"level\": -1}"));  // the earlier console was dropped
  // The logger's own level drops Debug and Warn before any writer sees them, and the stored text
  // carries the "[E] " prefix.
  l.SetLevel(logs::LevelError);
  l.Debug("quiet");
  l.Warn("quiet");
  l.Error("loud");
  std::lock_guard<std::mutex> lk(captured().mu);
  ASSERT_EQ(captured().lines.size(), 1u);
  EXPECT_EQ(captured().lines[0].first, "[E] loud");
  EXPECT_EQ(captured().lines[0].second, logs::LevelError);
}

TEST(WriteToLoggers, FailureIsReportedAndOthersStillWrite) {
  struct Case {
    bool fail, raise;
    std::string text;
  };
  // Covers both failure modes, a returned error and a thrown exception. Each writer's failure is
  // printed to stderr in attachment order, and the logging call itself never throws.
  for (const Case& c : {Case{true, false, "sink broken"}, Case{false, true, "sink exploded"}}) {
    SCOPED_TRACE(c.text);
    registerTestKinds();
    logs::BeeLogger l;
    ASSERT_FALSE(l.SetLogger("capture"));
    ASSERT_FALSE(l.SetLogger("capture2"));
    captured().fail = c.fail;
    captured().raise = c.raise;
    testing::internal::CaptureStderr();
    EXPECT_NO_THROW(l.Info("x"));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "unable to WriteMsg to adapter:capture,error:" + c.text + "\n" +
                       "unable to WriteMsg to adapter:capture2,error:" + c.text + "\n");
    // Both writers received the message, so the first writer's failure did not stop the second.
    EXPECT_EQ(captured().lines.size(), 2u);
  }
}

TEST(CallerPosition, IsTheLoggingStatement) {
  registerTestKinds();
  logs::BeeLogger l;
  ASSERT_FALSE(l.SetLogger("capture"));
  l.EnableFuncCallDepth(true);
  l.SetLogFuncCallDepth(3);
  const int line = __LINE__ + 1;
  l.Warn("here");
  l.SetLogFuncCallDepth(5);
  l.Warn("lost");
  std::lock_guard<std::mutex> lk(captured().mu);
  ASSERT_EQ(captured().lines.size(), 2u);
  EXPECT_EQ(captured().lines[0].first, "[W] [log_test.cpp:" + std::to_string(line) + "] here");
  EXPECT_EQ(captured().lines[1].first, "[W] [???:0] lost");
}

TEST(LoggerConcurrency, ThreadsLogWhileAWriterIsAttached) {
  registerTestKinds();
  logs::BeeLogger l;
  ASSERT_FALSE(l.SetLogger("capture"));
  l.EnableFuncCallDepth(true);
  l.SetLogFuncCallDepth(3);
  // Both writers feed captured(), so once capture2 is attached mid-run each message counts twice.
  // The total therefore lies between 8 × 200 = 1600 and 3200.
  constexpr int kThreads = 8, kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kLines; ++i) l.Warn("line");
    });
  }
  // Attaching a writer while threads are logging checks that SetLogger and concurrent writes can
  // overlap.
  EXPECT_FALSE(l.SetLogger("capture2"));
  for (auto& th : threads) th.join();
  std::lock_guard<std::mutex> lk(captured().mu);
  EXPECT_GE(captured().lines.size(), size_t{kThreads * kLines});
  EXPECT_LE(captured().lines.size(), size_t{2 * kThreads * kLines});
}

// The process-wide logger is exercised in child processes, so each case starts
// from the library's start-up state.
constexpr int kBoomLine = __LINE__ + 1;
// kBoomLine is taken on the line above, so the caller position expected in the log file is this
// logs::Error call.
void logBoom() { logs::Error("boom %v", 5); }

TEST(ProcessLogger, ConsoleBeforeInitThenErrorsToFileOnly) {
  const testutil::TempDir tmp("logs-process");
  const std::string& dir = tmp.path();
  const std::string out = dir + "/stdout", log = dir + "/t.log";
  // The child points fd 1 at the out file, where the start-up console writer writes. After Init
  // with level "error", only logBoom's message may reach t.log.
  EXPECT_EXIT(
      {
        const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 1);
        logs::Debug("early %d", 1);
        logs::Info("second");
        logs::Init(log, "error", 3);
        logs::Debug("dropped");
        logs::Info("dropped");
        logs::Warn("dropped");
        logBoom();
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
  // Each early message once, coloured, without caller position.
  const std::vector<std::string> lines = Lines(ReadFile(out));
  ASSERT_EQ(lines.size(), 2u);
  // substr(27) skips the time header. The early console lines are wrapped in colour escapes and
  // carry no position, while the file line gets the position that depth 3 gives.
  EXPECT_EQ(lines[0].substr(27), "\x1b[1;44m[D] early 1\x1b[0m");
  EXPECT_EQ(lines[1].substr(27), "\x1b[1;34m[I] second\x1b[0m");
  const std::string file = ReadFile(log);
  ASSERT_GT(file.size(), 27u);
  EXPECT_EQ(file.substr(27), "[E] [log_test.cpp:" + std::to_string(kBoomLine) + "] boom 5\n");
}

TEST(ProcessLoggerDeathTest, RegisterTwiceStops) {
  EXPECT_DEATH(logs::Register("console", [] { return std::unique_ptr<logs::Logger>(); }),
               "logs: Register called twice for provider console");
}

TEST(ProcessLogger, InitWithUnopenableFileDropsEverything) {
  const testutil::TempDir tmp("logs-noinit");
  const std::string& dir = tmp.path();
  const std::string out = dir + "/stdout";
  // Stdout and stderr share one file, so the open failure reported by Init is the only output: the
  // Error logged afterwards goes nowhere.
  EXPECT_EXIT(
      {
        const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        logs::Init(dir + "/missing/t.log", "debug", 3);
        logs::Error("nowhere");
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
  EXPECT_EQ(ReadFile(out), "logs.BeeLogger.SetLogger: open " + dir + "/missing/t.log: no such file or directory\n");
}

}  // namespace
