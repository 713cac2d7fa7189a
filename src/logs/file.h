#pragma once
// The writer of kind "file": appends lines to one log file, rotates it by line
// count, size or local calendar day to dated names, and after each rotation
// removes old rotated files below the log file's folder.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/record.h"
#include "logs/log.h"
#include "logs/tasks.h"

namespace logs {

class fileLogWriter : public Logger {
 public:
  // Timers and clean-ups run on `sched`'s threads, which every writer shares.
  explicit fileLogWriter(Scheduler& sched = Scheduler::System());
  // Drops the writer's timer, waits for its clean-up and closes the file.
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
  base::Error writeLine(Time when, const std::string& msg);
  bool needRotate(int day) const;
  base::Error doRotate(Time logTime);
  void armMidnightTimer();
  void dailyRotate(uint64_t opening);
  void rotate(Time logTime) noexcept;
  void deleteOldLog();
  void reportRotateError(std::string_view text, std::string_view detail = {}) noexcept;

  Scheduler& sched_;
  Clock& clock_;
  Settings s_;
  std::string fileNameOnly_;
  std::string suffix_;

  // Guards the handle, the counters, the opening time and the timer. A line
  // takes it once, for its rotation test, a due rotation and its write together.
  std::mutex mu_;
  int fd_ = -1;
  int64_t maxLinesCurLines_ = 0;
  int64_t maxSizeCurSize_ = 0;
  int dailyOpenDate_ = 0;
  Time dailyOpenTime_{};
  // The midnight timer of the current opening. Only that one is kept: each
  // opening drops its predecessor's, and a timer acts only when the opening
  // that armed it is still the current one.
  uint64_t timerId_ = 0;
  uint64_t opening_ = 0;
  bool closed_ = false;
};

// The path before the last "/" of `path`, cleaned: "/" for a file in the top
// folder, "." for a name without folder.
std::string dirOf(const std::string& path);

}  // namespace logs
