/*
 * Writes each message that passes the configured level as one line on a descriptor, wrapping it in
 * the ANSI escape code that colors assigns to its level when colouring is on.
 */
#include "logs/console.h"

#include "base/json.h"
#include "logs/writers.h"

namespace logs {

namespace {

// Code is a template argument so each colour becomes a plain function usable as a brush; kRed
// gives ESC[1;31m, text, ESC[0m.
template <const char* Code>
std::string paint(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  out.append("\x1b[").append(Code).append("m").append(text).append("\x1b[0m");
  return out;
}

constexpr char kWhite[] = "1;37";
constexpr char kCyan[] = "1;36";
constexpr char kMagenta[] = "1;35";
constexpr char kRed[] = "1;31";
constexpr char kYellow[] = "1;33";
constexpr char kGreen[] = "1;32";
constexpr char kBlue[] = "1;34";
constexpr char kOnBlue[] = "1;44";

}  // namespace

const brush colors[8] = {paint<kWhite>,  paint<kCyan>,  paint<kMagenta>, paint<kRed>,
                         paint<kYellow>, paint<kGreen>, paint<kBlue>,    paint<kOnBlue>};

consoleWriter::consoleWriter(int fd) : out_(fd), lg_(out_) {}

base::Error consoleWriter::Init(const std::string& config) {
  // An empty config keeps the defaults: debug level, colour on.
  if (config.empty()) return {};
  return base::DecodeJson(config, s_);
}

base::Error consoleWriter::WriteMsg(Time when, const std::string& msg, int level) {
  if (level > s_.Level) return {};
  // Levels outside 0 to 7 have no brush and are written uncoloured.
  if (s_.Colorful && level >= 0 && level < 8) {
    lg_.println(when, colors[level](msg));
  } else {
    lg_.println(when, msg);
  }
  return {};
}

std::unique_ptr<Logger> NewConsole() { return std::make_unique<consoleWriter>(); }

}  // namespace logs
