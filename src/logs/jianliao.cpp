// The writer of kind "jianliao": each message is posted to a chat webhook as a
// form with the author, title and text, and the optional link and image.
#include "base/record.h"
#include "logs/net.h"
#include "logs/webhook.h"
#include "logs/writers.h"

namespace logs {

namespace {

struct jlSettings {
  std::string AuthorName;
  std::string Title;
  std::string WebhookURL;
  std::string RedirectURL;
  std::string ImageURL;
  int64_t Level = LevelDebug;
  static constexpr std::string_view kTypeName = "JLWriter";
  static constexpr auto Fields() {
    return std::make_tuple(base::Field("AuthorName", "authorname", &jlSettings::AuthorName),
                           base::Field("Title", "title", &jlSettings::Title),
                           base::Field("WebhookURL", "webhookurl", &jlSettings::WebhookURL),
                           base::Field("RedirectURL", "redirecturl", &jlSettings::RedirectURL),
                           base::Field("ImageURL", "imageurl", &jlSettings::ImageURL),
                           base::Field("Level", "level", &jlSettings::Level));
  }
};

class JLWriter : public sendingWriter<jlSettings> {
 protected:
  base::Error send(Time when, const std::string& msg) override {
    std::vector<std::pair<std::string, std::string>> form = {
        {"authorName", s_.AuthorName}, {"title", s_.Title}, {"text", formatDateTime(when) + " " + msg}};
    if (!s_.RedirectURL.empty()) form.emplace_back("redirectUrl", s_.RedirectURL);
    if (!s_.ImageURL.empty()) form.emplace_back("imageUrl", s_.ImageURL);
    return postWebhook(s_.WebhookURL, encodeForm(std::move(form)));
  }
};

}  // namespace

std::unique_ptr<Logger> newJLWriter() { return std::make_unique<JLWriter>(); }

}  // namespace logs
