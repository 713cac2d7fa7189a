/*
 * Tests the client's startup. Command-line errors are checked by running the built binary through
 * the shell. Main, the machine identity file and the application folder are checked in-process.
 * The StartupTest fixture gives each test its own temporary folder, points the settings' log and
 * identity paths into it, and swaps XDG_CONFIG_HOME for a folder there, restoring the variable in
 * TearDown. Tests that call core::Main run it inside EXPECT_EXIT, so its exit, a signal or a
 * watchdog alarm ends only the child process.
 */
#include "client/core/startup.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>
#include <vector>

#include "../testutil/testutil.h"

namespace fs = std::filesystem;

namespace {

using testutil::ReadFile;

// Runs a command line through the shell; returns its exit status and what it
// wrote to standard error.
std::pair<int, std::string> runForStderr(const std::string& cmd) {
  // The redirections apply left to right: stderr first joins the pipe, then stdout alone goes to
  // /dev/null, so only standard error is read back.
  FILE* p = ::popen((cmd + " 2>&1 >/dev/null").c_str(), "r");
  std::string out;
  char buf[512];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  const int status = ::pclose(p);
  // A process ended by a signal reports -1 rather than an exit code.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// core::Main with these arguments (argv[0] first).
int runMain(const base::Settings& settings, std::vector<std::string> args) {
  std::vector<char*> argv;
  // args is taken by value, so these pointers stay valid until Main returns.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return core::Main(static_cast<int>(args.size()), argv.data(), settings);
}

const std::string kClient = std::string(TC_BINARY_DIR) + "/tunnel-client";

TEST(StartupCommandLine, HelpAndBadOptions) {
  auto [status, err] = runForStderr(kClient + " -h");
  EXPECT_EQ(status, 0);
  EXPECT_NE(err.find("  -ppid int\n    \tparent pid\n"), std::string::npos) << err;
  // Each bad option must exit with status 2 and still print the usage text naming the parent pid
  // flag.
  for (const std::string bad : {"-x", "-ppid=abc", "-ppid"}) {
    auto [st, e] = runForStderr(kClient + " " + bad);
    EXPECT_EQ(st, 2) << bad;
    EXPECT_NE(e.find("parent pid"), std::string::npos) << e;
  }
}

// A folder of its own per test, with the settings pointing into it and the
// user's configuration folder there too.
class StartupTest : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir + "/config");
    settings.log_path = dir + "/tunnel.log";
    settings.machine_id_path = dir + "/zentaro.id";
    settings.listen_addr = "127.0.0.1:0";
    // The old value is saved so TearDown can restore it, or unset it if there was none.
    if (const char* x = std::getenv("XDG_CONFIG_HOME")) oldXdg_ = x, hadXdg_ = true;
    ::setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);
  }
  void TearDown() override {
    if (hadXdg_) {
      ::setenv("XDG_CONFIG_HOME", oldXdg_.c_str(), 1);
    } else {
      ::unsetenv("XDG_CONFIG_HOME");
    }
  }

  // tmp_ is declared before dir, so it is built first and dir can be initialised from its path.
  const testutil::TempDir tmp_{"startup"};
  const std::string dir{tmp_.path()};
  base::Settings settings;

 private:
  std::string oldXdg_;
  bool hadXdg_ = false;
};

TEST_F(StartupTest, GoneParentEndsTheProcessAfterAboutTwoSeconds) {
  // The child exits at once and is reaped, so its pid names no live process: the parent is already
  // gone.
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  const std::string ppid = std::to_string(gone);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EXIT(
      {
        ::alarm(10);  // a watchdog that never fires must not hang the test
        std::exit(runMain(settings, {"tunnel-client", "-ppid", ppid}) + 100);
      },
      testing::ExitedWithCode(0), "");
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(secs, 1.9);
  EXPECT_LT(secs, 4.5);
  // The log file was opened; the warning is below its level.
  EXPECT_TRUE(fs::exists(settings.log_path));
  // An empty log shows the gone-parent message was written below the log level.
  EXPECT_EQ(ReadFile(settings.log_path), "");
  EXPECT_EQ(ReadFile(settings.machine_id_path).size(), 32u);
}

TEST_F(StartupTest, WithoutParentTheProcessKeepsRunning) {
  // With -ppid 0 nothing is watched, so only the one-second alarm ends the child; being killed by
  // SIGALRM proves Main was still running.
  EXPECT_EXIT(
      {
        ::alarm(1);
        std::exit(runMain(settings, {"tunnel-client", "-ppid", "0"}));
      },
      testing::KilledBySignal(SIGALRM), "");
}

TEST_F(StartupTest, OpenFileLimitIsRaisedToTheHardOne) {
  EXPECT_EXIT(
      {
        rlimit lim{};
        ::getrlimit(RLIMIT_NOFILE, &lim);
        lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 256) - 1;
        ::setrlimit(RLIMIT_NOFILE, &lim);
        std::thread([max = lim.rlim_max] {
          // The thread polls 200 times at 10 ms, about two seconds in total. It exits with 7 once
          // the soft limit equals the hard one, and with 8 if it never does.
          for (int i = 0; i < 200; ++i) {
            rlimit now{};
            ::getrlimit(RLIMIT_NOFILE, &now);
            if (now.rlim_cur == max) ::_exit(7);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          }
          ::_exit(8);
        }).detach();
        std::exit(runMain(settings, {"tunnel-client"}));
      },
      testing::ExitedWithCode(7), "");
}

TEST_F(StartupTest, MachineIdentityIsReadUnchanged) {
  for (const std::string content : {"abc\n", ""}) {
    // An existing file is returned byte for byte, an empty one too, and is not rewritten.
    std::ofstream(settings.machine_id_path, std::ios::binary) << content;
    EXPECT_EQ(core::loadMachineID(settings), content);
    EXPECT_EQ(ReadFile(settings.machine_id_path), content);
  }
}

TEST_F(StartupTest, MachineIdentityIsCreated) {
  // With umask 0 the file mode shows exactly what loadMachineID asks for.
  const mode_t old = ::umask(0);
  const std::string id = core::loadMachineID(settings);
  ::umask(old);
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{32}"))) << id;
  // In a UUID written as 32 hex digits, index 12 holds the version digit.
  EXPECT_EQ(id[12], '4');  // a version-4 identity
  EXPECT_EQ(ReadFile(settings.machine_id_path), id);
  struct stat st {};
  ASSERT_EQ(::stat(settings.machine_id_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  // The application folder was made on the way.
  EXPECT_TRUE(fs::is_directory(dir + "/config/.quorvane_tunnel"));
  // A folder in the way cannot be read as the identity, nor replaced by one.
  fs::remove(settings.machine_id_path);
  // A directory at the identity path yields an empty identity.
  fs::create_directory(settings.machine_id_path);
  EXPECT_EQ(core::loadMachineID(settings), "");
}

TEST_F(StartupTest, MachineIdentityThatCannotBeWrittenIsEmpty) {
  // A missing parent folder is not created, so the write fails and the result is empty.
  settings.machine_id_path = dir + "/missing/zentaro.id";
  EXPECT_EQ(core::loadMachineID(settings), "");
  EXPECT_FALSE(fs::exists(settings.machine_id_path));
}

TEST_F(StartupTest, ApplicationFolder) {
  const std::string app = dir + "/config/.quorvane_tunnel";
  auto [path, err] = core::getQuorvaneAppDir();
  EXPECT_FALSE(err);
  EXPECT_EQ(path, app);
  struct stat st {};
  ASSERT_EQ(::stat(app.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0u);                 // made without permission bits
  EXPECT_EQ(core::getQuorvaneAppDir().value, app);  // found the second time

  ::setenv("XDG_CONFIG_HOME", (dir + "/nothere").c_str(), 1);
  auto [none, noneErr] = core::getQuorvaneAppDir();
  EXPECT_EQ(none, "");
  // A folder that cannot be made gives an empty path and an error that names the mkdir and its
  // path.
  EXPECT_EQ(noneErr.message(), "mkdir " + dir + "/nothere/.quorvane_tunnel: no such file or directory");

  fs::create_directories(dir + "/file");
  std::ofstream(dir + "/file/.quorvane_tunnel") << "x";
  ::setenv("XDG_CONFIG_HOME", (dir + "/file").c_str(), 1);
  EXPECT_EQ(core::getQuorvaneAppDir().value, dir + "/file/.quorvane_tunnel");  // a plain file is taken as it is

  // No configuration folder at all: the working folder.
  ::unsetenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  // HOME is saved so it can be restored after the working-folder fallback is tested.
  const std::string oldHome = home ? home : "";
  ::unsetenv("HOME");
  const fs::path cwd = fs::current_path();
  fs::create_directories(dir + "/work");
  fs::current_path(dir + "/work");
  auto [rel, relErr] = core::getQuorvaneAppDir();
  // The original working folder is restored before any checks, so a failing check cannot leave the
  // process in the test's folder.
  fs::current_path(cwd);
  if (home) ::setenv("HOME", oldHome.c_str(), 1);
  EXPECT_FALSE(relErr);
  EXPECT_EQ(rel, ".quorvane_tunnel");
  EXPECT_TRUE(fs::is_directory(dir + "/work/.quorvane_tunnel"));
}

}  // namespace
