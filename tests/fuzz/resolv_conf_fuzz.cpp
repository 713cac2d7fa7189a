// The resolver file as the DNS step reads it: any content, any line lengths.
// The leased servers always lead the result, and every server the file adds is
// a dotted four-part word that stood after a blank in the file.
#include <fcntl.h>
#include <unistd.h>

#include "common/device.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = (fuzz::QuietLogs(), true);
  (void)quiet;
  static const std::string path = (fuzz::ScratchDir() / "resolv.conf").string();
  static common::Device dev = [] {
    common::DeviceOptions o;
    o.resolv_conf = path;
    return common::Device({}, std::make_shared<common::NetworkInfo>(), o);
  }();

  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) std::abort();
  if (size > 0 && ::write(fd, data, size) != static_cast<ssize_t>(size)) std::abort();
  ::close(fd);

  const std::vector<std::string> leased = {"10.0.0.1", "10.0.0.1"};
  auto [servers, err] = dev.getNameservers(leased);
  if (err || servers.size() < leased.size()) std::abort();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (size_t i = 0; i < servers.size(); ++i) {
    if (i < leased.size()) {
      if (servers[i] != leased[i]) std::abort();
      continue;
    }
    if (text.find(" " + servers[i]) == std::string_view::npos) std::abort();
  }
  return 0;
}
