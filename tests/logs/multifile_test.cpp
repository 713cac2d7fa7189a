// The "multifile" writer: a full log plus one file per selected level.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "logs/writers.h"
#include "testutil.h"

namespace fs = std::filesystem;
using logtest::Lines;
using logtest::localTime;
using logtest::ReadFile;

namespace {

class MultiFileWriterTest : public testing::Test {
 protected:
  // Names of every entry in the directory, so a test can check that no unexpected level file or
  // rotated file appeared.
  std::set<std::string> files() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.insert(e.path().filename().string());
    return out;
  }
  // The messages of a file, without their time headers.
  std::vector<std::string> messages(const std::string& name) const {
    std::vector<std::string> out;
    // Each line loses its 27-character time header, which leaves the message alone.
    for (const auto& line : Lines(ReadFile(dir + "/" + name))) out.push_back(line.substr(27));
    return out;
  }

  // tmp_ is declared first because members initialise in declaration order and both paths are read
  // from it.
  const testutil::TempDir tmp_{"multifile"};
  const fs::path dir_{tmp_.path()};
  const std::string dir{tmp_.path()};
};

TEST_F(MultiFileWriterTest, LevelFilesByConfiguration) {
  using Msgs = std::vector<std::string>;
  struct Case {
    std::string name;
    std::string extra;  // keys after "filename"
    std::map<std::string, Msgs> want;
  };
  const Msgs all = {"[E] boom", "[W] careful", "[I] note", "[D] trace"};
  // Only exact lower-case level names inside a JSON array of strings produce level files. "warn",
  // other cases, trailing spaces, a lone string and non-string entries are ignored, and a repeated
  // name yields a single file. The full log's "level" filters only app.log.
  const std::vector<Case> cases = {
      {"two levels",
       R"("separate": ["error", "warning"])",
       {{"app.log", all}, {"app.error.log", {"[E] boom"}}, {"app.warning.log", {"[W] careful"}}}},
      {"level files in level order",
       R"("separate": ["debug", "error"])",
       {{"app.log", all}, {"app.error.log", {"[E] boom"}}, {"app.debug.log", {"[D] trace"}}}},
      {"full log level does not bind level files",
       R"("level": 3, "separate": ["debug"])",
       {{"app.log", {"[E] boom"}}, {"app.debug.log", {"[D] trace"}}}},
      {"names are exact", R"("separate": ["warn", "Error", "ERROR", "info "])", {{"app.log", all}}},
      {"separate as one text", R"("separate": "error")", {{"app.log", all}}},
      {"entry of another type", R"("separate": [3, "info"])", {{"app.log", all}, {"app.info.log", {"[I] note"}}}},
      {"level named twice", R"("separate": ["error", "error"])", {{"app.log", all}, {"app.error.log", {"[E] boom"}}}},
      {"unknown keys ride along",
       R"("separate": ["error"], "colour": true, "maxdays": 2)",
       {{"app.log", all}, {"app.error.log", {"[E] boom"}}}},
  };
  const logs::Time when = localTime(2026, 3, 5, 7, 5, 9, 12);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The directory is emptied before each case, so files() compares only what that case created.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    auto w = logs::newFilesWriter();
    // daily is switched off, so every message in a case goes to app.log and its level files
    // without date rotation.
    ASSERT_FALSE(w->Init(R"({"filename": ")" + dir + R"(/app.log", "daily": false, )" + c.extra + "}"));
    EXPECT_FALSE(w->WriteMsg(when, "[E] boom", logs::LevelError));
    EXPECT_FALSE(w->WriteMsg(when, "[W] careful", logs::LevelWarning));
    EXPECT_FALSE(w->WriteMsg(when, "[I] note", logs::LevelInfo));
    EXPECT_FALSE(w->WriteMsg(when, "[D] trace", logs::LevelDebug));
    std::set<std::string> names;
    for (const auto& [name, msgs] : c.want) {
      names.insert(name);
      EXPECT_EQ(messages(name), msgs) << name;
    }
    EXPECT_EQ(files(), names);
    w->Destroy();
  }
}

TEST_F(MultiFileWriterTest, SameLineInFullLogAndLevelFile) {
  auto w = logs::newFilesWriter();
  ASSERT_FALSE(w->Init(R"({"filename": ")" + dir + R"(/srv", "daily": false, "separate": ["error"]})"));
  ASSERT_FALSE(w->WriteMsg(localTime(2026, 3, 5, 7, 5, 9, 12), "[E] boom", logs::LevelError));
  // Without an extension the level file takes ".log", like the full log's rotated names.
  EXPECT_EQ(files(), (std::set<std::string>{"srv", "srv.error.log"}));
  EXPECT_EQ(ReadFile(dir + "/srv"), "2026/03/05 07:05:09.000012 [E] boom\n");
  // The level file holds exactly the same line as the full log, time header included.
  EXPECT_EQ(ReadFile(dir + "/srv.error.log"), ReadFile(dir + "/srv"));
}

TEST_F(MultiFileWriterTest, RefusedConfigurations) {
  struct Case {
    std::string config;
    std::string err;
  };
  const std::vector<Case> cases = {
      {R"({"separate": ["error"]})", "jsonconfig must have filename"},
      {"{", "unexpected end of JSON input"},
      // The level file cannot be opened: the full log may not stay open either.
      {R"({"filename": ")" + dir + R"(/app.log", "separate": ["error"]})",
       "open " + dir + "/app.error.log: is a directory"},
  };
  // A directory named like the error level file makes that file's open fail in the third case.
  fs::create_directories(dir + "/app.error.log");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    auto w = logs::newFilesWriter();
    // Init returns the first problem it meets: a missing filename, a JSON parse error, or the
    // level file's open error.
    EXPECT_EQ(w->Init(c.config).message(), c.err);
    // A refused writer writes nowhere, and WriteMsg still succeeds.
    EXPECT_FALSE(w->WriteMsg(logs::Now(), "[E] lost", logs::LevelError));
  }
  // app.log was created by the third case's Init but stays empty, because a refused writer drops
  // every message.
  EXPECT_EQ(files(), (std::set<std::string>{"app.error.log", "app.log"}));
  EXPECT_EQ(ReadFile(dir + "/app.log"), "");
}

// maxlines 2 applies to each file separately. The full log and the error file keep their own line
// counts, and each rotates to a numbered name carrying the message's date.
TEST_F(MultiFileWriterTest, LevelFilesRotateOnTheirOwn) {
  auto w = logs::newFilesWriter();
  ASSERT_FALSE(
      w->Init(R"({"filename": ")" + dir + R"(/app.log", "maxlines": 2, "daily": false, "separate": ["error"]})"));
  const logs::Time when = localTime(2026, 3, 5, 7, 5, 9);
  ASSERT_FALSE(w->WriteMsg(when, "[E] e1", logs::LevelError));
  ASSERT_FALSE(w->WriteMsg(when, "[I] i1", logs::LevelInfo));
  ASSERT_FALSE(w->WriteMsg(when, "[I] i2", logs::LevelInfo));  // the full log is full; the error file is not
  EXPECT_EQ(files(), (std::set<std::string>{"app.log", "app.2026-03-05.001.log", "app.error.log"}));
  // Trace of app.log: it holds e1 and i1, so i2 rotates them into .001; e2 fills the new file with
  // i2 and e2; e3 rotates that into .002 and starts a fresh app.log. The error file holds e1 and
  // e2, then e3 rotates them into error.2026-03-05.001.log.
  ASSERT_FALSE(w->WriteMsg(when, "[E] e2", logs::LevelError));
  ASSERT_FALSE(w->WriteMsg(when, "[E] e3", logs::LevelError));  // both are full now
  EXPECT_EQ(files(), (std::set<std::string>{"app.log", "app.2026-03-05.001.log", "app.2026-03-05.002.log",
                                            "app.error.log", "app.error.2026-03-05.001.log"}));
  EXPECT_EQ(messages("app.error.2026-03-05.001.log"), (std::vector<std::string>{"[E] e1", "[E] e2"}));
  EXPECT_EQ(messages("app.error.log"), (std::vector<std::string>{"[E] e3"}));
  EXPECT_EQ(messages("app.2026-03-05.002.log"), (std::vector<std::string>{"[I] i2", "[E] e2"}));
  EXPECT_EQ(messages("app.log"), (std::vector<std::string>{"[E] e3"}));
}

}  // namespace
