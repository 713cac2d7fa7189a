#pragma once
// Shared pieces of the configuration agent's tests: the names they use,
// settings pointing at local peers, and a log writer that keeps every line for
// the test to read.
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../platform/https_test_server.h"
#include "../testutil/testutil.h"
#include "base/settings.h"
#include "client/core/conf_agent.h"
#include "logs/log.h"

namespace conf_agent_test {

// The names these tests use from the agent and the test server; a test file's
// `using namespace conf_agent_test` brings them in as well.
using namespace std::chrono_literals;
using core::ConfAgent;
using https_test::Answer;
using https_test::Json;
using https_test::SeenRequest;
using https_test::TestCerts;
using https_test::TlsServer;

inline constexpr char kToken[] = "tok-5f1e9c secret";
inline constexpr char kMachineId[] = "machine-0001";
inline constexpr char kAcquireTarget[] = "/api/v1/tunnel/lumora/network/acquire";
inline constexpr char kRenewTarget[] = "/api/v1/tunnel/lumora/network/renew";

inline base::Settings TestSettings(const std::string& conf_server, const std::string& conf_host = "conf.test",
                                   std::vector<std::string> httpdns_ips = {}) {
  base::Settings s;
  s.conf_server = conf_server;
  s.conf_host = conf_host;
  s.httpdns_ips = std::move(httpdns_ips);
  s.httpdns_account = 100000;
  s.ca_file = https_test::TestCerts().ca;
  return s;
}

// Short waits, and no renewal unless a test asks for one.
inline core::ConfAgent::Timing FastTiming(std::chrono::milliseconds renew_period = std::chrono::hours(1)) {
  core::ConfAgent::Timing t;
  t.renew_period = renew_period;
  t.request_timeout = std::chrono::milliseconds(1500);
  t.lookup_timeout = std::chrono::milliseconds(1500);
  return t;
}

// VmHWM of this process in bytes, after resetting it to the current resident set
// when `reset` is set.
inline size_t PeakRss(bool reset) {
  if (reset) testutil::WriteFile("/proc/self/clear_refs", "5");
  return testutil::StatusBytes("VmHWM");
}

// Every log line of the process, from the first use on.
class LogLines {
 public:
  static LogLines& Get() {
    static LogLines* lines = [] {
      auto* l = new LogLines();  // lives for the process: the writer refers to it
      logs::Register("conf-agent-test", [l] { return std::make_unique<testutil::LineWriter>(l->mu_, l->lines_); });
      logs::SetLogger("conf-agent-test");
      logs::beeLogger().SetLevel(logs::LevelDebug);
      return l;
    }();
    return *lines;
  }
  size_t Mark() const {
    std::lock_guard lock(mu_);
    return lines_.size();
  }
  std::vector<std::string> Since(size_t mark) const {
    std::lock_guard lock(mu_);
    return std::vector<std::string>(lines_.begin() + static_cast<std::ptrdiff_t>(mark), lines_.end());
  }
  std::vector<std::string> All() const { return Since(0); }
  // The lines since `mark` that hold `text`.
  std::vector<std::string> With(size_t mark, const std::string& text) const {
    std::vector<std::string> out;
    for (auto& l : Since(mark)) {
      if (l.find(text) != std::string::npos) out.push_back(l);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace conf_agent_test
