// The server under the flood, started by flood_bench inside its namespace:
//   flood_bench_server http <port>                 the local HTTP server with "/state", "/proxy/list" and a
//                                                  page; only root's loopback callers are trusted
//   flood_bench_server proxy <port> <target> <dir>  one forwarding rule 10.77.0.100:<port> => 10.77.0.200:<target>
// It raises its open-file limit as the client's start-up does, prints "ready"
// once listening, and runs until it is ended.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "../common/serve.h"
#include "client/share/proxy.h"
#include "logs/log.h"
#include "platform/http/response.h"
#include "platform/http/server.h"
#include "platform/sys/sys.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s http <port> | proxy <port> <target port> <folder>\n", argv[0]);
    return 2;
  }
  platform::sys::RaiseOpenFileLimit();
  logs::beeLogger().SetLevel(logs::LevelError);
  const std::string mode = argv[1];
  const int port = std::atoi(argv[2]);
  if (mode == "http") {
    bench::HandleState("/state", /*quick=*/false);
    // A JSON route that always runs on a worker.
    platform::http::HandleFunc(
        "/proxy/list",
        [](platform::http::Request&, platform::http::ResponseWriter& w) {
          platform::http::Response(w, base::RawJson{"[]"}, {});
        },
        /*local_only=*/true);
    platform::http::HandleFunc("/", [](platform::http::Request&, platform::http::ResponseWriter& w) {
      w.Header().Set("Content-Type", "text/html; charset=utf-8");
      w.Write("<html><body>shared folder</body></html>");
    });
    platform::http::Server server;
    // As the client with no parent: root's sockets only.
    server.SetCallerCheck([](uid_t uid) { return uid == 0; });
    if (auto err = server.Listen(":" + std::to_string(port))) {
      std::fprintf(stderr, "%s\n", err.message().c_str());
      return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    auto err = server.Serve();
    std::fprintf(stderr, "%s\n", err.message().c_str());
    return 1;
  }
  if (mode == "proxy" && argc == 5) {
    auto manager = share::NewProxyManager(argv[4]);
    auto rule = std::make_shared<share::ProxyMeta>();
    rule->FromIP = "10.77.0.100";
    rule->FromPort = port;
    rule->ToIP = "10.77.0.200";
    rule->ToPort = std::atoi(argv[3]);
    rule->Protocol = "tcp";
    if (auto err = manager->AddProxy(rule)) {
      std::fprintf(stderr, "%s\n", err.message().c_str());
      return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) ::pause();
  }
  return 2;
}
