// The server under measurement: a small JSON route through the reply routine
// and static files from the folder given, on 127.0.0.1 and a free port, which
// it prints on the first line of its output.
#include <cstdio>
#include <string>

#include "../common/serve.h"
#include "logs/log.h"
#include "platform/http/response.h"
#include "platform/http/server.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
    return 2;
  }
  // The product logs at error level, so the reply routine's info line is dropped.
  logs::beeLogger().SetLevel(logs::LevelError);
  const std::string root = argv[1];
  bench::HandleState("/state", /*quick=*/false);
  bench::HandleState("/quick", /*quick=*/true);
  platform::http::HandleFunc("/", [&root](platform::http::Request& req, platform::http::ResponseWriter& w) {
    platform::http::ServeFile(req, w, root + req.Path());
  });
  return bench::ServeOnFreePort();
}
