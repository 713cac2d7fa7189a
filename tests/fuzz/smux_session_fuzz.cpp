// The smux client session fed an arbitrary byte stream as its socket (one end
// of a socket pair; the target plays the peer on the other end). A stream is
// open and written to while the bytes arrive; whatever the session makes of
// them, reads end, and closing it ends its threads.
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "fuzz_util.h"
#include "platform/smux/smux.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = (fuzz::QuietLogs(), true);
  (void)quiet;
  fuzz::Bytes in(data, size);
  const uint8_t flags = in.U8();
  std::string_view wire = in.Rest();

  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
  platform::smux::Config config;
  config.keep_alive = flags & 1;
  config.max_frame_size = (flags & 2) ? 16 : 32768;
  auto session = platform::smux::Session::Client(sv[0], config);
  if (!session) std::abort();
  auto stream = session->OpenStream();

  // The peer drains what the client sends, so the client's writes never stall.
  std::thread drain([fd = sv[1]] {
    char buf[4096];
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
  });
  size_t off = 0;
  while (off < wire.size()) {
    ssize_t n = ::send(sv[1], wire.data() + off, wire.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;  // the session gave up on the bytes and closed
    off += static_cast<size_t>(n);
  }
  if (stream) {
    static const std::string kHello(100, 'h');
    (void)stream->Write({reinterpret_cast<const uint8_t*>(kHello.data()), kHello.size()});
  }
  ::shutdown(sv[1], SHUT_WR);
  if (stream) {
    std::vector<uint8_t> buf(4096);
    for (;;) {
      auto [n, err] = stream->Read(buf);
      if (err) break;
    }
    (void)stream->Close();
  }
  session->Close();
  ::shutdown(sv[1], SHUT_RDWR);
  drain.join();
  stream.reset();
  session.reset();
  ::close(sv[1]);
  return 0;
}
