#pragma once
// Helpers shared by the file-sharing tests: a capture of the logged lines,
// a temporary folder per test, and a FileShare served on a private route table.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "../platform/http_test_client.h"
#include "../testutil/testutil.h"
#include "client/share/fs.h"
#include "logs/log.h"
#include "platform/http/server.h"

namespace fstest {

namespace fs = std::filesystem;

// Every message logged through the process-wide logger while attached.
class LogCapture {
 public:
  LogCapture() {
    static std::once_flag once;
    std::call_once(once,
                   [] { logs::Register("fs_capture", [] { return std::make_unique<testutil::LineWriter>(kept()); }); });
    clear();
    logs::beeLogger().SetLevel(logs::LevelDebug);
    logs::beeLogger().EnableFuncCallDepth(false);
    (void)logs::SetLogger("fs_capture");
  }
  static std::vector<std::string> lines() {
    std::lock_guard lock(kept().mu);
    return kept().lines;
  }
  static void clear() {
    std::lock_guard lock(kept().mu);
    kept().lines.clear();
  }
  // All lines in one text, for searching.
  static std::string text() {
    std::string all;
    for (auto& l : lines()) all += l + "\n";
    return all;
  }

 private:
  static testutil::KeptLines& kept() {
    static testutil::KeptLines k;
    return k;
  }
};

using testutil::TempDir;

// A request with a body, sent on a fresh connection.
inline http_test::Reply post(uint16_t port, const std::string& path, const std::string& body,
                             const std::string& method = "POST") {
  return http_test::Exchange(port, method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                                       std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
}

inline http_test::Reply get(uint16_t port, const std::string& target, const std::string& extra = "",
                            const std::string& method = "GET") {
  return http_test::Exchange(
      port, method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "Connection: close\r\n\r\n");
}

// A FileShare with its settings in `appDir`, served on 127.0.0.1 and a free port.
class Served {
 public:
  explicit Served(const std::string& appDir, const std::string& siteURL = "https://zentaro.example/",
                  std::optional<platform::sys::FsUser> fileUser = std::nullopt)
      : share(siteURL) {
    share.loadFileShareSetting({appDir, {}});
    if (fileUser) share.setFileUser(*fileUser);
    share.Run(mux);
    if (auto err = server.Start("127.0.0.1:0")) ADD_FAILURE() << err.message();
  }
  ~Served() { server.Stop(); }
  uint16_t port() const { return server.Port(); }
  // Replaces the settings through the route; the reply must succeed.
  void update(const std::string& json) {
    auto r = post(port(), "/fs/update_setting", json);
    EXPECT_NE(r.body.find(R"("code":0)"), std::string::npos) << r.body;
  }

  share::FileShare share;
  platform::http::ServeMux mux;
  platform::http::Server server{mux};
};

}  // namespace fstest
