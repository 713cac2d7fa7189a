/*
 * Serves a temporary tree of files through ServeFile on a loopback server and checks what a client
 * sees: content types from the extension or from the content, byte ranges including multipart
 * replies, conditional requests, HEAD, streaming of a large file and guards on paths. SetUp writes
 * the fixtures, gives every entry the same modification time so Last-Modified and the date
 * conditions have a fixed answer, and routes every path onto the tree. Two extra routes read a
 * file as an unprivileged user and send part of a file without a known length. Get builds one raw
 * request per call.
 */
#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "../testutil/testutil.h"
#include "http_test_client.h"
#include "platform/http/server.h"

namespace {

namespace fs = std::filesystem;
using platform::http::Request;
using platform::http::ResponseWriter;
using platform::http::ServeMux;
using platform::http::Server;

// The modification time of every fixture; kMtimeText is its form in Last-Modified.
constexpr time_t kMtime = 1797098758;  // Sat, 12 Dec 2026 18:05:58 GMT
constexpr const char* kMtimeText = "Sat, 12 Dec 2026 18:05:58 GMT";

class HttpServeFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "sub");
    fs::create_directories(dir_ / "list" / "d");
    Put("a.txt", "0123456789");
    Put("b.css", "body{}");
    Put("c.JS", "var x;");
    Put("x.png", "not really a png");
    // No extension and blanks before an upper-case tag: the type must come from sniffing.
    Put("noext", "  <HTML><p>hi</p>");
    Put("bin", std::string("\x01\x02\x03", 3));
    Put("data.json", R"({"a":1})");
    Put("gz", std::string("\x1F\x8B\x08\x00", 4));
    Put("empty", "");
    Put("sub/index.html", "<p>index</p>");
    Put("list/a b.txt", "x");
    Put("list/x<y", "x");
    // secret is made 0600 below, so only its owner, root, may read it.
    Put("secret", "s");
    ::chmod((dir_ / "secret").c_str(), 0600);
    std::string big;
    // Decimal numbers separated by commas up to 5 MiB, so a range taken from a wrong offset is
    // unlikely to match.
    for (int i = 0; big.size() < (5 << 20); ++i) big += std::to_string(i) + ",";
    big_ = big;
    Put("big.bin", big_);
    // Every entry, directories too, gets kMtime, which also fixes the directory listing's
    // Last-Modified.
    for (auto& e : fs::recursive_directory_iterator(dir_)) SetMtime(e.path());

    mux_.HandleFunc("/", [this](Request& req, ResponseWriter& w) {
      // The request path is appended to the tree's root as it stands; rejecting ".." and the like
      // is left to ServeFile.
      platform::http::ServeFile(req, w, dir_.string() + req.Path());
    });
    // Opens files as an unprivileged user, so permissions apply to root too.
    mux_.HandleFunc("/as-nobody/secret", [this](Request& req, ResponseWriter& w) {
      // setfsuid and setfsgid change only the file-system ids of the calling thread, so the open
      // is checked as user 65534; root's ids are restored before the handler returns.
      setfsuid(65534);
      setfsgid(65534);
      platform::http::ServeFile(req, w, (dir_ / "secret").string());
      setfsuid(0);
      setfsgid(0);
    });
    // A file of unknown length goes out in chunks.
    mux_.HandleFunc("/chunked-file", [this](Request&, ResponseWriter& w) {
      int fd = ::open((dir_ / "big.bin").c_str(), O_RDONLY);
      w.Header().Set("Content-Type", "application/octet-stream");
      // Sends from offset 7 to the end of the file; with no Content-Length set the reply goes out
      // chunked.
      w.WriteFile(fd, 7, int64_t(big_.size()) - 7);
      ::close(fd);
    });
    ASSERT_FALSE(server_.Start("127.0.0.1:0"));
  }
  void TearDown() override { server_.Stop(); }
  // Binary mode keeps the control bytes and the exact length of each fixture.
  void Put(const std::string& name, const std::string& data) { std::ofstream(dir_ / name, std::ios::binary) << data; }
  void SetMtime(const fs::path& p) {
    // Both the access and the modification time are set to kMtime.
    timespec ts[2] = {{kMtime, 0}, {kMtime, 0}};
    ::utimensat(AT_FDCWD, p.c_str(), ts, 0);
  }
  // extra must end each of its header lines with CRLF; the CRLF added after it ends the head, and
  // a HEAD tells Exchange not to wait for a body.
  http_test::Reply Get(const std::string& target, const std::string& extra = "", const std::string& method = "GET") {
    return http_test::Exchange(server_.Port(), method + " " + target + " HTTP/1.1\r\nHost: h\r\n" + extra + "\r\n",
                               method == "HEAD");
  }

  // Declared in this order so the tree exists before dir_ is taken from it, and the mux before the
  // server that uses it.
  const testutil::TempDir tmp_{"serve-file"};
  const fs::path dir_{tmp_.path()};
  std::string big_;
  ServeMux mux_;
  Server server_{mux_};
};

TEST_F(HttpServeFileTest, ContentTypes) {
  const std::pair<const char*, const char*> cases[] = {
      {"/b.css", "text/css; charset=utf-8"},
      {"/c.JS", "text/javascript; charset=utf-8"},  // case-folded extension
      {"/x.png", "image/png"},                      // the extension wins over the content
      {"/data.json", "application/json"},
      {"/noext", "text/html; charset=utf-8"},  // sniffed
      {"/bin", "application/octet-stream"},
      {"/gz", "application/x-gzip"},
      {"/empty", "text/plain; charset=utf-8"},
      {"/a.txt", "text/plain; charset=utf-8"},
  };
  for (const auto& [path, type] : cases) {
    auto r = Get(path);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.Get("Content-Type"), type) << path;
  }
  auto r = Get("/a.txt");
  EXPECT_EQ(r.body, "0123456789");
  EXPECT_EQ(r.Get("Content-Length"), "10");
  EXPECT_EQ(r.Get("Accept-Ranges"), "bytes");
  EXPECT_EQ(r.Get("Last-Modified"), kMtimeText);
  // An empty file still has Content-Length 0.
  EXPECT_EQ(Get("/empty").Get("Content-Length"), "0");
}

TEST_F(HttpServeFileTest, SniffRules) {
  using platform::http::DetectContentType;
  // Sniffing looks at the leading bytes only: blanks before a tag are skipped, an unknown tag such
  // as <br/> and JSON are plain text, and an escape byte keeps text plain while another control
  // byte makes it binary.
  const std::pair<std::string, const char*> cases[] = {
      {"<!DOCTYPE HTML>", "text/html; charset=utf-8"},
      {"\n\t <html>", "text/html; charset=utf-8"},
      {"<br/>", "text/plain; charset=utf-8"},
      {"<!-- c -->", "text/html; charset=utf-8"},
      {"<?xml version", "text/xml; charset=utf-8"},
      {"%PDF-1.4", "application/pdf"},
      {"\xFF\xFE\x00h", "text/plain; charset=utf-16le"},
      {"GIF89a...", "image/gif"},
      {"\x89PNG\x0D\x0A\x1A\x0A", "image/png"},
      {std::string("RIFF\0\0\0\0WEBPVP8", 15), "image/webp"},
      {std::string("\0\0\0\x18"
                   "ftypmp42\0\0\0\0mp42isom",
                   24),
       "video/mp4"},
      {std::string("PK\x03\x04", 4), "application/zip"},
      {std::string("\0asm", 4), "application/wasm"},
      {R"({"code":0})", "text/plain; charset=utf-8"},
      {"", "text/plain; charset=utf-8"},
      {"ab\x1B"
       "c",
       "text/plain; charset=utf-8"},
      {"ab\x0E", "application/octet-stream"},
  };
  for (const auto& [data, type] : cases) EXPECT_EQ(DetectContentType(data), type) << data;
}

TEST_F(HttpServeFileTest, Ranges) {
  struct Case {
    const char* range;
    int status;
    const char* content_range;
    const char* body;
  };
  const Case cases[] = {
      {"bytes=2-4", 206, "bytes 2-4/10", "234"},
      {"bytes=-3", 206, "bytes 7-9/10", "789"},
      {"bytes=7-", 206, "bytes 7-9/10", "789"},
      {"bytes=5-100", 206, "bytes 5-9/10", "56789"},
      {"bytes=-20", 206, "bytes 0-9/10", "0123456789"},
      {"bytes= 1 - 2 ", 206, "bytes 1-2/10", "12"},
      {"bytes=0-1,20-30", 206, "bytes 0-1/10", "01"},
      {"bytes=-0", 206, "bytes 10-9/10", ""},
      {"bytes=10-", 416, "bytes */10", "invalid range: failed to overlap\n"},
      {"bytes=4-2", 416, "", "invalid range\n"},
      {"items=1-2", 416, "", "invalid range\n"},
      {"Bytes=1-2", 416, "", "invalid range\n"},
      {"bytes=0-5,3-9", 200, "", "0123456789"},
      {"bytes=0-4,5-9,0-0", 200, "", "0123456789"},
      {"bytes=,", 200, "", "0123456789"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    auto r = Get("/a.txt", std::string("Range: ") + c.range + "\r\n");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.Get("Content-Range"), c.content_range);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.Get("Last-Modified"), kMtimeText);
    // Accept-Ranges is sent on every reply except 416.
    EXPECT_EQ(r.Has("Accept-Ranges"), c.status != 416);
  }
  // On an empty file a suffix range still gives 206, while a range from 0 has nothing to overlap.
  auto empty = Get("/empty", "Range: bytes=-5\r\n");
  EXPECT_EQ(empty.status, 206);
  EXPECT_EQ(empty.Get("Content-Range"), "bytes 0--1/0");
  EXPECT_EQ(Get("/empty", "Range: bytes=0-\r\n").Get("Content-Range"), "bytes */0");

  // Two ranges: a multipart body of exactly the announced length.
  auto multi = Get("/a.txt", "Range: bytes=0-1, 5-6\r\n");
  EXPECT_EQ(multi.status, 206);
  std::string type = multi.Get("Content-Type");
  ASSERT_TRUE(type.starts_with("multipart/byteranges; boundary="));
  std::string b = type.substr(type.find('=') + 1);
  // The boundary is 60 characters long; each part carries its own Content-Range and the file's
  // type, and the last boundary ends with "--".
  EXPECT_EQ(b.size(), 60u);
  EXPECT_EQ(multi.body,
            "--" + b + "\r\nContent-Range: bytes 0-1/10\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n01\r\n--" +
                b + "\r\nContent-Range: bytes 5-6/10\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n56\r\n--" + b +
                "--\r\n");
  EXPECT_EQ(multi.Get("Content-Length"), std::to_string(multi.body.size()));

  // A range of a large file comes from the right offset.
  auto mid = Get("/big.bin", "Range: bytes=1000000-1000099\r\n");
  // 100 bytes from offset 1000000.
  EXPECT_EQ(mid.body, big_.substr(1000000, 100));
}

TEST_F(HttpServeFileTest, Preconditions) {
  const std::string mt = kMtimeText, old = "Mon, 01 Jan 2001 00:00:00 GMT";
  struct Case {
    std::string method, headers;
    int status;
  };
  // Dates are accepted in the three HTTP formats, and a malformed one is ignored. An older
  // If-Unmodified-Since fails with 412, and "*" in If-None-Match gives 304 for GET but 412 for
  // POST. With no ETag, If-Match passes only for "*" and If-Range only for the exact date.
  // If-Modified-Since is ignored beside If-None-Match or for POST, and If-Range is ignored for
  // POST, so that POST gets its range whatever the date.
  const Case cases[] = {
      {"GET", "If-Modified-Since: " + mt, 304},
      {"GET", "If-Modified-Since: Saturday, 12-Dec-26 18:05:58 GMT", 304},  // RFC 850
      {"GET", "If-Modified-Since: Sat Dec 12 18:05:58 2026", 304},          // asctime
      {"GET", "If-Modified-Since: " + old, 200},
      {"GET", "If-Modified-Since: garbage", 200},
      {"GET", "If-Unmodified-Since: " + old, 412},
      {"GET", "If-Unmodified-Since: " + mt, 200},
      {"GET", "If-None-Match: *", 304},
      {"POST", "If-None-Match: *", 412},
      {"GET", "If-Match: \"x\"", 412},
      {"GET", "If-Match: *", 200},
      {"GET", "If-None-Match: \"x\"\r\nIf-Modified-Since: " + mt, 200},
      {"POST", "If-Modified-Since: " + mt, 200},
      {"PUT", "", 200},
      {"GET", "Range: bytes=0-1\r\nIf-Range: " + mt, 206},
      {"GET", "Range: bytes=0-1\r\nIf-Range: " + old, 200},
      {"GET", "Range: bytes=0-1\r\nIf-Range: \"etag\"", 200},
      {"POST", "Range: bytes=0-1\r\nIf-Range: " + old, 206},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.headers);
    auto r = Get("/a.txt", c.headers + "\r\n", c.method);
    EXPECT_EQ(r.status, c.status);
    // Last-Modified goes out on every status, 304 and 412 included.
    EXPECT_EQ(r.Get("Last-Modified"), mt);
    // 304 and 412 carry no body, Content-Type or Accept-Ranges; only 304 also drops
    // Content-Length.
    if (c.status == 304 || c.status == 412) {
      EXPECT_FALSE(r.Has("Content-Type"));
      EXPECT_FALSE(r.Has("Accept-Ranges"));
      EXPECT_EQ(r.body, "");
    }
    if (c.status == 304) {
      EXPECT_FALSE(r.Has("Content-Length"));
    }
  }
}

TEST_F(HttpServeFileTest, HeadLargeAndChunked) {
  auto head = Get("/a.txt", "", "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Get("Content-Length"), "10");
  EXPECT_EQ(head.Get("Accept-Ranges"), "bytes");
  // The next reply on the same connection proves no body followed the HEAD.
  http_test::Client c(server_.Port());
  // The HEAD and the GET are sent together, so a body after the HEAD would be read as the start of
  // the GET reply.
  c.Send("HEAD /big.bin HTTP/1.1\r\nHost: h\r\n\r\nGET /big.bin HTTP/1.1\r\nHost: h\r\n\r\n");
  // Read(true) takes only the head, as a HEAD reply has no body.
  auto h = c.Read(true);
  EXPECT_EQ(h.Get("Content-Length"), std::to_string(big_.size()));
  auto g = c.Read();
  EXPECT_EQ(g.body.size(), big_.size());
  EXPECT_TRUE(g.body == big_);

  // A client that leaves in the middle of a large file costs only its connection.
  for (int i = 0; i < 3; ++i) {
    http_test::Client quitter(server_.Port());
    quitter.Send("GET /big.bin HTTP/1.1\r\nHost: h\r\n\r\n");
    char first[100];
    // At least one byte of the reply must have arrived before the client quits.
    ASSERT_GT(::recv(quitter.fd(), first, sizeof first, 0), 0);
    linger hard{1, 0};  // close with a reset, so the server's next send fails at once
    ::setsockopt(quitter.fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  }
  // After three clients quit mid-file the server still answers a plain request.
  EXPECT_EQ(Get("/a.txt").body, "0123456789");

  auto chunked = Get("/chunked-file");
  EXPECT_EQ(chunked.Get("Transfer-Encoding"), "chunked");
  // The chunks joined give the file from byte 7 on.
  EXPECT_TRUE(chunked.body == big_.substr(7));
}

TEST_F(HttpServeFileTest, GuardsRedirectsAndErrors) {
  struct Case {
    std::string target;
    int status;
    std::string location, body;
  };
  // Backslashes or an encoded slash next to ".." are refused with 400. A request for index.html
  // redirects to "./" and keeps the query, and a directory without its slash redirects to the
  // slashed name. Lookups are case-sensitive, and a file used as a directory gives 404. A
  // 300-character name gives 500, and a file its reader may not open gives 403. A directory with
  // index.html serves that file; any other is listed, sorted, with names escaped for the href and
  // for the text and a slash after each directory.
  const Case cases[] = {
      {"/a\\..\\b.txt", 400, "", "invalid URL path\n"},
      {"/x%2F..%2Fa.txt", 400, "", "invalid URL path\n"},
      {"/sub/index.html", 301, "./", ""},
      {"/sub/index.html?a=b", 301, "./?a=b", ""},
      {"/INDEX.HTML", 404, "", "404 page not found\n"},
      {"/missing", 404, "", "404 page not found\n"},
      {"/a.txt/x", 404, "", "404 page not found\n"},
      {"/" + std::string(300, 'n'), 500, "", "500 Internal Server Error\n"},
      {"/as-nobody/secret", 403, "", "403 Forbidden\n"},
      {"/sub", 301, "sub/", ""},
      {"/sub/", 200, "", "<p>index</p>"},
      {"/list/", 200, "",
       "<pre>\n<a href=\"a%20b.txt\">a b.txt</a>\n<a href=\"d/\">d/</a>\n<a href=\"x%3Cy\">x&lt;y</a>\n</pre>\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = Get(c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.Get("Location"), c.location);
    EXPECT_EQ(r.body, c.body);
    // Error replies are plain text with nosniff.
    if (c.status >= 400) {
      EXPECT_EQ(r.Get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(r.Get("X-Content-Type-Options"), "nosniff");
    }
    // Redirects carry no body and no Content-Type.
    if (c.status == 301) {
      EXPECT_EQ(r.Get("Content-Length"), "0");
      EXPECT_FALSE(r.Has("Content-Type"));
    }
  }
  EXPECT_EQ(Get("/list/").Get("Content-Type"), "text/html; charset=utf-8");
  // The listing honours If-Modified-Since with the directory's own time.
  EXPECT_EQ(Get("/list/", "If-Modified-Since: " + std::string(kMtimeText) + "\r\n").status, 304);
}

}  // namespace
