// The chat webhook writers ("slack", "jianliao") posting to a local HTTPS server
// whose certificate comes from a test CA.
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "../platform/https_test_server.h"
#include "logs/net.h"
#include "logs/writers.h"
#include "testutil.h"

using https_test::TlsServer;
using logtest::localTime;

namespace {

// The fields of a URL-encoded form, in the order sent.
std::vector<std::pair<std::string, std::string>> decodeForm(const std::string& body) {
  // Undoes the form encoding of one key or value: "+" becomes a blank and "%" with two characters
  // after it becomes the byte they spell in hex; a "%" with fewer characters after it is kept as
  // it is.
  auto unescape = [](std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '+') {
        out += ' ';
      } else if (s[i] == '%' && i + 2 < s.size()) {
        // The two characters after "%" are read as one hexadecimal byte, then skipped by the extra
        // step of i.
        out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
        i += 2;
      } else {
        out += s[i];
      }
    }
    return out;
  };
  // Pairs are split on "&" and then on the first "="; for "a=1&b" this gives ("a","1") and
  // ("b","").
  std::vector<std::pair<std::string, std::string>> out;
  size_t pos = 0;
  // pos reaches body.size() only after a trailing "&", which then adds one empty pair; the
  // emptiness check keeps an empty body from yielding a single empty pair.
  while (pos <= body.size() && !body.empty()) {
    size_t end = body.find('&', pos);
    if (end == std::string::npos) end = body.size();
    const std::string_view kv(body.data() + pos, end - pos);
    const size_t eq = kv.find('=');
    // A field without "=" keeps its whole text as the key and gets an empty value.
    out.emplace_back(unescape(kv.substr(0, eq)), eq == std::string_view::npos ? "" : unescape(kv.substr(eq + 1)));
    pos = end + 1;
  }
  return out;
}

class WebhookWriterTest : public testing::Test {
 protected:
  // The writers check the server against the test CA for the whole test; TearDown sets an empty
  // path again so later tests do not inherit it.
  void SetUp() override { logs::SetCAFile(https_test::TestCerts().ca); }
  void TearDown() override { logs::SetCAFile(""); }

  // Any kind other than "slack" gets the second writer; a failed Init is reported, but the writer
  // is still returned.
  std::unique_ptr<logs::Logger> writer(const std::string& kind, const std::string& config) {
    auto w = kind == "slack" ? logs::newSLACKWriter() : logs::newJLWriter();
    EXPECT_FALSE(w->Init(config)) << config;
    return w;
  }

  // Read by the server's handler on its own thread, so a test can change the status of the next
  // replies while the server runs.
  std::atomic<int> status{200};
  // Port 0 lets the system pick a free port; status is declared above the server so the handler
  // never reads it before it exists, and url below it so port() is known.
  TlsServer server{"127.0.0.1", 0, [this](const https_test::SeenRequest&) { return https_test::Json("{}", status); }};
  std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/hook/T1";
};

// The 345 microseconds never show: the posted text carries whole seconds only.
const logs::Time kWhen = localTime(2026, 3, 5, 7, 8, 9, 345);

TEST_F(WebhookWriterTest, PostedForms) {
  using Form = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string kind, config;
    Form want;
  };
  const std::string msg = "[E] [main:12] boom";
  const std::string text = "2026-03-05 07:08:09 " + msg;
  // The form fields come out in name order, with the config's lower-case keys mapped to these
  // names; the second writer sends authorName and title even when they are empty, and imageUrl and
  // redirectUrl only when configured.
  const std::vector<Case> cases = {
      {"slack", R"({"webhookurl": ")" + url + R"("})", {{"payload", R"({"text": ")" + text + R"("})"}}},
      {"jianliao", R"({"webhookurl": ")" + url + R"("})", {{"authorName", ""}, {"text", text}, {"title", ""}}},
      {"jianliao",
       R"({"authorname": "tunnel bot", "title": "Alarm & more", "webhookurl": ")" + url +
           R"(", "redirecturl": "https://example.test/a?b=c", "imageurl": "https://example.test/i.png"})",
       {{"authorName", "tunnel bot"},
        {"imageUrl", "https://example.test/i.png"},
        {"redirectUrl", "https://example.test/a?b=c"},
        {"text", text},
        {"title", "Alarm & more"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    const size_t before = server.count();
    // WriteMsg posts before it returns, so the server has counted the request once the call is
    // back.
    ASSERT_FALSE(writer(c.kind, c.config)->WriteMsg(kWhen, msg, logs::LevelError));
    ASSERT_EQ(server.count(), before + 1);
    const auto req = server.requests().back();
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, "/hook/T1");
    EXPECT_EQ(req.Header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(decodeForm(req.body), c.want);
  }
  // The form's own encoding: a blank as "+", reserved bytes as %XX.
  EXPECT_EQ(server.requests().back().body,
            "authorName=tunnel+bot&imageUrl=https%3A%2F%2Fexample.test%2Fi.png&redirectUrl=https%3A%2F%2Fexample.test%"
            "2Fa%3Fb%3Dc"
            "&text=2026-03-05+07%3A08%3A09+%5BE%5D+%5Bmain%3A12%5D+boom&title=Alarm+%26+more");
}

TEST_F(WebhookWriterTest, SlackPayloadIsJsonWhateverTheMessage) {
  // The message holds quotes, a backslash, a newline, a tab, markup and a control byte; the
  // payload must still parse as JSON and give back the exact text.
  const std::string msg = "[E] say \"hi\"\\ \n\tnext line <b> \x01";
  ASSERT_FALSE(writer("slack", R"({"webhookurl": ")" + url + R"("})")->WriteMsg(kWhen, msg, logs::LevelError));
  ASSERT_EQ(server.count(), 1u);
  const auto form = decodeForm(server.requests()[0].body);
  ASSERT_EQ(form.size(), 1u);
  const auto payload = nlohmann::json::parse(form[0].second);
  EXPECT_EQ(payload, nlohmann::json({{"text", "2026-03-05 07:08:09 " + msg}}));
}

TEST_F(WebhookWriterTest, StatusLevelAndFailures) {
  // The level is given as a number; the same key as a string makes Init fail, as checked at the
  // end.
  const std::string cfg = R"({"webhookurl": ")" + url + R"(", "level": 3})";
  for (const char* kind : {"slack", "jianliao"}) {
    SCOPED_TRACE(kind);
    auto w = writer(kind, cfg);
    const size_t before = server.count();
    // Above the writer's level: nothing is sent.
    EXPECT_FALSE(w->WriteMsg(kWhen, "[W] quiet", logs::LevelWarning));
    EXPECT_EQ(server.count(), before);
    // Any status but 200 is a failure, a 204 too, and the error carries the status; each of these
    // three posts still reaches the server.
    status = 204;
    EXPECT_EQ(w->WriteMsg(kWhen, "[E] x", logs::LevelError).message(), "Post webhook failed 204 Status 204");
    status = 500;
    EXPECT_EQ(w->WriteMsg(kWhen, "[E] x", logs::LevelError).message(),
              "Post webhook failed 500 Internal Server Error 500");
    status = 200;
    EXPECT_FALSE(w->WriteMsg(kWhen, "[E] x", logs::LevelError));
    EXPECT_EQ(server.count(), before + 3);

    // No URL: nothing can be sent.
    EXPECT_EQ(writer(kind, "{}")->WriteMsg(kWhen, "[E] x", logs::LevelError).message(),
              R"(Post "": unsupported protocol scheme "")");
  }
  // A level given as a string is refused by Init.
  auto w = logs::newSLACKWriter();
  EXPECT_TRUE(w->Init(R"({"level": "3"})"));
}

TEST_F(WebhookWriterTest, UntrustedCertificateSendsNothing) {
  // This server presents a self-signed certificate that the test CA did not issue.
  TlsServer self("127.0.0.1", 0, https_test::TestCerts().self_cert, https_test::TestCerts().self_key,
                 [](const https_test::SeenRequest&) { return https_test::Json("{}"); });
  const std::string cfg = R"({"webhookurl": "https://127.0.0.1:)" + std::to_string(self.port()) + R"(/hook"})";
  for (const char* kind : {"slack", "jianliao"}) {
    // The handshake fails, so the error mentions the certificate and the server never sees a
    // request from either writer.
    const base::Error err = writer(kind, cfg)->WriteMsg(kWhen, "[E] secret", logs::LevelError);
    EXPECT_TRUE(err);
    EXPECT_NE(err.message().find("certificate"), std::string::npos) << err.message();
  }
  EXPECT_EQ(self.count(), 0u);
}

}  // namespace

namespace {

class WebhookWriterConcurrency : public WebhookWriterTest {};

// One writer serves several logging threads at once, each post its own request.
TEST_F(WebhookWriterConcurrency, ParallelPosts) {
  // Four threads of three posts each share one writer; every post must succeed and arrive as its
  // own request, twelve in all.
  auto w = writer("jianliao", R"({"webhookurl": ")" + url + R"("})");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(w->WriteMsg(kWhen, "[E] t" + std::to_string(t) + " " + std::to_string(i), logs::LevelError));
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(server.count(), 12u);
}

}  // namespace

namespace {

// A plain HTTP server on loopback whose replies stop after their head: the
// status line and headers arrive, and then nothing more until the server goes,
// however much body they announce. A head that says "Connection: close" is a
// whole reply: the connection ends after it.
class StallingServer {
 public:
  using Head = std::function<std::string(const https_test::SeenRequest&)>;
  // Listens on a free loopback port and hands every accepted connection to Serve; a failed listen
  // throws, since no test could run without it.
  explicit StallingServer(Head head) : head_(std::move(head)) {
    const int fd = https_test::detail::Listen("127.0.0.1", 0);
    if (fd < 0) throw std::runtime_error("cannot listen on loopback");
    port_ = https_test::detail::LocalPort(fd);
    acceptor_.Start(fd, [this](int c) { Serve(c); });
  }
  ~StallingServer() { Stop(); }
  void Stop() { acceptor_.Stop(); }
  std::string url(const std::string& target) const { return "http://127.0.0.1:" + std::to_string(port_) + target; }

 private:
  // Reads until the blank line that ends the request head, answers with the head the test chose,
  // then holds the connection open without sending another byte.
  void Serve(int fd) {
    std::string data;
    char buf[4096];
    size_t end;
    while ((end = data.find("\r\n\r\n")) == std::string::npos) {
      if (!acceptor_.WaitReadable(fd)) return;
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return;
      data.append(buf, static_cast<size_t>(n));
    }
    https_test::SeenRequest req;
    // end+2 keeps the CRLF of the last header line and drops the blank line after it.
    if (!https_test::detail::ParseHead(data.substr(0, end + 2), req)) return;
    const std::string head = head_(req);
    if (::write(fd, head.data(), head.size()) != static_cast<ssize_t>(head.size())) return;
    // Searching with CRLF on both sides matches only a whole header line, never the status line.
    if (head.find("\r\nConnection: close\r\n") != std::string::npos) return;
    // Waits on the acceptor's stop descriptor for a minute at most, so the announced body never
    // comes while the server lives.
    pollfd p{acceptor_.stop_fd(), POLLIN, 0};
    (void)::poll(&p, 1, 60000);
  }

  Head head_;
  uint16_t port_ = 0;
  https_test::detail::Acceptor acceptor_;
};

TEST(WebhookStall, TheCallReturnsOnceTheStatusHasArrived) {
  StallingServer server([](const https_test::SeenRequest& req) -> std::string {
    // /moved redirects with an empty reply that closes the connection; /ok sends 200 and nine
    // bytes of a body that claims 100000; any other target gets 503 with no body at all.
    if (req.target == "/moved")
      return "HTTP/1.1 302 Found\r\nLocation: /ok\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    if (req.target == "/ok") return "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n{\"ok\": tr";
    return "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 100000\r\n\r\n";
  });
  struct Case {
    std::string target, want;
  };
  const std::vector<Case> cases = {
      {"/ok", ""},
      {"/moved", ""},  // a redirection is still followed to its final status
      {"/down", "Post webhook failed 503 Service Unavailable 503"},
  };
  for (const char* kind : {"slack", "jianliao"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(kind) + " " + c.target);
      auto w = std::string(kind) == "slack" ? logs::newSLACKWriter() : logs::newJLWriter();
      ASSERT_FALSE(w->Init(R"({"webhookurl": ")" + server.url(c.target) + R"("})"));
      // The post runs on its own thread so the test can bound the wait; w and c outlive it because
      // get is called before the iteration ends.
      auto call = std::async(std::launch::async, [&] { return w->WriteMsg(kWhen, "[E] x", logs::LevelError); });
      // Ten seconds is far beyond the time a reply head needs on loopback: a call still running
      // then is waiting for the body.
      if (call.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "the logging call still waits for the body";
        server.Stop();  // ends the exchange, so the call can return
      }
      // Success yields an empty message, a failure the status the server sent.
      EXPECT_EQ(call.get().message(), c.want);
    }
  }
}

}  // namespace
