#include "platform/sys/sys.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>

namespace {

TEST(ProcessExists, LiveDeadAndInvalidIds) {
  EXPECT_TRUE(platform::sys::ProcessExists(::getpid()));
  EXPECT_TRUE(platform::sys::ProcessExists(1));  // not ours to signal, exists all the same
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ::waitpid(child, nullptr, 0);
  EXPECT_FALSE(platform::sys::ProcessExists(child));
  EXPECT_FALSE(platform::sys::ProcessExists(0));
  EXPECT_FALSE(platform::sys::ProcessExists(-1));
}

// Sets an environment variable for one scope; unset when `value` is null.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old, had_ = true;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (had_) {
      ::setenv(name_, old_.c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::string old_;
  bool had_ = false;
};

TEST(UserConfigDir, FromTheEnvironment) {
  struct Case {
    const char* xdg;
    const char* home;
    std::string dir, err;
  };
  const std::vector<Case> cases = {
      {"/x/conf", "/home/u", "/x/conf", ""},
      {"", "/home/u", "/home/u/.config", ""},
      {nullptr, "/home/u", "/home/u/.config", ""},
      {nullptr, nullptr, "", "neither $XDG_CONFIG_HOME nor $HOME are defined"},
      {"", "", "", "neither $XDG_CONFIG_HOME nor $HOME are defined"},
  };
  for (const auto& c : cases) {
    ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg);
    ScopedEnv home("HOME", c.home);
    auto [dir, err] = platform::sys::UserConfigDir();
    EXPECT_EQ(dir, c.dir);
    EXPECT_EQ(err.message(), c.err);
  }
}

TEST(NewUUIDv4, CanonicalVersion4Text) {
  const std::string a = platform::sys::NewUUIDv4(), b = platform::sys::NewUUIDv4();
  EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"))) << a;
  EXPECT_NE(a, b);
}

}  // namespace
