/*
 * Checks the JSON envelope that Response and EmptyReply write, and the local-only flag of ServeMux
 * routes, through a real server on a system-chosen port fed raw HTTP/1.1 requests. Each reply
 * wraps its data as code, message and data: code 0 with an empty message on success, code -1 with
 * the error text and null data on failure. The local-only tests run inside a private loopback
 * namespace given by InLoopbackNamespace. They gather failures into one string that is checked at
 * the end, and skip when that helper returns a reason.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <string>

#include "../testutil/testutil.h"
#include "base/record.h"
#include "http_test_client.h"
#include "platform/http/response.h"
#include "platform/http/server.h"

namespace {

using platform::http::Request;
using platform::http::ResponseWriter;
using platform::http::ServeMux;
using platform::http::Server;

// Fields maps the member to the JSON key "did", which the envelope uses when it writes a Did.
struct Did {
  std::string did;
  static constexpr auto Fields() { return std::make_tuple(base::Field("Did", "did", &Did::did)); }
};

TEST(HttpResponse, Envelope) {
  ServeMux mux;
  mux.HandleFunc("/ok", [](Request&, ResponseWriter& w) { platform::http::Response(w, Did{"中<&>"}, {}); });
  mux.HandleFunc("/err", [](Request&, ResponseWriter& w) {
    w.Header().Set("Content-Type", "text/html");  // replaced by the routine
    // On error the data is written as null, and Content-Type is set to application/json again.
    platform::http::Response(w, nullptr, base::Error("resolve node fail"));
  });
  mux.HandleFunc("/map", [](Request&, ResponseWriter& w) {
    // Keys come out in map order, not in the order given.
    platform::http::Response(w, std::map<std::string, int>{{"b", 2}, {"a", 1}}, {});
  });
  mux.HandleFunc("/raw",
                 [](Request&, ResponseWriter& w) { platform::http::Response(w, base::RawJson{R"({"flow":1})"}, {}); });
  mux.HandleFunc("/empty", [](Request&, ResponseWriter& w) { platform::http::EmptyReply(w); });
  // A 2100-byte string checks that a longer body arrives whole and quoted.
  mux.HandleFunc("/big", [](Request&, ResponseWriter& w) { platform::http::Response(w, std::string(2100, 'x'), {}); });
  Server server(mux);
  ASSERT_FALSE(server.Start("127.0.0.1:0"));

  const std::pair<const char*, std::string> cases[] = {
      {"/ok", R"({"code":0,"message":"","data":{"did":"中\u003c\u0026\u003e"}})"},
      {"/err", R"({"code":-1,"message":"resolve node fail","data":null})"},
      {"/map", R"({"code":0,"message":"","data":{"a":1,"b":2}})"},
      {"/raw", R"({"code":0,"message":"","data":{"flow":1}})"},
      {"/big", R"({"code":0,"message":"","data":")" + std::string(2100, 'x') + "\"}"},
  };
  for (const auto& [path, body] : cases) {
    auto r = http_test::Exchange(server.Port(), std::string("GET ") + path + " HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.Get("Content-Type"), "application/json") << path;
    EXPECT_EQ(r.body, body) << path;
  }
  auto empty = http_test::Exchange(server.Port(), "GET /empty HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(empty.status, 200);
  // An empty reply has no body and no Content-Type at all.
  EXPECT_EQ(empty.Get("Content-Length"), "0");
  EXPECT_FALSE(empty.Has("Content-Type"));
  server.Stop();
}

// Local-only routes seen from a caller outside the loopback range: a private
// address in a network namespace of the test's own.
TEST(HttpLocalOnly, ForbiddenOutsideLoopback) {
  std::string failure;
  const std::string skip = testutil::InLoopbackNamespace("10.213.7.1", [&] {
    ServeMux mux;
    // The third argument marks /state local-only; "/" stays open to anyone.
    mux.HandleFunc(
        "/state", [](Request&, ResponseWriter& w) { w.Write("state"); }, true);
    mux.HandleFunc("/", [](Request& req, ResponseWriter& w) { w.Write("page " + req.RemoteAddr()); });
    Server server(mux);
    // ":0" listens on every address, so the namespace's private address reaches it too.
    if (auto err = server.Start(":0")) {
      failure = err.message();
      return;
    }
    auto ask = [&](const char* source, const char* path) {
      http_test::Client c(server.Port(), source, source);
      c.Send(std::string("GET ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
      return c.Read();
    };
    auto remote = ask("10.213.7.1", "/state");
    // A refused caller gets 403 with the forbidden envelope as JSON.
    if (remote.status != 403) failure += "remote /state status " + std::to_string(remote.status) + "; ";
    if (remote.Get("Content-Type") != "application/json") failure += "remote content type; ";
    if (remote.body != R"({"code":-1,"message":"forbidden","data":null})")
      failure += "remote body " + remote.body + "; ";
    auto page = ask("10.213.7.1", "/docs");
    // RemoteAddr carries the caller's address and port, hence the prefix check.
    if (page.status != 200 || !page.body.starts_with("page 10.213.7.1:")) failure += "remote page " + page.body + "; ";
    auto local = ask("127.0.0.1", "/state");
    if (local.status != 200 || local.body != "state") failure += "loopback /state " + local.body + "; ";
    // Other addresses of the 127 range count as loopback too, not only 127.0.0.1.
    auto local2 = ask("127.0.0.2", "/state");
    if (local2.status != 200) failure += "127.0.0.2 /state; ";
    server.Stop();
  });
  if (!skip.empty()) GTEST_SKIP() << skip;
  EXPECT_EQ(failure, "");
}

// A server with a caller check: a loopback caller is trusted only when the
// check accepts its socket's owner, decided once for the whole connection
// when it is accepted; a refused call ends the connection, and a caller off
// loopback is never asked about and stays refused.
TEST(HttpLocalOnly, CallerCheckDecidesOncePerConnection) {
  std::string failure;
  const std::string skip = testutil::InLoopbackNamespace("10.213.7.2", [&] {
    ServeMux mux;
    mux.HandleFunc(
        "/state", [](Request&, ResponseWriter& w) { w.Write("state"); }, true);
    mux.HandleFunc("/", [](Request&, ResponseWriter& w) { w.Write("page"); });
    Server server(mux);
    std::atomic<int> calls{0};
    std::atomic<bool> allow{false};
    // Counts each call; a caller passes only while allow is set and its socket belongs to this
    // process's effective user.
    server.SetCallerCheck([&](uid_t uid) {
      ++calls;
      return allow.load() && uid == ::geteuid();
    });
    if (auto err = server.Start(":0")) {
      failure = err.message();
      return;
    }
    auto get = [](http_test::Client& c, const char* path) {
      c.Send(std::string("GET ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
      auto r = c.Read();
      return std::to_string(r.status) + " " + r.body;
    };
    const std::string forbidden = R"(403 {"code":-1,"message":"forbidden","data":null})";
    {
      http_test::Client c(server.Port(), "127.0.0.1", "127.0.0.1");
      // A route without the flag is served whatever the check says.
      if (get(c, "/docs") != "200 page") failure += "page refused; ";
      if (get(c, "/state") != forbidden) failure += "refused caller served; ";
      if (!c.PeerClosed()) failure += "refused connection kept; ";
      // Two requests on one connection but one call: the check runs when the connection is
      // accepted.
      if (calls != 1) failure += "checked " + std::to_string(calls) + " times on one connection; ";
    }
    allow = true;
    {
      http_test::Client c(server.Port(), "127.0.0.1", "127.0.0.1");
      if (get(c, "/state") != "200 state") failure += "accepted caller refused; ";
      // Turning allow off now has no effect on the open connection, which keeps its first
      // decision.
      allow = false;
      if (get(c, "/state") != "200 state") failure += "decision changed within a connection; ";
      if (calls != 2) failure += "checked " + std::to_string(calls) + " times on two connections; ";
    }
    const int before = calls;
    http_test::Client remote(server.Port(), "10.213.7.2", "10.213.7.2");
    if (get(remote, "/state") != forbidden) failure += "caller off loopback served; ";
    // The check is never asked about a caller off loopback.
    if (calls != before) failure += "checked a caller off loopback; ";
    server.Stop();
  });
  if (!skip.empty()) GTEST_SKIP() << skip;
  EXPECT_EQ(failure, "");
}

}  // namespace
