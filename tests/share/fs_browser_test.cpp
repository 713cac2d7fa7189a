// A listing opened in a real browser (headless Chromium) over loopback, and the
// link of a file with a blank and Chinese letters in its name followed.
// std::regex trips a false -Wmaybe-uninitialized of g++ 12 in sanitizer builds.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>

#include "fs_test_util.h"

namespace {

namespace fs = std::filesystem;
using fstest::Served;
using fstest::TempDir;
using testutil::WriteFile;

constexpr const char* kChromium = "/usr/bin/chromium";

// The DOM of `url` after loading, as the browser serialises it; at most 60 s.
std::string dumpDom(const std::string& profile, const std::string& url) {
  const std::string cmd = std::string("timeout 60 ") + kChromium +
                          " --headless --no-sandbox --disable-gpu --disable-quic --no-first-run"
                          " --disable-background-networking --disable-component-update --disable-sync"
                          " --user-data-dir='" +
                          profile + "' --dump-dom '" + url + "' 2>/dev/null";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

TEST(FileShareBrowser, ListingAndLinkInChromium) {
  if (::access(kChromium, X_OK) != 0) GTEST_SKIP() << "chromium is not installed (scripts/packages/test-peers.txt)";
  TempDir tmp;
  const std::string root = tmp.file("share");
  fs::create_directories(root + "/docs");
  WriteFile(root + "/docs/报告 2024.txt", "browser-sees-this-file");
  WriteFile(root + "/docs/plain.txt", "plain");
  fs::create_directory(tmp.file("app"));
  fs::create_directory(tmp.file("profile"));
  Served served(tmp.file("app"));
  served.update(R"({"directory":")" + root + R"(","passwd":"","enable":true})");
  const std::string base = "http://127.0.0.1:" + std::to_string(served.port());

  const std::string listing = dumpDom(tmp.file("profile"), base + "/docs");
  ASSERT_NE(listing.find("Index of /docs"), std::string::npos) << listing;
  EXPECT_NE(listing.find("报告 2024.txt"), std::string::npos) << listing;
  EXPECT_NE(listing.find("plain.txt"), std::string::npos);
  EXPECT_NE(listing.find("返回上一级"), std::string::npos);

  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      listing, m, std::regex(R"re(<a href="([^"]+)"[^>]*>\s*<span class="file-icon">📄</span>报告 2024\.txt)re")))
      << listing;
  EXPECT_EQ(m[1].str(), "/docs/%e6%8a%a5%e5%91%8a%202024.txt");
  const std::string file = dumpDom(tmp.file("profile"), base + m[1].str());
  EXPECT_NE(file.find("browser-sees-this-file"), std::string::npos) << file;
}

}  // namespace
