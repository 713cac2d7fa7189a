/*
 * Tests for ReplaceStateFile, which the expectations show writing the document under the name path
 * + ".tmp" and then moving it onto path. Success must leave exactly the new text and no temporary
 * file. A failure reports the step, the errno and the temporary name, and must leave the previous
 * document and no temporary file behind. A link already sitting at the temporary name must not be
 * written through.
 */
#include "platform/sys/state_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "../testutil/testutil.h"

namespace {

namespace fs = std::filesystem;
using platform::sys::ReplaceStateFile;
using platform::sys::StateFileStep;

// An unopened stream inserts no characters, so a missing file gives an empty string here.
std::string contentOf(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(ReplaceStateFile, ReplacesWholeAndLeavesNoTemporaryFile) {
  testutil::TempDir dir;
  const std::string path = dir.file("state.json");
  // The empty text is included so that an empty document is seen to replace the previous one
  // rather than being skipped.
  for (const std::string text : {"[1,2,3]", "[]", ""}) {
    const auto e = ReplaceStateFile(path, text);
    EXPECT_FALSE(e) << text;
    EXPECT_EQ(contentOf(path), text);
    EXPECT_FALSE(fs::exists(path + ".tmp"));
  }
}

TEST(ReplaceStateFile, ALinkAtTheTemporaryNameIsNotWrittenThrough) {
  testutil::TempDir dir;
  const std::string path = dir.file("state.json");
  const std::string target = dir.file("elsewhere");
  std::ofstream(target) << "untouched";
  // The link at the temporary name points at target; the new text must end up at path while target
  // keeps its own content.
  fs::create_symlink(target, path + ".tmp");
  EXPECT_FALSE(ReplaceStateFile(path, "new"));
  EXPECT_EQ(contentOf(path), "new");
  EXPECT_EQ(contentOf(target), "untouched");
}

// Each failing step is told apart, and the old document stays.
TEST(ReplaceStateFile, FailuresNameTheirStep) {
  testutil::TempDir dir;
  struct Case {
    const char* name;
    std::string path;
    StateFileStep step;
    int err;
  };
  const std::string inFolder = dir.file("folder");
  fs::create_directory(inFolder);
  std::ofstream(inFolder + "/keep") << "x";
  // The empty path fails at create and names no temporary file (see the check below). A folder at
  // path lets create and write succeed and fails only at the rename, with EISDIR; the folder and
  // its file must survive that.
  const Case cases[] = {
      {"empty path", "", StateFileStep::kCreate, ENOENT},
      {"missing folder", dir.file("missing/state.json"), StateFileStep::kCreate, ENOENT},
      {"a folder holds the name", inFolder, StateFileStep::kRename, EISDIR},
  };
  for (const Case& c : cases) {
    const auto e = ReplaceStateFile(c.path, "doc");
    EXPECT_EQ(e.step, c.step) << c.name;
    EXPECT_EQ(e.err, c.err) << c.name;
    EXPECT_EQ(e.tmp, c.path.empty() ? "" : c.path + ".tmp") << c.name;
    if (!c.path.empty()) {
      EXPECT_FALSE(fs::exists(c.path + ".tmp")) << c.name;
    }
  }
  EXPECT_TRUE(fs::is_directory(inFolder));
}

// A write that the file-size limit stops: the old document stays whole. Run in
// a child, as the limit holds for the whole process.
TEST(ReplaceStateFile, AFailedWriteKeepsTheOldDocument) {
  testutil::TempDir dir;
  const std::string path = dir.file("state.json");
  ASSERT_FALSE(ReplaceStateFile(path, "old"));
  // A child process is used because setrlimit changes the limit for the whole process.
  const pid_t child = ::fork();
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // The 4-byte limit lets the 3-byte "old" stand but stops the 33-byte new document during the
    // write step.
    const rlimit lim{4, 4};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    const auto e = ReplaceStateFile(path, "a document longer than four bytes");
    ::_exit(e.step == StateFileStep::kWrite && e.err == EFBIG ? 0 : 1);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ::waitpid(child, &status, 0);
  // Exit status 0 means the expected step and errno were reported; death by a signal also fails
  // this check.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(contentOf(path), "old");
  EXPECT_FALSE(fs::exists(path + ".tmp"));
}

}  // namespace
