/*
 * Checks the console writer by giving it the write end of a pipe and reading back everything one
 * message produced. Each output starts with a 27-byte time header whose last byte is a space, so
 * the tests compare only what follows it: the message, wrapped in a colour escape chosen by level
 * unless colour is off. The cases cover the level filter, JSON keys of any case, and
 * configurations that must fail.
 */
#include "logs/console.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// Runs one message through a console writer configured with `config` and
// returns what reached its output.
struct ConsoleRun {
  base::Error initErr;
  std::string out;
};
// The writer lives in its own scope, so it is gone before fds[1] is closed. Closing the last write
// end lets the read loop end at end of file. One short line fits in the pipe's buffer, so writing
// before anyone reads does not block.
ConsoleRun run(const std::string& config, int level, const std::string& msg) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  ConsoleRun r;
  {
    logs::consoleWriter w(fds[1]);
    r.initErr = w.Init(config);
    if (!r.initErr) {
      EXPECT_FALSE(w.WriteMsg(logs::Now(), msg, level));
    }
  }
  ::close(fds[1]);
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) r.out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  return r;
}

TEST(Console, ColoursByLevel) {
  const std::vector<std::string> codes = {"1;37", "1;36", "1;35", "1;31", "1;33", "1;32", "1;34", "1;44"};
  for (int level = 0; level < 8; ++level) {
    const ConsoleRun r = run("{}", level, "[X] msg");
    // Checking the size first keeps substr(27) from throwing on short output and shows there is
    // nothing after the line feed.
    ASSERT_EQ(r.out.size(), 27 + std::string("\x1b[" + codes[level] + "m[X] msg\x1b[0m\n").size());
    EXPECT_EQ(r.out.substr(27), "\x1b[" + codes[level] + "m[X] msg\x1b[0m\n") << level;
    EXPECT_EQ(r.out[26], ' ');
  }
}

TEST(Console, Configurations) {
  struct Case {
    std::string config;
    int level;
    std::string want;  // after the time header; "" when nothing is written
  };
  // The "LEVEL" case writes at 6 against a limit of 4 and gets nothing, so keys match whatever
  // their case.
  const std::vector<Case> cases = {
      {"{\"color\": false}", 3, "[E] plain\n"},
      {"", 3, "\x1b[1;31m[E] plain\x1b[0m\n"},
      {"{\"other\": 1}", 7, "\x1b[1;44m[E] plain\x1b[0m\n"},
      {"{\"level\": 4}", 4, "\x1b[1;33m[E] plain\x1b[0m\n"},
      {"{\"level\": 4}", 5, ""},
      {"{\"level\": 4}", 7, ""},
      {"{\"LEVEL\": 4, \"Color\": false}", 6, ""},
  };
  for (const auto& c : cases) {
    const ConsoleRun r = run(c.config, c.level, "[E] plain");
    ASSERT_FALSE(r.initErr) << c.config;
    // When nothing should be written, the whole output must be empty, header included.
    EXPECT_EQ(c.want.empty() ? r.out : r.out.substr(27), c.want) << c.config;
  }
}

TEST(Console, BadConfigurationsFail) {
  // Each of these is either not JSON or gives a value of the wrong JSON type, and Init must fail
  // on it.
  for (const std::string config : {"{\"level\": \"4\"}", "not json", "{\"color\": 1}", "{\"level\": 1.5}"}) {
    EXPECT_TRUE(run(config, 3, "x").initErr) << config;
  }
}

}  // namespace
