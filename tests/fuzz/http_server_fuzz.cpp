// The HTTP server fed raw bytes over a loopback connection: request lines and
// headers, the route table and its path cleaning, static files with Range and
// the conditional headers, Basic authentication and the folder pages (with
// hostile file names), and a JSON route's body. Each input is one connection:
// the bytes are sent, the sending side is shut, and the server must answer
// and close within a few seconds. The server finishes a connection on its own
// thread after the input has ended, so the per-input leak check is off here
// (http_server.flags): it would see that thread's buffers in mid-use.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/json.h"
#include "client/core/ipc_server.h"
#include "client/share/fs.h"
#include "fuzz_util.h"

namespace {

namespace fs = std::filesystem;
using namespace platform::http;

void Put(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

struct World {
  fs::path app = fuzz::ScratchDir() / "app";
  fs::path share = fuzz::ScratchDir() / "share";
  std::string settings;
  ServeMux mux;
  share::FileShare pages{"https://site.example/"};
  Server server{mux};

  World() {
    fs::permissions(fuzz::ScratchDir(), fs::perms(0755));
    fs::create_directories(app);
    fs::create_directories(share / "sub" / "deeper");
    Put(share / "data.txt", std::string(3000, 'd'));
    Put(share / "page.html", "<html><body>x</body></html>");
    Put(share / "sub" / "index.html", "<p>index</p>");
    for (const char* name : {"<b>bold</b>.txt", "a%2Fb", "semi;colon", "q?x#y", "sp ace", "\xff\xfe.bin",
                             "quote\"'.txt", "..dots", "new\nline"}) {
      Put(share / "sub" / name, name);
    }
    fs::create_symlink("/etc", share / "sub" / "outside");
    settings = base::EncodeJson(share::FileShareConfig{share.string(), "pw", true});
    pages.Run(mux);
    mux.HandleFunc("/static/",
                   [this](Request& req, ResponseWriter& w) { ServeFile(req, w, (share / "data.txt").string()); });
    mux.HandleFunc(
        "/json",
        [](Request& req, ResponseWriter& w) {
          auto [body, err] = req.ReadBody();
          core::ActivateRequest r;
          if (!err) err = base::DecodeJson(body, r);
          w.Header().Set("Content-Type", "application/json");
          (void)w.Write(err ? err.message() : base::EncodeJson(r));
        },
        /*local_only=*/true);
    if (server.Start("127.0.0.1:0")) std::abort();
  }

  // Every input starts from the same settings, whatever the last one changed.
  void Reset() {
    Put(app / "zentaro.fs", settings);
    if (pages.loadFileShareConfig(app.string())) std::abort();
  }
};

int Dial(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = (fuzz::QuietLogs(), true);
  (void)quiet;
  static World* world = new World();  // lives until the process ends, like the real server
  world->Reset();

  int fd = Dial(world->server.Port());
  // The reply is read while sending, so a large reply never stalls the input.
  size_t sent = 0;
  bool shut = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  char buf[65536];
  for (;;) {
    if (sent == size && !shut) {
      ::shutdown(fd, SHUT_WR);
      shut = true;
    }
    pollfd p{fd, static_cast<short>(POLLIN | (shut ? 0 : POLLOUT)), 0};
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) std::abort();  // the server neither answered nor closed
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    if (p.revents & POLLIN || p.revents & (POLLHUP | POLLERR)) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;  // closed (or reset) by the server
    }
    if (!shut && (p.revents & POLLOUT)) {
      ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
      if (n < 0) {
        sent = size;  // the server stopped reading; what it says still counts
      } else {
        sent += static_cast<size_t>(n);
      }
    }
  }
  ::close(fd);
  return 0;
}
