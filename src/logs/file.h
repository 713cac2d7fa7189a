#pragma once
// The writer of kind "file": appends lines to one log file, rotates it by line
// count, size or local calendar day to dated names, and after each rotation
// removes old rotated files below the log file's folder.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/record.h"
#include "logs/log.h"

namespace logs {

// Set once to wake and end the sleeps of a writer's timer threads.
class StopSignal {
 public:
  void Stop();
  bool Stopped();
  std::mutex mu;
  std::condition_variable cv;

 private:
  bool stopped_ = false;
  friend class SystemClock;
};

// Where the file writer reads the time and sleeps; tests substitute a clock they move.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() = 0;
  // Sleeps for `d` of elapsed time; returns false when `stop` ended the sleep early.
  virtual bool Sleep(std::chrono::nanoseconds d, StopSignal& stop) = 0;
};

class SystemClock : public Clock {
 public:
  Time Now() override { return logs::Now(); }
  bool Sleep(std::chrono::nanoseconds d, StopSignal& stop) override;
  static SystemClock& Instance();
};

class fileLogWriter : public Logger {
 public:
  explicit fileLogWriter(Clock& clock = SystemClock::Instance());
  // Ends the writer's timers, waits for its threads and closes the file.
  ~fileLogWriter() override;

  void Destroy() override;
  void Flush() override;
  base::Error Init(const std::string& config) override;
  base::Error WriteMsg(Time when, const std::string& msg, int level) override;

  // The settings, read from the JSON configuration over these defaults.
  struct Settings {
    std::string Filename;
    int64_t MaxLines = 0;
    int64_t MaxSize = 0;
    bool Daily = true;
    int64_t MaxDays = 7;
    bool Rotate = true;
    int64_t Level = LevelDebug;
    std::string Perm = "0660";
    static constexpr std::string_view kTypeName = "fileLogWriter";
    static constexpr auto Fields() {
      return std::make_tuple(
          base::Field("Filename", "filename", &Settings::Filename),
          base::Field("MaxLines", "maxlines", &Settings::MaxLines),
          base::Field("MaxSize", "maxsize", &Settings::MaxSize), base::Field("Daily", "daily", &Settings::Daily),
          base::Field("MaxDays", "maxdays", &Settings::MaxDays), base::Field("Rotate", "rotate", &Settings::Rotate),
          base::Field("Level", "level", &Settings::Level), base::Field("Perm", "perm", &Settings::Perm));
    }
  };
  const Settings& settings() const { return s_; }
  // The file name without its extension (folder included), and the extension
  // (".log" when the name has none). Set by Init.
  const std::string& fileNameOnly() const { return fileNameOnly_; }
  const std::string& suffix() const { return suffix_; }

 private:
  base::Error startLogger();
  base::Result<int> createLogFile();
  base::Error initFd();
  base::Result<int64_t> lines();
  bool needRotate(int day) const;
  base::Error doRotate(Time logTime);
  void dailyRotate(Time openTime);
  void deleteOldLog();
  void reportRotateError(const base::Error& err);
  void spawn(std::function<void()> fn);

  Clock& clock_;
  Settings s_;
  std::string fileNameOnly_;
  std::string suffix_;

  // Guards the handle, the counters and the opening time. A line takes it once,
  // for its rotation test, a due rotation and its write together.
  std::mutex mu_;
  int fd_ = -1;
  int64_t maxLinesCurLines_ = 0;
  int64_t maxSizeCurSize_ = 0;
  int dailyOpenDate_ = 0;
  Time dailyOpenTime_{};

  // Midnight timers and clean-ups run on threads of their own; the writer joins
  // them when it goes (timers are woken by `stop_`).
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex tasksMu_;
  std::vector<Task> tasks_;
  StopSignal stop_;
};

// The path before the last "/" of `path`, cleaned: "/" for a file in the top
// folder, "." for a name without folder.
std::string dirOf(const std::string& path);

}  // namespace logs
