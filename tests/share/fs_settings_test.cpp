// The file-share settings: the start-up load from "zentaro.fs", the two
// settings routes over a real socket, and the saves.
// std::regex trips a false -Wmaybe-uninitialized of g++ 12 in sanitizer builds.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <regex>
#include <set>
#include <thread>

#include "base/json.h"
#include "fs_test_util.h"

namespace {

using fstest::LogCapture;
using fstest::Served;
using fstest::TempDir;
using testutil::ReadFile;
using testutil::WriteFile;

std::string recordJson(const share::FileShareConfig& c) { return base::EncodeJson(c); }

TEST(FileShareStartup, FirstStartMakesFolderAndFile) {
  TempDir app;
  LogCapture logs;
  share::FileShare share("https://zentaro.example/");
  const std::string fresh = share.current()->Passwd;
  EXPECT_TRUE(std::regex_match(fresh, std::regex("[0-9a-f]{8}"))) << fresh;
  EXPECT_EQ(share.current()->Directory, "");
  EXPECT_FALSE(share.current()->Enable);

  share.loadFileShareSetting({app.path(), {}});

  struct stat st {};
  ASSERT_EQ(::stat((app.file("fileshare")).c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0u);
  const std::string want =
      R"({"directory":")" + app.file("fileshare") + R"(","passwd":")" + fresh + R"(","enable":false})";
  EXPECT_EQ(ReadFile(app.file("zentaro.fs")), want);  // three keys in order, no line feed
  EXPECT_EQ(share.configFile(), app.file("zentaro.fs"));
  EXPECT_EQ(recordJson(*share.current()), want);
  EXPECT_EQ(LogCapture::lines().size(), 0u);
}

TEST(FileShareStartup, SecondStartKeepsThePassword) {
  TempDir app;
  std::string first;
  {
    share::FileShare share("");
    share.loadFileShareSetting({app.path(), {}});
    first = share.current()->Passwd;
  }
  const std::string before = ReadFile(app.file("zentaro.fs"));
  struct stat st1 {};
  ::stat((app.file("zentaro.fs")).c_str(), &st1);

  share::FileShare again("");
  ASSERT_NE(again.current()->Passwd, first);  // a new one is drawn at every start...
  again.loadFileShareSetting({app.path(), {}});
  EXPECT_EQ(again.current()->Passwd, first);  // ...and the stored one wins
  struct stat st2 {};
  ::stat((app.file("zentaro.fs")).c_str(), &st2);
  EXPECT_EQ(ReadFile(app.file("zentaro.fs")), before);
  EXPECT_EQ(st1.st_ino, st2.st_ino);
  EXPECT_EQ(st1.st_mtim.tv_nsec, st2.st_mtim.tv_nsec);
}

// Settings files that are not a whole valid record: what decodes applies, the
// rest keeps the defaults, nothing is logged and the file stays as it is.
TEST(FileShareStartup, FileContents) {
  struct Case {
    std::string name, text, directory;  // "" directory: the default shared folder
    bool freshPasswd;
    bool enable;
  };
  const std::vector<Case> cases = {
      {"empty object", "{}", "", true, false},
      {"not JSON", "this is not json", "", true, false},
      {"wrong type", R"({"enable":"yes","directory":"/srv/x"})", "/srv/x", true, false},
      {"case-insensitive keys", R"({"DIRECTORY":"/d","Passwd":"abc","ENABLE":true})", "/d", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir app;
    WriteFile(app.file("zentaro.fs"), c.text);
    LogCapture logs;
    share::FileShare share("");
    const std::string fresh = share.current()->Passwd;
    share.loadFileShareSetting({app.path(), {}});
    auto cfg = share.current();
    EXPECT_EQ(cfg->Directory, c.directory.empty() ? app.file("fileshare") : c.directory);
    EXPECT_EQ(cfg->Passwd, c.freshPasswd ? fresh : "abc");
    EXPECT_EQ(cfg->Enable, c.enable);
    EXPECT_EQ(ReadFile(app.file("zentaro.fs")), c.text);
    EXPECT_EQ(share.configFile(), app.file("zentaro.fs"));  // the next update overwrites it
    EXPECT_EQ(LogCapture::lines().size(), 0u) << LogCapture::text();
  }
}

TEST(FileShareStartup, FailuresKeepTheDefaults) {
  // The application folder lookup failed: nothing is made, every save fails.
  {
    LogCapture logs;
    share::FileShare share("");
    share.loadFileShareSetting({"", base::Error("mkdir /nowhere/.quorvane_tunnel: no such file or directory")});
    EXPECT_EQ(LogCapture::lines().back(),
              "[W] get quorvane app dir fail: mkdir /nowhere/.quorvane_tunnel: no such file or directory");
    EXPECT_EQ(share.current()->Directory, "");
    EXPECT_EQ(share.configFile(), "");
    share.saveFileShareSetting(share::FileShareConfig{"/x", "p", true});
    EXPECT_EQ(LogCapture::lines().back(), "[E] create file share config fail: open : no such file or directory");
  }
  // The application folder is a plain file: neither the folder nor the settings file can be made.
  {
    TempDir tmp;
    const std::string app = tmp.file("plain");
    WriteFile(app, "x");
    LogCapture logs;
    share::FileShare share("");
    const std::string fresh = share.current()->Passwd;
    share.loadFileShareSetting({app, {}});
    const std::string err = "open " + app + "/zentaro.fs: not a directory";
    EXPECT_EQ(LogCapture::lines(),
              (std::vector<std::string>{"[W] create share dir fail", "[W] create config file fail: " + err,
                                        "[W] create file share config file fail: " + err}));
    EXPECT_EQ(share.current()->Directory, "./fileshare");
    EXPECT_EQ(share.current()->Passwd, fresh);
    EXPECT_EQ(share.configFile(), "");
  }
  // The settings file cannot be read (it is a folder).
  {
    TempDir app;
    std::filesystem::create_directory(app.file("zentaro.fs"));
    LogCapture logs;
    share::FileShare share("");
    share.loadFileShareSetting({app.path(), {}});
    EXPECT_EQ(LogCapture::lines().back(),
              "[W] create file share config file fail: read " + app.file("zentaro.fs") + ": is a directory");
    EXPECT_EQ(share.current()->Directory, app.file("fileshare"));
    EXPECT_EQ(share.configFile(), "");
  }
}

TEST(FileShareSettingsRoutes, LoadAnswersAnyMethodAndMasksTheLog) {
  TempDir app;
  LogCapture logs;
  Served s(app.path());
  const std::string passwd = s.share.current()->Passwd;
  const std::string want = R"({"code":0,"message":"","data":)" + recordJson(*s.share.current()) + "}";
  for (const std::string method : {"GET", "POST", "DELETE"}) {
    auto r = fstest::post(s.port(), "/fs/load_setting", R"({"enable":true})", method);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Get("Content-Type"), "application/json");
    EXPECT_EQ(r.body, want) << method;
  }
  EXPECT_FALSE(s.share.current()->Enable);  // the body is ignored
  const std::string logged = LogCapture::text();
  EXPECT_NE(logged.find(R"("passwd":"******")"), std::string::npos) << logged;
  EXPECT_EQ(logged.find(passwd), std::string::npos) << logged;
}

TEST(FileShareSettingsRoutes, UpdateTable) {
  TempDir app;
  Served s(app.path());
  const std::string start = R"({"directory":"/srv","passwd":"pw","enable":false})";
  const std::string empty = R"({"directory":"","passwd":"","enable":false})";
  struct Case {
    std::string name, body;
    int code;
    std::string message;  // for code -1
    std::string record;   // for code 0: the new record
  };
  const std::vector<Case> cases = {
      {"empty body", "", -1, "unexpected end of JSON input", ""},
      {"only enable", R"({"enable":true})", 0, "", R"({"directory":"","passwd":"","enable":true})"},
      {"wrong type", R"({"enable":"true"})", -1,
       "json: cannot unmarshal string into Go struct field FileShareConfig.enable of type bool", ""},
      {"unknown keys", R"({"dir":"/x","password":"y"})", 0, "", empty},
      {"null", "null", 0, "", empty},
      {"array", "[]", -1, "json: cannot unmarshal array into Go value of type main.FileShareConfig", ""},
      {"number", "42", -1, "json: cannot unmarshal number into Go value of type main.FileShareConfig", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    s.update(start);
    ASSERT_EQ(ReadFile(app.file("zentaro.fs")), start);
    LogCapture logs;
    auto r = fstest::post(s.port(), "/fs/update_setting", c.body);
    EXPECT_EQ(r.status, 200);
    if (c.code == 0) {
      EXPECT_EQ(r.body, R"({"code":0,"message":"","data":)" + c.record + "}");
      EXPECT_EQ(recordJson(*s.share.current()), c.record);
      EXPECT_EQ(ReadFile(app.file("zentaro.fs")), c.record);
    } else {
      std::string msg;
      base::AppendJsonString(msg, c.message);
      EXPECT_EQ(r.body, R"({"code":-1,"message":)" + msg + R"(,"data":null})");
      EXPECT_EQ(recordJson(*s.share.current()), start);
      EXPECT_EQ(ReadFile(app.file("zentaro.fs")), start);
    }
    // The logged reply never shows a password.
    EXPECT_EQ(LogCapture::text().find(R"("passwd":"pw")"), std::string::npos);
  }
  // Nothing but the settings file is left behind by the saves.
  std::set<std::string> names;
  for (auto& e : std::filesystem::directory_iterator(app.path())) names.insert(e.path().filename());
  EXPECT_EQ(names, (std::set<std::string>{"fileshare", "zentaro.fs"}));
}

// A web page can neither share the disk (a simple cross-site POST, or one
// through a rebound host name) nor read the settings and their password; the
// shared pages still answer it.
TEST(FileShareSettingsRoutes, WebPagesAreRefused) {
  TempDir app;
  Served s(app.path());
  const std::string before = recordJson(*s.share.current());
  const std::string forbidden = R"({"code":-1,"message":"forbidden","data":null})";
  const std::string share_all = R"({"directory":"/","passwd":"","enable":true})";
  for (const std::string fields : {"Origin: https://evil.example\r\n", "Host: rebind.example:30000\r\n"}) {
    SCOPED_TRACE(fields);
    const std::string host = fields.starts_with("Host") ? "" : "Host: 127.0.0.1:30000\r\n";
    auto r = http_test::Exchange(s.port(), "POST /fs/update_setting HTTP/1.1\r\n" + host + fields +
                                               "Content-Type: text/plain\r\nContent-Length: " +
                                               std::to_string(share_all.size()) + "\r\n\r\n" + share_all);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, forbidden);
    r = http_test::Exchange(s.port(), "GET /fs/load_setting HTTP/1.1\r\n" + host + fields + "\r\n");
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, forbidden);
    r = http_test::Exchange(s.port(), "GET / HTTP/1.1\r\n" + host + fields + "\r\n");
    EXPECT_EQ(r.status, fstest::get(s.port(), "/").status);
  }
  EXPECT_EQ(recordJson(*s.share.current()), before);
}

TEST(FileShareSettingsRoutes, UnwritableFileStillReplacesTheRecord) {
  struct Case {
    const char* name;
    std::function<void(const std::string& app)> spoil;
    std::string reason;
  };
  const Case cases[] = {
      // The folder goes away: the save cannot create its file.
      {"folder removed", [](const std::string& app) { std::filesystem::remove_all(app); }, "no such file or directory"},
      // A folder stands where the file was: the new file cannot take its place.
      {"a folder in place of the file",
       [](const std::string& app) {
         std::filesystem::remove(app + "/zentaro.fs");
         std::filesystem::create_directory(app + "/zentaro.fs");
         WriteFile(app + "/zentaro.fs/keep", "x");
       },
       "is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string app = tmp.file("app");
    std::filesystem::create_directory(app);
    Served s(app);
    c.spoil(app);
    LogCapture logs;
    auto r = fstest::post(s.port(), "/fs/update_setting", R"({"directory":"/d","enable":true})");
    EXPECT_EQ(r.body, R"({"code":0,"message":"","data":{"directory":"/d","passwd":"","enable":true}})");
    EXPECT_TRUE(s.share.current()->Enable);
    ASSERT_FALSE(LogCapture::lines().empty());
    EXPECT_EQ(LogCapture::lines().front(),
              "[E] create file share config fail: open " + app + "/zentaro.fs: " + c.reason);
  }
}

// Updates and reads from many threads: every read sees one whole record that
// was written, and at the end the file holds the record in force.
TEST(FileShareConcurrency, UpdatesAndReadsAgree) {
  TempDir app;
  Served s(app.path());
  constexpr int kWriters = 4, kRounds = 25;
  std::atomic<bool> bad{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kWriters; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        const std::string v = std::to_string(t) + "_" + std::to_string(i);
        s.update(R"({"directory":"/d)" + v + R"(","passwd":"p)" + v + R"(","enable":true})");
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < kWriters * kRounds; ++i) {
      auto cfg = s.share.current();
      // Directory and password always come from the same update.
      if (cfg->Enable && cfg->Directory.substr(2) != cfg->Passwd.substr(1)) bad = true;
    }
  });
  for (auto& th : threads) th.join();
  EXPECT_FALSE(bad);
  EXPECT_EQ(ReadFile(app.file("zentaro.fs")), recordJson(*s.share.current()));
}

}  // namespace
