// The server under measurement: the file-share service on 127.0.0.1 and a free
// port, which it prints on the first line of its output. Its settings live in
// the application folder given; run.sh turns sharing on through the route.
#include <cstdio>
#include <string>

#include "../common/serve.h"
#include "client/share/fs.h"
#include "logs/log.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <application folder>\n", argv[0]);
    return 2;
  }
  // The product logs at error level, so the reply routine's info line is dropped.
  logs::beeLogger().SetLevel(logs::LevelError);
  share::FileShare share("https://zentaro.example/");
  share.loadFileShareSetting({argv[1], {}});
  share.Run();
  return bench::ServeOnFreePort();
}
