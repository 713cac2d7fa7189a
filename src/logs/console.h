#pragma once
// The writer of kind "console": every message as one line on standard output,
// the message wrapped in the ANSI colour of its level unless switched off.
#include <cstdint>
#include <memory>
#include <string>

#include "base/record.h"
#include "logs/log.h"
#include "logs/logger.h"

namespace logs {

// A colouring function: ESC "[" code "m" text ESC "[0m".
using brush = std::string (*)(std::string_view text);
// The brushes of the levels 0 to 7.
extern const brush colors[8];

class consoleWriter : public Logger {
 public:
  // Writes to standard output; a test may hand another descriptor.
  explicit consoleWriter(int fd = 1);

  void Destroy() override {}
  void Flush() override {}
  base::Error Init(const std::string& config) override;
  base::Error WriteMsg(Time when, const std::string& msg, int level) override;

  struct Settings {
    int64_t Level = LevelDebug;
    bool Colorful = true;
    static constexpr std::string_view kTypeName = "consoleWriter";
    static constexpr auto Fields() {
      return std::make_tuple(base::Field("Level", "level", &Settings::Level),
                             base::Field("Colorful", "color", &Settings::Colorful));
    }
  };
  const Settings& settings() const { return s_; }

 private:
  FdWriter out_;
  logWriter lg_;
  Settings s_;
};

}  // namespace logs
