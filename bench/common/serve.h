#pragma once
// The serving part of the benchmark servers: the process-wide route table on
// 127.0.0.1 and a free port, printed on the first line of the output so that
// run.sh can find it.
#include <cstdint>
#include <cstdio>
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
// answering what "/state" answers. The product's own "/state" waits on the
// activation lock and so runs on a worker (quick = false); a route that only
// encodes a reply, such as "/fs/load_setting", is quick (answered on the
// event loop).
inline void HandleState(const char* pattern, bool quick) {
  platform::http::HandleFunc(
      pattern,
      [](platform::http::Request&, platform::http::ResponseWriter& w) {
        platform::http::Response(w, State{123456, 1}, {});
      },
      /*local_only=*/true, quick);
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
