// The "smtp" writer against a real mail server (aiosmtpd, run as a child process
// on loopback) that offers STARTTLS with a certificate of the test CA and AUTH
// PLAIN after TLS.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "../platform/https_test_server.h"
#include "logs/net.h"
#include "logs/writers.h"
#include "testutil.h"

// posix_spawn hands this process's environment to the mail server child.
extern char** environ;

using logtest::localTime;

namespace {

constexpr char kPython[] = "/usr/bin/python3";

// The mail server child process. Every authentication, recipient and mail it
// sees is in events(), in order.
class SmtpPeer {
 public:
  // An empty cert offers no STARTTLS.
  SmtpPeer(const std::string& host, const std::string& cert, const std::string& key) {
    // The process id plus a per-process counter give each peer its own events file, so peers in
    // one run never share records.
    static int serial = 0;
    events_ = testing::TempDir() + "smtp_events_" + std::to_string(getpid()) + "_" + std::to_string(++serial);
    std::filesystem::remove(events_);
    int out[2];
    // If the pipe fails, the constructor returns with pid_ -1 and port_ 0, which tests detect
    // through port().
    if (pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child's stdout becomes the pipe's write end, which is how it announces its port.
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    const std::string script = std::string(TC_SOURCE_DIR) + "/tests/fixtures/smtp/smtp_peer.py";
    std::vector<std::string> args = {kPython, script, events_, host};
    // cert and key are passed only together. Without a cert the script receives just the events
    // path and the host.
    if (!cert.empty()) {
      args.push_back(cert);
      args.push_back(key);
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, kPython, &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    // "PORT <n>" once it listens.
    std::string got;
    char buf[128];
    // Reading stops at the first newline, at end of input, on a read error, or after 20 seconds
    // with nothing to read. The parent closed its copy of the write end beforehand so that end of
    // input can be seen.
    while (pid_ > 0 && got.find('\n') == std::string::npos) {
      pollfd p{out[0], POLLIN, 0};
      if (::poll(&p, 1, 20000) != 1) break;
      const ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    ::close(out[0]);
    // Output that does not start with "PORT " leaves port_ at 0. "PORT 2525\n" gives 2525, since
    // stoi stops at the newline.
    if (got.rfind("PORT ", 0) == 0) port_ = std::stoi(got.substr(5));
  }
  ~SmtpPeer() {
    // SIGTERM followed by waitpid reaps the child, so no server outlives its test.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    std::filesystem::remove(events_);
  }
  SmtpPeer(const SmtpPeer&) = delete;
  SmtpPeer& operator=(const SmtpPeer&) = delete;

  int port() const { return port_; }
  // The events file is read again on each call. An empty kind returns every event; otherwise only
  // events whose "event" field equals kind are returned.
  std::vector<nlohmann::json> events(const std::string& kind = "") const {
    std::vector<nlohmann::json> out;
    for (const auto& line : logtest::Lines(logtest::ReadFile(events_))) {
      auto e = nlohmann::json::parse(line);
      if (kind.empty() || e["event"] == kind) out.push_back(e);
    }
    return out;
  }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::string events_;
};

// Decodes standard base64 by shifting in 6 bits per symbol and emitting a byte whenever 8 are
// available. Four symbols make 24 bits and three bytes; a final group of two symbols makes 12
// bits, one byte, and 4 unused bits.
std::string unbase64(const std::string& in) {
  static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    const size_t v = kAlphabet.find(c);
    // Characters outside the alphabet, such as '=' padding and line breaks, are skipped without
    // consuming bits.
    if (v == std::string::npos) continue;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return out;
}

class SmtpWriterTest : public testing::Test {
 protected:
  // Runs once for the suite. Without an executable python3 that can import aiosmtpd, SetUp skips
  // every test.
  static void SetUpTestSuite() {
    if (::access(kPython, X_OK) != 0 ||
        std::system((std::string(kPython) + " -c 'import aiosmtpd' 2>/dev/null").c_str()) != 0) {
      skip_ = "python3-aiosmtpd is not installed";
    }
  }
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    // Trusting the test CA lets the writer verify the peer's STARTTLS certificate. TearDown clears
    // the setting so later tests start without it.
    logs::SetCAFile(https_test::TestCerts().ca);
  }
  void TearDown() override { logs::SetCAFile(""); }

  // By default the peer uses the server certificate signed by the test CA; passing a cert replaces
  // it.
  static std::unique_ptr<SmtpPeer> startPeer(const std::string& host = "127.0.0.1", std::string cert = "",
                                             std::string key = "") {
    if (cert.empty()) {
      cert = https_test::TestCerts().server_cert;
      key = https_test::TestCerts().server_key;
    }
    auto p = std::make_unique<SmtpPeer>(host, cert, key);
    EXPECT_GT(p->port(), 0) << "the mail server did not start";
    return p;
  }

  // A failed Init is recorded as a test failure, but the writer is still returned so the test can
  // go on.
  static std::unique_ptr<logs::Logger> writer(const std::string& config) {
    auto w = logs::newSMTPWriter();
    EXPECT_FALSE(w->Init(config)) << config;
    return w;
  }

  // Builds a config with two recipients. extra is spliced in as further JSON members, so it must
  // be "key": value text without braces.
  static std::string config(int port, const std::string& extra, const std::string& host = "127.0.0.1") {
    return R"({"host": ")" + host + ":" + std::to_string(port) +
           R"(", "fromAddress": "s@tunnel.test", "subject": "T", "sendTos": ["r1@tunnel.test", "r2@tunnel.test"])" +
           (extra.empty() ? "" : ", " + extra) + "}";
  }

  static inline std::string skip_;
};

// The 345 microseconds do not appear in the mail, whose time stamp shows only whole seconds.
const logs::Time kWhen = localTime(2026, 3, 5, 7, 5, 9, 345);

TEST_F(SmtpWriterTest, MailTextEnvelopeAndTransparency) {
  auto peer = startPeer();
  // "level": 3 lets the Error through and holds back the Warning. WriteMsg still reports no error
  // for the held-back one.
  auto w = writer(config(peer->port(), R"("level": 3)"));
  EXPECT_FALSE(w->WriteMsg(kWhen, "[W] not sent", logs::LevelWarning));
  ASSERT_FALSE(w->WriteMsg(kWhen, "[E] boom\n.hidden", logs::LevelError));
  const auto mails = peer->events("mail");
  ASSERT_EQ(mails.size(), 1u);
  const auto& m = mails[0];
  EXPECT_EQ(m["from"], "s@tunnel.test");
  EXPECT_EQ(m["rcpts"], nlohmann::json({"r1@tunnel.test", "r2@tunnel.test"}));
  EXPECT_EQ(m["mail_options"], nlohmann::json({"BODY=8BITMIME", "SMTPUTF8"}));
  EXPECT_EQ(m["tls"], true);
  // The leading dots arrive as written: the client doubled them on the wire.
  EXPECT_EQ(unbase64(m["content"]),
            "To: r1@tunnel.test;r2@tunnel.test\r\n"
            "From: s@tunnel.test<s@tunnel.test>\r\n"
            "Subject: T\r\n"
            "Content-Type: text/plain; charset=UTF-8\r\n"
            "\r\n"
            ".2026-03-05 07:05:09[E] boom\r\n"
            ".hidden\r\n");
  // No credentials were configured, so no AUTH was attempted even though TLS was in use.
  EXPECT_TRUE(peer->events("auth").empty());
}

TEST_F(SmtpWriterTest, Credentials) {
  struct Case {
    std::string username, password;
    bool auth;
  };
  // AUTH is sent only when the username has a character other than a space. The password may be
  // empty, and both are sent unchanged, spaces included.
  const std::vector<Case> cases = {
      {"", "", false}, {"   ", "", false}, {"", "  ", false}, {"mailer", "", true}, {" mailer ", "p w", true},
  };
  auto peer = startPeer();
  size_t auths = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE("[" + c.username + "] [" + c.password + "]");
    nlohmann::json creds = {{"username", c.username}, {"password", c.password}};
    // dump() yields an object in braces; stripping the first and last character leaves members to
    // splice into config.
    const std::string extra = creds.dump().substr(1, creds.dump().size() - 2);
    ASSERT_FALSE(writer(config(peer->port(), extra))->WriteMsg(kWhen, "[E] x", logs::LevelError));
    const auto seen = peer->events("auth");
    // auths counts the authentications seen so far. A case without AUTH must leave that count
    // unchanged, yet every case still delivers a mail.
    if (!c.auth) {
      EXPECT_EQ(seen.size(), auths);
      continue;
    }
    ASSERT_EQ(seen.size(), ++auths);
    EXPECT_EQ(seen.back()["mechanism"], "PLAIN");
    EXPECT_EQ(seen.back()["login"], c.username);
    EXPECT_EQ(seen.back()["password"], c.password);
    EXPECT_EQ(seen.back()["tls"], true);
  }
  EXPECT_EQ(peer->events("mail").size(), cases.size());
}

TEST_F(SmtpWriterTest, FirstRefusedRecipientEndsTheMail) {
  auto peer = startPeer();
  auto w = writer(
      R"({"host": "127.0.0.1:)" + std::to_string(peer->port()) +
      R"(", "fromAddress": "s@tunnel.test", "sendTos": ["r1@tunnel.test", "refused@tunnel.test", "r3@tunnel.test"]})");
  // The refused recipient's server reply becomes the error. r3 is never tried and no mail data is
  // sent.
  EXPECT_EQ(w->WriteMsg(kWhen, "[E] x", logs::LevelError).message(), "550 5.1.1 no such mailbox");
  std::vector<std::string> rcpts;
  for (const auto& e : peer->events("rcpt")) rcpts.push_back(e["address"]);
  EXPECT_EQ(rcpts, (std::vector<std::string>{"r1@tunnel.test", "refused@tunnel.test"}));
  EXPECT_TRUE(peer->events("mail").empty());
}

TEST_F(SmtpWriterTest, NoStartTlsNoUntrustedPeerNothingSent) {
  const std::string creds = R"("username": "mailer", "password": "secret")";
  {
    // This peer has no certificate and so offers no STARTTLS. With credentials configured, the
    // writer fails with "454 TLS not available" and the peer records nothing.
    auto plain = std::make_unique<SmtpPeer>("127.0.0.1", "", "");
    ASSERT_GT(plain->port(), 0);
    const base::Error err = writer(config(plain->port(), creds))->WriteMsg(kWhen, "[E] x", logs::LevelError);
    EXPECT_EQ(err.message(), "454 TLS not available");
    EXPECT_TRUE(plain->events().empty());
  }
  // A certificate that no trusted CA signed is refused before anything is sent.
  auto self = startPeer("127.0.0.1", https_test::TestCerts().self_cert, https_test::TestCerts().self_key);
  const base::Error err = writer(config(self->port(), creds))->WriteMsg(kWhen, "[E] x", logs::LevelError);
  EXPECT_EQ(err.message().rfind("tls: failed to verify certificate: ", 0), 0u) << err.message();
  EXPECT_TRUE(self->events().empty());
}

// The host name for PLAIN is the text before the first ":", so a bracketed IPv6
// address never matches the TLS server name "::1".
TEST_F(SmtpWriterTest, BracketedIpv6HostRefusesCredentials) {
  const testutil::TempDir tmp("smtp-v6");
  const std::string& dir = tmp.path();
  const auto& ca = https_test::TestCerts();
  // Creates a key and a certificate for IP ::1, signed by the test CA, so that TLS verification
  // against ::1 can succeed.
  const std::string cmd =
      "cd '" + dir +
      "' && openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out v6.key 2>/dev/null"
      " && openssl req -new -key v6.key -subj /CN=v6 -out v6.csr 2>/dev/null"
      " && printf 'subjectAltName=IP:::1\\n' > v6.ext"
      " && openssl x509 -req -in v6.csr -CA '" +
      ca.ca + "' -CAkey '" + ca.dir +
      "/ca.key' -CAserial v6.srl -CAcreateserial -days 2 -extfile v6.ext -out v6.pem 2>/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  auto peer = std::make_unique<SmtpPeer>("::1", dir + "/v6.pem", dir + "/v6.key");
  // Port 0 means the peer never started listening on ::1.
  if (peer->port() == 0) GTEST_SKIP() << "no IPv6 loopback";
  const std::string host = "[::1]";
  // Without credentials the bracketed host still connects and the mail is delivered. With
  // credentials the writer fails with "wrong host name" before any AUTH.
  EXPECT_FALSE(writer(config(peer->port(), "", host))->WriteMsg(kWhen, "[E] x", logs::LevelError));
  EXPECT_EQ(writer(config(peer->port(), R"("username": "mailer", "password": "secret")", host))
                ->WriteMsg(kWhen, "[E] x", logs::LevelError)
                .message(),
            "wrong host name");
  EXPECT_TRUE(peer->events("auth").empty());
  EXPECT_EQ(peer->events("mail").size(), 1u);
}

TEST_F(SmtpWriterTest, ConnectionFailures) {
  https_test::RefusingPort refusing;
  struct Case {
    std::string host, err;
  };
  // Each host fails while dialing, with the text shown: no port, no address, or a port that
  // refuses connections.
  const std::vector<Case> cases = {
      {"127.0.0.1", "dial tcp: address 127.0.0.1: missing port in address"},
      {"", "dial tcp: missing address"},
      {"127.0.0.1:" + std::to_string(refusing.port()),
       "dial tcp 127.0.0.1:" + std::to_string(refusing.port()) + ": connect: connection refused"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(writer(R"({"host": ")" + c.host + R"(", "sendTos": ["r@t.test"]})")
                  ->WriteMsg(kWhen, "[E] x", logs::LevelError)
                  .message(),
              c.err);
  }
  // Giving sendTos as a string instead of an array makes Init return an error.
  EXPECT_TRUE(logs::newSMTPWriter()->Init(R"({"sendTos": "r@t.test"})"));
}

}  // namespace

namespace {

class SmtpWriterConcurrency : public SmtpWriterTest {};

// Every call has its own conversation, so threads can send at once.
TEST_F(SmtpWriterConcurrency, ParallelMails) {
  auto peer = startPeer();
  // With credentials set, each of the six WriteMsg calls performs its own AUTH and delivers its
  // own mail, as the two counts of 6 show.
  auto w = writer(config(peer->port(), R"("username": "mailer", "password": "secret")"));
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2; ++i) EXPECT_FALSE(w->WriteMsg(kWhen, "[E] x", logs::LevelError));
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(peer->events("mail").size(), 6u);
  EXPECT_EQ(peer->events("auth").size(), 6u);
}

}  // namespace
