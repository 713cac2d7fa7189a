#pragma once
// The reply envelope of the JSON routes and the routine that sends it:
// {"code":0,"message":"","data":...} with status 200 and "application/json",
// failures included, and the reply text logged at info level.
//
//   platform::http::Response(w, base::RawJson{R"({"did":"abc"})"}, {});
//   platform::http::Response(w, nullptr, base::Error("resolve node fail"));
//   platform::http::Response(w, rules, {});          // any JSON-encodable payload
#include <cstddef>
#include <source_location>
#include <string>
#include <tuple>

#include "base/error.h"
#include "base/json.h"
#include "platform/http/server.h"

namespace platform::http {

inline constexpr int CodeOk = 0;
inline constexpr int CodeErr = -1;

template <class T>
struct ResponseBodyOf {
  int Code = CodeOk;
  std::string Message;
  T Data{};
  static constexpr auto Fields() {
    return std::make_tuple(base::Field("Code", "code", &ResponseBodyOf::Code),
                           base::Field("Message", "message", &ResponseBodyOf::Message),
                           base::Field("Data", "data", &ResponseBodyOf::Data));
  }
  static constexpr std::string_view kTypeName = "ResponseBody";
};

// The envelope with a payload that is already JSON text ("null" by default).
using ResponseBody = ResponseBodyOf<base::RawJson>;

// Sends an encoded envelope: "Content-Type" "application/json" (replacing any
// value), status 200, the text as the body; logs the text at info level with
// `where` as the caller's position.
void WriteJsonReply(ResponseWriter& w, const std::string& text,
                    std::source_location where = std::source_location::current());

// The reply routine: code CodeOk with an empty message, or CodeErr with the
// error's text; the payload goes out unchanged either way (nullptr → null).
template <class T>
void Response(ResponseWriter& w, const T& payload, const base::Error& err,
              std::source_location where = std::source_location::current()) {
  ResponseBodyOf<T> body;
  body.Data = payload;
  if (err) {
    body.Code = CodeErr;
    body.Message = err.message();
  }
  WriteJsonReply(w, base::EncodeJson(body), where);
}

// The reply of "/reset_token": status 200 and no body.
void EmptyReply(ResponseWriter& w);

}  // namespace platform::http
