#include "client/core/ipc_server.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "../platform/http_test_client.h"
#include "conf_agent_test_util.h"
#include "platform/http/response.h"
#include "platform/http/server.h"

namespace {

using namespace conf_agent_test;

// One HTTP exchange with the server on loopback: the whole reply text.
std::string Exchange(uint16_t port, const std::string& method, const std::string& path, const std::string& body,
                     const std::vector<std::string>& headers = {}) {
  http_test::Client c(port);
  if (!c.connected()) return "connect failed";
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  for (const auto& h : headers) req += h + "\r\n";
  req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  c.Send(req);
  return c.ReadToEnd();
}

std::string Body(const std::string& reply) {
  const auto at = reply.find("\r\n\r\n");
  return at == std::string::npos ? "" : reply.substr(at + 4);
}

class IPCServerTest : public ::testing::Test {
 protected:
  void Start(const base::Settings& settings) {
    core::IPCOptions options;
    options.machineID = "0123456789abcdef0123456789abcdef";
    options.agent = FastTiming();
    server_ = std::make_unique<core::IPCServer>(settings, std::move(options));
    server_->Register(mux_);
    http_ = std::make_unique<platform::http::Server>(mux_);
    ASSERT_FALSE(http_->Start("127.0.0.1:0"));
  }
  uint16_t port() const { return http_->Port(); }

  platform::http::ServeMux mux_;
  std::unique_ptr<core::IPCServer> server_;
  std::unique_ptr<platform::http::Server> http_;
};

TEST_F(IPCServerTest, RoutesBeforeAnyActivation) {
  Start(TestSettings("https://127.0.0.1:1"));
  EXPECT_EQ(Body(Exchange(port(), "GET", "/state", "")),
            R"({"code":0,"message":"","data":{"flow":null,"state":"DISCONNECTED"}})");
  EXPECT_EQ(Body(Exchange(port(), "POST", "/deactive", "")), R"({"code":0,"message":"","data":null})");
  const std::string reset = Exchange(port(), "POST", "/reset_token", "", {"Authorization: tok"});
  EXPECT_NE(reset.find("HTTP/1.1 200 OK"), std::string::npos);
  EXPECT_NE(reset.find("Content-Length: 0"), std::string::npos);
  EXPECT_EQ(Body(reset), "");
  EXPECT_EQ(reset.find("Content-Type"), std::string::npos);
}

// Requests that cannot be activated, each answered with code -1 and the text,
// status 200, nothing started.
TEST_F(IPCServerTest, RefusedActivations) {
  int conf_calls = 0;
  TlsServer conf("127.0.0.1", 0, [&](const SeenRequest&) {
    ++conf_calls;
    return Json(R"({"code":200003,"message":"ignored"})");
  });
  // The HTTP-DNS service sends the fallback to the same refusing service.
  TlsServer dns("127.0.0.2", 0, [](const SeenRequest&) { return Json(R"({"ips":["127.0.0.1"]})"); });
  Start(TestSettings("https://" + conf.hostport(), "conf.test:" + std::to_string(conf.port()), {dns.hostport()}));

  struct Case {
    std::string name, body, message;
    int conf_calls;
  };
  const std::vector<Case> cases = {
      {"empty body", "", "unexpected end of JSON input", 0},
      {"wrong type", R"({"node":{"ip":"1.2.3.4","port":"443"}})",
       "json: cannot unmarshal string into Go struct field Node.node.port of type int", 0},
      {"no node", R"({"direct_node":{}})", "invalid request: no node", 0},
      {"short direct cipher", R"({"node":{"ip":"1.2.3.4","port":1},"direct_node":{"10.0.0.0/8":{"ip":"h","cipher":"abcd"}}})",
       "invalid request: cipher of direct node 10.0.0.0/8 is shorter than 5 bytes", 0},
      {"lease refused", R"({"node":{"ip":"1.2.3.4","port":1,"cipher":"x"}})", "<200003> 用户不存在", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    conf_calls = 0;
    const std::string reply = Exchange(port(), "POST", "/active", c.body, {"Authorization: tok"});
    EXPECT_NE(reply.find("HTTP/1.1 200 OK"), std::string::npos);
    EXPECT_NE(reply.find("Content-Type: application/json"), std::string::npos);
    EXPECT_EQ(Body(reply), base::EncodeJson(platform::http::ResponseBody{-1, c.message, {}}));
    EXPECT_EQ(conf_calls, c.conf_calls);
  }
  EXPECT_EQ(Body(Exchange(port(), "GET", "/state", "")),
            R"({"code":0,"message":"","data":{"flow":null,"state":"DISCONNECTED"}})");
}

TEST(DataKey, JoinsCutsAndFills) {
  struct Case {
    std::string cipher;
    uint32_t cluster;
    std::string token, ip, seps, want;
  };
  const std::vector<Case> cases = {
      {"abcdefgh", 7, "tok", "10.0.0.2", "|||", std::string("abcde|7|tok|10.0.0.2") + std::string(12, '\0')},
      {"abcdefgh", 4294967295u, "a-long-access-token-value", "10.0.0.2", "#:;", "abcde#4294967295:a-long-access-t"},
      {"ab", 0, "", "", "|||", std::string("ab|0||") + std::string(26, '\0')},
  };
  for (const auto& c : cases) {
    const auto key = core::dataKey(c.cipher, c.cluster, c.token, c.ip, c.seps);
    ASSERT_EQ(key.size(), 32u);
    EXPECT_EQ(std::string(key.begin(), key.end()), c.want);
  }
}

}  // namespace

namespace {

TEST(DirectPrefix, Matching) {
  struct Case {
    std::string prefix, dst;
    bool match;
  };
  const std::vector<Case> cases = {
      {"10.0.0.0/8", "10.1.2.3", true},
      {"10.1.0.0/16", "10.1.2.3", true},
      {"10.1.2.3/8", "10.200.0.1", true},  // host bits in the prefix do not matter
      {"10.0.0.0/8", "11.0.0.1", false},
      {"0.0.0.0/0", "192.0.2.1", true},
      {"192.0.2.7/32", "192.0.2.7", true},
      {"192.0.2.7/32", "192.0.2.8", false},
      {"10.0.0.0", "10.0.0.1", false},  // no length: does not parse
      {"10.0.0.0/33", "10.0.0.1", false},
      {"not-a-prefix/8", "10.0.0.1", false},
      {"10.0.0.0/8/8", "10.0.0.1", false},
      {"fd00::/8", "10.0.0.1", false},  // an IPv6 prefix never holds an IPv4 destination
  };
  for (const auto& c : cases) {
    EXPECT_EQ(core::DirectPrefix::Parse(c.prefix).Matches(c.dst), c.match) << c.prefix << " " << c.dst;
  }
}

}  // namespace
