/*
 * Tests for the system helpers. ProcessExists is checked on live, reaped and invalid ids, and
 * WorkerPool::Waiting is checked as threads fill up. UserConfigDir is checked for its fallback
 * from XDG_CONFIG_HOME to HOME. ReadFile must return whole content or an error that names the
 * failing operation and path, and NewUUIDv4 must give canonical version-4 text.
 */
#include "platform/sys/sys.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <regex>

#include "../testutil/testutil.h"
#include "platform/sys/worker_pool.h"

namespace {

using testutil::ScopedEnv;

TEST(ProcessExists, LiveDeadAndInvalidIds) {
  EXPECT_TRUE(platform::sys::ProcessExists(::getpid()));
  // Pid 1 must count as existing even though this process may have no rights over it.
  EXPECT_TRUE(platform::sys::ProcessExists(1));  // not ours to signal, exists all the same
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ::waitpid(child, nullptr, 0);
  EXPECT_FALSE(platform::sys::ProcessExists(child));
  // 0 and -1 name no single process (to kill() they mean a process group or every process), so
  // both must be reported as absent.
  EXPECT_FALSE(platform::sys::ProcessExists(0));
  EXPECT_FALSE(platform::sys::ProcessExists(-1));
}

// Waiting tells a busy worker whether a task has no thread to go to; a task a
// free or freshly made thread is about to take does not count.
TEST(WorkerPool, WaitingOnlyWhenNoThreadIsLeft) {
  // The pool may grow to two threads; each blocker holds its thread until release is set.
  platform::sys::WorkerPool pool(2);
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> started{0};
  auto blocker = [&] {
    ++started;
    gate.wait();
  };
  pool.Post(blocker);
  // The task is counted as taken by the thread that picks it up, even before that thread has
  // started it.
  EXPECT_FALSE(pool.Waiting());
  pool.Post(blocker);  // a second thread is made for it
  EXPECT_FALSE(pool.Waiting());
  while (started < 2) std::this_thread::yield();
  EXPECT_FALSE(pool.Waiting());
  std::promise<void> ran;
  // With both threads held and no third allowed, this task has nowhere to go, so Waiting turns
  // true.
  pool.Post([&] { ran.set_value(); });  // both threads are held
  EXPECT_TRUE(pool.Waiting());
  release.set_value();
  ran.get_future().wait();
  // release frees a thread, that thread runs the third task, and Join then leaves nothing waiting.
  pool.Join();
  EXPECT_FALSE(pool.Waiting());
}

TEST(UserConfigDir, FromTheEnvironment) {
  struct Case {
    const char* xdg;
    const char* home;
    std::string dir, err;
  };
  // An empty XDG_CONFIG_HOME is treated like an unset one, so both fall back to HOME + "/.config".
  // With both empty or unset there is an error and no folder.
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

TEST(ReadFile, WholeContentOrTheFailingStep) {
  const std::string dir = "/tmp/sys_test_" + std::to_string(::getpid());
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  // At 20000 bytes the file must be read in several reads to come back whole.
  const std::string big(20000, 'z');  // more than one read
  testutil::WriteFile(dir + "/big", big);
  testutil::WriteFile(dir + "/empty", "");
  struct Case {
    std::string path, content, err;
  };
  const std::vector<Case> cases = {
      {dir + "/big", big, ""},
      {dir + "/empty", "", ""},
      {dir + "/missing", "", "open " + dir + "/missing: no such file or directory"},
      {dir, "", "read " + dir + ": is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto [content, err] = platform::sys::ReadFile(c.path);
    EXPECT_EQ(content, c.content);
    EXPECT_EQ(err.message(), c.err);
  }
  ::unlink((dir + "/big").c_str());
  ::unlink((dir + "/empty").c_str());
  ::rmdir(dir.c_str());
}

TEST(NewUUIDv4, CanonicalVersion4Text) {
  const std::string a = platform::sys::NewUUIDv4(), b = platform::sys::NewUUIDv4();
  // The third group must start with the version digit 4 and the fourth group with a variant digit
  // of 8, 9, a or b, all in lowercase hex.
  EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << a;
  EXPECT_NE(a, b);
}

}  // namespace
