#pragma once
// The levelled logging library.
//
//   logs::Init("/tmp/tunnel.log", "error", 3);     // once, early in main
//   logs::Error("set ip address fail: %v", err);   // records this file and line
//   logs::Info("reply", text);                     // "reply <text>"
//
// logs::Error / Warn / Info / Debug take their first argument as a logs::First,
// whose converting constructor records the call site (std::source_location), so
// the caller position in a line is the statement that logged, not a line inside
// this library.
//
// Writers ("console", "file", "multifile", "conn", "slack", "jianliao", "smtp")
// implement Logger and are made by the constructor registered under their kind
// name; SetLogger makes, configures (JSON text) and attaches one.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/format.h"

namespace logs {

// Levels: 0 is the most severe. A message is written when its level number is
// not above the logger's level nor above the writer's own level.
inline constexpr int LevelEmergency = 0;
inline constexpr int LevelAlert = 1;
inline constexpr int LevelCritical = 2;
inline constexpr int LevelError = 3;
inline constexpr int LevelWarning = 4;
inline constexpr int LevelNotice = 5;
inline constexpr int LevelInformational = 6;
inline constexpr int LevelDebug = 7;
inline constexpr int LevelWarn = LevelWarning;
inline constexpr int LevelInfo = LevelInformational;
inline constexpr int LevelTrace = LevelDebug;

// "[M] " ... "[D] ", indexed by level.
extern const std::string_view levelPrefix[8];
// "emergency" ... "debug", indexed by level.
extern const std::string_view levelNames[8];

// A message's time: wall-clock time, shown in the process's local time zone.
// Lines show microseconds; counting them keeps every four-digit year (and
// more) in range, where nanoseconds would end at the years 1677 and 2262.
using Time = std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;

// The current wall-clock time.
inline Time Now() { return std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now()); }

// The writer interface every writer kind implements.
class Logger {
 public:
  virtual ~Logger() = default;
  // Releases what the writer holds. The logger core never calls it.
  virtual void Destroy() = 0;
  // Pushes out what the writer buffers. The logger core never calls it.
  virtual void Flush() = 0;
  // Reads the writer's settings from a JSON text over its defaults; called once,
  // right after construction and before any WriteMsg.
  virtual base::Error Init(const std::string& config) = 0;
  // Writes one finished message (level tag and caller position already in it; no
  // time header, no line feed). Called concurrently from every logging thread.
  virtual base::Error WriteMsg(Time when, const std::string& msg, int level) = 0;
};

// A writer kind's constructor: a new writer with that kind's defaults.
using newLoggerFunc = std::function<std::unique_ptr<Logger>()>;

// Enters a writer kind. Registering a name twice stops the process with
// "logs: Register called twice for provider <name>".
void Register(const std::string& name, newLoggerFunc constructor);

// The logger: a level, the caller-position switch and the attached writers.
class BeeLogger {
 public:
  BeeLogger();
  ~BeeLogger();
  BeeLogger(const BeeLogger&) = delete;
  BeeLogger& operator=(const BeeLogger&) = delete;

  // Makes, configures and attaches a writer of the kind `name`. Without a config
  // text "{}" is used; an explicitly empty text stays empty. The first call of the
  // logger's life first drops the writers attached until then.
  base::Error SetLogger(const std::string& name);
  base::Error SetLogger(const std::string& name, const std::string& config);

  void SetLevel(int64_t level) { level_.store(level, std::memory_order_relaxed); }
  void SetLogFuncCallDepth(int64_t depth) { callDepth_.store(depth, std::memory_order_relaxed); }
  void EnableFuncCallDepth(bool on) { enableFuncCallDepth_.store(on, std::memory_order_relaxed); }
  int64_t GetLevel() const { return level_.load(std::memory_order_relaxed); }

  // The level operations: write `msg` when the level passes. `where` is the
  // statement that logged (reported when the caller position is on).
  void Error(const std::string& msg, std::source_location where = std::source_location::current());
  void Warn(const std::string& msg, std::source_location where = std::source_location::current());
  void Info(const std::string& msg, std::source_location where = std::source_location::current());
  void Debug(const std::string& msg, std::source_location where = std::source_location::current());

  // Hands one message of `level` to the writers; the level test is the caller's.
  void writeMsg(int level, const std::string& msg, const std::source_location& where);

 private:
  struct nameLogger {
    std::unique_ptr<Logger> logger;
    std::string name;
  };
  using Outputs = std::vector<std::shared_ptr<nameLogger>>;

  base::Error setLogger(const std::string& name, const std::string& config);
  void writeToLoggers(Time when, const std::string& msg, int level);

  std::mutex lock_;  // guards attaching writers
  std::atomic<int64_t> level_{LevelDebug};
  std::atomic<bool> init_{false};
  std::atomic<bool> enableFuncCallDepth_{false};
  std::atomic<int64_t> callDepth_{2};
  // The attached writers, published as an immutable list so that logging threads
  // read it without the lock; lists and writers that were replaced stay alive in
  // `retired_` until the logger goes, because a thread may still be writing to them.
  std::atomic<const Outputs*> outputs_;
  std::vector<std::unique_ptr<const Outputs>> retired_;
};

// A new logger: level 7, caller position off, and a console writer when that
// kind is registered already.
std::unique_ptr<BeeLogger> NewLogger();

// The process-wide logger, with every writer kind registered.
BeeLogger& beeLogger();

// The level number of a name: "debug" 7, "info" 6, "warn" 4, "error" 3,
// "critical" 2; any other name (also "warning", capitals, empty) gives 6.
int Level(std::string_view name);

// Start-up configuration: attaches a file writer for `path` keeping rotated files
// `maxDay` days, switches the caller position on and sets the level from its name.
void Init(const std::string& path, const std::string& level, int64_t maxDay);

// SetLogger on the process-wide logger.
base::Error SetLogger(const std::string& name);
base::Error SetLogger(const std::string& name, const std::string& config);

namespace detail {
template <class T>
inline constexpr bool kIsText = std::is_convertible_v<const T&, std::string_view>;

// The message text of a call whose first argument is the text `f` (when isText) or
// the default text form of a non-text first argument.
std::string formatLogArgs(std::string_view f, bool isText, std::span<const base::FormatArg> v);

// Tests the level of the process-wide logger and hands the message on.
void logCall(int level, std::string msg, const std::source_location& where);
}  // namespace detail

// The first argument of a logging call, of any type. Its converting constructor
// takes the call site as a defaulted argument, which is evaluated where the
// conversion happens: in the statement that called logs::Error and its siblings.
// (A real function also keeps `logs::Error(err);` a call rather than a declaration.)
struct First {
  template <class T>
  First(const T& v, std::source_location where = std::source_location::current())  // NOLINT: implicit on purpose
      : isText(detail::kIsText<T>), where(where) {
    if constexpr (detail::kIsText<T>) {
      text = std::string_view(v);
    } else {
      own = base::Sprint(v);
      text = own;
    }
  }
  First(const First&) = delete;  // `text` may point into `own`
  First& operator=(const First&) = delete;

  std::string own;        // the text form of a non-text value
  std::string_view text;  // the text itself, or `own`
  bool isText;
  std::source_location where;
};

// The message text of a logging call: a lone first value is the message; a text
// holding "%" but no "%%" formats the values; otherwise " %v" is appended once per
// value.
template <class... V>
std::string formatLog(const First& f, const V&... v) {
  if constexpr (sizeof...(V) == 0) {
    return std::string(f.text);
  } else {
    const base::FormatArg args[] = {base::FormatArg(v)...};
    return detail::formatLogArgs(f.text, f.isText, args);
  }
}

// The package functions: logs::Error("open %s fail: %v", path, err).
template <class... V>
void Error(const First& f, const V&... v) {
  detail::logCall(LevelError, formatLog(f, v...), f.where);
}
template <class... V>
void Warn(const First& f, const V&... v) {
  detail::logCall(LevelWarning, formatLog(f, v...), f.where);
}
template <class... V>
void Info(const First& f, const V&... v) {
  detail::logCall(LevelInformational, formatLog(f, v...), f.where);
}
template <class... V>
void Debug(const First& f, const V&... v) {
  detail::logCall(LevelDebug, formatLog(f, v...), f.where);
}

}  // namespace logs
