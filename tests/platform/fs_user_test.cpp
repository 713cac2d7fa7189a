// File work with another user's rights: the owner of a process, and the
// per-thread switch, on real files.
#include "platform/sys/fs_user.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string>
#include <thread>

#include "../testutil/testutil.h"

namespace {

using platform::sys::AsFsUser;
using platform::sys::FsUser;

// A child process that runs as `uid`/`gid` until it is killed.
struct ChildAs {
  pid_t pid;
  // The child drops its supplementary groups first, then its group ids, then its user ids; once
  // the user ids are no longer root it could not change its groups. Any failure ends the child
  // with status 1; otherwise it waits in pause until the destructor kills it.
  ChildAs(uid_t uid, gid_t gid) {
    pid = ::fork();
    if (pid == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0)
        ::_exit(1);
      ::pause();
      ::_exit(0);
    }
    // Until the child has dropped root its /proc entry is root's.
    for (int i = 0; i < 200; ++i) {
      struct stat st {};
      // The loop stops once /proc shows the child's user, or after 200 tries of 5 ms, about one
      // second.
      if (::stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0 && st.st_uid == uid) break;
      ::usleep(5000);
    }
  }
  // SIGKILL ends the pause, and waitpid reaps the child so no zombie is left.
  ~ChildAs() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

// Gives 0 when the file opens for reading, otherwise the errno of the failed open.
int OpenErrno(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  ::close(fd);
  return 0;
}

class FsUserTest : public ::testing::Test {
 protected:
  // The files are made as root: root-only has mode 0600, group belongs to group 10050 with mode
  // 0640, and public is readable by all.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    dir_ = "/tmp/fs_user_test_" + std::to_string(::getpid());
    ASSERT_EQ(::mkdir(dir_.c_str(), 0755), 0);
    testutil::WriteFile(dir_ + "/root-only", "secret");
    ::chmod((dir_ + "/root-only").c_str(), 0600);
    testutil::WriteFile(dir_ + "/group", "for the group");
    ::chown((dir_ + "/group").c_str(), 0, 10050);
    ::chmod((dir_ + "/group").c_str(), 0640);
    testutil::WriteFile(dir_ + "/public", "for all");
    ::chmod((dir_ + "/public").c_str(), 0644);
  }
  // dir_ stays empty when SetUp skipped, so nothing is removed then.
  void TearDown() override {
    if (!dir_.empty()) std::system(("rm -rf " + dir_).c_str());
  }
  std::string dir_;
};

TEST_F(FsUserTest, RightsOfTheUserWhileTheGuardLives) {
  struct Case {
    const char* name;
    FsUser user;
    int root_only, group, public_file;
  };
  // Each case lists the errno expected for root-only, group and public in turn; a primary group
  // grants the same access as a supplementary one.
  const Case cases[] = {
      {"plain user", {10001, 10001, {10001}}, EACCES, EACCES, 0},
      {"member of the file's group", {10001, 10001, {10001, 10050}}, EACCES, 0, 0},
      {"primary group is the file's", {10001, 10050, {}}, EACCES, 0, 0},
      {"root", {0, 0, {0}}, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      AsFsUser as(c.user);
      ASSERT_TRUE(as.ok());
      EXPECT_EQ(OpenErrno(dir_ + "/root-only"), c.root_only);
      EXPECT_EQ(OpenErrno(dir_ + "/group"), c.group);
      EXPECT_EQ(OpenErrno(dir_ + "/public"), c.public_file);
    }
    // Once the guard is gone the thread has root's rights again.
    EXPECT_EQ(OpenErrno(dir_ + "/root-only"), 0);
    EXPECT_EQ(OpenErrno(dir_ + "/group"), 0);
  }
}

std::vector<gid_t> Groups() {
  // Room for 256 groups; a failing getgroups gives an empty list rather than a negative size.
  std::vector<gid_t> g(256);
  g.resize(size_t(std::max(0, ::getgroups(int(g.size()), g.data()))));
  return g;
}

TEST_F(FsUserTest, OtherThreadsKeepTheirRights) {
  const std::vector<gid_t> groups = Groups();
  // 0 before the guard, 1 once the guard holds, 2 after the other thread has looked.
  std::atomic<int> phase{0};
  int other = -1;
  std::thread t([&] {
    while (phase != 1) std::this_thread::yield();
    // Runs while the main thread is switched, yet this open succeeds with root's rights.
    other = OpenErrno(dir_ + "/root-only");
    // The groups too stay the thread's own.
    if (Groups() != groups) other = -2;
    phase = 2;
  });
  {
    AsFsUser as({10001, 10001, {10001, 10099}});
    ASSERT_TRUE(as.ok());
    EXPECT_EQ(Groups(), (std::vector<gid_t>{10001, 10099}));
    phase = 1;
    while (phase != 2) std::this_thread::yield();
    EXPECT_EQ(OpenErrno(dir_ + "/root-only"), EACCES);
  }
  t.join();
  EXPECT_EQ(other, 0);
  // The guard gives the groups back when it ends.
  EXPECT_EQ(Groups(), groups);
}

TEST_F(FsUserTest, OwnerOfAProcess) {
  {
    // An account the user database does not know: the process's own group.
    ChildAs child(10001, 10002);
    // User 10001 has no account in the user database, so the groups are just the process's own
    // group.
    auto owner = platform::sys::ProcessOwner(child.pid);
    ASSERT_TRUE(owner);
    EXPECT_EQ(owner->uid, 10001u);
    EXPECT_EQ(owner->gid, 10002u);
    EXPECT_EQ(owner->groups, std::vector<gid_t>{10002});
  }
  auto self = platform::sys::ProcessOwner(::getpid());
  ASSERT_TRUE(self);
  EXPECT_EQ(self->uid, 0u);
  // Pids 0 and -1 name no single process and give no owner; nor does a child already reaped.
  EXPECT_FALSE(platform::sys::ProcessOwner(0));
  EXPECT_FALSE(platform::sys::ProcessOwner(-1));
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  EXPECT_FALSE(platform::sys::ProcessOwner(gone));
  // Nobody must resolve to a user and a group other than root's.
  const FsUser nobody = platform::sys::Nobody();
  EXPECT_NE(nobody.uid, 0u);
  EXPECT_NE(nobody.gid, 0u);
}

}  // namespace
