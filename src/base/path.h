#pragma once
// Lexical path handling and host:port addresses, with the original platform's
// rules and error texts.
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// The shortest equivalent of a slash-separated path, by lexical processing only:
// repeated "/" collapse, "." elements go, ".." removes the element before it
// (above the root it is dropped; a relative path keeps leading ".."), no
// trailing "/"; an empty result is ".". "//a" → "/a", "a/../.." → "..".
std::string CleanPath(std::string_view path);

// Joins the non-empty elements with "/" and cleans the result; "" when all are empty.
// ("/share", "/../../etc/passwd") → "/etc/passwd".
std::string JoinPath(std::initializer_list<std::string_view> elems);

// The extension of the last element, from its last "." on: "a.tar.gz" → ".gz", "noext" → "".
std::string_view PathExt(std::string_view path);

struct HostPort {
  std::string host;
  std::string port;
};

// Splits "host:port", "[v6]:port" or ":port". Errors read "address X: <reason>"
// with the reasons "missing port in address", "too many colons in address",
// "missing ']' in address", "unexpected '[' in address", "unexpected ']' in address".
Result<HostPort> SplitHostPort(std::string_view hostport);

// "host:port"; a host containing ":" is put in brackets.
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace base
