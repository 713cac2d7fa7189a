/*
 * Tests platform::https::Do against loopback TLS test servers. Each test starts one or more
 * TlsServer instances with a handler that builds the answer, makes a Request through Get, calls
 * Do, and then checks the Reply's err, built, status, body and body_err together with what the
 * server recorded through requests() and count(). Every server is given port 0, and the tests read
 * the real port back through port() or hostport(). Error texts are matched exactly or as prefixes,
 * so their wording is part of what is tested.
 */
#include "platform/https/client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "https_test_server.h"

namespace {

using namespace std::chrono_literals;
using https_test::Answer;
using https_test::Json;
using https_test::SeenRequest;
using https_test::TestCerts;
using https_test::TlsServer;
using platform::https::Do;
using platform::https::Reply;
using platform::https::Request;

// Base request for every test: the URL, the test CA file so the servers' certificates can be
// verified, and a 5 second timeout. Method, headers and proxy mode keep Request's defaults until a
// test changes them.
Request Get(const std::string& url) {
  Request r;
  r.url = url;
  r.ca_file = TestCerts().ca;
  r.timeout = 5s;
  return r;
}

std::string Url(const TlsServer& s, const std::string& path = "/x") { return "https://" + s.hostport() + path; }

TEST(HttpsClient, GetSendsHeadersInOrderAndReturnsStatusAndBody) {
  TlsServer server("127.0.0.1", 0, [](const SeenRequest&) { return Json(R"({"ok":true})", 201); });
  Request req = Get(Url(server, "/a/b?c=d"));
  // The empty Authorization value must still be sent, and all four headers must arrive in this
  // order.
  req.headers = {{"Authorization", ""}, {"X-DID", "id-1"}, {"X-NAME", "box"}, {"X-PLATFORM", "darwin"}};
  Reply reply = Do(req);

  ASSERT_FALSE(reply.err) << reply.err.message();
  EXPECT_EQ(reply.status, 201);
  EXPECT_EQ(reply.body, R"({"ok":true})");
  EXPECT_FALSE(reply.body_err);
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/a/b?c=d");
  std::vector<std::string> ours;
  for (const auto& [k, v] : seen[0].headers) {
    // rfind(prefix, 0) == 0 is a starts-with test. It keeps only the headers set here, so any
    // header the client adds by itself does not affect the comparison.
    if (k.rfind("X-", 0) == 0 || k == "Authorization") ours.push_back(k + "=" + v);
  }
  EXPECT_EQ(ours, (std::vector<std::string>{"Authorization=", "X-DID=id-1", "X-NAME=box", "X-PLATFORM=darwin"}));
  bool found = false;
  // A GET without a body must carry no Content-Type.
  seen[0].Header("Content-Type", &found);
  EXPECT_FALSE(found);
}

TEST(HttpsClient, BodyIsSentWithoutContentTypeUnlessOneIsGiven) {
  TlsServer server("127.0.0.1", 0, [](const SeenRequest&) { return Json("{}"); });
  Request req = Get(Url(server));
  req.method = "POST";
  // The length constructor keeps the embedded NUL. The body is 10 bytes, which the Content-Length
  // check below relies on.
  req.body = std::string("{\"a\":\"\0b\"}", 10);
  ASSERT_FALSE(Do(req).err);
  req.content_type = "application/x-www-form-urlencoded";
  req.body = "a=1&b=2";
  ASSERT_FALSE(Do(req).err);

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  // found starts as true, so EXPECT_FALSE only passes if Header really cleared it.
  bool found = true;
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].body, std::string("{\"a\":\"\0b\"}", 10));
  EXPECT_EQ(seen[0].Header("Content-Length"), "10");
  seen[0].Header("Content-Type", &found);
  EXPECT_FALSE(found);
  seen[0].Header("Expect", &found);
  EXPECT_FALSE(found);
  EXPECT_EQ(seen[1].body, "a=1&b=2");
  EXPECT_EQ(seen[1].Header("Content-Type"), "application/x-www-form-urlencoded");
}

TEST(HttpsClient, HeaderValueWithLineBreakOrNulIsRefusedAndNothingIsSent) {
  TlsServer server("127.0.0.1", 0, [](const SeenRequest&) { return Json("{}"); });
  // The values hold CR+LF, a lone LF, a lone CR and a NUL. The last one needs the length
  // constructor to keep its NUL.
  for (std::string bad :
       {std::string("tok\r\nX-Evil: 1"), std::string("tok\nx"), std::string("tok\rx"), std::string("tok\0x", 5)}) {
    Request req = Get(Url(server));
    req.headers = {{"X-DID", "fine"}, {"Authorization", bad}};
    Reply reply = Do(req);
    ASSERT_TRUE(reply.err);
    // built stays false because the request is refused before any connection is made. The count of
    // 0 at the end confirms that none of the five requests reached the server.
    EXPECT_FALSE(reply.built);
    EXPECT_EQ(reply.err.message(), "net/http: invalid header field value for \"Authorization\"");
  }
  Request req = Get(Url(server));
  req.headers = {{"Bad Name", "v"}};
  EXPECT_EQ(Do(req).err.message(), "net/http: invalid header field name \"Bad Name\"");
  EXPECT_EQ(server.count(), 0u);
}

TEST(HttpsClient, RequestsThatCannotBeBuilt) {
  struct Case {
    std::string method, url, want;
  } cases[] = {
      {"GET", "https://exa mple/", "parse \"https://exa mple/\": "},
      {"GE T", "https://127.0.0.1:1/", "net/http: invalid method \"GE T\""},
      {"GET", "ftp://127.0.0.1/", "Get \"ftp://127.0.0.1/\": unsupported protocol scheme \"ftp\""},
  };
  // Each expected text is checked as a prefix. The parse case fixes only the text up to the colon.
  for (const auto& c : cases) {
    Request req = Get(c.url);
    req.method = c.method;
    Reply reply = Do(req);
    EXPECT_FALSE(reply.built) << c.url;
    EXPECT_EQ(reply.err.message().rfind(c.want, 0), 0u) << reply.err.message();
  }
}

// Each failure of the exchange and the text it reads as.
TEST(HttpsClient, TransportFailures) {
  https_test::RefusingPort refusing("127.0.0.1");
  TlsServer self_signed("127.0.0.1", 0, TestCerts().self_cert, TestCerts().self_key,
                        [](const SeenRequest&) { return Json("{}"); });
  TlsServer other_host("127.0.0.1", 0, TestCerts().other_cert, TestCerts().other_key,
                       [](const SeenRequest&) { return Json("{}"); });
  // kHang makes the server send nothing, so the client can only end the exchange through its
  // timeout.
  TlsServer hanging("127.0.0.1", 0, [](const SeenRequest&) { return Answer{Answer::kHang, 0, ""}; });

  std::string refused_url = "https://127.0.0.1:" + std::to_string(refusing.port()) + "/x";
  struct Case {
    std::string name, url, want_prefix;
  } cases[] = {
      {"refused", refused_url,
       "Get \"" + refused_url + "\": dial tcp 127.0.0.1:" + std::to_string(refusing.port()) +
           ": connect: connection refused"},
      {"self-signed", Url(self_signed), "Get \"" + Url(self_signed) + "\": tls: failed to verify certificate: "},
      {"other host", Url(other_host), "Get \"" + Url(other_host) + "\": tls: failed to verify certificate: "},
      {"time-out", Url(hanging),
       "Get \"" + Url(hanging) + "\": context deadline exceeded (Client.Timeout exceeded while awaiting headers)"},
  };
  for (const auto& c : cases) {
    Request req = Get(c.url);
    // Each case gets 400 ms and must finish within 3 s. For the hanging server this shows that the
    // timeout is kept. built stays true and status stays 0, because the request was built but no
    // status line ever arrived.
    req.timeout = 400ms;
    auto start = std::chrono::steady_clock::now();
    Reply reply = Do(req);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << c.name;
    ASSERT_TRUE(reply.err) << c.name;
    EXPECT_TRUE(reply.built) << c.name;
    EXPECT_EQ(reply.status, 0) << c.name;
    EXPECT_EQ(reply.err.message().rfind(c.want_prefix, 0), 0u) << c.name << ": " << reply.err.message();
  }
  // Certificate verification fails before any request reaches these handlers.
  EXPECT_EQ(self_signed.count(), 0u);
  EXPECT_EQ(other_host.count(), 0u);
}

TEST(HttpsClient, BodyThatBreaksOffAfterTheStatus) {
  // The status line and a cut-off body "{\"co" are sent. The exchange itself succeeds, and the
  // break shows only in body_err.
  TlsServer server("127.0.0.1", 0, [](const SeenRequest&) { return Answer{Answer::kTruncate, 200, "{\"co"}; });
  Reply reply = Do(Get(Url(server)));
  ASSERT_FALSE(reply.err) << reply.err.message();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body_err.message(), "unexpected EOF");
}

TEST(HttpsClient, ConnectToKeepsTheHostForTlsAndHeaders) {
  TlsServer good("127.0.0.3", 0, [](const SeenRequest&) { return Json("{}"); });
  TlsServer wrong_cert("127.0.0.4", 0, TestCerts().other_cert, TestCerts().other_key,
                       [](const SeenRequest&) { return Json("{}"); });

  Request req = Get("https://conf.test:" + std::to_string(good.port()) + "/p");
  req.connect_to = {{"conf.test", "", "127.0.0.3", ""}};
  Reply reply = Do(req);
  ASSERT_FALSE(reply.err) << reply.err.message();
  ASSERT_EQ(good.count(), 1u);
  // The Host header still names conf.test and the URL's port, not the address that was dialled.
  EXPECT_EQ(good.requests()[0].Header("Host"), "conf.test:" + std::to_string(good.port()));

  // A mapping for another host leaves the request alone.
  req = Get("https://127.0.0.3:" + std::to_string(good.port()) + "/p");
  req.connect_to = {{"conf.test", "", "127.0.0.4", std::to_string(wrong_cert.port())}};
  EXPECT_FALSE(Do(req).err);
  EXPECT_EQ(good.count(), 2u);

  // The certificate is still checked against conf.test.
  req = Get("https://conf.test:" + std::to_string(wrong_cert.port()) + "/p");
  req.connect_to = {{"conf.test", "", "127.0.0.4", ""}};
  reply = Do(req);
  ASSERT_TRUE(reply.err);
  EXPECT_NE(reply.err.message().find("tls: failed to verify certificate"), std::string::npos) << reply.err.message();
  EXPECT_EQ(wrong_cert.count(), 0u);
}

TEST(HttpsClient, ProxyFromTheEnvironmentOnlyWhenAsked) {
  https_test::ConnectProxy proxy;
  TlsServer server("127.0.0.1", 0, [](const SeenRequest&) { return Json("{}"); });
  std::string proxy_url = proxy.url();
  // ScopedEnv sets the proxy variables only for the scope of this test.
  https_test::ScopedEnv env(https_test::ProxyVars(proxy_url.c_str()));

  Request req = Get(Url(server));
  // With the default mode, the environment is ignored and the proxy records no target.
  ASSERT_FALSE(Do(req).err);  // kNone by default
  EXPECT_TRUE(proxy.targets().empty());

  req.proxy = platform::https::ProxyMode::kEnvironment;
  Reply reply = Do(req);
  ASSERT_FALSE(reply.err) << reply.err.message();
  // Only the second request goes through the proxy, which records the server's host:port as its
  // target. Both requests still reach the server.
  EXPECT_EQ(proxy.targets(), std::vector<std::string>{server.hostport()});
  EXPECT_EQ(server.count(), 2u);
}

TEST(HttpsClientConcurrency, ParallelRequests) {
  // The handler echoes X-N back as the body, so each thread can tell whether it got its own reply
  // back.
  TlsServer server("127.0.0.1", 0, [](const SeenRequest& r) { return Json(r.Header("X-N")); });
  std::vector<std::thread> threads;
  std::vector<std::string> got(8);
  for (int i = 0; i < 8; ++i) {
    // Each thread writes only its own element of got. That vector is sized before any thread
    // starts, so no lock is needed.
    threads.emplace_back([&, i] {
      Request req = Get(Url(server));
      req.headers = {{"X-N", std::to_string(i)}};
      Reply reply = Do(req);
      got[i] = reply.err ? reply.err.message() : reply.body;
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 8; ++i) EXPECT_EQ(got[i], std::to_string(i));
}

}  // namespace
