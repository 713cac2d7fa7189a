// The writer of kind "slack": each message is posted to a chat webhook as a form
// whose one field "payload" holds a JSON object with the message text.
#include "base/json.h"
#include "base/record.h"
#include "logs/net.h"
#include "logs/webhook.h"
#include "logs/writers.h"

namespace logs {

namespace {

struct slackSettings {
  std::string WebhookURL;
  int64_t Level = LevelDebug;
  static constexpr std::string_view kTypeName = "SLACKWriter";
  static constexpr auto Fields() {
    return std::make_tuple(base::Field("WebhookURL", "webhookurl", &slackSettings::WebhookURL),
                           base::Field("Level", "level", &slackSettings::Level));
  }
};

class SLACKWriter : public sendingWriter<slackSettings> {
 protected:
  base::Error send(Time when, const std::string& msg) override {
    // {"text": "<time> <msg>"}, with the text escaped so that quotes, backslashes
    // and line feeds in a message still make a JSON object the service can read.
    std::string payload = "{\"text\": ";
    base::AppendJsonString(payload, formatDateTime(when) + " " + msg);
    payload += "}";
    return postWebhook(s_.WebhookURL, encodeForm({{"payload", payload}}));
  }
};

}  // namespace

std::unique_ptr<Logger> newSLACKWriter() { return std::make_unique<SLACKWriter>(); }

}  // namespace logs
