/*
 * Drives the configuration agent against local HTTPS servers that record every request and answer
 * as each test says. The tests cover one direct request's outcomes, a reply size limit, the
 * headers sent, the error-code table, and Acquire's direct path and its resolver fallback. They
 * also cover the renewal thread started by NewConfAgent. The fixture remembers the log position at
 * SetUp, so each test inspects only its own log lines and checks that the token never appears.
 */
#include "client/core/conf_agent.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "conf_agent_test_util.h"

namespace {

using namespace conf_agent_test;

// A complete lease reply body used by the success and renewal cases. Its "color" member is not a
// field of the record.
constexpr char kLease[] =
    R"({"ip":"10.8.0.2","gateway":"10.8.0.1","mask":16,"dns":["10.8.0.53"],"routes":["10.0.0.0/8"],)"
    R"("uniq_id":"lease-1","expired_at":1700000000,"mtu":1400,"cluster_id":4294967295,"color":"blue"})";

std::string Base(const TlsServer& s) { return "https://" + s.hostport(); }

class ConfAgentTest : public ::testing::Test {
 protected:
  void SetUp() override { mark_ = LogLines::Get().Mark(); }
  void TearDown() override {
    // The access token never reaches a log line.
    EXPECT_TRUE(LogLines::Get().With(mark_, kToken).empty());
  }
  size_t mark_ = 0;
};

// The outcomes of one direct request, each from a real server (or none).
TEST_F(ConfAgentTest, DirectRequestOutcomes) {
  const std::string lease_name = "NetworkInfo";
  struct Case {
    std::string name;
    std::function<Answer(const SeenRequest&)> answer;  // empty: see `server`
    std::string want_err;  // "" success; else the exact text, or a prefix when ending in "*"
    std::string want_ip;
    // How the case's server is set up: normal, a port that refuses connections, or a certificate
    // that must fail verification.
    enum Server { kNormal, kRefusing, kSelfSigned, kOtherHost } server = kNormal;
  };
  auto reply = [](std::string body, int status = 200) {
    return [body, status](const SeenRequest&) { return Json(body, status); };
  };
  std::vector<Case> cases = {
      {"success", reply(std::string(R"({"code":10000,"data":)") + kLease + R"(,"message":"ok"})"), "", "10.8.0.2"},
      {"null data", reply(R"({"code":10000,"data":null})"), "", ""},
      {"missing data", reply(R"({"code":10000,"message":"no data"})"), "", ""},
      {"status 503", reply(std::string(R"({"code":10000,"data":)") + kLease + "}", 503), "http error: 503", ""},
      {"not JSON", reply("<html>busy</html>"), "invalid character '<' looking for beginning of value", ""},
      {"wrong member type", reply(R"({"code":10000,"data":{"ip":"10.8.0.9","mask":"16"}})"),
       "json: cannot unmarshal string into Go struct field NetworkInfo.mask of type int", "10.8.0.9"},
      {"unknown code", reply(R"({"code":123,"message":"what"})"), "<123> 未知错误", ""},
      {"no code", reply(R"({"data":{"ip":"10.8.0.9"}})"), "<0> 未知错误", ""},
      {"code 200003", reply(R"({"code":200003,"message":"user gone","data":null})"), "<200003> 用户不存在", ""},
      {"truncated body",
       [](const SeenRequest&) {
         return Answer{Answer::kTruncate, 200, R"({"code":10000)"};
       },
       "unexpected EOF", ""},
      {"endless body",
       [](const SeenRequest&) {
         return Answer{Answer::kEndless, 200, R"({"code":10000,"data":)"};
       },
       "unexpected end of JSON input", ""},
      {"whole reply followed by endless blanks",
       [](const SeenRequest&) {
         return Answer{Answer::kEndless, 200, R"({"code":10000,"data":null})"};
       },
       "unexpected end of JSON input", ""},
      {"reply over the size limit",
       reply(R"({"code":10000,"data":{"ip":"10.8.0.2","pad":")" + std::string(core::kMaxReplySize, 'x') + R"("}})"),
       "unexpected end of JSON input", ""},
      {"time-out",
       [](const SeenRequest&) {
         return Answer{Answer::kHang, 0, ""};
       },
       "Get \"{base}/api/v1/tunnel/lumora/network/acquire\": context deadline exceeded*", ""},
      {"refused", nullptr, "Get \"{base}/api/v1/tunnel/lumora/network/acquire\": dial tcp *", "", Case::kRefusing},
      {"self-signed certificate", reply(R"({"code":10000})"),
       "Get \"{base}/api/v1/tunnel/lumora/network/acquire\": tls: failed to verify certificate: *", "",
       Case::kSelfSigned},
      {"certificate for another host", reply(R"({"code":10000})"),
       "Get \"{base}/api/v1/tunnel/lumora/network/acquire\": tls: failed to verify certificate: *", "",
       Case::kOtherHost},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<TlsServer> server;
    std::unique_ptr<https_test::RefusingPort> refusing;
    std::string base;
    switch (c.server) {
      case Case::kNormal: server = std::make_unique<TlsServer>("127.0.0.1", 0, c.answer); break;
      case Case::kSelfSigned:
        server = std::make_unique<TlsServer>("127.0.0.1", 0, TestCerts().self_cert, TestCerts().self_key, c.answer);
        break;
      case Case::kOtherHost:
        server = std::make_unique<TlsServer>("127.0.0.1", 0, TestCerts().other_cert, TestCerts().other_key, c.answer);
        break;
      case Case::kRefusing: refusing = std::make_unique<https_test::RefusingPort>("127.0.0.1"); break;
    }
    // The refusing port gives a real address where nothing answers, so the dial error text can be
    // checked.
    base = server ? Base(*server) : "https://127.0.0.1:" + std::to_string(refusing->port());

    ConfAgent agent(TestSettings(base), kMachineId, FastTiming());
    agent.SetAccessToken(kToken);
    common::NetworkInfo info;
    auto start = std::chrono::steady_clock::now();
    base::Error err = agent.doRequest("GET", base + kAcquireTarget, core::DecodeInto(info), std::nullopt);
    // Every case, including the one whose server hangs, must end within the short time-outs of
    // FastTiming.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

    std::string want = c.want_err;
    // The expected error text names the request URL, which holds this case's server port, so the
    // placeholder is filled with the actual base.
    if (size_t at = want.find("{base}"); at != std::string::npos) want.replace(at, 6, base);
    if (want.empty()) {
      EXPECT_FALSE(err) << err.message();
    } else if (want.back() == '*') {
      want.pop_back();
      // Dial and certificate errors end in system-dependent detail, so only the text up to the "*"
      // is compared.
      EXPECT_EQ(err.message().substr(0, want.size()), want) << err.message();
    } else {
      EXPECT_EQ(err.message(), want);
    }
    // A type error in one member still leaves members decoded before it: "wrong member type" keeps
    // ip 10.8.0.9.
    EXPECT_EQ(info.Ip, c.want_ip);
    if (c.name == "success") {
      EXPECT_EQ(base::Sprintf("%+v", info),
                "{Ip:10.8.0.2 Gateway:10.8.0.1 Mask:16 DNS:[10.8.0.53] Routes:[10.0.0.0/8] UniqId:lease-1 "
                "ExpiredAt:1700000000 MTU:1400 ClusterID:4294967295}");
    }
    if (c.server == Case::kSelfSigned || c.server == Case::kOtherHost) {
      // Certificate verification fails before any request is sent, so the handler sees nothing.
      EXPECT_EQ(server->count(), 0u);
    }
  }
}

// A service that answers 200 and never stops sending costs the activation
// neither its time-outs nor memory: the reply is read up to the limit and fails
// like a reply that is not JSON.
TEST_F(ConfAgentTest, EndlessReplyFailsAtTheSizeLimitWithBoundedMemory) {
  TlsServer server("127.0.0.1", 0, [](const SeenRequest&) {
    return Answer{Answer::kEndless, 200, R"({"code":10000,"data":")"};
  });
  core::ConfAgent::Timing timing = FastTiming();
  // The request time-out is set far above the 5-second bound checked below, so the reply size
  // limit, not the time-out, must end the read.
  timing.request_timeout = std::chrono::seconds(20);
  ConfAgent agent(TestSettings(Base(server)), kMachineId, timing);
  agent.SetAccessToken(kToken);
  const size_t before = PeakRss(true);
  const auto start = std::chrono::steady_clock::now();
  auto [info, err] = agent.Acquire();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // Peak memory may grow by less than 64 MiB (64 << 20 bytes) during Acquire, however long the
  // server keeps sending.
  EXPECT_LT(PeakRss(false) - before, size_t{64} << 20);
  EXPECT_EQ(info, nullptr);
  // After the direct request fails, Acquire tries its resolver fallback and returns that path's
  // error.
  EXPECT_EQ(err.message(), "resolve from https fail");
  EXPECT_EQ(LogLines::Get().With(mark_, "request direct fail: unexpected end of JSON input, try https resolver").size(),
            1u);
}

TEST_F(ConfAgentTest, EveryRequestCarriesTheFourHeadersInOrder) {
  TlsServer server("127.0.0.1", 0, [](const SeenRequest&) { return Json(R"({"code":10000,"data":null})"); });
  ConfAgent agent(TestSettings(Base(server)), kMachineId, FastTiming());
  // Without a token the Authorization header is still sent, but empty.
  ASSERT_FALSE(agent.doRequest("GET", Base(server) + kAcquireTarget, nullptr, std::nullopt));  // empty token
  agent.SetAccessToken(kToken);
  ASSERT_FALSE(agent.Renew("10.8.0.2", "lease-1"));

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  for (size_t i = 0; i < seen.size(); ++i) {
    std::vector<std::string> names;
    for (const auto& [k, v] : seen[i].headers) {
      if (k == "Authorization" || k.rfind("X-", 0) == 0) names.push_back(k);
    }
    // Only Authorization and X- headers are kept, so the check is about their order among
    // themselves, whatever other headers surround them.
    EXPECT_EQ(names, (std::vector<std::string>{"Authorization", "X-DID", "X-NAME", "X-PLATFORM"}));
    EXPECT_EQ(seen[i].Header("Authorization"), i == 0 ? "" : kToken);
    EXPECT_EQ(seen[i].Header("X-DID"), kMachineId);
    EXPECT_EQ(seen[i].Header("X-NAME"), core::hostName());
    EXPECT_EQ(seen[i].Header("X-PLATFORM"), "darwin");
  }
  EXPECT_FALSE(core::hostName().empty());
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, kAcquireTarget);
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].target, kRenewTarget);
  EXPECT_EQ(seen[1].body, R"({"uniq_id":"lease-1","ip":"10.8.0.2","org_id":"hhl_ajguiqpnapk"})");
  // found starts true, so the check below proves Header reset it: the renewal POST carries a JSON
  // body but no Content-Type.
  bool found = true;
  seen[1].Header("Content-Type", &found);
  EXPECT_FALSE(found);
}

TEST_F(ConfAgentTest, CodeTableTexts) {
  const std::vector<std::pair<int64_t, std::string>> want = {
      {200001, "无效的企业标识"},   {200002, "用户已经存在"}, {200003, "用户不存在"}, {200004, "管理员审核中"},
      {200005, "获取网络信息失败"}, {200006, "网络续租失败"}, {200007, "企业不存在"},
  };
  // The table holds exactly these seven codes; codeError formats any code as "<code> text".
  EXPECT_EQ(core::codeMap().size(), want.size());
  for (const auto& [code, text] : want) {
    EXPECT_EQ(core::codeMap().at(code), text);
    EXPECT_EQ(core::codeError(code).message(), "<" + std::to_string(code) + "> " + text);
  }
  EXPECT_EQ(core::tunnelLoginCodeOrgNotFound, 200007);
  EXPECT_EQ(core::tunnelCodeSuccess, 10000);
}

TEST_F(ConfAgentTest, AcquireStoresTheLeaseWithoutAnyLookup) {
  TlsServer dns("127.0.0.2", 0, [](const SeenRequest&) { return Json(R"({"ips":["127.0.0.1"]})"); });
  TlsServer server("127.0.0.1", 0,
                   [](const SeenRequest&) { return Json(std::string(R"({"code":10000,"data":)") + kLease + "}"); });
  auto agent = core::NewConfAgent(TestSettings(Base(server), "conf.test", {dns.hostport()}), kMachineId, FastTiming());
  agent->SetAccessToken(kToken);
  EXPECT_EQ(agent->currentNetworkInfo(), nullptr);
  auto [info, err] = agent->Acquire();
  ASSERT_FALSE(err) << err.message();
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->UniqId, "lease-1");
  EXPECT_EQ(agent->currentNetworkInfo(), info);
  // A successful direct request stores the lease and returns the same pointer, and it never
  // contacts the DNS service or logs anything.
  EXPECT_EQ(dns.count(), 0u);
  EXPECT_TRUE(LogLines::Get().Since(mark_).empty());
}

// A direct refusal by the service still goes through the fallback, and the
// fallback's error is the one returned.
TEST_F(ConfAgentTest, AcquireReturnsTheFallbacksError) {
  auto code_200003 = [](const SeenRequest&) { return Json(R"({"code":200003,"message":"x"})"); };
  auto servers = https_test::SamePortServers(
      {"127.0.0.6"}, [&](const std::string& a, uint16_t p) { return std::make_unique<TlsServer>(a, p, code_200003); });
  TlsServer direct("127.0.0.1", 0, code_200003);
  TlsServer dns("127.0.0.2", 0, [](const SeenRequest&) { return Json(R"({"ips":["127.0.0.6"]})"); });
  auto settings = TestSettings(Base(direct), "conf.test:" + std::to_string(servers[0]->port()), {dns.hostport()});
  auto agent = core::NewConfAgent(settings, kMachineId, FastTiming());
  agent->SetAccessToken(kToken);

  testing::internal::CaptureStdout();
  auto [info, err] = agent->Acquire();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(info, nullptr);
  EXPECT_EQ(err.message(), "<200003> 用户不存在");
  // The fallback prints the resolved address list to standard output.
  EXPECT_EQ(out, "[127.0.0.6]\n");
  EXPECT_EQ(direct.count(), 1u);
  EXPECT_EQ(dns.count(), 1u);
  EXPECT_EQ(servers[0]->count(), 1u);
  // A failed Acquire leaves no lease stored.
  EXPECT_EQ(agent->currentNetworkInfo(), nullptr);
  EXPECT_EQ(LogLines::Get().With(mark_, "request direct fail: <200003> 用户不存在, try https resolver").size(), 1u);
}

// ---- the renewal thread ----

class ConfAgentRenewConcurrency : public ConfAgentTest {
 protected:
  static Answer Lease(const SeenRequest& r) {
    // Acquire gets the full lease; renewals get a reply whose data holds only an unknown member.
    if (r.target == kAcquireTarget) return Json(std::string(R"({"code":10000,"data":)") + kLease + "}");
    return Json(R"({"code":10000,"data":{"ignored":true}})");
  }
  static size_t Renewals(const TlsServer& s) {
    size_t n = 0;
    for (const auto& r : s.requests()) n += r.target == kRenewTarget;
    return n;
  }
};

TEST_F(ConfAgentRenewConcurrency, RenewsTheLeaseAtEachTickWithTheLatestToken) {
  TlsServer server("127.0.0.1", 0, Lease);
  // FastTiming's argument is the renewal period used by the thread.
  const auto period = 400ms;
  auto made = std::chrono::steady_clock::now();
  auto agent = core::NewConfAgent(TestSettings(Base(server)), kMachineId, FastTiming(period));
  agent->SetAccessToken("first-token");
  ASSERT_FALSE(agent->Acquire().err);
  agent->SetAccessToken(kToken);  // as "/reset_token" does

  ASSERT_TRUE(server.WaitFor(2, 5s));
  // The first renewal waits for a full period after construction; nothing is sent earlier.
  EXPECT_GE(std::chrono::steady_clock::now() - made, period);  // nothing before the first tick
  auto seen = server.requests();
  EXPECT_EQ(seen[0].target, kAcquireTarget);
  EXPECT_EQ(seen[0].Header("Authorization"), "first-token");
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].target, kRenewTarget);
  // The renewal reads the token at send time, so the token set after Acquire is the one used.
  EXPECT_EQ(seen[1].Header("Authorization"), kToken);
  EXPECT_EQ(seen[1].body, R"({"uniq_id":"lease-1","ip":"10.8.0.2","org_id":"hhl_ajguiqpnapk"})");
  EXPECT_EQ(seen[1].Header("Content-Length"), std::to_string(seen[1].body.size()));

  ASSERT_TRUE(server.WaitFor(3, 5s));  // and again at the next tick
  EXPECT_GE(LogLines::Get().With(mark_, "renew success ip 10.8.0.2").size(), 1u);
  agent->Close();
}

TEST_F(ConfAgentRenewConcurrency, NoLeaseNoRequestNoLog) {
  TlsServer server("127.0.0.1", 0, Lease);
  auto agent = core::NewConfAgent(TestSettings(Base(server)), kMachineId, FastTiming(30ms));
  // Ten periods pass with no lease, and the thread sends nothing and logs nothing.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(server.count(), 0u);
  EXPECT_TRUE(LogLines::Get().Since(mark_).empty());
}

TEST_F(ConfAgentRenewConcurrency, FailedRenewalIsLoggedAndTriedAgainAtTheNextTick) {
  TlsServer server("127.0.0.1", 0,
                   [](const SeenRequest& r) { return r.target == kAcquireTarget ? Lease(r) : Json("{}", 503); });
  auto agent = core::NewConfAgent(TestSettings(Base(server)), kMachineId, FastTiming(100ms));
  agent->SetAccessToken(kToken);
  ASSERT_FALSE(agent->Acquire().err);
  // Three requests mean Acquire plus two renewals, so a failed renewal does not stop the ticker.
  ASSERT_TRUE(server.WaitFor(3, 5s));
  agent->Close();
  EXPECT_GE(LogLines::Get().With(mark_, "renew network error: http error: 503").size(), 1u);
  EXPECT_NE(agent->currentNetworkInfo(), nullptr);  // the lease stays
}

TEST_F(ConfAgentRenewConcurrency, NothingIsSentAfterClose) {
  TlsServer server("127.0.0.1", 0, Lease);
  auto agent = core::NewConfAgent(TestSettings(Base(server)), kMachineId, FastTiming(60ms));
  agent->SetAccessToken(kToken);
  ASSERT_FALSE(agent->Acquire().err);
  ASSERT_TRUE(server.WaitFor(2, 5s));
  agent->Close();
  agent->Close();  // the second does nothing
  // Renewals counted after Close; later ticks must not add more than the one possibly in flight.
  size_t at_close = Renewals(server);
  std::this_thread::sleep_for(400ms);
  // A renewal already under way when Close came may still arrive, nothing after it.
  EXPECT_LE(Renewals(server), at_close + 1);
}

TEST_F(ConfAgentRenewConcurrency, CloseWakesTheThreadAtOnce) {
  auto start = std::chrono::steady_clock::now();
  {
    // With an hour-long period and a port nothing listens on, a quick finish shows Close wakes the
    // waiting thread rather than waiting for a tick.
    auto agent = core::NewConfAgent(TestSettings("https://127.0.0.1:1"), kMachineId, FastTiming(1h));
    // The closure captures its own copy of the agent handle, so Close runs on another thread while
    // the agent is still alive.
    std::thread closer([agent] { agent->Close(); });
    closer.join();
  }  // the destructor joins the renewal thread
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

}  // namespace
