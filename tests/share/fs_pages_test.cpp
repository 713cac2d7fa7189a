// The shared-folder pages over a real socket, against a small folder tree.
// std::regex trips a false -Wmaybe-uninitialized of g++ 12 in sanitizer builds.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>

#include "client/share/fs_template.h"
#include "fs_test_util.h"
#include "test_peer.h"

namespace {

namespace fs = std::filesystem;
using fstest::get;
using fstest::Served;
using fstest::TempDir;
using http_test::Reply;
using testutil::WriteFile;

// Every entry of the test tree is stamped with this one second, so each mtime cell can be
// predicted; tests compare against localMinute(kMtime) rather than fixed text, so the machine's
// time zone does not matter.
constexpr time_t kMtime = 1797098758;  // 2026-12-12 18:05:58 UTC

// Formats t in the process's local zone as "YYYY-MM-DD HH:MM", the form the listing's mtime cells
// are expected to take; seconds are dropped, so kMtime and kMtime + 1 give the same text.
std::string localMinute(time_t t) {
  struct tm tm {};
  localtime_r(&t, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
  return buf;
}

void setMtime(const std::string& path) {
  // Access and modification times are both set. AT_SYMLINK_NOFOLLOW stamps a symbolic link itself
  // and leaves its target alone.
  timespec ts[2] = {{kMtime, 0}, {kMtime, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW);
}

// The rows of a listing, each reduced to "href|class|icon|name|size".
std::vector<std::string> rows(const std::string& html) {
  // Five groups per row: href, class, icon, the name text up to the end of its line, and the size
  // cell. Markup that is not a row in exactly this layout, such as the back link or the
  // empty-folder message, never matches. The pattern is static, so it is compiled once.
  static const std::regex row(
      R"re(<a href="([^"]*)" class="([^"]*)">\s*<span class="file-icon">([^<]*)</span>([^\n]*)\s*</a>\s*</td>\s*<td class="size">([^<]*)</td>)re");
  std::vector<std::string> out;
  // Matches are taken in page order and do not overlap, so the vector keeps the listing's order,
  // which the tests compare exactly.
  for (auto it = std::sregex_iterator(html.begin(), html.end(), row); it != std::sregex_iterator(); ++it) {
    const auto& m = *it;
    // For example, a folder row becomes "/docs|dir|📁|docs/|": class "dir", trailing slash on the
    // name, empty size. A file has an empty class and a size.
    out.push_back(m[1].str() + "|" + m[2].str() + "|" + m[3].str() + "|" + m[4].str() + "|" + m[5].str());
  }
  return out;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// share/ is shared; outside/ lies beside it and must never be reachable.
class FileSharePagesTest : public testing::Test {
 protected:
  void SetUp() override {
    // share/ holds the shared tree; outside/ is its sibling and holds "top secret", so any page
    // that leaks it can be detected.
    root = tmp.file("share");
    fs::create_directories(root + "/docs/sub");
    fs::create_directories(root + "/empty");
    fs::create_directories(root + "/odd");
    fs::create_directories(tmp.file("outside"));
    WriteFile(tmp.file("outside/secret.txt"), "top secret");
    WriteFile(root + "/hello.txt", "0123456789");
    WriteFile(root + "/.hidden", "h");
    // 1536 bytes are listed as "1.5 KB" (1536 / 1024 = 1.5).
    WriteFile(root + "/docs/a b.txt", std::string(1536, 'x'));
    WriteFile(root + "/docs/中文.txt", "zh");
    WriteFile(root + "/docs/index.html", "<p>never sent</p>");
    // The name carries characters that need escaping in both HTML and URLs; EveryValueIsEscaped
    // checks how they are rendered.
    WriteFile(root + "/odd/a<b>&\"'+.txt", "odd");
    // The link target is the relative name "docs". The listing shows the link itself as a 4 B
    // file, four being the length of that target.
    fs::create_directory_symlink("docs", root + "/link");
    // The iterator does not descend through the directory link by default, so each real entry is
    // stamped once.
    for (auto& e : fs::recursive_directory_iterator(root)) setMtime(e.path());
    app = tmp.file("app");
    fs::create_directory(app);
    // The settings file lives in app/, away from the shared tree; the Served object sits behind a
    // pointer so that a test can replace it with one running under other rights.
    served = std::make_unique<Served>(app);
    // An empty passwd means pages answer without authentication; BasicAuthentication sets one to
    // require it.
    served->update(R"({"directory":")" + root + R"(","passwd":"","enable":true})");
  }

  // extra holds raw header lines, each ending in CRLF, which are added to the request.
  Reply page(const std::string& target, const std::string& extra = "", const std::string& method = "GET") {
    return get(served->port(), target, extra, method);
  }

  // Every error page seen here has status 500, whatever the cause. Title and message are escaped
  // before matching, so root paths containing special characters still match.
  void expectErrorPage(const Reply& r, const std::string& title, const std::string& message) {
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.Get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_TRUE(has(r.body, "<title>Error - " + share::htmlEscape(title) + "</title>")) << r.body;
    EXPECT_TRUE(has(r.body, "<h2 class=\"error-title\">" + share::htmlEscape(title) + "</h2>")) << r.body;
    EXPECT_TRUE(has(r.body, "<p>" + share::htmlEscape(message) + "</p>")) << r.body;
  }

  TempDir tmp;
  std::string root, app;
  std::unique_ptr<Served> served;
};

TEST_F(FileSharePagesTest, RootListing) {
  // An unknown header must not change the answer.
  Reply r = page("/", "X-Unused: 1\r\n");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_TRUE(r.body.starts_with("<!DOCTYPE html>"));
  EXPECT_TRUE(has(r.body, "<title>Index of /</title>"));
  EXPECT_TRUE(has(r.body, "<h1>Index of /</h1>"));
  // The breadcrumb is "//" + the request's host + the path.
  EXPECT_TRUE(has(r.body, R"(<div class="breadcrumb">//127.0.0.1/</div>)"));
  EXPECT_FALSE(has(r.body, R"(class="back-link">)"));  // no way up from the shared folder
  // Byte order, dot names included, folders not first; a link to a folder is a file.
  EXPECT_EQ(rows(r.body), (std::vector<std::string>{
                              "/.hidden||📄|.hidden|1 B",
                              "/docs|dir|📁|docs/|",
                              "/empty|dir|📁|empty/|",
                              "/hello.txt||📄|hello.txt|10 B",
                              "/link||📄|link|4 B",
                              "/odd|dir|📁|odd/|",
                          }));
  // Every entry shares kMtime, so one matching cell shows that the time format is right.
  EXPECT_TRUE(has(r.body, "<td class=\"mtime\">" + localMinute(kMtime) + "</td>"));
  // The footer carries the time of serving, which changes from run to run, so only its shape is
  // checked.
  EXPECT_TRUE(std::regex_search(
      r.body,
      std::regex(
          R"(Served by <a href="https://zentaro.example/" target="_blank">Zentaro</a> • \d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));
}

// Each row shows its own entry's time, whether the entry before it has the
// same second, another second of the same minute, or another day.
TEST_F(FileSharePagesTest, EachRowItsOwnTime) {
  const std::string dir = root + "/times";
  fs::create_directory(dir);
  // The names f0 to f6 sort in index order, so the cells line up with this array. It holds repeats
  // of the same second, a later second, a day and an hour later, and +59 and +60 seconds, which
  // may or may not cross a minute boundary.
  const time_t times[] = {kMtime, kMtime, kMtime + 1, kMtime + 86400 + 3600, kMtime, kMtime + 59, kMtime + 60};
  for (size_t i = 0; i < std::size(times); ++i) {
    const std::string file = dir + "/f" + std::to_string(i);
    WriteFile(file, "x");
    timespec ts[2] = {{times[i], 0}, {times[i], 0}};
    ::utimensat(AT_FDCWD, file.c_str(), ts, AT_SYMLINK_NOFOLLOW);
  }
  Reply r = page("/times");
  ASSERT_EQ(r.status, 200);
  static const std::regex cell(R"(<td class="mtime">([^<]*)</td>)");
  std::vector<std::string> got, want;
  for (auto it = std::sregex_iterator(r.body.begin(), r.body.end(), cell); it != std::sregex_iterator(); ++it) {
    got.push_back((*it)[1].str());
  }
  for (time_t t : times) want.push_back(localMinute(t));
  EXPECT_EQ(got, want);
}

TEST_F(FileSharePagesTest, SubFolderLinksAndBackLinks) {
  Reply r = page("/docs", "");
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(has(r.body, R"(<a href="/" class="back-link">返回上一级</a>)"));
  // "中文.txt" comes last because its UTF-8 bytes are all 0x80 or above and sort after ASCII;
  // index.html is 17 B, the length of "<p>never sent</p>".
  EXPECT_EQ(rows(r.body), (std::vector<std::string>{
                              "/docs/a%20b.txt||📄|a b.txt|1.5 KB",
                              "/docs/index.html||📄|index.html|17 B",
                              "/docs/sub|dir|📁|sub/|",
                              "/docs/%e4%b8%ad%e6%96%87.txt||📄|中文.txt|2 B",
                          }));
  // With a trailing slash: the same folder, links with a doubled slash, back to /docs.
  r = page("/docs/");
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(has(r.body, R"(<a href="/docs" class="back-link">)"));
  // Each link is the request path, then "/", then the name, so a trailing slash in the request
  // doubles the slash.
  EXPECT_EQ(rows(r.body).front(), "/docs//a%20b.txt||📄|a b.txt|1.5 KB");
  // ...which the route table sends back to the single-slash form.
  r = page("/docs//a%20b.txt");
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(r.Get("Location"), "/docs/a%20b.txt");
  // The host without its port.
  const std::string req = "GET /docs HTTP/1.1\r\nHost: localhost:30000\r\nConnection: close\r\n\r\n";
  // Sent raw so that the Host header can carry a port, which the breadcrumb must drop.
  r = http_test::Exchange(served->port(), req);
  EXPECT_TRUE(has(r.body, R"(<div class="breadcrumb">//localhost/docs</div>)"));
  // A link to a folder is followed like the folder.
  r = page("/link");
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(has(r.body, R"(<a href="/link/a%20b.txt")"));
  // Nested: /docs/sub goes back to /docs, and is empty.
  r = page("/docs/sub");
  EXPECT_TRUE(has(r.body, R"(<a href="/docs" class="back-link">)"));
  // An empty folder gets a single message row and no entry rows.
  EXPECT_TRUE(has(r.body, R"(<td colspan="3" class="empty-message">No files found</td>)"));
  EXPECT_TRUE(rows(r.body).empty());
}

TEST_F(FileSharePagesTest, EveryValueIsEscaped) {
  Reply r = page("/odd");
  ASSERT_EQ(r.status, 200);
  // In the href, <, >, " and ' are percent-encoded in lowercase hex, while & and + become HTML
  // entities; the visible name uses entities only.
  EXPECT_EQ(rows(r.body),
            (std::vector<std::string>{"/odd/a%3cb%3e&amp;%22%27&#43;.txt||📄|a&lt;b&gt;&amp;&#34;&#39;&#43;.txt|3 B"}));
  // The length 14 keeps the embedded NUL, which comes out as the UTF-8 replacement character EF BF
  // BD.
  EXPECT_EQ(share::htmlEscape(std::string("a<b>&c\"d'e+f\0g", 14)), "a&lt;b&gt;&amp;c&#34;d&#39;e&#43;f\xEF\xBF\xBDg");
  struct Case {
    std::string in, out;
  };
  // Valid escapes such as %41 are kept and a stray % becomes %25; non-ASCII bytes are
  // percent-encoded; a javascript: URL is replaced by a fixed marker, while a mailto: scheme
  // written in mixed case passes unchanged.
  for (const auto& c : std::vector<Case>{{"/docs//a b", "/docs//a%20b"},
                                         {"/x?y#z&w+v", "/x?y#z&w+v"},
                                         {"/a%41%zz%", "/a%41%25zz%25"},
                                         {"/!$*,;:=@[]~-._", "/!$*,;:=@[]~-._"},
                                         {"/中", "/%e4%b8%ad"},
                                         {std::string("/\0'<", 4), "/%00%27%3c"},
                                         {"javascript:alert(1)", "#ZgotmplZ"},
                                         {"Mailto:x", "Mailto:x"}}) {
    EXPECT_EQ(share::urlFilterNormalize(c.in), c.out) << c.in;
  }
  // A page path with markup in it is shown as text.
  r = page("/odd/%3Cb%3E");
  // The page path is decoded to "<b>" and shown escaped, as text.
  EXPECT_TRUE(has(r.body, "<p>共享目录 " + root + "/odd/&lt;b&gt; 不存在</p>")) << r.body;
}

TEST(FileShareTemplates, BothParse) {
  // parseTemplates returns an error value, so false means both templates parsed.
  EXPECT_FALSE(share::parseTemplates());
  EXPECT_TRUE(share::normalTmpl().is_valid());
  EXPECT_TRUE(share::errorTmpl().is_valid());
}

TEST(FileShareSizes, FormatTable) {
  struct Case {
    int64_t n;
    std::string text;
  };
  // Below 1024 the size is a whole number of bytes; above that it has one decimal. 1048575 / 1024
  // = 1023.999… rounds to "1024.0 KB", and GB is the top unit, so 2^40 bytes show as "1024.0 GB".
  for (const auto& c : std::vector<Case>{{0, "0 B"},
                                         {1023, "1023 B"},
                                         {1024, "1.0 KB"},
                                         {1536, "1.5 KB"},
                                         {1048575, "1024.0 KB"},
                                         {1048576, "1.0 MB"},
                                         {1073741824, "1.0 GB"},
                                         {int64_t(1) << 40, "1024.0 GB"}}) {
    EXPECT_EQ(share::formatFileSize(c.n), c.text) << c.n;
  }
}

TEST_F(FileSharePagesTest, ErrorPages) {
  Reply r = page("/missing");
  expectErrorPage(r, "找不到文件", "共享目录 " + root + "/missing 不存在");
  // hello.txt is a file, so stat of a path beneath it fails with "not a directory".
  r = page("/hello.txt/b");
  expectErrorPage(r, "系统错误", "获取文件信息失败: stat " + root + "/hello.txt/b: not a directory");

  // A folder that cannot be read: opened as an unprivileged user (file-system
  // ids are per thread, so only this handler call is affected).
  fs::create_directory(root + "/locked");
  ::chmod((root + "/locked").c_str(), 0);
  // A separate server whose handler runs the file server with file-system ids 65534; setfsuid and
  // setfsgid return the previous ids, which are restored afterwards. The mode-0 folder is denied
  // only because of these ids.
  platform::http::ServeMux mux;
  mux.HandleFunc("/", [this](platform::http::Request& req, platform::http::ResponseWriter& w) {
    const int uid = setfsuid(65534), gid = setfsgid(65534);
    share::FileShareTestPeer::fileServer(served->share, req, w);
    setfsuid(uid);
    setfsgid(gid);
  });
  platform::http::Server server(mux);
  // Start returns an error value; port 0 lets the system choose a free port.
  ASSERT_FALSE(server.Start("127.0.0.1:0"));
  r = get(server.Port(), "/locked");
  expectErrorPage(r, "目录读取失败", "获取文件列表失败: open " + root + "/locked: permission denied");
  server.Stop();
  ::chmod((root + "/locked").c_str(), 0755);

  // Sharing off: every path, the root and favicon included.
  served->update(R"({"directory":")" + root + R"(","enable":false})");
  // With sharing off, every page, including the root and the favicon, gets the same refusal page.
  for (const std::string path : {"/", "/favicon.ico", "/docs", "/hello.txt", "/missing"}) {
    SCOPED_TRACE(path);
    expectErrorPage(page(path), "访问被拒绝", "对方未开启文件共享");
  }
}

// Served with the rights of an ordinary user (the desktop application's):
// what that user may not read gets the page's error, never its bytes.
TEST_F(FileSharePagesTest, WithTheFileUsersRights) {
  // chown, and serving under another user's ids, need root.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to take another user's rights";
  WriteFile(root + "/private.txt", "root's secret");
  ::chmod((root + "/private.txt").c_str(), 0600);
  // After the chown, this file belongs to group 10050 with mode 0640, so the serving user, who
  // holds 10050 as a supplementary group, can read it; private.txt (0600, owned by root) cannot be
  // read by that user.
  WriteFile(root + "/team.txt", "the team's");
  ::chown((root + "/team.txt").c_str(), 0, 10050);
  ::chmod((root + "/team.txt").c_str(), 0640);
  fs::create_directory(root + "/closed");
  WriteFile(root + "/closed/in.txt", "inside");
  ::chmod((root + "/closed").c_str(), 0700);
  served.reset();
  // Files are served as uid and gid 10001 with groups 10001 and 10050.
  served =
      std::make_unique<Served>(app, "https://zentaro.example/", platform::sys::FsUser{10001, 10001, {10001, 10050}});
  served->update(R"({"directory":")" + root + R"(","passwd":"","enable":true})");

  Reply r = page("/private.txt");
  // An unreadable file gets a plain-text 403, unlike the HTML 500 page for folders and stat
  // failures.
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "403 Forbidden\n");
  r = page("/closed");
  expectErrorPage(r, "目录读取失败", "获取文件列表失败: open " + root + "/closed: permission denied");
  r = page("/closed/in.txt");
  expectErrorPage(r, "系统错误", "获取文件信息失败: stat " + root + "/closed/in.txt: permission denied");
  const std::pair<const char*, const char*> readable[] = {{"/hello.txt", "0123456789"}, {"/team.txt", "the team's"}};
  for (const auto& [path, body] : readable) {
    r = page(path);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.body, body) << path;
  }
  r = page("/");
  EXPECT_EQ(r.status, 200);
  // The root folder itself is readable, so an unreadable file is still named in the listing.
  EXPECT_TRUE(has(r.body, "private.txt")) << r.body;
  // The settings file, in a folder only root may write to, is still written.
  ::chmod(app.c_str(), 0700);
  // app/ is now 0700 and owned by root, so this save succeeds only if the settings file is written
  // with the process's own rights rather than the file user's.
  served->update(R"({"directory":")" + root + R"(","passwd":"","enable":false})");
  EXPECT_EQ(testutil::ReadFile(app + "/zentaro.fs"), R"({"directory":")" + root + R"(","passwd":"","enable":false})");
  ::chmod((root + "/closed").c_str(), 0755);
}

TEST_F(FileSharePagesTest, Files) {
  Reply r = page("/hello.txt");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.body, "0123456789");
  // The range is inclusive: bytes 2, 3 and 4 of the 10, giving "234".
  r = page("/hello.txt", "Range: bytes=2-4\r\n");
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.Get("Content-Range"), "bytes 2-4/10");
  EXPECT_EQ(r.body, "234");
  // Uppercase escapes resolve to the same file as the lowercase ones used in links.
  r = page("/docs/%E4%B8%AD%E6%96%87.txt");
  EXPECT_EQ(r.body, "zh");
  // An index.html is never sent: its folder's listing is shown instead.
  r = page("/docs/index.html");
  // The redirect is relative, so it points to the folder that holds index.html.
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(r.Get("Location"), "./");
}

TEST_F(FileSharePagesTest, NothingOutsideTheSharedFolder) {
  // Encoded slashes and dots pass the route table's cleaning; CONNECT is not cleaned at all.
  struct Case {
    std::string method, target;
  };
  // Each of these targets would leave share/ after decoding; every one must end in the not-found
  // page without the secret's bytes or a listing.
  for (const auto& c : std::vector<Case>{{"GET", "/..%2Foutside/secret.txt"},
                                         {"GET", "/docs%2F..%2F..%2Foutside"},
                                         {"GET", "/%2E%2E/outside/secret.txt"},
                                         {"HEAD", "/docs/%2e%2e/%2e%2e/outside"},
                                         {"CONNECT", "/../outside/secret.txt"},
                                         {"CONNECT", "/docs/../../outside"}}) {
    SCOPED_TRACE(c.method + " " + c.target);
    Reply r = http_test::Exchange(
        served->port(), c.method + " " + c.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
        c.method == "HEAD");
    EXPECT_EQ(r.status, 500);
    // A HEAD answer has no body, so only the status is checked there.
    if (c.method != "HEAD") {
      EXPECT_TRUE(has(r.body, "<h2 class=\"error-title\">找不到文件</h2>")) << r.body;
    }
    EXPECT_FALSE(has(r.body, "top secret"));
    EXPECT_TRUE(rows(r.body).empty());
  }
  // Written plainly, ".." is cleaned by the route table before the page sees it.
  Reply r = page("/docs/../../outside/secret.txt");
  EXPECT_EQ(r.status, 301);
  // The cleaned path lies inside the share again, and only the redirect is checked here.
  EXPECT_EQ(r.Get("Location"), "/outside/secret.txt");
}

TEST_F(FileSharePagesTest, BasicAuthentication) {
  served->update(R"({"directory":")" + root + R"(","passwd":"s3:cret","enable":true})");
  struct Case {
    std::string header;
    int status;
  };
  // "user:s3:cret", ":s3:cret", "user:wrong", "user:s3:cre"
  for (const auto& c : std::vector<Case>{{"", 401},
                                         {"Authorization: Basic dXNlcjp3cm9uZw==\r\n", 401},
                                         {"Authorization: Basic dXNlcjpzMzpjcmU=\r\n", 401},
                                         {"Authorization: Bearer dXNlcjpzMzpjcmV0\r\n", 401},
                                         {"Authorization: Basic !!!!\r\n", 401},
                                         {"Authorization: Basic dXNlcjpzMzpjcmV0\r\n", 200},
                                         {"Authorization: basic OnMzOmNyZXQ=\r\n", 200}}) {
    // The user name is ignored, the password may contain ':', and the scheme word is matched
    // without regard to case; a wrong scheme or bad base64 gets 401.
    SCOPED_TRACE(c.header);
    Reply r = page("/docs", c.header);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 401) {
      // Every 401 carries the Basic challenge and no listing.
      EXPECT_EQ(r.Get("WWW-Authenticate"), R"(Basic realm="Zentaro", charset="UTF-8")");
      EXPECT_FALSE(has(r.body, "a b.txt"));
    } else {
      EXPECT_TRUE(has(r.body, "a b.txt"));
    }
  }
  // Files are guarded the same way.
  EXPECT_EQ(page("/hello.txt").status, 401);
  // The settings routes are the local application's, not the pages': no password there.
  EXPECT_EQ(fstest::post(served->port(), "/fs/load_setting", "").status, 200);
}

}  // namespace
