#pragma once
// The serving part of the benchmark servers: the process-wide route table on
// 127.0.0.1 and a free port, printed on the first line of the output so that
// run.sh can find it.
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <tuple>

#include "base/record.h"
#include "platform/http/response.h"
#include "platform/http/server.h"

namespace bench {

// The payload of the measured JSON route, as "/state" answers it.
struct State {
  int64_t flow = 0;
  int state = 0;
  static constexpr auto Fields() {
    return std::make_tuple(base::Field("Flow", "flow", &State::flow), base::Field("State", "state", &State::state));
  }
};

// Registers PATTERN (loopback callers only) on the process-wide route table,
// answering what "/state" answers. With quick = false it runs as the
// product's "/state" does: it tries the activation lock on the event loop and
// waits for it on a worker only while it is held (never here, as when no
// activation is under way). With quick = true it is a route that only
// encodes a reply, such as "/fs/load_setting": always answered on the loop.
inline void HandleState(const char* pattern, bool quick) {
  using platform::http::Request;
  using platform::http::ResponseWriter;
  static std::mutex active_mu;
  static bool active = true;
  auto state = [](Request&, ResponseWriter& w, bool wait) {
    auto lk = platform::http::TakeLock(active_mu, wait);
    if (!lk) return false;
    const bool now = active;
    lk.unlock();
    platform::http::Response(w, State{123456, now ? 1 : 0}, {});
    return true;
  };
  const platform::http::Handler handler = [state](Request& r, ResponseWriter& w) { state(r, w, /*wait=*/true); };
  platform::http::HandleFunc(pattern, handler, /*local_only=*/true,
                             quick ? platform::http::Quick(handler)
                                   : [state](Request& r, ResponseWriter& w) { return state(r, w, /*wait=*/false); });
}

// Serves until the listener fails; returns the process exit status (1), the
// failure on standard error.
inline int ServeOnFreePort() {
  platform::http::Server server;
  if (auto err = server.Listen("127.0.0.1:0")) {
    std::fprintf(stderr, "%s\n", err.message().c_str());
    return 1;
  }
  std::printf("%u\n", server.Port());
  std::fflush(stdout);
  auto err = server.Serve();
  std::fprintf(stderr, "%s\n", err.message().c_str());
  return 1;
}

}  // namespace bench
