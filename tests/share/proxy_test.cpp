#include "client/share/proxy.h"
#include "test_peer.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <thread>

#include "../platform/http_test_client.h"
#include "../testutil/testutil.h"
#include "base/thread_set.h"
#include "gtest/gtest.h"
#include "logs/log.h"
#include "platform/http/server.h"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;  // keeps the key order of the text it reads
using testutil::ReadFile;
using testutil::WriteFile;

// ---- log capture ----

// The kept lines, with the level of each in step.
struct Captured : testutil::KeptLines {
  std::vector<int> levels;
};
Captured& captured() {
  static Captured c;
  return c;
}

void captureLogs() {
  static std::once_flag once;
  std::call_once(once, [] {
    logs::Register("proxy-capture", [] {
      return std::make_unique<testutil::LineWriter>(captured().mu, captured().lines, &captured().levels);
    });
    logs::beeLogger().SetLevel(logs::LevelDebug);
    ASSERT_FALSE(logs::SetLogger("proxy-capture"));
  });
  std::lock_guard lock(captured().mu);
  captured().lines.clear();
  captured().levels.clear();
}

std::vector<std::pair<int, std::string>> logLines() {
  std::lock_guard lock(captured().mu);
  std::vector<std::pair<int, std::string>> out;
  for (size_t i = 0; i < captured().lines.size(); ++i) out.emplace_back(captured().levels[i], captured().lines[i]);
  return out;
}

// The lines that hold `text`, with their levels.
std::vector<std::pair<int, std::string>> linesWith(std::string_view text) {
  std::vector<std::pair<int, std::string>> out;
  for (auto& l : logLines()) {
    if (l.second.find(text) != std::string::npos) out.push_back(l);
  }
  return out;
}

// ---- files and sockets ----

using testutil::TempDir;

// Fills `ss` with the loopback address of `family` (AF_INET or AF_INET6) and
// `port`; returns its length.
socklen_t loopback(int family, uint16_t port, sockaddr_storage& ss) {
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sizeof *a;
  }
  auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
  a->sin6_family = AF_INET6;
  a->sin6_port = htons(port);
  a->sin6_addr = in6addr_loopback;
  return sizeof *a;
}

bool hasIPv6Loopback() {
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_storage ss{};
  socklen_t len = loopback(AF_INET6, 0, ss);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0;
  ::close(fd);
  return ok;
}

// A listening socket on the loopback address (port 0: chosen by the system).
struct Listener {
  explicit Listener(int family = AF_INET) {
    fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss{};
    socklen_t len = loopback(family, 0, ss);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&ss), len), 0);
    EXPECT_EQ(::listen(fd, 512), 0);
    getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                   : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  }
  ~Listener() { close(); }
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int fd = -1;
  uint16_t port = 0;
};

// A port that was free a moment ago.
uint16_t freePort() {
  Listener l;
  return l.port;
}

int connectTo(uint16_t port, int family = AF_INET) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage ss{};
  socklen_t len = loopback(family, port, ss);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{10, 0};  // no test waits for ever
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return fd;
}

bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(size_t(n));
  }
  return true;
}

// Reads until the end of stream; false on an error or time-out before it.
bool readToEnd(int fd, std::string& out) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) return true;
    if (n < 0) return false;
    out.append(buf, size_t(n));
  }
}

std::string readN(int fd, size_t n) {
  std::string out;
  char buf[4096];
  while (out.size() < n) {
    ssize_t got = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (got <= 0) break;
    out.append(buf, size_t(got));
  }
  return out;
}

std::string randomBytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = char(gen());
  return s;
}

int openFds() {
  int n = 0;
  for (auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++n;
  }
  return n;
}

using testutil::Eventually;

// A target server: every accepted connection is handed to `serve` on a thread
// of its own; the server ends and joins its threads when destroyed.
class Target {
 public:
  explicit Target(std::function<void(int)> serve, int family = AF_INET) : listener_(family), serve_(std::move(serve)) {
    thread_ = std::thread([this] { loop(); });
  }
  ~Target() {
    ::shutdown(listener_.fd, SHUT_RDWR);
    thread_.join();
    conns_.JoinAll();
  }
  uint16_t port() const { return listener_.port; }
  int accepted() const { return accepted_; }

 private:
  void loop() {
    for (;;) {
      int fd = ::accept4(listener_.fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      ++accepted_;
      timeval tv{10, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      conns_.Start([this, fd] {
        serve_(fd);
        ::close(fd);
      });
    }
  }
  Listener listener_;
  std::function<void(int)> serve_;
  std::atomic<int> accepted_{0};
  base::ThreadSet conns_;
  std::thread thread_;
};

// Echoes until the client ends its sending, then closes.
void echo(int fd) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    if (!sendAll(fd, std::string_view(buf, size_t(n)))) return;
  }
}

std::shared_ptr<share::ProxyMeta> rule(std::string fromIP, int64_t fromPort, std::string toIP, int64_t toPort,
                                       std::string protocol = "tcp") {
  auto m = std::make_shared<share::ProxyMeta>();
  m->FromIP = std::move(fromIP);
  m->FromPort = fromPort;
  m->ToIP = std::move(toIP);
  m->ToPort = toPort;
  m->Protocol = std::move(protocol);
  return m;
}

json ruleJson(const share::ProxyMeta& m) {
  return json{{"from_ip", m.FromIP},
              {"from_port", m.FromPort},
              {"to_ip", m.ToIP},
              {"to_port", m.ToPort},
              {"protocol", m.Protocol}};
}

std::multiset<std::string> keysOf(const json& array) {
  std::multiset<std::string> keys;
  for (auto& e : array) {
    share::ProxyMeta m;
    m.FromIP = e.value("from_ip", "");
    m.FromPort = e.value("from_port", int64_t(0));
    m.ToIP = e.value("to_ip", "");
    m.ToPort = e.value("to_port", int64_t(0));
    m.Protocol = e.value("protocol", "");
    keys.insert(m.Key());
  }
  return keys;
}

std::multiset<std::string> keysOf(const std::vector<std::shared_ptr<const share::ProxyMeta>>& list) {
  std::multiset<std::string> keys;
  for (auto& m : list) keys.insert(m->Key());
  return keys;
}

std::string portInUse(int64_t port) { return "端口" + std::to_string(port) + "已被占用，请更换端口"; }

// ---- fixtures ----

class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override { captureLogs(); }
  std::unique_ptr<share::ProxyManager> start() {
    auto m = share::NewProxyManager(dir.path());
    share::ProxyManagerTestPeer::loadFromDisk(*m);
    return m;
  }
  TempDir dir;
};

// The manager's routes on a local server of the test's own.
class ProxyRoutesTest : public ProxyTest {
 protected:
  void SetUp() override {
    ProxyTest::SetUp();
    manager = share::NewProxyManager(dir.path());
    manager->Run(mux);
    server = std::make_unique<platform::http::Server>(mux);
    ASSERT_FALSE(server->Start("127.0.0.1:0"));
  }
  void TearDown() override {
    server->Stop();
    server.reset();
    manager.reset();
  }
  json call(const std::string& path, const std::string& body) {
    auto r = http_test::Exchange(server->Port(), "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                                                     std::to_string(body.size()) + "\r\n\r\n" + body);
    EXPECT_EQ(r.status, 200) << path << " " << body;
    json j = json::parse(r.body, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << r.body;
    return j;
  }
  json list() {
    json j = call("/proxy/list", "");
    EXPECT_EQ(j["code"], 0);
    return j["data"];
  }

  platform::http::ServeMux mux;
  std::unique_ptr<share::ProxyManager> manager;
  std::unique_ptr<platform::http::Server> server;
};

// ---- tests ----

TEST(ProxyMetaTest, KeyNamesAllFiveFieldsAsWritten) {
  EXPECT_EQ(rule("127.0.0.1", 8080, "10.0.0.2", 80)->Key(), "tcp://127.0.0.1:8080=>10.0.0.2:80");
  EXPECT_EQ(rule("", 0, "[::1]", -1, "")->Key(), "://:0=>[::1]:-1");
  EXPECT_NE(rule("localhost", 1, "a", 2)->Key(), rule("127.0.0.1", 1, "a", 2)->Key());
}

TEST_F(ProxyRoutesTest, AddListDelAnswerAsTheRulesSay) {
  const bool v6 = hasIPv6Loopback();
  Listener other;  // a port held by another program
  const int64_t p1 = freePort(), p2 = freePort(), p3 = freePort(), p4 = freePort();
  auto body = [](const share::ProxyMeta& m) { return ruleJson(m).dump(); };

  struct Case {
    std::string name, path, body;
    int code;
    std::string message;  // exact, or a prefix when it ends in '*'
  };
  std::vector<Case> cases = {
      {"new rule", "/proxy/add", body(*rule("127.0.0.1", p1, "127.0.0.1", 9)), 0, ""},
      {"same rule twice", "/proxy/add", body(*rule("127.0.0.1", p1, "127.0.0.1", 9)), -1, portInUse(p1)},
      {"port of another program", "/proxy/add", body(*rule("127.0.0.1", other.port, "127.0.0.1", 9)), -1,
       portInUse(other.port)},
      {"udp", "/proxy/add", body(*rule("127.0.0.1", p2, "127.0.0.1", 9, "udp")), -1, portInUse(p2)},
      {"empty protocol", "/proxy/add", body(*rule("127.0.0.1", p2, "127.0.0.1", 9, "")), -1, portInUse(p2)},
      {"ipv6 without brackets", "/proxy/add", body(*rule("::1", p2, "127.0.0.1", 9)), -1, portInUse(p2)},
      {"empty from_ip", "/proxy/add", body(*rule("", p3, "127.0.0.1", 9)), 0, ""},
      {"port 0", "/proxy/add", body(*rule("127.0.0.1", 0, "127.0.0.1", 9)), 0, ""},
      {"missing keys", "/proxy/add", "{}", -1, portInUse(0)},
      {"body not json", "/proxy/add", "{", -1, "unexpected end of JSON input"},
      {"port not an integer", "/proxy/add", R"({"from_port":1.5})", -1, "json: cannot unmarshal number 1.5*"},
      {"delete of a missing rule", "/proxy/del", body(*rule("127.0.0.1", p2, "127.0.0.1", 9)), 0, ""},
      {"host written another way", "/proxy/del", body(*rule("localhost", p1, "127.0.0.1", 9)), 0, ""},
      {"delete with missing keys", "/proxy/del", "{}", 0, ""},
      {"delete body not json", "/proxy/del", "[1", -1, "*"},
  };
  if (v6) {
    cases.push_back({"ipv6 in brackets", "/proxy/add", body(*rule("[::1]", p4, "127.0.0.1", 9)), 0, ""});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json j = call(c.path, c.body);
    EXPECT_EQ(j["code"], c.code);
    std::string msg = j["message"];
    if (!c.message.empty() && c.message.back() == '*') {
      EXPECT_EQ(msg.substr(0, c.message.size() - 1), c.message.substr(0, c.message.size() - 1));
      EXPECT_FALSE(msg.empty());
    } else {
      EXPECT_EQ(msg, c.message);
    }
    EXPECT_TRUE(j["data"].is_null());
  }

  // The successful adds are listed, the others are not; the file holds the same.
  std::multiset<std::string> want = {rule("127.0.0.1", p1, "127.0.0.1", 9)->Key(), rule("", p3, "127.0.0.1", 9)->Key(),
                                     rule("127.0.0.1", 0, "127.0.0.1", 9)->Key()};
  if (v6) want.insert(rule("[::1]", p4, "127.0.0.1", 9)->Key());
  json listed = list();
  EXPECT_EQ(keysOf(listed), want);
  EXPECT_EQ(keysOf(json::parse(ReadFile(dir.file("proxy.json")))), want);

  // Every rule object is written with its five keys in order.
  for (auto& e : listed) {
    std::string text = e.dump();
    EXPECT_EQ(text.find("{\"from_ip\":"), 0u) << text;
    EXPECT_NE(text.find("\"from_port\":"), std::string::npos);
    EXPECT_LT(text.find("\"to_port\":"), text.find("\"protocol\":"));
  }

  // The first rule still listens after the failed second add; an empty
  // "from_ip" listens on every address.
  int c1 = connectTo(uint16_t(p1));
  EXPECT_GE(c1, 0);
  if (c1 >= 0) ::close(c1);
  int c3 = connectTo(uint16_t(p3));
  EXPECT_GE(c3, 0);
  if (c3 >= 0) ::close(c3);
  if (v6) {
    int c3v6 = connectTo(uint16_t(p3), AF_INET6);
    EXPECT_GE(c3v6, 0);
    if (c3v6 >= 0) ::close(c3v6);
  }

  // Deleting with all five fields as written removes the rule and frees its port.
  json j = call("/proxy/del", body(*rule("127.0.0.1", p1, "127.0.0.1", 9)));
  EXPECT_EQ(j["code"], 0);
  EXPECT_EQ(connectTo(uint16_t(p1)), -1);
  want.erase(rule("127.0.0.1", p1, "127.0.0.1", 9)->Key());
  EXPECT_EQ(keysOf(list()), want);
  EXPECT_EQ(keysOf(json::parse(ReadFile(dir.file("proxy.json")))), want);
}

// A web page cannot add a rule: neither a simple cross-site POST (text/plain,
// so no preflight) nor one through a rebound host name; the same request from
// a tool such as curl adds it.
TEST_F(ProxyRoutesTest, WebPagesCannotAddRules) {
  const int64_t port = freePort();
  const std::string body = ruleJson(*rule("127.0.0.1", port, "127.0.0.1", 22)).dump();
  auto post = [&](const std::string& fields) {
    return http_test::Exchange(server->Port(), "POST /proxy/add HTTP/1.1\r\n" + fields +
                                                   "\r\nContent-Type: text/plain\r\nContent-Length: " +
                                                   std::to_string(body.size()) + "\r\n\r\n" + body);
  };
  for (const std::string fields : {"Host: 127.0.0.1:30000\r\nOrigin: https://evil.example",
                                   "Host: rebind.example:30000"}) {
    SCOPED_TRACE(fields);
    auto r = post(fields);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, R"({"code":-1,"message":"forbidden","data":null})");
    EXPECT_EQ(connectTo(uint16_t(port)), -1);
  }
  EXPECT_TRUE(list().empty());
  EXPECT_EQ(post("Host: 127.0.0.1:30000\r\nUser-Agent: curl/7.88.1").body, R"({"code":0,"message":"","data":null})");
  EXPECT_EQ(list().size(), 1u);
}

TEST_F(ProxyRoutesTest, FirstStartListsNothing) {
  EXPECT_EQ(ReadFile(dir.file("proxy.json")), "[]");
  json j = call("/proxy/list", "");
  EXPECT_EQ(j.dump(), R"({"code":0,"message":"","data":[]})");
  for (auto& [level, line] : logLines()) EXPECT_GT(level, logs::LevelWarning) << line;
}

TEST_F(ProxyRoutesTest, FailedSaveAnswersTheErrorYetTheRuleForwards) {
  Target target(echo);
  // A folder in place of the rules file: the rename onto it fails.
  std::filesystem::remove(dir.file("proxy.json"));
  std::filesystem::create_directory(dir.file("proxy.json"));
  const int64_t port = freePort();
  json j = call("/proxy/add", ruleJson(*rule("127.0.0.1", port, "127.0.0.1", target.port())).dump());
  EXPECT_EQ(j["code"], -1);
  EXPECT_NE(std::string(j["message"]).find("proxy.json"), std::string::npos) << j.dump();
  EXPECT_EQ(list().size(), 1u);

  int c = connectTo(uint16_t(port));
  ASSERT_GE(c, 0);
  EXPECT_TRUE(sendAll(c, "ping"));
  EXPECT_EQ(readN(c, 4), "ping");
  ::close(c);

  // The delete happens, and its save fails the same way.
  j = call("/proxy/del", ruleJson(*rule("127.0.0.1", port, "127.0.0.1", target.port())).dump());
  EXPECT_EQ(j["code"], -1);
  EXPECT_EQ(list().size(), 0u);
}

// The rules routes answer loopback callers only, asked from a private address
// in a network namespace of the test's own.
TEST_F(ProxyTest, RoutesRefuseCallersOutsideLoopback) {
  std::map<std::string, int> status;
  const std::string skip = testutil::InLoopbackNamespace("10.213.9.1", [&] {
    platform::http::ServeMux mux;
    auto manager = share::NewProxyManager(dir.path());
    manager->Run(mux);
    platform::http::Server server(mux);
    if (server.Start(":0")) return;
    for (const char* path : {"/proxy/add", "/proxy/list", "/proxy/del"}) {
      for (const char* source : {"10.213.9.1", "127.0.0.1"}) {
        http_test::Client c(server.Port(), source, source);
        c.Send(std::string("POST ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\n{}");
        status[std::string(path) + " from " + source] = c.Read().status;
      }
    }
    server.Stop();
  });
  if (!skip.empty()) GTEST_SKIP() << skip;
  EXPECT_EQ(status, (std::map<std::string, int>{{"/proxy/add from 10.213.9.1", 403},
                                                {"/proxy/add from 127.0.0.1", 200},
                                                {"/proxy/del from 10.213.9.1", 403},
                                                {"/proxy/del from 127.0.0.1", 200},
                                                {"/proxy/list from 10.213.9.1", 403},
                                                {"/proxy/list from 127.0.0.1", 200}}));
}

// A rule that forwards to the process's own server carries a caller from the
// network: the server must not take it for a local one, though the check
// trusts every account (the forwarded socket's owner is root: ours).
TEST_F(ProxyTest, ForwardingToTheOwnServerIsNoLocalCaller) {
  std::map<std::string, int> status;
  const std::string skip = testutil::InLoopbackNamespace("10.213.9.2", [&] {
    platform::http::ServeMux mux;
    auto manager = share::NewProxyManager(dir.path());
    manager->Run(mux);
    platform::http::Server server(mux);
    server.SetCallerCheck([](uid_t) { return true; });
    if (server.Start(":0")) return;
    const int64_t from = freePort();
    if (manager->AddProxy(rule("10.213.9.2", from, "127.0.0.1", server.Port()))) return;
    auto ask = [&](const char* name, const char* host, uint16_t port) {
      http_test::Client c(port, host, host);
      c.Send("GET /proxy/list HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
      status[name] = c.Read().status;
    };
    ask("forwarded", "10.213.9.2", uint16_t(from));
    ask("direct", "127.0.0.1", server.Port());
    server.Stop();
  });
  if (!skip.empty()) GTEST_SKIP() << skip;
  EXPECT_EQ(status, (std::map<std::string, int>{{"direct", 200}, {"forwarded", 403}}));
}

// ---- persistence ----

TEST_F(ProxyTest, RestartStartsTheStoredRules) {
  Target target(echo);
  Listener held;  // keeps one stored rule from listening on the restart
  const int64_t pa = freePort(), pb = freePort();
  {
    auto m = start();
    EXPECT_EQ(ReadFile(dir.file("proxy.json")), "[]");
    ASSERT_FALSE(m->AddProxy(rule("127.0.0.1", pa, "127.0.0.1", target.port())));
    ASSERT_FALSE(m->AddProxy(rule("localhost", pb, "127.0.0.1", target.port(), "tcp4")));
    ASSERT_FALSE(share::ProxyManagerTestPeer::save(*m));
  }
  // Add by hand: a rule that cannot listen, a null and a number.
  json stored = json::parse(ReadFile(dir.file("proxy.json")));
  ASSERT_EQ(stored.size(), 2u);
  auto blocked = rule("127.0.0.1", held.port, "127.0.0.1", target.port());
  stored.push_back(ruleJson(*blocked));
  stored.push_back(nullptr);
  stored.push_back(5);
  WriteFile(dir.file("proxy.json"), stored.dump());
  captureLogs();

  auto m = start();
  EXPECT_EQ(keysOf(m->ListProxy()),
            (std::multiset<std::string>{rule("127.0.0.1", pa, "127.0.0.1", target.port())->Key(),
                                        rule("localhost", pb, "127.0.0.1", target.port(), "tcp4")->Key()}));
  auto failed = linesWith("proxy for ");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].first, logs::LevelError);
  EXPECT_NE(failed[0].second.find("proxy for " + blocked->Key() + " fail: " + portInUse(held.port)), std::string::npos)
      << failed[0].second;
  // The load itself does not save.
  EXPECT_EQ(json::parse(ReadFile(dir.file("proxy.json"))).size(), 5u);

  for (int64_t port : {pa, pb}) {
    int c = connectTo(uint16_t(port));
    ASSERT_GE(c, 0);
    EXPECT_TRUE(sendAll(c, "hello"));
    EXPECT_EQ(readN(c, 5), "hello");
    ::close(c);
  }
  // The next save drops what did not start.
  ASSERT_FALSE(share::ProxyManagerTestPeer::save(*m));
  EXPECT_EQ(keysOf(json::parse(ReadFile(dir.file("proxy.json")))), keysOf(m->ListProxy()));
}

TEST_F(ProxyTest, BadRulesFilesStartNothing) {
  struct Case {
    std::string name;
    std::function<void(const std::string&)> prepare;
    std::string logged;  // warning
  };
  const std::vector<Case> cases = {
      {"unreadable (a folder)", [](const std::string& p) { std::filesystem::create_directory(p); },
       "read proxy.json fail: "},
      {"not json", [](const std::string& p) { WriteFile(p, "[{\"from_port\":1"); }, "parse proxy fail: "},
      {"a rule of the wrong type",
       [](const std::string& p) { WriteFile(p, R"([{"from_ip":"127.0.0.1","from_port":"80"}])"); },
       "parse proxy fail: json: cannot unmarshal string"},
      {"not an array", [](const std::string& p) { WriteFile(p, R"({"from_port":80})"); }, "parse proxy fail: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    std::string path = d.file("proxy.json");
    c.prepare(path);
    std::string before = std::filesystem::is_regular_file(path) ? ReadFile(path) : "";
    captureLogs();
    auto m = share::NewProxyManager(d.path());
    share::ProxyManagerTestPeer::loadFromDisk(*m);
    EXPECT_TRUE(m->ListProxy().empty());
    auto lines = linesWith(c.logged);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].first, logs::LevelWarning);
    EXPECT_EQ(m->proxyFile(), path);
    if (std::filesystem::is_regular_file(path)) {
      EXPECT_EQ(ReadFile(path), before);
    }
  }
}

TEST_F(ProxyTest, MissingFolderLeavesNoFileAndSavesFail) {
  auto m = share::NewProxyManager(dir.file("missing"));
  share::ProxyManagerTestPeer::loadFromDisk(*m);
  auto lines = linesWith("create proxy.json fail: ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].first, logs::LevelWarning);
  EXPECT_EQ(m->proxyFile(), "");

  // A rule still starts; its save fails.
  ASSERT_FALSE(m->AddProxy(rule("127.0.0.1", 0, "127.0.0.1", 9)));
  base::Error err = share::ProxyManagerTestPeer::save(*m);
  EXPECT_TRUE(err);
  EXPECT_EQ(linesWith("create temp file fail: ").size(), 1u);
  EXPECT_EQ(m->ListProxy().size(), 1u);
}

// The disk is full at the first start: writing the empty list fails, but the
// rules file keeps its path, so saves work again once there is room.
TEST_F(ProxyTest, FullDiskAtTheFirstStartKeepsTheRulesFile) {
  std::string skip, failure;
  std::thread([&] {
    // A small file system of this thread's own, in a private mount namespace.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=64k") != 0) {
      skip = "cannot mount a file system of the test's own (needs CAP_SYS_ADMIN)";
      return;
    }
    const std::string filler = dir.file("filler");
    const int f = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    const std::string block(4096, 'f');
    while (::write(f, block.data(), block.size()) > 0) {
    }
    ::close(f);
    auto m = share::NewProxyManager(dir.path());
    share::ProxyManagerTestPeer::loadFromDisk(*m);
    if (!linesWith("create proxy.json fail").empty()) failure += "creation reported as failed; ";
    if (m->proxyFile() != dir.file("proxy.json")) failure += "rules file path \"" + m->proxyFile() + "\"; ";
    if (m->AddProxy(rule("127.0.0.1", 0, "127.0.0.1", 9))) failure += "rule did not start; ";
    if (!share::ProxyManagerTestPeer::save(*m)) failure += "a save on a full disk succeeded; ";
    ::unlink(filler.c_str());
    if (auto err = share::ProxyManagerTestPeer::save(*m)) failure += "save after making room: " + err.message() + "; ";
    json saved = json::parse(ReadFile(dir.file("proxy.json")), nullptr, false);
    if (saved.is_discarded() || saved.size() != 1) failure += "file holds " + ReadFile(dir.file("proxy.json")) + "; ";
    m.reset();
    ::umount2(dir.path().c_str(), MNT_DETACH);
  }).join();
  if (!skip.empty()) GTEST_SKIP() << skip;
  EXPECT_EQ(failure, "");
}

TEST_F(ProxyTest, FailedFolderLookupUsesTheWorkingFolder) {
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  {
    auto m = share::NewProxyManager("", base::Error("mkdir /nowhere: permission denied"));
    share::ProxyManagerTestPeer::loadFromDisk(*m);
    EXPECT_EQ(linesWith("get quorvane app dir fail: mkdir /nowhere: permission denied").size(), 1u);
    EXPECT_EQ(m->proxyFile(), "proxy.json");
  }
  std::filesystem::current_path(cwd);
  EXPECT_EQ(ReadFile(dir.file("proxy.json")), "[]");
}

// ---- forwarding ----

class ProxyForwardingConcurrency : public ProxyTest {
 protected:
  // A manager with one rule on a fresh loopback port to `targetPort`.
  uint16_t forwardTo(uint16_t targetPort) {
    if (!manager) manager = start();
    int64_t port = freePort();
    EXPECT_FALSE(manager->AddProxy(rule("127.0.0.1", port, "127.0.0.1", targetPort)));
    return uint16_t(port);
  }
  // A client connection through `port` to an echoing target that has had
  // `word` come back; -1 when it did not.
  int echoedConnection(uint16_t port, std::string_view word) {
    int c = connectTo(port);
    if (c < 0) return -1;
    if (sendAll(c, word) && readN(c, word.size()) == word) return c;
    ::close(c);
    return -1;
  }
  std::unique_ptr<share::ProxyManager> manager;
};

// Both directions at once on one connection, each arriving intact: a
// mebibyte each way read as it comes, and sixteen each way with the client
// reading slowly, so that one direction keeps falling behind and holding
// what it read while the other runs at full speed through the same loop.
TEST_F(ProxyForwardingConcurrency, BothWaysAtOnceArriveIntact) {
  struct Case {
    size_t bytes;
    bool slowClient;
  };
  uint32_t seed = 1;
  for (const Case& tc : {Case{1 << 20, false}, Case{16 << 20, true}}) {
    SCOPED_TRACE(std::to_string(tc.bytes) + (tc.slowClient ? " bytes, slow client" : " bytes"));
    const std::string up = randomBytes(tc.bytes, seed++), down = randomBytes(tc.bytes, seed++);
    std::string atTarget;
    bool targetSawEnd = false;
    auto target = std::make_unique<Target>([&](int fd) {
      std::thread w([&] { sendAll(fd, down); });
      targetSawEnd = readToEnd(fd, atTarget);
      w.join();
    });
    uint16_t port = forwardTo(target->port());
    int c = connectTo(port);
    ASSERT_GE(c, 0);
    std::thread w([&] {
      sendAll(c, up);
      ::shutdown(c, SHUT_WR);
    });
    std::string atClient;
    std::vector<char> buf(256 * 1024);
    for (int i = 0;; ++i) {
      ssize_t n = ::recv(c, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      atClient.append(buf.data(), size_t(n));
      if (tc.slowClient && i % 4 == 0) std::this_thread::sleep_for(2ms);
    }
    w.join();
    ::close(c);
    target.reset();  // joins the serving thread before its results are looked at
    EXPECT_TRUE(targetSawEnd);
    EXPECT_TRUE(atTarget == up) << atTarget.size();
    EXPECT_TRUE(atClient == down) << atClient.size();
  }
}

TEST_F(ProxyForwardingConcurrency, ClientHalfCloseReachesTheTargetWhichStillAnswers) {
  Target target([](int fd) {
    std::string request;
    if (readToEnd(fd, request)) sendAll(fd, "answer to " + request);
  });
  uint16_t port = forwardTo(target.port());
  int c = connectTo(port);
  ASSERT_GE(c, 0);
  ASSERT_TRUE(sendAll(c, "question"));
  ::shutdown(c, SHUT_WR);
  std::string reply;
  EXPECT_TRUE(readToEnd(c, reply));
  EXPECT_EQ(reply, "answer to question");
  ::close(c);
}

TEST_F(ProxyForwardingConcurrency, TargetCloseEndsTheConnectionAndLeavesNothingOpen) {
  Target target([](int fd) { sendAll(fd, "bye"); });
  uint16_t port = forwardTo(target.port());
  const int baseline = openFds();

  // The client sees the target's end and closes: every socket of the
  // connection is closed.
  int c = connectTo(port);
  ASSERT_GE(c, 0);
  std::string got;
  EXPECT_TRUE(readToEnd(c, got));
  EXPECT_EQ(got, "bye");
  ::close(c);
  EXPECT_TRUE(Eventually([&] { return openFds() == baseline; })) << openFds() << " vs " << baseline;

  // A client that keeps writing to a closed target has its connection closed.
  c = connectTo(port);
  ASSERT_GE(c, 0);
  got.clear();
  EXPECT_TRUE(readToEnd(c, got));
  bool closed = Eventually([&] {
    if (!sendAll(c, "x")) return true;
    pollfd pf{c, POLLIN, 0};
    if (::poll(&pf, 1, 0) == 1 && (pf.revents & (POLLHUP | POLLERR))) return true;
    return false;
  });
  EXPECT_TRUE(closed);
  ::close(c);
  EXPECT_TRUE(Eventually([&] { return openFds() == baseline; })) << openFds() << " vs " << baseline;
}

// The target's end ends the forwarded connection: both of its sockets close
// although the client stays connected and silent.
TEST_F(ProxyForwardingConcurrency, TargetEndClosesBothSocketsOfAnIdleClient) {
  Target target([](int fd) { sendAll(fd, "bye"); });
  uint16_t port = forwardTo(target.port());
  const int baseline = openFds();
  int c = connectTo(port);
  ASSERT_GE(c, 0);
  EXPECT_EQ(readN(c, 3), "bye");
  pollfd pf{c, POLLIN, 0};
  ASSERT_EQ(::poll(&pf, 1, 1000), 1);
  char byte;
  EXPECT_EQ(::recv(c, &byte, 1, 0), 0);
  const auto end = std::chrono::steady_clock::now() + 3s;  // at once, with room for a loaded machine
  while (openFds() != baseline + 1 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(openFds(), baseline + 1);  // the client's own socket only
  ::close(c);
}

// A rule whose accept finds no descriptor left keeps listening and takes the
// connection once descriptors are free again.
TEST_F(ProxyForwardingConcurrency, AcceptWithoutDescriptorsIsRetried) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own under the lowered limit";
#endif
  Listener target;  // accepted here, by the test, once descriptors are back
  uint16_t port = forwardTo(target.port);
  // Sends a word through the rule: the target's end of the connection, or -1
  // when the rule closed the client's instead.
  auto pass = [&](int c) {
    if (!sendAll(c, "ping")) return -1;
    pollfd pf[2] = {{target.fd, POLLIN, 0}, {c, POLLIN, 0}};
    EXPECT_GT(::poll(pf, 2, 10000), 0) << "the rule neither forwarded nor closed the connection";
    if (!(pf[0].revents & POLLIN)) return -1;
    return ::accept4(target.fd, nullptr, nullptr, SOCK_CLOEXEC);
  };
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = rlim_t(openFds() + 16);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> filler;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);
  ::close(filler.back());
  filler.pop_back();
  int c = connectTo(port);  // takes the last free descriptor: the rule cannot accept it yet
  std::this_thread::sleep_for(100ms);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  for (int fd : filler) ::close(fd);
  ASSERT_GE(c, 0);
  for (int round = 0; round < 2; ++round) {
    if (round == 1) c = connectTo(port);  // and the rule goes on accepting
    ASSERT_GE(c, 0);
    int t = pass(c);
    if (t < 0 && round == 0) {
      // A descriptor another thread of this process let go of while they
      // were short let the rule accept, but left none to dial the target
      // with: the rule closed the connection, as it should. The next one
      // must go through.
      ::close(c);
      c = connectTo(port);
      ASSERT_GE(c, 0);
      t = pass(c);
    }
    ASSERT_GE(t, 0) << "the rule forwarded nothing, round " << round;
    timeval tv{10, 0};
    setsockopt(t, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    EXPECT_EQ(readN(t, 4), "ping");
    ASSERT_TRUE(sendAll(t, "pong"));
    EXPECT_EQ(readN(c, 4), "pong");
    ::close(t);
    ::close(c);
  }
}

// Both sockets of a forwarded connection probe an idle peer and send small
// writes at once: the accepted one has that from the rule's listener, the
// dialed one is set so.
TEST_F(ProxyForwardingConcurrency, ForwardedSocketsKeepAliveAndSendAtOnce) {
  Target target(echo);
  uint16_t port = forwardTo(target.port());
  int c = echoedConnection(port, "ping");
  ASSERT_GE(c, 0);
  auto portOf = [](int fd, bool peer) -> int {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                  : ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    if (rc != 0 || ss.ss_family != AF_INET) return -1;
    return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  };
  int checked = 0;
  for (auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::atoi(e.path().filename().c_str());
    const bool accepted = portOf(fd, false) == port && portOf(fd, true) > 0;
    const bool dialed = portOf(fd, true) == target.port() && fd != c;
    if (!accepted && !dialed) continue;
    SCOPED_TRACE(accepted ? "accepted" : "dialed");
    auto opt = [fd](int level, int name) {
      int v = -1;
      socklen_t len = sizeof v;
      ::getsockopt(fd, level, name, &v, &len);
      return v;
    };
    EXPECT_EQ(opt(SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(opt(IPPROTO_TCP, TCP_NODELAY), 1);
    EXPECT_EQ(opt(IPPROTO_TCP, TCP_KEEPIDLE), 15);
    EXPECT_EQ(opt(IPPROTO_TCP, TCP_KEEPINTVL), 15);
    ++checked;
  }
  EXPECT_EQ(checked, 2);
  ::close(c);
}

// A connection accepted while the accepting loop forwards another goes to a
// loop with fewer: it is forwarded all the same, and once both end nothing
// of either is left open (the loops' own descriptors were made before).
TEST_F(ProxyForwardingConcurrency, ConnectionsPlacedOnOtherLoopsAreForwardedAndLeaveNothingOpen) {
  Target target(echo);
  uint16_t port = forwardTo(target.port());
  const int baseline = openFds();
  std::vector<int> clients;
  for (int i = 0; i < 8; ++i) {
    int c = echoedConnection(port, "hello " + std::to_string(i));
    ASSERT_GE(c, 0) << i;
    clients.push_back(c);
  }
  for (size_t i = 0; i < clients.size(); ++i) {
    const std::string word = "again " + std::to_string(i);
    ASSERT_TRUE(sendAll(clients[i], word));
    EXPECT_EQ(readN(clients[i], word.size()), word);
  }
  for (int c : clients) ::close(c);
  EXPECT_TRUE(Eventually([&] { return openFds() == baseline; })) << openFds() << " vs " << baseline;
}

// ---- large transfers ----

// Four mebibytes each way, twice over: the client sends all and ends its
// sending, the target reads to that end and only then answers, and the
// client takes its time before reading, so that the answer waits in the
// forwarder. Both arrive byte for byte, and the target's end reaches the
// client.
TEST_F(ProxyForwardingConcurrency, LargeTransfersBothWaysThroughAHalfCloseArriveIntact) {
  const std::string up = randomBytes(4 << 20, 3), down = randomBytes(4 << 20, 4);
  std::atomic<int> targetSawAll{0};
  Target target([&](int fd) {
    std::string got;
    if (readToEnd(fd, got) && got == up) ++targetSawAll;
    sendAll(fd, down);
  });
  uint16_t port = forwardTo(target.port());
  for (int round = 0; round < 2; ++round) {
    int c = connectTo(port);
    ASSERT_GE(c, 0);
    ASSERT_TRUE(sendAll(c, up));
    ::shutdown(c, SHUT_WR);
    std::this_thread::sleep_for(200ms);
    std::string atClient;
    EXPECT_TRUE(readToEnd(c, atClient));
    EXPECT_TRUE(atClient == down) << round << ": " << atClient.size();
    ::close(c);
    EXPECT_EQ(targetSawAll.load(), round + 1);
  }
}

// A target that reads nothing for a while: the forwarder holds what it read
// and could not pass on, the client's end waits behind those bytes, and once
// the target reads it gets every byte before the end, then still answers.
TEST_F(ProxyForwardingConcurrency, BytesHeldForASlowTargetGoOnBeforeTheClientsEnd) {
  const std::string up = randomBytes(8 << 20, 5);
  std::atomic<bool> read{false};
  std::string atTarget;
  bool sawEnd = false;
  auto target = std::make_unique<Target>([&](int fd) {
    while (!read) std::this_thread::sleep_for(5ms);
    sawEnd = readToEnd(fd, atTarget);
    sendAll(fd, "got " + std::to_string(atTarget.size()));
  });
  uint16_t port = forwardTo(target->port());
  int c = connectTo(port);
  ASSERT_GE(c, 0);
  std::atomic<bool> sent{false};
  std::thread w([&] {
    sent = sendAll(c, up);
    ::shutdown(c, SHUT_WR);
  });
  std::this_thread::sleep_for(300ms);  // the sockets between fill up, the forwarder holds the rest
  read = true;
  w.join();
  std::string reply;
  EXPECT_TRUE(readToEnd(c, reply));
  ::close(c);
  target.reset();
  EXPECT_TRUE(sent);
  EXPECT_TRUE(sawEnd);
  EXPECT_TRUE(atTarget == up) << atTarget.size();
  EXPECT_EQ(reply, "got " + std::to_string(up.size()));
}

// Callers that never read what the target sends make the forwarder hold
// what their sockets would not take; however many there are, what it holds
// for them stays small each (a read that had grown while the receiver kept
// up is not what a stalled one holds for good).
TEST_F(ProxyForwardingConcurrency, ReceiversThatNeverReadHoldLittleMemoryEach) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator keeps freed memory resident";
#endif
  constexpr int kConns = 128;
  const std::string down = randomBytes(16 << 20, 9);
  std::atomic<bool> done{false};
  Target target([&](int fd) {
    sendAll(fd, down);  // stops at the time-out or once the client is gone
    while (!done) std::this_thread::sleep_for(5ms);
  });
  uint16_t port = forwardTo(target.port());
  const size_t before = testutil::StatusBytes("VmRSS");
  std::vector<int> clients;
  for (int i = 0; i < kConns; ++i) clients.push_back(connectTo(port));
  std::this_thread::sleep_for(1500ms);  // every target's bytes fill what lies between
  const size_t after = testutil::StatusBytes("VmRSS");
  const size_t grown = after > before ? after - before : 0;
  done = true;
  for (int c : clients) ::close(c);
  // Holding what a grown read took, each stalled receiver would cost up to a
  // mebibyte: 128 of them, 40-55 MiB here; held within the loops' budget,
  // about 20 MiB.
  EXPECT_LT(grown, size_t{30} << 20);
}

// Idle forwarded connections cost no thread: the target's backlog holds the
// dialed connections, and nobody sends anything.
TEST_F(ProxyForwardingConcurrency, IdleConnectionsCostNoThreads) {
  Listener silent;
  uint16_t port = forwardTo(silent.port);
  const int before = testutil::ThreadCount();
  std::vector<int> clients;
  for (int i = 0; i < 300; ++i) clients.push_back(connectTo(port));
  EXPECT_TRUE(Eventually([&] { return openFds() >= int(clients.size()) * 3; })) << openFds();
  EXPECT_LT(testutil::ThreadCount() - before, 16);
  for (int c : clients) ::close(c);
}

TEST_F(ProxyForwardingConcurrency, TwoHundredConnectionsAtOnce) {
  Target target(echo);
  uint16_t port = forwardTo(target.port());
  constexpr int kConns = 200;
  std::atomic<int> ok{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kConns; ++i) {
    clients.emplace_back([&, i] {
      int c = connectTo(port);
      if (c < 0) return;
      std::string data = randomBytes(16 * 1024, uint32_t(100 + i));
      std::string back;
      std::thread w([&] {
        sendAll(c, data);
        ::shutdown(c, SHUT_WR);
      });
      bool ended = readToEnd(c, back);
      w.join();
      ::close(c);
      if (ended && back == data) ++ok;
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(ok.load(), kConns);
  EXPECT_EQ(target.accepted(), kConns);
}

TEST_F(ProxyForwardingConcurrency, DeleteRefusesNewConnectionsWhileOldOnesGoOn) {
  Target target(echo);
  uint16_t port = forwardTo(target.port());
  int old = echoedConnection(port, "one");
  ASSERT_GE(old, 0);

  manager->DelProxy(*rule("127.0.0.1", port, "127.0.0.1", target.port()));
  EXPECT_TRUE(manager->ListProxy().empty());
  EXPECT_EQ(connectTo(port), -1);

  ASSERT_TRUE(sendAll(old, "two"));
  EXPECT_EQ(readN(old, 3), "two");
  ::shutdown(old, SHUT_WR);
  std::string rest;
  EXPECT_TRUE(readToEnd(old, rest));
  EXPECT_EQ(rest, "");
  ::close(old);
}

TEST_F(ProxyForwardingConcurrency, UnreachableTargetIsLoggedAndTheClientClosed) {
  uint16_t closedPort = freePort();
  uint16_t port = forwardTo(closedPort);
  int c = connectTo(port);
  ASSERT_GE(c, 0);
  std::string got;
  EXPECT_TRUE(readToEnd(c, got));
  ::close(c);
  EXPECT_TRUE(Eventually([] { return !linesWith("dial remote address fail: ").empty(); }));
  auto lines = linesWith("dial remote address fail: ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].first, logs::LevelError);
  EXPECT_NE(lines[0].second.find("dial tcp 127.0.0.1:" + std::to_string(closedPort) + ": connect: connection refused"),
            std::string::npos)
      << lines[0].second;
}

// Every way of writing a target is dialed the same for each connection of
// the rule: the first connection and the later ones reach the target, or
// each is closed with the same logged failure.
TEST_F(ProxyForwardingConcurrency, EachTargetKindIsDialedAlikeForEveryConnection) {
  Target v4(echo);
  const bool v6 = hasIPv6Loopback();
  std::unique_ptr<Target> v6target;
  if (v6) v6target = std::make_unique<Target>(echo, AF_INET6);
  struct Case {
    const char* name;
    std::string toIP;
    std::string protocol;
    bool needsV6;
    std::string failure;  // empty: forwarded
  };
  const std::vector<Case> cases = {
      {"address literal", "127.0.0.1", "tcp", false, ""},
      {"name looked up", "localhost", "tcp4", false, ""},
      {"empty host: loopback", "", "tcp4", false, ""},
      {"literal of the other family", "[::1]", "tcp4", false,
       "dial remote address fail: dial tcp4: address ::1: no suitable address found"},
      {"ipv6 literal without brackets", "::1", "tcp", false, "dial remote address fail: dial tcp: address ::1:"},
      {"ipv6 literal", "[::1]", "tcp", true, ""},
      // A zone is looked up with the address, for each connection; the
      // loopback address takes none.
      {"ipv6 literal with a zone", "[::1%lo]", "tcp", true, "dial remote address fail: dial tcp: address ::1%lo: "},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    if (tc.needsV6 && !v6) continue;
    if (!manager) manager = start();
    const uint16_t targetPort = tc.needsV6 ? v6target->port() : v4.port();
    const int64_t port = freePort();
    ASSERT_FALSE(manager->AddProxy(rule("127.0.0.1", port, tc.toIP, targetPort, tc.protocol)));
    captureLogs();
    for (int i = 0; i < 3; ++i) {
      int c = connectTo(uint16_t(port));
      ASSERT_GE(c, 0);
      if (tc.failure.empty()) {
        ASSERT_TRUE(sendAll(c, "ping"));
        EXPECT_EQ(readN(c, 4), "ping") << i;
      } else {
        std::string got;
        EXPECT_TRUE(readToEnd(c, got));
        EXPECT_EQ(got, "");
      }
      ::close(c);
    }
    if (!tc.failure.empty()) {
      EXPECT_TRUE(Eventually([&] { return linesWith("dial remote address fail: ").size() == 3; }));
      for (const auto& [level, line] : linesWith("dial remote address fail: ")) {
        EXPECT_EQ(level, logs::LevelError);
        EXPECT_NE(line.find(tc.failure), std::string::npos) << line;
      }
    } else {
      for (const auto& l : linesWith("dial remote address fail: ")) ADD_FAILURE() << l.second;
    }
  }
}

// ---- the rules file under concurrent requests ----

using ProxyFileConcurrency = ProxyTest;

TEST_F(ProxyFileConcurrency, ConcurrentAddsAndDeletesNeverTearTheFile) {
  auto m = start();
  const std::string path = dir.file("proxy.json");
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!done) {
      std::string text = ReadFile(path);
      json j = json::parse(text, nullptr, false);
      if (j.is_discarded() || !j.is_array()) ++torn;
      ++reads;
    }
  });
  constexpr int kWorkers = 8, kRounds = 10;
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      for (int i = 0; i < kRounds; ++i) {
        // Port 0 rules all listen; distinct targets keep their keys apart.
        auto r = rule("127.0.0.1", 0, "127.0.0.1", 10000 + w * 100 + i);
        EXPECT_FALSE(m->AddProxy(r));
        EXPECT_FALSE(share::ProxyManagerTestPeer::save(*m));
        if (i % 2 == 1) {
          m->DelProxy(*r);
          EXPECT_FALSE(share::ProxyManagerTestPeer::save(*m));
        }
      }
    });
  }
  for (auto& t : workers) t.join();
  done = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0) << "of " << reads.load() << " reads";
  // The last save holds the final table.
  EXPECT_EQ(m->ListProxy().size(), size_t(kWorkers * kRounds / 2));
  EXPECT_EQ(keysOf(json::parse(ReadFile(path))), keysOf(m->ListProxy()));
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
}

}  // namespace
