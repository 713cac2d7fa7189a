/*
 * Tests the configuration agent's HTTP-DNS fallback: resolveFromHttpDns asks the lookup services
 * in settings order, and the fallback then sends the acquisition request to each address it got
 * back, in turn. Local TLS servers play both the lookup services and the configuration servers.
 * ConfServers puts one configuration server on each address, all on one shared port, so every
 * address is reached with the same Host and certificate name. Each HttpDnsTest records a log mark
 * in SetUp, and TearDown fails the test if any line logged since then holds the access token.
 * Fallback captures stdout, because the fallback prints the address list it is about to try.
 */
#include "client/core/httpdns.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/core/conf_agent.h"
#include "conf_agent_test_util.h"

namespace {

using namespace conf_agent_test;

// The smallest successful lease reply: code 10000 with an ip and a mask, which the tests read back
// from NetworkInfo.
constexpr char kLeaseReply[] = R"({"code":10000,"data":{"ip":"10.8.0.2","uniq_id":"lease-1","mask":16}})";

// Never answers, so the caller only stops waiting when FastTiming's 1500 ms request or lookup
// timeout runs out.
Answer Hang(const SeenRequest&) { return Answer{Answer::kHang, 0, ""}; }

// A lookup service on its own address, with port 0 passed, that answers every request with the
// same body and status.
std::unique_ptr<TlsServer> Dns(const std::string& addr, std::string body, int status = 200) {
  return std::make_unique<TlsServer>(addr, 0, [body, status](const SeenRequest&) { return Json(body, status); });
}

// One configuration-service server per address, all on one port, as one host's
// addresses are. `other_cert` addresses present a certificate for another host.
struct ConfServers {
  std::vector<std::unique_ptr<TlsServer>> servers;
  // Collects the addresses first, then lets SamePortServers build one server per address on a
  // common port; each server gets the handler that is paired with its address.
  ConfServers(const std::vector<std::pair<std::string, https_test::Handler>>& by_addr,
              const std::string& other_cert_addr = "") {
    std::vector<std::string> addrs;
    for (const auto& [a, h] : by_addr) addrs.push_back(a);
    servers = https_test::SamePortServers(addrs, [&](const std::string& a, uint16_t port) {
      const https_test::Handler* h = nullptr;
      for (const auto& [addr, handler] : by_addr) {
        if (addr == a) h = &handler;
      }
      // The default empty other_cert_addr matches no address, so every server then presents the
      // normal test certificate.
      if (a == other_cert_addr) {
        return std::make_unique<TlsServer>(a, port, TestCerts().other_cert, TestCerts().other_key, *h);
      }
      return std::make_unique<TlsServer>(a, port, *h);
    });
  }
  // Every server shares this port, so the first one stands for all; `by_addr` must hold at least
  // one address.
  uint16_t port() const { return servers[0]->port(); }
  // This is used as conf_host, so the fallback dials each resolved address at this port and sends
  // this value as Host.
  std::string host() const { return "conf.test:" + std::to_string(port()); }
  TlsServer& at(size_t i) { return *servers.at(i); }
};

class HttpDnsTest : public ::testing::Test {
 protected:
  void SetUp() override { mark_ = LogLines::Get().Mark(); }
  // The token must never reach the log; any line since the mark that holds kToken fails the test.
  void TearDown() override { EXPECT_TRUE(LogLines::Get().With(mark_, kToken).empty()); }

  // Runs the fallback for the acquisition path; fills `out` with what it printed.
  base::Error Fallback(const base::Settings& settings, common::NetworkInfo& info, std::string& out,
                       const std::string& token = kToken) {
    // A fresh agent for each call; FastTiming's default one-hour renewal keeps renewal requests
    // out of these tests.
    ConfAgent agent(settings, kMachineId, FastTiming());
    agent.SetAccessToken(token);
    // The fallback prints the resolved list as "[a b]\n"; the tests compare that text.
    testing::internal::CaptureStdout();
    base::Error err = agent.doRequestWithHTTPDnsResolver("GET", settings.conf_host, kAcquireTarget,
                                                         core::DecodeInto(info), std::nullopt);
    out = testing::internal::GetCapturedStdout();
    return err;
  }
  std::vector<std::string> Warnings(const std::string& text) const { return LogLines::Get().With(mark_, text); }

  size_t mark_ = 0;
  // The proxy variables as ProxyVars() gives them, held for the whole test;
  // EnvironmentProxyCarriesTheLookupsOnly puts its own proxy on top.
  https_test::ScopedEnv no_proxy_{https_test::ProxyVars()};
};

TEST_F(HttpDnsTest, LookupAsksTheServiceAddressesInOrderUntilOneListsAddresses) {
  auto empty = Dns("127.0.0.2", R"({"host":"conf.test","ips":[],"ttl":60})");
  auto garbage = Dns("127.0.0.3", "no json here");
  auto error_status = Dns("127.0.0.4", R"({"ips":["127.0.0.6","127.0.0.7"],"ttl":60,"origin_ttl":60})", 500);
  auto unused = Dns("127.0.0.5", R"({"ips":["127.0.0.9"]})");
  auto settings = TestSettings("https://127.0.0.1:1", "conf.test",
                               {empty->hostport(), garbage->hostport(), error_status->hostport(), unused->hostport()});

  EXPECT_EQ(core::resolveFromHttpDns(settings, "conf.test", 2s), (std::vector<std::string>{"127.0.0.6", "127.0.0.7"}));
  for (auto* s : {empty.get(), garbage.get(), error_status.get()}) {
    auto seen = s->requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    // The path is built from httpdns_account 100000 and the host name.
    EXPECT_EQ(seen[0].target, "/100000/d?host=conf.test");
    // Starts true so that the check below proves Header cleared it.
    bool found = true;
    seen[0].Header("Authorization", &found);
    EXPECT_FALSE(found);  // none of the agent's headers
  }
  EXPECT_EQ(unused->count(), 0u);
  EXPECT_TRUE(LogLines::Get().Since(mark_).empty());
}

// Every lookup fails in a different way: refused, hanging until the timeout, an empty list, and a
// string where a list belongs. Acquire gives up with "resolve from https fail", prints nothing,
// and never reaches the configuration server. Each failing service is asked only once.
TEST_F(HttpDnsTest, NoAddressFromAnyServiceMeansNoRequest) {
  https_test::RefusingPort refusing("127.0.0.2");
  TlsServer hanging("127.0.0.3", 0, Hang);
  auto empty = Dns("127.0.0.4", R"({"ips":[]})");
  auto wrong_type = Dns("127.0.0.5", R"({"ips":"127.0.0.6"})");
  ConfServers conf({{"127.0.0.6", [](const SeenRequest&) { return Json(kLeaseReply); }}});
  // The direct server refuses connections, which sends Acquire into the fallback.
  https_test::RefusingPort direct("127.0.0.1");
  auto settings = TestSettings(
      "https://127.0.0.1:" + std::to_string(direct.port()), conf.host(),
      {"127.0.0.2:" + std::to_string(refusing.port()), hanging.hostport(), empty->hostport(), wrong_type->hostport()});

  auto agent = core::NewConfAgent(settings, kMachineId, FastTiming());
  agent->SetAccessToken(kToken);
  testing::internal::CaptureStdout();
  auto [info, err] = agent->Acquire();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(err.message(), "resolve from https fail");
  EXPECT_EQ(info, nullptr);
  EXPECT_EQ(out, "");
  EXPECT_EQ(conf.at(0).count(), 0u);
  EXPECT_EQ(hanging.count(), 1u);
  EXPECT_EQ(empty->count(), 1u);
  EXPECT_EQ(wrong_type->count(), 1u);
  // The direct failure is logged once, as a warning.
  EXPECT_EQ(Warnings("request direct fail: Get \"https://127.0.0.1:").size(), 1u);
}

TEST_F(HttpDnsTest, RefusingAddressIsPassedForTheNext) {
  ConfServers conf({{"127.0.0.7", [](const SeenRequest&) { return Json(kLeaseReply); }}});
  // Nothing listens on 127.0.0.19, so its connection is refused.
  auto dns = Dns("127.0.0.2", R"({"ips":["127.0.0.19","127.0.0.7"]})");
  auto settings = TestSettings("https://127.0.0.1:1", conf.host(), {dns->hostport()});

  common::NetworkInfo info;
  std::string out;
  base::Error err = Fallback(settings, info, out);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(info.Ip, "10.8.0.2");
  EXPECT_EQ(info.Mask, 16);
  // The printed list still holds the refused address, in the order the service gave it.
  EXPECT_EQ(out, "[127.0.0.19 127.0.0.7]\n");
  std::string port = std::to_string(conf.port());
  EXPECT_EQ(
      Warnings("request fail: Get \"https://conf.test:" + port +
               "/api/v1/tunnel/lumora/network/acquire\": dial tcp 127.0.0.19:" + port + ": connect: connection refused")
          .size(),
      1u);

  auto seen = conf.at(0).requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, kAcquireTarget);
  // Host carries conf_host with its port, not the address that was dialled.
  EXPECT_EQ(seen[0].Header("Host"), "conf.test:" + port);
  EXPECT_EQ(seen[0].Header("Authorization"), kToken);
  EXPECT_EQ(seen[0].Header("X-DID"), kMachineId);
  EXPECT_EQ(seen[0].Header("X-NAME"), core::hostName());
  EXPECT_EQ(seen[0].Header("X-PLATFORM"), "darwin");
}

TEST_F(HttpDnsTest, CertificateForAnotherHostIsPassedForTheNext) {
  auto ok = [](const SeenRequest&) { return Json(kLeaseReply); };
  ConfServers conf({{"127.0.0.6", ok}, {"127.0.0.7", ok}}, /*other_cert_addr=*/"127.0.0.6");
  auto dns = Dns("127.0.0.2", R"({"ips":["127.0.0.6","127.0.0.7"]})");
  common::NetworkInfo info;
  std::string out;
  base::Error err = Fallback(TestSettings("https://127.0.0.1:1", conf.host(), {dns->hostport()}), info, out);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(conf.at(0).count(), 0u);
  EXPECT_EQ(conf.at(1).count(), 1u);
  EXPECT_EQ(Warnings("tls: failed to verify certificate").size(), 1u);
  EXPECT_EQ(Warnings("request fail: ").size(), 1u);
}

// Answers that end the fallback at once, whatever addresses are left.
TEST_F(HttpDnsTest, ServiceVerdictsStopAtTheFirstAddress) {
  // Each case is a verdict that ends the fallback: a service error code, a data field of the wrong
  // type, and a token with CRLF in it, which cannot become a header. The second address is never
  // asked.
  struct Case {
    std::string name, reply, token, want;
  } cases[] = {
      {"code 200001", R"({"code":200001,"message":"bad org"})", kToken, "<200001> 无效的企业标识"},
      {"data of the wrong type", R"({"code":10000,"data":{"mask":"16"}})", kToken,
       "json: cannot unmarshal string into Go struct field NetworkInfo.mask of type int"},
      {"request cannot be built", kLeaseReply, "tok\r\nX-Evil: 1",
       "net/http: invalid header field value for \"Authorization\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string reply = c.reply;
    ConfServers conf({{"127.0.0.6", [reply](const SeenRequest&) { return Json(reply); }},
                      {"127.0.0.7", [](const SeenRequest&) { return Json(kLeaseReply); }}});
    auto dns = Dns("127.0.0.2", R"({"ips":["127.0.0.6","127.0.0.7"]})");
    common::NetworkInfo info;
    std::string out;
    // Each case gets new servers and a new agent, so request counts start from zero.
    base::Error err = Fallback(TestSettings("https://127.0.0.1:1", conf.host(), {dns->hostport()}), info, out, c.token);
    EXPECT_EQ(err.message(), c.want);
    EXPECT_EQ(out, "[127.0.0.6 127.0.0.7]\n");
    // A request that cannot be built is never sent, so even the first address sees nothing.
    EXPECT_EQ(conf.at(0).count(), c.name == "request cannot be built" ? 0u : 1u);
    EXPECT_EQ(conf.at(1).count(), 0u);
    // The injected header text never reaches the log.
    EXPECT_TRUE(Warnings("X-Evil").empty());
  }
}

// Four addresses fail in four ways: status 503, a body that is not JSON, a body cut short, and no
// answer. Each failure is logged once, and then the fallback reports "try fallback request fail".
TEST_F(HttpDnsTest, EveryAddressFailingEndsInTryFallbackRequestFail) {
  ConfServers conf({{"127.0.0.6", [](const SeenRequest&) { return Json(kLeaseReply, 503); }},
                    {"127.0.0.7", [](const SeenRequest&) { return Json("<html>"); }},
                    {"127.0.0.8",
                     [](const SeenRequest&) {
                       // Status 200 with a partial body and then the end of the connection, which
                       // the reader reports as unexpected EOF.
                       return Answer{Answer::kTruncate, 200, "{\"code\""};
                     }},
                    {"127.0.0.9", Hang}});
  auto dns = Dns("127.0.0.2", R"({"ips":["127.0.0.6","127.0.0.7","127.0.0.8","127.0.0.9"]})");
  common::NetworkInfo info;
  std::string out;
  base::Error err = Fallback(TestSettings("https://127.0.0.1:1", conf.host(), {dns->hostport()}), info, out);
  EXPECT_EQ(err.message(), "try fallback request fail");
  EXPECT_EQ(out, "[127.0.0.6 127.0.0.7 127.0.0.8 127.0.0.9]\n");
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(conf.at(i).count(), 1u) << i;
  EXPECT_EQ(Warnings("unexpected status 503").size(), 1u);
  EXPECT_EQ(Warnings("invalid response invalid character '<' looking for beginning of value").size(), 1u);
  EXPECT_EQ(Warnings("read response fail: unexpected EOF").size(), 1u);
  EXPECT_EQ(Warnings("request fail: Get \"https://" + conf.host() +
                     "/api/v1/tunnel/lumora/network/acquire\": context deadline exceeded")
                .size(),
            1u);
}

// Replies that never end are read up to the size limit only: a lookup service
// that sends one is passed over, and an address that sends one fails like a
// reply that is not JSON.
TEST_F(HttpDnsTest, EndlessRepliesArePassedOverAtTheSizeLimit) {
  // A JSON opening with an unclosed string that never ends; it serves both as a lookup reply and
  // as a configuration reply.
  auto endless = [](const SeenRequest&) { return Answer{Answer::kEndless, 200, R"({"ips":["127.0.0.9"],"x":")"}; };
  ConfServers conf({{"127.0.0.6", endless}, {"127.0.0.7", [](const SeenRequest&) { return Json(kLeaseReply); }}});
  TlsServer endlessDns("127.0.0.2", 0, endless);
  auto dns = Dns("127.0.0.3", R"({"ips":["127.0.0.6","127.0.0.7"]})");
  common::NetworkInfo info;
  std::string out;
  // Resets the high-water mark, so the difference measures only what the fallback adds. The 64 MiB
  // and 5 s bounds show that reading stops at a size limit.
  const size_t before = PeakRss(true);
  const auto start = std::chrono::steady_clock::now();
  base::Error err =
      Fallback(TestSettings("https://127.0.0.1:1", conf.host(), {endlessDns.hostport(), dns->hostport()}), info, out);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_LT(PeakRss(false) - before, size_t{64} << 20);
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(info.Ip, "10.8.0.2");
  EXPECT_EQ(out, "[127.0.0.6 127.0.0.7]\n");
  // Only the configuration address that sent the endless reply is logged; the endless lookup
  // service is passed over.
  EXPECT_EQ(Warnings("invalid response unexpected end of JSON input").size(), 1u);
}

// The direct server answers code 200005, and the agent then goes to the fallback. Only the lookup
// service's address passes through the CONNECT proxy; the direct request and the fallback's
// configuration request go without it.
TEST_F(HttpDnsTest, EnvironmentProxyCarriesTheLookupsOnly) {
  https_test::ConnectProxy proxy;
  std::string proxy_url = proxy.url();
  https_test::ScopedEnv env(https_test::ProxyVars(proxy_url.c_str()));
  ConfServers conf({{"127.0.0.6", [](const SeenRequest&) { return Json(kLeaseReply); }}});
  TlsServer direct("127.0.0.1", 0, [](const SeenRequest&) { return Json(R"({"code":200005})"); });
  auto dns = Dns("127.0.0.2", R"({"ips":["127.0.0.6"]})");

  auto agent = core::NewConfAgent(TestSettings("https://" + direct.hostport(), conf.host(), {dns->hostport()}),
                                  kMachineId, FastTiming());
  agent->SetAccessToken(kToken);
  testing::internal::CaptureStdout();
  auto [info, err] = agent->Acquire();
  // The printed list is not checked here.
  testing::internal::GetCapturedStdout();
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(info->Ip, "10.8.0.2");
  EXPECT_EQ(direct.count(), 1u);
  EXPECT_EQ(conf.at(0).count(), 1u);
  EXPECT_EQ(proxy.targets(), std::vector<std::string>{dns->hostport()});
}

}  // namespace
