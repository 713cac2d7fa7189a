// The writer of kind "jianliao": each message is posted to a chat webhook as a
// form with the author, title and text, and the optional link and image.
#include "base/json.h"
#include "base/record.h"
#include "logs/net.h"
#include "logs/webhook.h"
#include "logs/writers.h"

namespace logs {

namespace {

class JLWriter : public Logger {
 public:
  void Destroy() override {}
  void Flush() override {}
  base::Error Init(const std::string& config) override { return base::DecodeJson(config, s_); }

  base::Error WriteMsg(Time when, const std::string& msg, int level) override {
    if (level > s_.Level) return {};
    std::vector<std::pair<std::string, std::string>> form = {
        {"authorName", s_.AuthorName}, {"title", s_.Title}, {"text", formatDateTime(when) + " " + msg}};
    if (!s_.RedirectURL.empty()) form.emplace_back("redirectUrl", s_.RedirectURL);
    if (!s_.ImageURL.empty()) form.emplace_back("imageUrl", s_.ImageURL);
    return postWebhook(s_.WebhookURL, encodeForm(std::move(form)));
  }

  struct Settings {
    std::string AuthorName;
    std::string Title;
    std::string WebhookURL;
    std::string RedirectURL;
    std::string ImageURL;
    int64_t Level = LevelDebug;
    static constexpr std::string_view kTypeName = "JLWriter";
    static constexpr auto Fields() {
      return std::make_tuple(base::Field("AuthorName", "authorname", &Settings::AuthorName),
                             base::Field("Title", "title", &Settings::Title),
                             base::Field("WebhookURL", "webhookurl", &Settings::WebhookURL),
                             base::Field("RedirectURL", "redirecturl", &Settings::RedirectURL),
                             base::Field("ImageURL", "imageurl", &Settings::ImageURL),
                             base::Field("Level", "level", &Settings::Level));
    }
  };

 private:
  Settings s_;
};

}  // namespace

std::unique_ptr<Logger> newJLWriter() { return std::make_unique<JLWriter>(); }

}  // namespace logs
