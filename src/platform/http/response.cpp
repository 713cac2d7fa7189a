#include "platform/http/response.h"

#include "logs/log.h"

namespace platform::http {

void WriteJsonReply(ResponseWriter& w, const std::string& text, std::source_location where) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  w.Write(text);  // a failed write has nobody left to tell
  logs::Info(logs::First("%s", where), text);
}

void EmptyReply(ResponseWriter& w) { w.WriteHeader(200); }

}  // namespace platform::http
