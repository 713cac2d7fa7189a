#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "../testutil/testutil.h"
#include "http_test_client.h"
#include "platform/http/server.h"
#include "platform/net/own_dials.h"

namespace {

using platform::http::Request;
using platform::http::ResponseWriter;
using platform::http::ServeMux;
using platform::http::Server;

// A table like the product's: exact JSON routes and the catch-all "/".
class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto echo = [](std::string name) {
      return [name](Request& req, ResponseWriter& w) {
        w.Header().Set("Content-Type", "text/plain");
        w.Write(name + " " + req.Method() + " " + req.Path() + " q=" + req.RawQuery() + " host=" + req.Host());
      };
    };
    mux_.HandleFunc("/state", echo("state"));
    mux_.HandleFunc("/proxy/add", echo("proxy-add"));
    mux_.HandleFunc("/sub/", echo("sub"));
    mux_.HandleFunc("/", echo("root"));
    mux_.HandleFunc("/echo", [](Request& req, ResponseWriter& w) {
      auto [body, err] = req.ReadBody();
      w.Header().Set("Content-Type", "text/plain");
      w.Write("got " + std::to_string(body.size()) + ":" + body + (err ? " err=" + err.message() : ""));
    });
    mux_.HandleFunc("/ignore-body", [](Request&, ResponseWriter& w) { w.Write("ignored"); });
    mux_.HandleFunc("/empty", [](Request&, ResponseWriter&) {});
    mux_.HandleFunc("/big", [](Request&, ResponseWriter& w) {
      w.Header().Set("Content-Type", "text/plain");
      w.Write(std::string(1500, 'a'));
      w.Write(std::string(1500, 'b'));
    });
    mux_.HandleFunc("/html", [](Request&, ResponseWriter& w) { w.Write("<html><body>x</body></html>"); });
    mux_.HandleFunc("/json-unset", [](Request&, ResponseWriter& w) { w.Write(R"({"code":0})"); });
    // A failure after part of a page went out: the status stays, the text follows.
    mux_.HandleFunc("/partial", [](Request&, ResponseWriter& w) {
      w.Header().Set("Content-Type", "text/html; charset=utf-8");
      w.Write(std::string(3000, 'p'));
      platform::http::PlainError(w, "Internal Server Error", 500);
    });
    // A declared length that the handler does not meet ends the connection.
    mux_.HandleFunc("/short", [](Request&, ResponseWriter& w) {
      w.Header().Set("Content-Length", "4");
      bool over = bool(w.Write("abcdef"));
      w.Write(over ? "ab" : "no");
    });
    mux_.HandleFunc("/throw", [](Request&, ResponseWriter&) { throw std::runtime_error("boom"); });
    ASSERT_FALSE(server_.Start("127.0.0.1:0"));
    port_ = server_.Port();
    ASSERT_NE(port_, 0);
  }
  void TearDown() override { server_.Stop(); }

  ServeMux mux_;
  Server server_{mux_};
  uint16_t port_ = 0;
};

struct RouteCase {
  std::string request_line;  // method and target
  int status;
  std::string location;  // for 301
  std::string body;      // expected body prefix for 200
};

TEST_F(HttpServerTest, RoutesAndCleanPathRedirects) {
  const RouteCase cases[] = {
      {"GET /state", 200, "", "state GET /state q="},
      {"GET /state?x=1", 200, "", "state GET /state q=x=1"},
      {"GET /state/", 200, "", "root GET /state/ q="},
      {"GET /STATE", 200, "", "root GET /STATE q="},
      {"GET /proxy", 200, "", "root GET /proxy q="},
      {"GET /proxy/add", 200, "", "proxy-add GET /proxy/add"},
      {"GET /favicon.ico", 200, "", "root GET /favicon.ico"},
      {"get /state", 200, "", "state get /state"},
      {"GET /state#f", 200, "", "root GET /state#f"},
      {"GET /a/", 200, "", "root GET /a/ q="},
      {"GET /sub/x", 200, "", "sub GET /sub/x"},
      {"GET /sub", 301, "/sub/", ""},
      {"GET /sub?k=v", 301, "/sub/?k=v", ""},
      {"GET //a", 301, "/a", ""},
      {"GET //state", 301, "/state", ""},
      {"GET /a/./b", 301, "/a/b", ""},
      {"GET /a/../b", 301, "/b", ""},
      {"GET /a//b/./c/", 301, "/a/b/c/", ""},
      {"GET /a/.", 301, "/a", ""},
      {"GET /a/..", 301, "/", ""},
      {"GET /..", 301, "/", ""},
      {"GET /.", 301, "/", ""},
      {"GET /a/../state?x=1&y=%41", 301, "/state?x=1&y=%41", ""},
      {"GET /a/./b?", 301, "/a/b", ""},
      {"GET /a%20b/../c%20d", 301, "/c%20d", ""},
      {"GET /%E4%B8%AD/./x", 301, "/%E4%B8%AD/x", ""},
      {"GET /a!b*(c)'d/./e", 301, "/a%21b%2A%28c%29%27d/e", ""},
      {"GET /a%2F..%2F/./state", 301, "/a%2F..%2F/state", ""},
      // Encoded slashes and dots are no path elements: the handler gets the decoded path.
      {"GET /a%2F..%2Fstate", 200, "", "root GET /a/../state"},
      {"GET /x/%2E%2E/state", 200, "", "root GET /x/../state"},
      {"GET /a%2Fb", 200, "", "root GET /a/b"},
      {"GET /a+b%00c?b=%zz", 200, "", std::string("root GET /a+b\0c q=b=%zz", 23)},
      {"CONNECT /a/../state", 200, "", "root CONNECT /a/../state"},
      {"POST /state", 200, "", "state POST /state"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request_line);
    auto r = http_test::Exchange(port_, c.request_line + " HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 301) {
      EXPECT_EQ(r.Get("Location"), c.location);
      EXPECT_EQ(r.Get("Content-Type"), "text/html; charset=utf-8");
    } else {
      EXPECT_TRUE(r.body.starts_with(c.body)) << r.body;
    }
  }
}

TEST_F(HttpServerTest, RedirectBodyPerMethod) {
  auto get = http_test::Exchange(port_, "GET /a/../state?x=1&y=%41 HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(get.body, "<a href=\"/state?x=1&amp;y=%41\">Moved Permanently</a>.\n\n");

  auto head = http_test::Exchange(port_, "HEAD //a HTTP/1.1\r\nHost: h\r\n\r\n", true);
  EXPECT_EQ(head.status, 301);
  EXPECT_EQ(head.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_FALSE(head.Has("Content-Length"));

  auto post = http_test::Exchange(port_, "POST //a HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(post.status, 301);
  EXPECT_FALSE(post.Has("Content-Type"));
  EXPECT_EQ(post.Get("Content-Length"), "0");
}

TEST_F(HttpServerTest, SpecialTargetsAndRawErrors) {
  struct Case {
    std::string request;
    std::string status_line;
    std::string body;
  };
  const Case cases[] = {
      {"GET /%zz HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 400 Bad Request", "400 Bad Request"},
      {"GET /a% HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 400 Bad Request", "400 Bad Request"},
      {"GET state HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 400 Bad Request", "400 Bad Request"},
      {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request: missing required Host header",
       "400 Bad Request: missing required Host header"},
      {"GET / HTTP/1.1\r\nHost: a b\r\n\r\n", "HTTP/1.1 400 Bad Request: malformed Host header",
       "400 Bad Request: malformed Host header"},
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "HTTP/1.1 400 Bad Request", "400 Bad Request"},
      {"GET / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n", "HTTP/1.1 501 Not Implemented",
       "Unsupported transfer encoding"},
      {"GET / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
       "HTTP/1.1 501 Not Implemented", "Unsupported transfer encoding"},
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
       "HTTP/1.1 400 Bad Request", "400 Bad Request"},
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n",
       "HTTP/1.1 400 Bad Request", "400 Bad Request"},
      {"GET / HTTP/2.0\r\nHost: h\r\n\r\n", "HTTP/1.1 505 HTTP Version Not Supported: unsupported protocol version",
       "505 HTTP Version Not Supported: unsupported protocol version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    http_test::Client cl(port_);
    cl.Send(c.request);
    auto r = cl.Read();
    EXPECT_EQ(r.status_line, c.status_line);
    EXPECT_EQ(r.Get("Connection"), "close");
    EXPECT_EQ(r.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.body, c.body);
    EXPECT_TRUE(cl.PeerClosed());
  }

  auto options = http_test::Exchange(port_, "OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(options.status, 200);
  EXPECT_EQ(options.Get("Content-Length"), "0");
  auto star = http_test::Exchange(port_, "GET * HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(star.status, 400);
  EXPECT_EQ(star.Get("Connection"), "close");
  EXPECT_EQ(star.body, "");

  auto connect = http_test::Exchange(port_, "CONNECT host:443 HTTP/1.1\r\nHost: host:443\r\n\r\n");
  EXPECT_EQ(connect.status, 404);
  EXPECT_EQ(connect.body, "404 page not found\n");

  auto absolute = http_test::Exchange(port_, "GET http://h2:99/state?a=b HTTP/1.1\r\nHost: other\r\n\r\n");
  EXPECT_EQ(absolute.body, "state GET /state q=a=b host=h2:99");
  auto v6host = http_test::Exchange(port_, "GET /state HTTP/1.1\r\nHost: [::1]:30000\r\n\r\n");
  EXPECT_EQ(v6host.body, "state GET /state q= host=[::1]:30000");
}

TEST_F(HttpServerTest, ReplyFraming) {
  // Up to 2048 bytes: a length; more: chunks.
  auto small = http_test::Exchange(port_, "GET /state HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(small.Get("Content-Length"), std::to_string(small.body.size()));
  EXPECT_FALSE(small.Has("Transfer-Encoding"));
  EXPECT_TRUE(small.Has("Date"));

  auto big = http_test::Exchange(port_, "GET /big HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(big.Get("Transfer-Encoding"), "chunked");
  EXPECT_FALSE(big.Has("Content-Length"));
  EXPECT_EQ(big.body, std::string(1500, 'a') + std::string(1500, 'b'));

  // HTTP/1.0 cannot chunk: no length, and the connection ends the body.
  http_test::Client c10(port_);
  c10.Send("GET /big HTTP/1.0\r\n\r\n");
  auto big10 = c10.Read();
  EXPECT_EQ(big10.status_line, "HTTP/1.0 200 OK");
  EXPECT_FALSE(big10.Has("Content-Length"));
  EXPECT_EQ(big10.body.size(), 3000u);

  // Sniffing when the handler sets no type.
  EXPECT_EQ(http_test::Exchange(port_, "GET /html HTTP/1.1\r\nHost: h\r\n\r\n").Get("Content-Type"),
            "text/html; charset=utf-8");
  EXPECT_EQ(http_test::Exchange(port_, "GET /json-unset HTTP/1.1\r\nHost: h\r\n\r\n").Get("Content-Type"),
            "text/plain; charset=utf-8");

  auto partial = http_test::Exchange(port_, "GET /partial HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(partial.status, 200);
  EXPECT_EQ(partial.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(partial.body, std::string(3000, 'p') + "Internal Server Error\n");

  http_test::Client short_reply(port_);
  short_reply.Send("GET /short HTTP/1.1\r\nHost: h\r\n\r\n");
  std::string raw = short_reply.ReadToEnd();  // ends when the server closes
  EXPECT_NE(raw.find("Content-Length: 4\r\n"), std::string::npos);
  EXPECT_TRUE(raw.ends_with("\r\n\r\nab")) << raw;

  // The empty reply.
  auto empty = http_test::Exchange(port_, "GET /empty HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(empty.status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(empty.Get("Content-Length"), "0");
  EXPECT_FALSE(empty.Has("Content-Type"));
  auto empty_head = http_test::Exchange(port_, "HEAD /empty HTTP/1.1\r\nHost: h\r\n\r\n", true);
  EXPECT_FALSE(empty_head.Has("Content-Length"));
  http_test::Client keep10(port_);
  keep10.Send("GET /empty HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  auto e10 = keep10.Read();
  EXPECT_EQ(e10.status_line, "HTTP/1.0 200 OK");
  EXPECT_EQ(e10.Get("Connection"), "keep-alive");
  keep10.Send("GET /state HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  EXPECT_EQ(keep10.Read().status, 200);

  // HEAD gets the headers of GET and no body.
  http_test::Client head(port_);
  head.Send("HEAD /html HTTP/1.1\r\nHost: h\r\n\r\nGET /html HTTP/1.1\r\nHost: h\r\n\r\n");
  auto h1 = head.Read(true);
  auto g1 = head.Read();
  EXPECT_EQ(h1.headers.size(), g1.headers.size());
  EXPECT_EQ(h1.Get("Content-Length"), g1.Get("Content-Length"));
  EXPECT_EQ(h1.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(g1.body, "<html><body>x</body></html>");
}

TEST_F(HttpServerTest, KeepAliveAndPipelining) {
  http_test::Client c(port_);
  for (int i = 0; i < 5; ++i) {
    c.Send("GET /state?i=" + std::to_string(i) + " HTTP/1.1\r\nHost: h\r\n\r\n");
    auto r = c.Read();
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.body, "state GET /state q=i=" + std::to_string(i) + " host=h");
  }
  // Three requests in one write, the middle one with a body, answered in order.
  c.Send(
      "GET /state?p=1 HTTP/1.1\r\nHost: h\r\n\r\n"
      "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello"
      "GET /big HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(c.Read().body, "state GET /state q=p=1 host=h");
  EXPECT_EQ(c.Read().body, "got 5:hello");
  EXPECT_EQ(c.Read().body.size(), 3000u);
  // "Connection: close" ends it after the reply.
  c.Send("GET /state HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  auto last = c.Read();
  EXPECT_EQ(last.Get("Connection"), "close");
  EXPECT_TRUE(c.PeerClosed());
}

TEST_F(HttpServerTest, RequestBodies) {
  http_test::Client c(port_);
  c.Send(
      "POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5\r\nhello\r\n7\r\n, world\r\n0\r\n\r\n");
  EXPECT_EQ(c.Read().body, "got 12:hello, world");
  // An unread body is skipped and the connection carries on.
  c.Send("POST /ignore-body HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc");
  EXPECT_EQ(c.Read().body, "ignored");
  c.Send("GET /state HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(c.Read().status, 200);
  // More than 256 KiB left unread: the connection ends after the reply.
  std::string huge(300 << 10, 'x');
  c.Send("POST /ignore-body HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(huge.size()) + "\r\n\r\n");
  std::thread sender([&] { c.Send(huge); });
  auto r = c.Read();
  sender.join();
  EXPECT_EQ(r.Get("Connection"), "close");
  EXPECT_TRUE(c.PeerClosed());

  // A truncated body reaches the handler as an error.
  http_test::Client t(port_);
  t.Send("POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nabc");
  ::shutdown(t.fd(), SHUT_WR);
  EXPECT_EQ(t.Read().body, "got 3:abc err=unexpected EOF");
}

TEST_F(HttpServerTest, ExpectContinue) {
  // The interim reply comes when the handler reads the body, not before.
  http_test::Client c(port_);
  c.Send("POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
  auto interim = c.Read();
  EXPECT_EQ(interim.status_line, "HTTP/1.1 100 Continue");
  c.Send("data");
  EXPECT_EQ(c.Read().body, "got 4:data");
  c.Send("GET /state HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(c.Read().status, 200);

  // A handler that never reads: no 100, and the connection closes after the reply.
  http_test::Client d(port_);
  d.Send("POST /ignore-body HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
  auto r = d.Read();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "ignored");
  EXPECT_EQ(r.Get("Connection"), "close");
  EXPECT_TRUE(d.PeerClosed());

  auto other =
      http_test::Exchange(port_, "POST /echo HTTP/1.1\r\nHost: h\r\nExpect: magic\r\nContent-Length: 1\r\n\r\nx");
  EXPECT_EQ(other.status, 417);
  EXPECT_EQ(other.Get("Connection"), "close");
}

TEST_F(HttpServerTest, HandlerExceptionClosesConnection) {
  http_test::Client c(port_);
  c.Send("GET /throw HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_TRUE(c.PeerClosed());
}

TEST(HttpServerLifecycleConcurrency, ListenErrorsAndStop) {
  ServeMux mux;
  mux.HandleFunc("/", [](Request&, ResponseWriter& w) { w.Write("x"); });
  EXPECT_THROW(mux.HandleFunc("/", [](Request&, ResponseWriter&) {}), std::logic_error);
  EXPECT_THROW(mux.HandleFunc("", [](Request&, ResponseWriter&) {}), std::logic_error);

  Server a(mux);
  ASSERT_FALSE(a.Start("127.0.0.1:0"));
  Server b(mux);
  std::string addr = "127.0.0.1:" + std::to_string(a.Port());
  EXPECT_EQ(b.Listen(addr).message(), "listen tcp " + addr + ": bind: address already in use");
  EXPECT_EQ(b.Listen("::1:80").message(), "listen tcp: address ::1:80: too many colons in address");
  EXPECT_EQ(b.Listen("65536").message(), "listen tcp: address 65536: missing port in address");

  // The dual-stack wildcard takes IPv4 callers too.
  Server dual(mux);
  ASSERT_FALSE(dual.Start(":0"));
  EXPECT_EQ(http_test::Exchange(dual.Port(), "GET / HTTP/1.1\r\nHost: h\r\n\r\n").body, "x");

  // Stop ends an idle keep-alive connection and the accept loop.
  http_test::Client idle(a.Port());
  idle.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(idle.Read().body, "x");
  a.Stop();
  EXPECT_TRUE(idle.PeerClosed());
  http_test::Client after(a.Port());
  EXPECT_FALSE(after.connected());

  // Serve on the caller's thread returns with no error once stopped.
  Server c(mux);
  ASSERT_FALSE(c.Listen("127.0.0.1:0"));
  std::thread t([&] { EXPECT_FALSE(c.Serve()); });
  EXPECT_EQ(http_test::Exchange(c.Port(), "GET / HTTP/1.1\r\nHost: h\r\n\r\n").body, "x");
  c.Stop();
  t.join();
}

TEST(HttpLoopback, Addresses) {
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1:5000", true},
      {"127.255.0.9:1", true},
      {"[::1]:80", true},
      {"[::ffff:127.0.0.1]:80", true},
      {"::1", true},
      {"10.0.0.1:80", false},
      {"[::ffff:10.0.0.1]:80", false},
      {"[fe80::1]:80", false},
      {"128.0.0.1:1", false},
      {"", false},
  };
  for (const auto& [addr, want] : cases) EXPECT_EQ(platform::http::IsLoopbackAddr(addr), want) << addr;
}

TEST(HttpServerConcurrency, ParallelClients) {
  ServeMux mux;
  std::atomic<int> served{0};
  mux.HandleFunc("/n", [&](Request& req, ResponseWriter& w) {
    ++served;
    w.Write(req.RawQuery());
  });
  Server server(mux);
  ASSERT_FALSE(server.Start("127.0.0.1:0"));
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      http_test::Client c(server.Port());
      for (int i = 0; i < 20; ++i) {
        std::string q = std::to_string(t) + "-" + std::to_string(i);
        c.Send("GET /n?" + q + " HTTP/1.1\r\nHost: h\r\n\r\n");
        if (c.Read().body == q) ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 160);
  EXPECT_EQ(served.load(), 160);
  server.Stop();
}

// True when the server has closed (or reset) the connection within `ms`;
// false while it stays open.
bool ClosedWithin(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, ms) <= 0) return false;
  char c;
  return ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
}

// The check is asked once per connection, when it is accepted; a trusted
// connection keeps its standing for every route, a refused call ends an
// untrusted one.
TEST(HttpServerCallers, CallerCheckDecidesOncePerConnection) {
  struct Case {
    const char* name;
    bool set;
    bool verdict;
    int want;
  };
  const Case cases[] = {
      {"no check", false, false, 200}, {"check says yes", true, true, 200}, {"check says no", true, false, 403}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServeMux mux;
    mux.HandleFunc(
        "/state", [](Request& req, ResponseWriter& w) { w.Write(req.TrustedLocal() ? "t" : "f"); }, true);
    mux.HandleFunc("/", [](Request& req, ResponseWriter& w) { w.Write(req.TrustedLocal() ? "t" : "f"); });
    Server server(mux);
    std::atomic<int> calls{0};
    if (c.set) {
      server.SetCallerCheck([&, verdict = c.verdict](uid_t) {
        ++calls;
        return verdict;
      });
    }
    ASSERT_FALSE(server.Start("127.0.0.1:0"));
    for (int conn = 0; conn < 2; ++conn) {
      http_test::Client client(server.Port());
      for (int i = 0; i < 2; ++i) {
        client.Send("GET /page HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        EXPECT_EQ(client.Read().body, c.want == 200 ? "t" : "f");
      }
      client.Send("GET /state HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
      EXPECT_EQ(client.Read().status, c.want);
      EXPECT_EQ(ClosedWithin(client.fd(), c.want == 403 ? 2000 : 100), c.want == 403);
    }
    EXPECT_EQ(calls.load(), c.set ? 2 : 0);
    server.Stop();
  }
}

// The JSON routes are for the desktop application's client and tools such as
// curl, never for a web page: a request that names a host other than this
// machine's loopback (DNS rebinding), or that a browser marks as made by a
// page (Origin, a Sec-Fetch-Site other than "none"), is refused with the 403
// envelope, on a route answered on the loop and on one answered by a worker
// alike, while the shared pages answer it. The header check is made for each
// request: the requests before and after one on the same connection are judged
// on their own headers, though the caller check runs once per connection.
TEST(HttpServerCallers, JsonRoutesRefuseWebPagesAndOtherHosts) {
  struct Case {
    const char* name;
    std::string head;  // the request line's version, then the header fields
    int want;          // for the JSON routes; the page answers 200 unless 400
    std::string target_prefix = {};
  };
  const std::string v11 = " HTTP/1.1\r\n";
  const Case cases[] = {
      {"loopback IPv4", v11 + "Host: 127.0.0.1", 200},
      {"loopback IPv4 with port", v11 + "Host: 127.0.0.1:30000", 200},
      {"other loopback IPv4", v11 + "Host: 127.8.9.10:1", 200},
      {"localhost", v11 + "Host: localhost", 200},
      {"localhost in capitals with port", v11 + "Host: LocalHost:30000", 200},
      {"IPv6 loopback", v11 + "Host: [::1]", 200},
      {"IPv6 loopback with port", v11 + "Host: [::1]:30000", 200},
      {"IPv4-mapped loopback", v11 + "Host: [::ffff:127.0.0.1]:30000", 200},
      {"HTTP/1.0 without Host", " HTTP/1.0", 200},
      {"curl", v11 + "Host: 127.0.0.1:30000\r\nUser-Agent: curl/7.88.1\r\nAccept: */*", 200},
      {"address typed by the user", v11 + "Host: 127.0.0.1:30000\r\nSec-Fetch-Site: none", 200},
      {"absolute target naming loopback", v11 + "Host: 127.0.0.1", 200, "http://localhost:30000"},

      {"rebinding name", v11 + "Host: rebind.example:30000", 403},
      {"plain name", v11 + "Host: h", 403},
      {"localhost as a prefix", v11 + "Host: localhost.evil.com", 403},
      {"loopback address as a prefix", v11 + "Host: 127.0.0.1.nip.io", 403},
      {"text after the brackets", v11 + "Host: [::1]evil", 403},
      {"IPv6 without brackets", v11 + "Host: ::1", 403},
      {"IPv6 without brackets with port", v11 + "Host: ::1:30000", 403},
      {"port that is no number", v11 + "Host: 127.0.0.1:30000x", 403},
      {"empty port", v11 + "Host: localhost:", 403},
      {"IPv6 zone", v11 + "Host: [::1%25lo]:30000", 403},
      {"IPv4 in brackets", v11 + "Host: [127.0.0.1]", 403},
      {"wildcard address", v11 + "Host: 0.0.0.0:30000", 403},
      {"network address", v11 + "Host: 10.0.0.1:30000", 403},
      {"link-local IPv6", v11 + "Host: [fe80::1]:30000", 403},
      {"empty Host", v11 + "Host:", 403},
      {"HTTP/1.0 naming another host", " HTTP/1.0\r\nHost: rebind.example", 403},
      {"absolute target naming another host", v11 + "Host: 127.0.0.1", 403, "http://rebind.example:30000"},
      {"Origin of another site", v11 + "Host: 127.0.0.1:30000\r\nOrigin: https://evil.example", 403},
      {"Origin of this server", v11 + "Host: 127.0.0.1:30000\r\nOrigin: http://127.0.0.1:30000", 403},
      {"Origin null", v11 + "Host: 127.0.0.1\r\nOrigin: null", 403},
      {"empty Origin", v11 + "Host: 127.0.0.1\r\nOrigin:", 403},
      {"cross-site fetch", v11 + "Host: 127.0.0.1\r\nSec-Fetch-Site: cross-site", 403},
      {"same-site fetch", v11 + "Host: 127.0.0.1\r\nSec-Fetch-Site: same-site", 403},
      {"same-origin fetch", v11 + "Host: 127.0.0.1\r\nSec-Fetch-Site: same-origin", 403},
      {"empty Sec-Fetch-Site", v11 + "Host: 127.0.0.1\r\nSec-Fetch-Site:", 403},
      {"Sec-Fetch-Site none, then another",
       v11 + "Host: 127.0.0.1\r\nSec-Fetch-Site: none\r\nSec-Fetch-Site: cross-site", 403},

      {"two Host fields", v11 + "Host: 127.0.0.1\r\nHost: 127.0.0.1", 400},
  };
  const std::string forbidden = R"({"code":-1,"message":"forbidden","data":null})";
  ServeMux mux;
  const platform::http::Handler loop = [](Request& req, ResponseWriter& w) { w.Write("loop " + req.ReadBody().value); };
  mux.HandleFunc("/loop", loop, true, platform::http::Quick(loop));
  mux.HandleFunc(
      "/worker", [](Request& req, ResponseWriter& w) { w.Write("worker " + req.ReadBody().value); }, true);
  mux.HandleFunc("/", [](Request&, ResponseWriter& w) { w.Write("page"); });
  Server server(mux);
  std::atomic<int> checks{0};
  server.SetCallerCheck([&](int) {
    ++checks;
    return true;
  });
  ASSERT_FALSE(server.Start("127.0.0.1:0"));
  // A simple cross-site POST: no preflight, so its body is sent at once.
  const std::string body = R"({"from_ip":"0.0.0.0","from_port":8022,"to_ip":"127.0.0.1","to_port":22})";
  const std::string good = " HTTP/1.1\r\nHost: 127.0.0.1:30000\r\nContent-Length: 2\r\n\r\n{}";
  int connections = 0;
  for (const auto& c : cases) {
    for (const std::string route : {"/loop", "/worker", "/page"}) {
      SCOPED_TRACE(std::string(c.name) + " " + route);
      const bool page = route == "/page";
      const int want = page && c.want == 403 ? 200 : c.want;
      const std::string request = "POST " + c.target_prefix + route + c.head +
                                  "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
                                  "\r\n\r\n" + body;
      // The tested request follows one that is served on the same
      // connection, and one more follows it while the connection stays.
      http_test::Client client(server.Port());
      ++connections;
      auto served = [&](const std::string& what) { return page ? std::string("page") : route.substr(1) + " " + what; };
      client.Send("POST " + route + good);
      EXPECT_EQ(client.Read().body, served("{}"));
      client.Send(request);
      const http_test::Reply r = client.Read();
      EXPECT_EQ(r.status, want);
      if (want == 403) {
        EXPECT_EQ(r.body, forbidden);
        EXPECT_EQ(r.Get("Content-Type"), "application/json");
      }
      if (want != 200) continue;
      EXPECT_EQ(r.body, served(body));
      if (!c.head.starts_with(v11)) continue;
      client.Send("POST " + route + good);
      EXPECT_EQ(client.Read().body, served("{}"));
    }
  }
  // The caller's account is asked once per connection, when it is accepted.
  EXPECT_EQ(checks.load(), connections);
  server.Stop();
}

// A JSON route's body is read whole before its handler runs; one over 1 MiB
// reaches the handler as a read error after its first MiB.
TEST(HttpServerCallers, JsonRouteBodies) {
  ServeMux mux;
  mux.HandleFunc(
      "/json",
      [](Request& req, ResponseWriter& w) {
        auto [body, err] = req.ReadBody();
        w.Write(std::to_string(body.size()) + (err ? " " + err.message() : ""));
      },
      true);
  Server server(mux);
  ASSERT_FALSE(server.Start("127.0.0.1:0"));
  const std::pair<size_t, std::string> cases[] = {
      {0, "0"}, {5, "5"}, {1 << 20, "1048576"}, {(1 << 20) + 1, "1048576 http: request body too large"}};
  for (const auto& [size, want] : cases) {
    http_test::Client c(server.Port());
    std::thread sender([&, size = size] {
      c.Send("POST /json HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n" +
             std::string(size, 'x'));
    });
    EXPECT_EQ(c.Read().body, want) << size;
    sender.join();
  }
  server.Stop();
}

// A route tried on the loop gets its body read whole first, as any JSON
// route's is, with or without "Expect: 100-continue"; one over 1 MiB reaches
// it as a read error after its first MiB. When the attempt declines, the
// handler on a worker gets the same body whole again, and nothing the attempt
// wrote is sent.
TEST(HttpServerCallers, LoopAttemptBodies) {
  ServeMux mux;
  auto report = [](const std::string& who) {
    return [who](Request& req, ResponseWriter& w) {
      auto [body, err] = req.ReadBody();
      w.Write(who + std::to_string(body.size()) + (err ? " " + err.message() : ""));
    };
  };
  const platform::http::Handler quick = report("");
  mux.HandleFunc("/quick", quick, true, platform::http::Quick(quick));
  mux.HandleFunc("/declined", report("worker "), true, [](Request& req, ResponseWriter& w) {
    (void)req.ReadBody();
    w.Header().Set("X-Attempt", "1");
    w.Write(std::string(4096, 'a'));
    return false;
  });
  Server server(mux);
  ASSERT_FALSE(server.Start("127.0.0.1:0"));
  const std::pair<size_t, std::string> cases[] = {
      {0, "0"}, {5, "5"}, {1 << 20, "1048576"}, {(1 << 20) + 1, "1048576 http: request body too large"}};
  for (const auto& [path, prefix] : {std::pair<std::string, std::string>{"/quick", ""}, {"/declined", "worker "}}) {
    for (const char* expect : {"", "Expect: 100-continue\r\n"}) {
      for (const auto& [size, want] : cases) {
        SCOPED_TRACE(path + " " + expect + std::to_string(size));
        http_test::Client c(server.Port());
        std::thread sender([&, size = size] {
          c.Send("POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + expect + "Content-Length: " + std::to_string(size) +
                 "\r\n\r\n" + std::string(size, 'x'));
        });
        http_test::Reply r = c.Read();
        if (r.status == 100) r = c.Read();
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, prefix + want);
        EXPECT_FALSE(r.Has("X-Attempt"));
        sender.join();
        if (size > (1 << 20)) continue;  // the rest of a body too large ends the connection
        // The connection carries on.
        c.Send("POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\nab");
        EXPECT_EQ(c.Read().body, prefix + "2");
      }
    }
  }
  server.Stop();
}

// A connection whose request went to a worker because the attempt declined
// has its next requests tried on the loop again, however soon they come.
TEST(HttpServerCallers, DeclinedAttemptLeavesTheConnectionToTheLoop) {
  std::atomic<bool> decline{true};
  ServeMux mux;
  mux.HandleFunc(
      "/try", [](Request&, ResponseWriter& w) { w.Write("worker"); }, true,
      [&](Request&, ResponseWriter& w) {
        if (decline) return false;
        w.Write("loop");
        return true;
      });
  Server server(mux);
  ASSERT_FALSE(server.Start("127.0.0.1:0"));
  http_test::Client c(server.Port());
  c.Send("GET /try HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(c.Read().body, "worker");
  decline = false;
  for (int i = 0; i < 3; ++i) {
    c.Send("GET /try HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(c.Read().body, "loop") << i;
  }
  server.Stop();
}

// A quick route answers on the loop: while every worker is held by a slow
// route, it still answers at once; it is still refused to an untrusted
// caller; and a reply that the caller does not read holds no loop, the other
// loopback callers are served meanwhile and the reply arrives whole later.
TEST(HttpServerCallers, QuickRoutesAnswerOnTheLoop) {
  std::atomic<bool> release{false};
  ServeMux mux;
  mux.HandleFunc(
      "/held",
      [&](Request&, ResponseWriter& w) {
        for (int i = 0; i < 1000 && !release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        w.Write("held");
      },
      true);
  const platform::http::Handler quick = [](Request&, ResponseWriter& w) { w.Write("quick"); };
  mux.HandleFunc("/quick", quick, true, platform::http::Quick(quick));
  // More than the peers' socket buffers hold while the caller reads nothing.
  const std::string big(16 << 20, 'b');
  const platform::http::Handler send_big = [&](Request&, ResponseWriter& w) { w.Write(big); };
  mux.HandleFunc("/big", send_big, true, platform::http::Quick(send_big));
  Server server(mux);
  std::atomic<bool> trusted{true};
  server.SetCallerCheck([&](uid_t) { return trusted.load(); });
  ASSERT_FALSE(server.Start("127.0.0.1:0"));
  auto quick_within = [&](std::chrono::milliseconds limit) {
    const auto start = std::chrono::steady_clock::now();
    http_test::Reply r = http_test::Exchange(server.Port(), "GET /quick HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    return r.body == "quick" && std::chrono::steady_clock::now() - start < limit;
  };

  std::vector<std::unique_ptr<http_test::Client>> held;
  for (int i = 0; i < 70; ++i) {
    held.push_back(std::make_unique<http_test::Client>(server.Port()));
    held.back()->Send("GET /held HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(quick_within(std::chrono::seconds(1)));

  http_test::Client unread(server.Port()), last(server.Port());
  unread.Send("GET /big HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  last.Send("GET /big HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (int i = 0; i < 32; ++i) EXPECT_TRUE(quick_within(std::chrono::seconds(5))) << i;
  for (auto* c : {&unread, &last}) {
    http_test::Reply r = c->Read();
    EXPECT_EQ(r.body.size(), big.size());
    EXPECT_TRUE(r.body == big);
  }
  unread.Send("GET /quick HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(unread.Read().body, "quick");
  EXPECT_TRUE(last.PeerClosed());

  release = true;
  for (auto& c : held) EXPECT_EQ(c->Read().body, "held");

  trusted = false;
  EXPECT_EQ(http_test::Exchange(server.Port(), "GET /quick HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").status, 403);
  server.Stop();
}

// Callers from the network: a bounded number of connections per address, the
// rest closed at once; idle and half-sent requests cost no thread, and the
// loopback callers and other addresses are served all the while.
TEST(HttpServerCallers, IdleAndSlowCallersAreBounded) {
  const std::string skip = testutil::InLoopbackNamespace("10.213.7.1", [&] {
    ASSERT_EQ(std::system("ip addr add 10.213.7.2/32 dev lo"), 0);
    ServeMux mux;
    mux.HandleFunc(
        "/state", [](Request&, ResponseWriter& w) { w.Write("state"); }, true);
    mux.HandleFunc("/", [](Request&, ResponseWriter& w) { w.Write("page"); });
    mux.HandleFunc("/slow", [](Request&, ResponseWriter& w) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      w.Write("slow");
    });
    Server server(mux);
    ASSERT_FALSE(server.Start(":0"));
    {
      // A request that arrives while the one before is being answered.
      http_test::Client c(server.Port(), "10.213.7.2", "10.213.7.2");
      c.Send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      c.Send("GET /doc HTTP/1.1\r\nHost: h\r\n\r\n");
      EXPECT_EQ(c.Read().body, "slow");
      EXPECT_EQ(c.Read().body, "page");
    }
    const int threads_before = testutil::ThreadCount();
    std::vector<std::unique_ptr<http_test::Client>> held;
    auto open = [&](const char* from, std::string_view first_bytes) {
      held.push_back(std::make_unique<http_test::Client>(server.Port(), from, from));
      held.back()->Send(first_bytes);
      return held.back()->fd();
    };
    for (int i = 0; i < 64; ++i) open("10.213.7.1", i % 2 ? "GET / HTTP/1.1\r\nHo" : "");
    for (int i = 0; i < 300; ++i) open("127.0.0.1", "GET /state HTTP/1.1\r\nHo");
    const int over = open("10.213.7.1", "GET / HTTP/1.1\r\n");
    EXPECT_TRUE(ClosedWithin(over, 2000));
    EXPECT_FALSE(ClosedWithin(held.front()->fd(), 100));
    EXPECT_LT(testutil::ThreadCount() - threads_before, 80);

    const auto start = std::chrono::steady_clock::now();
    http_test::Client local(server.Port());
    local.Send("GET /state HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(local.Read().body, "state");
    http_test::Client other(server.Port(), "10.213.7.2", "10.213.7.2");
    other.Send("GET /doc HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(other.Read().body, "page");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    server.Stop();
  });
  if (!skip.empty()) GTEST_SKIP() << skip;
}

// A network caller and a loopback caller both send `opening` (after a whole
// request, if `first_request`): the network one is let go after `limit_ms`,
// not before; the loopback one stays and is answered once it sends `rest`.
void ExpectOnlyTheNetworkCallerLetGo(bool first_request, const std::string& opening, const std::string& rest,
                                     int limit_ms) {
  const std::string skip = testutil::InLoopbackNamespace("10.213.7.1", [&] {
    ServeMux mux;
    mux.HandleFunc("/", [](Request&, ResponseWriter& w) { w.Write("page"); });
    Server server(mux);
    ASSERT_FALSE(server.Start(":0"));
    http_test::Client network(server.Port(), "10.213.7.1", "10.213.7.1");
    http_test::Client local(server.Port());
    for (auto* c : {&network, &local}) {
      if (first_request) {
        c->Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
        EXPECT_EQ(c->Read().body, "page");
      }
      c->Send(opening);
    }
    EXPECT_FALSE(ClosedWithin(network.fd(), limit_ms - 1'000));
    EXPECT_TRUE(ClosedWithin(network.fd(), 2'500));
    EXPECT_FALSE(ClosedWithin(local.fd(), 0));
    local.Send(rest);
    EXPECT_EQ(local.Read().body, "page");
    server.Stop();
  });
  if (!skip.empty()) GTEST_SKIP() << skip;
}

// A network caller that does not finish its request header within 30 s is
// let go; a loopback caller may take as long as it likes.
TEST(HttpServerCallers, NetworkHeaderTimeOut) {
  ExpectOnlyTheNetworkCallerLetGo(false, "GET / HTTP/1.1\r\nHo", "st: h\r\n\r\n", 30'000);
}

// A network caller's kept-alive connection is let go after 120 s without a
// request; a loopback caller's stays open.
TEST(HttpServerCallers, NetworkKeepAliveIdleTimeOut) {
  ExpectOnlyTheNetworkCallerLetGo(true, "", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 120'000);
}

// One address whose requests keep their handlers busy gets its share of the
// workers, not all of them: another address is served at once.
TEST(HttpServerCallers, OneAddressCannotTakeEveryWorker) {
  const std::string skip = testutil::InLoopbackNamespace("10.213.7.1", [&] {
    ASSERT_EQ(std::system("ip addr add 10.213.7.2/32 dev lo"), 0);
    std::atomic<bool> release{false};
    ServeMux mux;
    mux.HandleFunc("/slow", [&](Request&, ResponseWriter& w) {
      for (int i = 0; i < 500 && !release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      w.Write("slow");
    });
    mux.HandleFunc("/", [](Request&, ResponseWriter& w) { w.Write("page"); });
    Server server(mux);
    ASSERT_FALSE(server.Start(":0"));
    std::vector<std::unique_ptr<http_test::Client>> busy;
    for (int i = 0; i < 40; ++i) {
      busy.push_back(std::make_unique<http_test::Client>(server.Port(), "10.213.7.1", "10.213.7.1"));
      busy.back()->Send("GET /slow HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto start = std::chrono::steady_clock::now();
    http_test::Client other(server.Port(), "10.213.7.2", "10.213.7.2");
    other.Send("GET /doc HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(other.Read().body, "page");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    release = true;
    for (auto& c : busy) EXPECT_EQ(c->Read().body, "slow");
    server.Stop();
  });
  if (!skip.empty()) GTEST_SKIP() << skip;
}

// ---- callers that are not trusted ----

// A check as the product's with no parent: only root's sockets are trusted.
platform::http::CallerCheck RootOnly() {
  return [](uid_t uid) { return uid == 0; };
}

// A client whose socket another account made: the kernel records the
// creating thread's file-system user as the socket's owner.
std::unique_ptr<http_test::Client> ClientOf(uid_t uid, uint16_t port) {
  std::unique_ptr<http_test::Client> c;
  std::thread([&] {
    const long old = ::syscall(SYS_setfsuid, uid);  // this thread alone
    c = std::make_unique<http_test::Client>(port);
    ::syscall(SYS_setfsuid, old);
  }).join();
  return c;
}

constexpr uid_t kOtherAccount = 65534;

// A server that trusts root's loopback sockets only, with a JSON route that
// runs on a worker.
class HttpServerOtherAccount : public ::testing::Test {
 protected:
  void SetUp() override {
    mux_.HandleFunc(
        "/list", [](Request&, ResponseWriter& w) { w.Write("list"); }, /*local_only=*/true);
    server_.SetCallerCheck(RootOnly());
    ASSERT_FALSE(server_.Start("127.0.0.1:0"));
  }
  void TearDown() override { server_.Stop(); }
  uint16_t port() const { return server_.Port(); }

  ServeMux mux_;
  Server server_{mux_};
};

// More requests from another local account than there are workers, each
// announcing a body it never sends: each is refused and its connection
// closed (those beyond the account's share of connections at once), none
// holds a worker, and the trusted caller's JSON route (one that runs on a
// worker) still answers.
TEST_F(HttpServerOtherAccount, UnsentBodiesHoldNoWorker) {
  std::vector<std::unique_ptr<http_test::Client>> other;
  for (int i = 0; i < 70; ++i) {
    other.push_back(ClientOf(kOtherAccount, port()));
    other.back()->Send("POST /list HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  http_test::Client mine(port());
  mine.Send("POST /list HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\n{}");
  ASSERT_EQ(mine.Read().body, "list");
  int refused = 0;
  for (auto& c : other) {
    http_test::Reply r = c->Read();
    if (r.ok) {
      ++refused;
      EXPECT_EQ(r.status, 403);
      EXPECT_EQ(r.Get("Connection"), "close");
    }
    EXPECT_TRUE(c->PeerClosed());
  }
  EXPECT_GE(refused, 64);
}

// Another local account gets as many open connections as one network
// address, the rest closed at once; the trusted caller's are not counted.
TEST_F(HttpServerOtherAccount, CappedLikeAnAddress) {
  std::vector<std::unique_ptr<http_test::Client>> other, mine;
  for (int i = 0; i < 70; ++i) {
    other.push_back(ClientOf(kOtherAccount, port()));
    mine.push_back(std::make_unique<http_test::Client>(port()));
  }
  for (int i = 64; i < 70; ++i) EXPECT_TRUE(ClosedWithin(other[size_t(i)]->fd(), 2000)) << i;
  EXPECT_FALSE(ClosedWithin(other.front()->fd(), 100));
  for (auto& c : mine) EXPECT_FALSE(ClosedWithin(c->fd(), 0));
  mine.back()->Send("GET /list HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(mine.back()->Read().body, "list");
}

// A connection that this process dials to its own server is marked only
// once its dial has returned, which may be after the server accepted it as
// root's: at its first request it is found out and served as any caller that
// is not trusted (its JSON routes refused, its body not waited for).
TEST_F(HttpServerOtherAccount, OwnDialMarkedAfterTheAcceptIsNotTrusted) {
  mux_.HandleFunc("/", [](Request&, ResponseWriter& w) { w.Write("page"); });
  const std::pair<std::string, int> cases[] = {
      {"GET /list HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 403},
      {"POST /page HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\n", 200},
  };
  for (const auto& [request, status] : cases) {
    SCOPED_TRACE(request);
    http_test::Client c(port());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // accepted by now
    platform::net::OwnDialMark mark(c.fd());
    c.Send(request);
    http_test::Reply r = c.Read();
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.Get("Connection"), "close");
    EXPECT_TRUE(c.PeerClosed());
  }
}

// Callers from the network that trickle request bodies hold no worker: each
// gets its page at once and its connection ends, and a fresh address is
// served while more of them than there are workers keep sending.
TEST(HttpServerCallers, SlowNetworkBodiesHoldNoWorker) {
  const std::string skip = testutil::InLoopbackNamespace("10.213.7.1", [&] {
    ASSERT_EQ(std::system("for i in 2 3 4 5 6; do ip addr add 10.213.7.$i/32 dev lo || exit 1; done"), 0);
    ServeMux mux;
    mux.HandleFunc("/", [](Request&, ResponseWriter& w) { w.Write("page"); });
    Server server(mux);
    ASSERT_FALSE(server.Start(":0"));
    std::vector<std::unique_ptr<http_test::Client>> slow;
    for (int a = 1; a <= 5; ++a) {
      const std::string from = "10.213.7." + std::to_string(a);
      for (int i = 0; i < 8; ++i) {
        slow.push_back(std::make_unique<http_test::Client>(server.Port(), from.c_str(), from.c_str()));
        slow.back()->Send("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000\r\n\r\nx");
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    http_test::Client fresh(server.Port(), "10.213.7.6", "10.213.7.6");
    fresh.Send("GET /doc HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    ASSERT_EQ(fresh.Read().body, "page");
    for (auto& c : slow) {
      http_test::Reply r = c->Read();
      EXPECT_EQ(r.body, "page");
      EXPECT_EQ(r.Get("Connection"), "close");
      EXPECT_TRUE(c->PeerClosed());
    }
    server.Stop();
  });
  if (!skip.empty()) GTEST_SKIP() << skip;
}

// A refused request of a caller that is not trusted ends its connection; a
// trusted caller's connection, and any other reply's, carries on.
TEST(HttpServerCallers, RefusalsEndUntrustedConnections) {
  const std::string skip = testutil::InLoopbackNamespace("10.213.7.1", [&] {
    ServeMux mux;
    mux.HandleFunc("/", [](Request& req, ResponseWriter& w) {
      w.WriteHeader(std::stoi(req.RawQuery()));
      w.Write("x");
    });
    Server server(mux);
    server.SetCallerCheck(RootOnly());
    ASSERT_FALSE(server.Start(":0"));
    struct Case {
      const char* who;
      std::function<std::unique_ptr<http_test::Client>()> dial;
      bool trusted;
    };
    const Case callers[] = {
        {"network", [&] { return std::make_unique<http_test::Client>(server.Port(), "10.213.7.1", "10.213.7.1"); },
         false},
        {"other account", [&] { return ClientOf(kOtherAccount, server.Port()); }, false},
        {"trusted", [&] { return std::make_unique<http_test::Client>(server.Port()); }, true},
    };
    for (const auto& caller : callers) {
      for (int status : {400, 401, 403, 413, 200, 404}) {
        SCOPED_TRACE(std::string(caller.who) + " " + std::to_string(status));
        auto c = caller.dial();
        c->Send("GET /page?" + std::to_string(status) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        http_test::Reply r = c->Read();
        EXPECT_EQ(r.status, status);
        const bool refused = status != 200 && status != 404;
        const bool ends = refused && !caller.trusted;
        EXPECT_EQ(r.Get("Connection"), ends ? "close" : "");
        if (ends) {
          EXPECT_TRUE(c->PeerClosed());
        } else {
          c->Send("GET /page?200 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
          EXPECT_EQ(c->Read().status, 200);
        }
      }
    }
    server.Stop();
  });
  if (!skip.empty()) GTEST_SKIP() << skip;
}

}  // namespace
