#pragma once
// The serving part of the benchmark servers: the process-wide route table on
// 127.0.0.1 and a free port, printed on the first line of the output so that
// run.sh can find it.
#include <cstdio>

#include "platform/http/server.h"

namespace bench {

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
