// The JSON decoder into every record the process reads from outside: the
// activation request, a forwarding rule and the rules file, the file-share
// settings, the lease and the service replies, the log writers' settings.
// Whatever a record reads writes back as JSON that reads into the same record.
#include <cstdlib>
#include <vector>

#include "base/json.h"
#include "client/core/conf_agent.h"
#include "client/core/httpdns.h"
#include "client/core/ipc_server.h"
#include "client/share/fs.h"
#include "client/share/proxy.h"
#include "common/network_info.h"
#include "fuzz_util.h"
#include "logs/console.h"
#include "logs/file.h"
#include "logs/writers.h"

namespace {

template <class T>
void RoundTrip(std::string_view text) {
  T first{};
  if (base::DecodeJson(text, first)) return;
  const std::string out = base::EncodeJson(first);
  T second{};
  if (base::DecodeJson(out, second)) std::abort();
  if (base::EncodeJson(second) != out) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = (fuzz::QuietLogs(), true);
  (void)quiet;
  std::string_view text(reinterpret_cast<const char*>(data), size);

  RoundTrip<core::ActivateRequest>(text);
  RoundTrip<share::ProxyMeta>(text);
  RoundTrip<share::FileShareConfig>(text);
  RoundTrip<common::NetworkInfo>(text);
  RoundTrip<core::httpDnsResponse>(text);
  RoundTrip<logs::consoleWriter::Settings>(text);
  RoundTrip<logs::fileLogWriter::Settings>(text);

  // The rules file: a list whose object elements are rules.
  std::vector<base::RawJson> elements;
  if (!base::DecodeJson(text, elements)) {
    for (const auto& e : elements) RoundTrip<share::ProxyMeta>(e.text);
  }

  // A service reply, and its payload into a lease as the agent does it.
  core::ReplyBody reply;
  if (!base::DecodeJson(text, reply)) {
    common::NetworkInfo lease;
    (void)core::applyReply(reply, core::DecodeInto(lease));
  }

  // The writers that only read their settings in Init (the file writers open
  // the named file, so they are read above as records only).
  for (auto make : {logs::NewConn, logs::newJLWriter, logs::newSLACKWriter, logs::newSMTPWriter}) {
    auto w = make();
    (void)w->Init(std::string(text));
    w->Destroy();
  }
  return 0;
}
