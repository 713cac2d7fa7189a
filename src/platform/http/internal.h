#pragma once
// Helpers shared by the server, the route table and the file serving.
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace platform::http {
class Request;
}

namespace platform::http::detail {

bool EqualFold(std::string_view a, std::string_view b);
std::string ToLower(std::string_view s);
std::string_view TrimBlanks(std::string_view s);  // spaces and tabs

// "&" "<" ">" '"' "'" as HTML entities.
std::string HtmlEscape(std::string_view s);
// Percent-escapes every byte of one path element but letters, digits and
// "-_.~$&+,/:;=@" ("/" too unless keep_slash is false), upper-case hex.
std::string EscapePath(std::string_view s, bool keep_slash = true);
// Decodes %XX once; nullopt on a malformed escape.
std::optional<std::string> Unescape(std::string_view s);

// "Sat, 12 Dec 2026 18:05:58 GMT".
std::string FormatHttpDate(time_t t);
// RFC 1123 (GMT), RFC 850 and asctime forms; nullopt when unparsable.
std::optional<time_t> ParseHttpDate(std::string_view s);

// True when a browser made the request or it names a host other than this
// machine's loopback: it carries an Origin field, a Sec-Fetch-Site other than
// "none", or a Host that is not "localhost" or a loopback address literal
// (IPv6 in brackets), with or without a port. A request without a Host is
// taken only in HTTP/1.0, which need not send one; browsers always do.
bool FromWebPage(const Request& req);

// A line on standard error in the form "2026/12/12 19:09:52 text".
void StdLog(std::string_view text);

}  // namespace platform::http::detail
