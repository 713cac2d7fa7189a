// The chat webhook writers ("slack", "jianliao") posting to a local HTTPS server
// whose certificate comes from a test CA.
#include <gtest/gtest.h>

#include <atomic>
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
  auto unescape = [](std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '+') {
        out += ' ';
      } else if (s[i] == '%' && i + 2 < s.size()) {
        out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
        i += 2;
      } else {
        out += s[i];
      }
    }
    return out;
  };
  std::vector<std::pair<std::string, std::string>> out;
  size_t pos = 0;
  while (pos <= body.size() && !body.empty()) {
    size_t end = body.find('&', pos);
    if (end == std::string::npos) end = body.size();
    const std::string_view kv(body.data() + pos, end - pos);
    const size_t eq = kv.find('=');
    out.emplace_back(unescape(kv.substr(0, eq)), eq == std::string_view::npos ? "" : unescape(kv.substr(eq + 1)));
    pos = end + 1;
  }
  return out;
}

class WebhookWriterTest : public testing::Test {
 protected:
  void SetUp() override { logs::SetCAFile(https_test::TestCerts().ca); }
  void TearDown() override { logs::SetCAFile(""); }

  std::unique_ptr<logs::Logger> writer(const std::string& kind, const std::string& config) {
    auto w = kind == "slack" ? logs::newSLACKWriter() : logs::newJLWriter();
    EXPECT_FALSE(w->Init(config)) << config;
    return w;
  }

  std::atomic<int> status{200};
  TlsServer server{"127.0.0.1", 0, [this](const https_test::SeenRequest&) { return https_test::Json("{}", status); }};
  std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/hook/T1";
};

const logs::Time kWhen = localTime(2026, 3, 5, 7, 8, 9, 345);

TEST_F(WebhookWriterTest, PostedForms) {
  using Form = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string kind, config;
    Form want;
  };
  const std::string msg = "[E] [main:12] boom";
  const std::string text = "2026-03-05 07:08:09 " + msg;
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
            "authorName=tunnel+bot&imageUrl=https%3A%2F%2Fexample.test%2Fi.png&redirectUrl=https%3A%2F%2Fexample.test%2Fa%3Fb%3Dc"
            "&text=2026-03-05+07%3A08%3A09+%5BE%5D+%5Bmain%3A12%5D+boom&title=Alarm+%26+more");
}

TEST_F(WebhookWriterTest, SlackPayloadIsJsonWhateverTheMessage) {
  const std::string msg = "[E] say \"hi\"\\ \n\tnext line <b> \x01";
  ASSERT_FALSE(writer("slack", R"({"webhookurl": ")" + url + R"("})")->WriteMsg(kWhen, msg, logs::LevelError));
  ASSERT_EQ(server.count(), 1u);
  const auto form = decodeForm(server.requests()[0].body);
  ASSERT_EQ(form.size(), 1u);
  const auto payload = nlohmann::json::parse(form[0].second);
  EXPECT_EQ(payload, nlohmann::json({{"text", "2026-03-05 07:08:09 " + msg}}));
}

TEST_F(WebhookWriterTest, StatusLevelAndFailures) {
  const std::string cfg = R"({"webhookurl": ")" + url + R"(", "level": 3})";
  for (const char* kind : {"slack", "jianliao"}) {
    SCOPED_TRACE(kind);
    auto w = writer(kind, cfg);
    const size_t before = server.count();
    // Above the writer's level: nothing is sent.
    EXPECT_FALSE(w->WriteMsg(kWhen, "[W] quiet", logs::LevelWarning));
    EXPECT_EQ(server.count(), before);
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
  auto w = logs::newSLACKWriter();
  EXPECT_TRUE(w->Init(R"({"level": "3"})"));
}

TEST_F(WebhookWriterTest, UntrustedCertificateSendsNothing) {
  TlsServer self("127.0.0.1", 0, https_test::TestCerts().self_cert, https_test::TestCerts().self_key,
                 [](const https_test::SeenRequest&) { return https_test::Json("{}"); });
  const std::string cfg = R"({"webhookurl": "https://127.0.0.1:)" + std::to_string(self.port()) + R"(/hook"})";
  for (const char* kind : {"slack", "jianliao"}) {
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
