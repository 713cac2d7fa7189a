/*
 * Tests IPCServer's HTTP routes, /state, /active, /deactive and /reset_token, served by
 * platform::http::Server on a loopback port. IPCServerTest::Start builds the options, lets a test
 * adjust them, registers the routes on mux_ and then starts the server. Exchange sends one request
 * with Connection: close and returns the whole reply; Body cuts the headers off.
 * ActivationConcurrency swaps in factories for fake devices and peers, and uses a TLS
 * configuration server, so that activations run in memory. It checks what the activation lock
 * holds up, what a deactivation closes, and how renewals behave.
 */
#include "client/core/ipc_server.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../platform/http_test_client.h"
#include "../platform/tun_netns.h"
#include "conf_agent_test_util.h"
#include "platform/http/response.h"
#include "platform/http/server.h"
#include "tunnel_fakes.h"

namespace {

using namespace conf_agent_test;

// One HTTP exchange with the server on loopback: the whole reply text.
std::string Exchange(uint16_t port, const std::string& method, const std::string& path, const std::string& body,
                     const std::vector<std::string>& headers = {}) {
  http_test::Client c(port);
  // The text "connect failed" equals no expected body, so the caller's assertion fails with it
  // visible.
  if (!c.connected()) return "connect failed";
  // Connection: close makes the server end the connection after its reply, which is how ReadToEnd
  // knows it has everything.
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  for (const auto& h : headers) req += h + "\r\n";
  // Content-Length is always sent, as 0 for an empty body.
  req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  c.Send(req);
  return c.ReadToEnd();
}

// The /state reply while nothing is active.
constexpr char kDisconnected[] = R"({"code":0,"message":"","data":{"flow":null,"state":"DISCONNECTED"}})";
using platform::http::Request;
using platform::http::ResponseWriter;

// Everything after the first blank line, or "" without one: "HTTP/1.1 200 OK\r\nContent-Length:
// 2\r\n\r\nok" gives "ok".
std::string Body(const std::string& reply) {
  const auto at = reply.find("\r\n\r\n");
  return at == std::string::npos ? "" : reply.substr(at + 4);
}

class IPCServerTest : public ::testing::Test {
 protected:
  void Start(const base::Settings& settings, const std::function<void(core::IPCOptions&)>& adjust = {}) {
    core::IPCOptions options;
    options.machineID = "0123456789abcdef0123456789abcdef";
    options.agent = FastTiming();
    if (adjust) adjust(options);
    // Copied before the move, because the options are moved into the IPCServer and the HTTP server
    // needs the check as well.
    const platform::http::CallerCheck check = options.callerCheck;
    server_ = std::make_unique<core::IPCServer>(settings, std::move(options));
    server_->Register(mux_);
    http_ = std::make_unique<platform::http::Server>(mux_);
    http_->SetCallerCheck(check);
    // Port 0 lets the system pick a free port; port() reads back the one that was chosen.
    ASSERT_FALSE(http_->Start("127.0.0.1:0"));
  }
  uint16_t port() const { return http_->Port(); }

  platform::http::ServeMux mux_;
  std::unique_ptr<core::IPCServer> server_;
  std::unique_ptr<platform::http::Server> http_;
};

// Before any activation, /state reports the disconnected state and /deactive succeeds with null
// data. /reset_token answers 200 with an empty body, Content-Length 0 and no Content-Type.
TEST_F(IPCServerTest, RoutesBeforeAnyActivation) {
  Start(TestSettings("https://127.0.0.1:1"));
  EXPECT_EQ(Body(Exchange(port(), "GET", "/state", "")),
            kDisconnected);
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
  // Counted by the handler and reset for each case.
  int conf_calls = 0;
  TlsServer conf("127.0.0.1", 0, [&](const SeenRequest&) {
    ++conf_calls;
    return Json(R"({"code":200003,"message":"ignored"})");
  });
  // The HTTP-DNS service sends the fallback to the same refusing service.
  TlsServer dns("127.0.0.2", 0, [](const SeenRequest&) { return Json(R"({"ips":["127.0.0.1"]})"); });
  // conf_host carries conf's port, so the fallback dials that port on the address the lookup gave.
  Start(TestSettings("https://" + conf.hostport(), "conf.test:" + std::to_string(conf.port()), {dns.hostport()}));

  struct Case {
    std::string name, body, message;
    int conf_calls;
  };
  // Requests rejected while checking the body never reach the service (0 calls). The refused lease
  // takes 2 calls: the direct request and the fallback. The oversized body is (1 << 20) + 1 =
  // 1048577 spaces, one byte over 1 MiB.
  const std::vector<Case> cases = {
      {"empty body", "", "unexpected end of JSON input", 0},
      {"wrong type", R"({"node":{"ip":"1.2.3.4","port":"443"}})",
       "json: cannot unmarshal string into Go struct field Node.node.port of type int", 0},
      {"no node", R"({"direct_node":{}})", "invalid request: no node", 0},
      {"short direct cipher",
       R"({"node":{"ip":"1.2.3.4","port":1},"direct_node":{"10.0.0.0/8":{"ip":"h","cipher":"abcd"}}})",
       "invalid request: cipher of direct node 10.0.0.0/8 is shorter than 5 bytes", 0},
      {"lease refused", R"({"node":{"ip":"1.2.3.4","port":1,"cipher":"x"}})", "<200003> 用户不存在", 2},
      {"body over 1 MiB", std::string((1 << 20) + 1, ' '), "http: request body too large", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    conf_calls = 0;
    const std::string reply = Exchange(port(), "POST", "/active", c.body, {"Authorization: tok"});
    EXPECT_NE(reply.find("HTTP/1.1 200 OK"), std::string::npos);
    EXPECT_NE(reply.find("Content-Type: application/json"), std::string::npos);
    // A refusal is an ordinary 200 reply whose JSON body carries code -1 and the message.
    EXPECT_EQ(Body(reply), base::EncodeJson(platform::http::ResponseBody{-1, c.message, {}}));
    EXPECT_EQ(conf_calls, c.conf_calls);
  }
  // No refused activation has changed the state.
  EXPECT_EQ(Body(Exchange(port(), "GET", "/state", "")),
            kDisconnected);
}

// An activation whose body stops coming holds nothing: "/state" answers at once.
TEST_F(IPCServerTest, StalledActivationBodyDoesNotHoldTheState) {
  Start(TestSettings("https://127.0.0.1:1"));
  // A raw socket is used, so the body can be left unfinished.
  const int stalled = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port());
  inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  ASSERT_EQ(connect(stalled, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // Content-Length promises 100 bytes, but only the 8 bytes of {"node": follow.
  const std::string head = "POST /active HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n{\"node\":";
  ASSERT_EQ(write(stalled, head.data(), head.size()), ssize_t(head.size()));
  // Gives the server time to read the head and start waiting for the body.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The stalled caller gives up after a while, so a held lock shows as a slow reply.
  std::thread giveUp([&] {
    std::this_thread::sleep_for(std::chrono::seconds(3));
    shutdown(stalled, SHUT_RDWR);
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Body(Exchange(port(), "GET", "/state", "")),
            kDisconnected);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  giveUp.join();
  close(stalled);
}

// "/state" needs no worker while no activation holds the lock: it answers at
// once while every worker is busy with slow requests.
TEST_F(IPCServerTest, StateAnswersWhileEveryWorkerIsBusy) {
  std::atomic<bool> release{false};
  mux_.HandleFunc(
      "/held",
      [&](Request&, ResponseWriter& w) {
        // Each held request waits until it is released, or for at most 10 s (1000 × 10 ms).
        for (int i = 0; i < 1000 && !release; ++i) std::this_thread::sleep_for(10ms);
        w.Write("held");
      },
      true);
  Start(TestSettings("https://127.0.0.1:1"));
  std::vector<std::unique_ptr<http_test::Client>> held;
  // 70 held connections, as the test's comment says, more than the workers can take at once.
  for (int i = 0; i < 70; ++i) {
    held.push_back(std::make_unique<http_test::Client>(port()));
    held.back()->Send("GET /held HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  }
  // Gives every held request time to reach its handler.
  std::this_thread::sleep_for(300ms);
  for (int i = 0; i < 8; ++i) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Body(Exchange(port(), "GET", "/state", "")), kDisconnected);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << i;
  }
  release = true;
  // Releasing lets every held request finish with its own reply.
  for (auto& c : held) EXPECT_EQ(c->Read().body, "held");
}

// A caller that is not trusted is refused "/state" as every JSON route.
TEST_F(IPCServerTest, StateRefusesUntrustedCallers) {
  // The refusing check travels from the options to the HTTP server through Start's SetCallerCheck.
  Start(TestSettings("https://127.0.0.1:1"), [](core::IPCOptions& o) { o.callerCheck = [](uid_t) { return false; }; });
  const std::string reply = Exchange(port(), "GET", "/state", "");
  EXPECT_NE(reply.find("HTTP/1.1 403 Forbidden"), std::string::npos) << reply;
  EXPECT_EQ(Body(reply), R"({"code":-1,"message":"forbidden","data":null})");
}

// ---- activations on in-memory devices and node links ----

using tunnel_test::FakeDevices;
using tunnel_test::FakePeers;

constexpr char kLeaseReply[] =
    R"({"code":10000,"data":{"ip":"10.8.0.2","gateway":"10.8.0.1","mask":16,"dns":["10.8.0.53"],)"
    R"("routes":["10.0.0.0/8"],"uniq_id":"lease-1","expired_at":1700000000,"mtu":1400,"cluster_id":7}})";
constexpr char kActivate[] =
    R"({"node":{"ip":"127.0.0.1","port":7000,"cipher":"0123456789abcdef0123456789abcdef"},)"
    R"("direct_node":{"10.0.0.0/08":{"ip":"198.51.100.8","port":7008,"cipher":"direct-8-cipher-0123456789abcdef"}}})";

class ActivationConcurrency : public IPCServerTest {
 protected:
  static Answer Lease(const SeenRequest& r) {
    // The acquisition gets the full lease; any other target, renewal among them, gets success with
    // empty data.
    return r.target == kAcquireTarget ? Json(kLeaseReply) : Json(R"({"code":10000,"data":{}})");
  }
  // Renewals every 100 ms, so a few hundred milliseconds show whether renewals start or stop.
  void StartFakes(const TlsServer& conf, core::ConfAgent::Timing agent = FastTiming(100ms)) {
    Start(TestSettings("https://" + conf.hostport()), [this, agent](core::IPCOptions& o) {
      o.agent = agent;
      o.newDevice = devices_.Factory();
      o.newPeer = peers_.Factory();
    });
  }
  std::string Activate(const std::string& body, const std::string& token = kToken) {
    return Body(Exchange(port(), "POST", "/active", body, {"Authorization: " + token}));
  }
  // With an empty token every renewal counts; otherwise only those that carry that Authorization.
  // Each match adds a bool, 0 or 1.
  static size_t Renewals(const TlsServer& s, const std::string& token = "") {
    size_t n = 0;
    for (const auto& r : s.requests())
      n += r.target == kRenewTarget && (token.empty() || r.Header("Authorization") == token);
    return n;
  }
  // The machine sends a packet to 10.1.2.3 (a direct destination) into the
  // current interface; true once `peer` has it.
  bool DirectPacketReaches(const std::shared_ptr<tunnel_test::FakePeer>& peer) {
    // The most recently opened device; an activation must already have opened one.
    devices_.opener.Last()->Inject(tctest::IcmpEcho("10.8.0.2", "10.1.2.3", 8, 1, 1));
    return peer && peer->WaitFrames(1);
  }

  // The test certificates are made by a script: before PATH holds only the stand-ins.
  const bool certs_ = (https_test::TestCerts(), true);
  FakeDevices devices_;
  FakePeers peers_;
};

TEST_F(ActivationConcurrency, DeactivationClosesEverythingAndReactivationWorksAgain) {
  TlsServer conf("127.0.0.1", 0, Lease);
  StartFakes(conf);
  const std::string ok = R"({"code":0,"message":"","data":{"did":"0123456789abcdef0123456789abcdef"}})";
  // did echoes the machineID that Start puts in the options.
  ASSERT_EQ(Activate(kActivate), ok);
  auto direct = peers_.Last("198.51.100.8");
  EXPECT_TRUE(DirectPacketReaches(direct));

  // A new token reaches the next renewal.
  Exchange(port(), "POST", "/reset_token", "", {"Authorization: token-2"});
  // Waits up to 5 s (500 × 10 ms) for a renewal that carries the new token.
  for (int i = 0; i < 500 && Renewals(conf, "token-2") == 0; i++) std::this_thread::sleep_for(10ms);
  EXPECT_GE(Renewals(conf, "token-2"), 1u);

  EXPECT_EQ(Body(Exchange(port(), "POST", "/deactive", "")), R"({"code":0,"message":"","data":null})");
  for (const auto& p : peers_.All()) EXPECT_TRUE(p->IsClose()) << p->node.IP;
  EXPECT_EQ(devices_.opener.live, 0);
  // One renewal already under way at the close may still land, hence the + 1 over 400 ms, four
  // renewal periods.
  const size_t atClose = Renewals(conf);
  std::this_thread::sleep_for(400ms);
  EXPECT_LE(Renewals(conf), atClose + 1) << "renewals go on after deactivation";

  // A second activation: new links, and the direct prefix carries packets again.
  ASSERT_EQ(Activate(kActivate), ok);
  auto again = peers_.Last("198.51.100.8");
  // Reactivation builds a new link for the direct node instead of reusing the closed one.
  ASSERT_NE(again, direct);
  EXPECT_TRUE(DirectPacketReaches(again));
}

// While an activation holds the lock, "/state" waits for it on a worker and
// then tells of the new connection; the event loops answer everyone else
// meanwhile (more connections than there are loops).
TEST_F(ActivationConcurrency, StateWaitsForAnActivationUnderWay) {
  // The handler holds the acquisition until the flag is set; the 20 s request timeout keeps the
  // agent from giving up meanwhile.
  std::atomic<bool> release{false};
  TlsServer conf("127.0.0.1", 0, [&](const SeenRequest& r) {
    for (int i = 0; i < 1000 && !release; ++i) std::this_thread::sleep_for(10ms);
    return Lease(r);
  });
  const platform::http::Handler ping = [](Request&, ResponseWriter& w) { w.Write("pong"); };
  mux_.HandleFunc("/ping", ping, true, platform::http::Quick(ping));
  core::ConfAgent::Timing agent = FastTiming(100ms);
  agent.request_timeout = 20s;
  StartFakes(conf, agent);
  std::string activated;
  std::thread activation([&] { activated = Activate(kActivate); });
  // On every exit, early ASSERT returns included, sets the flag and joins the thread; destroying a
  // joinable std::thread would call std::terminate.
  struct Release {
    std::atomic<bool>& flag;
    std::thread& t;
    ~Release() {
      flag = true;
      if (t.joinable()) t.join();
    }
  } guard{release, activation};
  // Waits until the acquisition is in flight, so the activation holds its lock.
  ASSERT_TRUE(conf.WaitFor(1, 5s));

  http_test::Client state(port());
  state.Send("GET /state HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  pollfd p{state.fd(), POLLIN, 0};
  // poll returning 0 means nothing became readable within 300 ms.
  EXPECT_EQ(poll(&p, 1, 300), 0) << "answered while the activation holds the lock";
  // Sixteen pings, each answered within 1 s while the activation still waits.
  for (int i = 0; i < 16; ++i) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Body(Exchange(port(), "GET", "/ping", "")), "pong");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << i;
  }
  release = true;
  // Once released, the waiting /state answers with the new connection.
  const http_test::Reply r = state.Read();
  EXPECT_NE(r.body.find(R"("state":"CONNECTED")"), std::string::npos) << r.body;
  activation.join();
  EXPECT_EQ(activated, R"({"code":0,"message":"","data":{"did":"0123456789abcdef0123456789abcdef"}})");
}

// An activation that fails after the lease leaves no renewal, no interface
// and no link behind.
TEST_F(ActivationConcurrency, FailedActivationLeavesNothing) {
  struct Case {
    std::string name, body, message;
    std::function<void(FakeDevices&)> prepare;
  };
  // Both cases fail after the lease has been granted: the node's name does not resolve, or the
  // device tools lack ifconfig.
  const std::vector<Case> cases = {
      {"name resolution", R"({"node":{"ip":"no-such-node.invalid","port":7000,"cipher":"abc"}})",
       "lookup no-such-node.invalid: no such host", [](FakeDevices&) {}},
      {"device", R"({"node":{"ip":"127.0.0.1","port":7000,"cipher":"abc"}})",
       "set ip address fail: exec: \"ifconfig\": executable file not found in $PATH",
       [](FakeDevices& d) { d.tools.Remove("ifconfig"); }},
  };
  TlsServer conf("127.0.0.1", 0, Lease);
  StartFakes(conf);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The change stays in devices_ for later cases, so the order of the cases matters.
    c.prepare(devices_);
    EXPECT_EQ(Activate(c.body), base::EncodeJson(platform::http::ResponseBody{-1, c.message, {}}));
    // Four 100 ms renewal periods pass without any renewal, so none was left running.
    std::this_thread::sleep_for(400ms);  // four renewal periods
    EXPECT_EQ(Renewals(conf), 0u);
    EXPECT_EQ(devices_.opener.live, 0);
    EXPECT_TRUE(peers_.All().empty());
    EXPECT_EQ(Body(Exchange(port(), "GET", "/state", "")),
              kDisconnected);
  }
  // A single device opened in all: the name-resolution case fails before any device is opened.
  EXPECT_EQ(devices_.opener.All().size(), 1u);  // the device step did open one
}

}  // namespace
