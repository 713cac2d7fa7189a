// Path cleaning, host:port splitting, URL path escaping and HTTP dates: each
// read or clean of its own output gives back the same thing.
#include <cstdlib>

#include "base/path.h"
#include "fuzz_util.h"
#include "platform/http/internal.h"

namespace d = platform::http::detail;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  const std::string clean = base::CleanPath(text);
  if (clean.empty() || base::CleanPath(clean) != clean) std::abort();
  if (clean.find("//") != std::string::npos) std::abort();
  // A rooted path never climbs above its root.
  if (!text.empty() && text[0] == '/' && (clean[0] != '/' || clean == "/.." || clean.starts_with("/../"))) std::abort();
  const std::string joined = base::JoinPath({"/share", text});
  if (base::CleanPath(joined) != joined) std::abort();

  if (auto [hp, err] = base::SplitHostPort(text); !err) {
    auto [again, err2] = base::SplitHostPort(base::JoinHostPort(hp.host, hp.port));
    if (err2 || again.host != hp.host || again.port != hp.port) std::abort();
  }

  for (bool keep_slash : {true, false}) {
    auto back = d::Unescape(d::EscapePath(text, keep_slash));
    if (!back || *back != text) std::abort();
  }
  if (auto once = d::Unescape(text)) (void)d::EscapePath(*once);
  (void)d::HtmlEscape(text);

  if (auto t = d::ParseHttpDate(text)) {
    auto again = d::ParseHttpDate(d::FormatHttpDate(*t));
    if (!again || *again != *t) std::abort();
  }
  return 0;
}
