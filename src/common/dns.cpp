// DNS servers of the machine's network services, set with networksetup.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "base/errno_text.h"
#include "base/format.h"
#include "common/device.h"
#include "common/device_args.h"
#include "common/logger.h"
#include "platform/netcfg/command.h"

namespace common {

namespace {

using platform::netcfg::Output;
using platform::netcfg::RunCommand;

std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t end = s.find(sep, start);
    parts.emplace_back(s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

// Reads a file line by line through a 4096-byte buffer: a line comes without
// its "\n" or "\r\n"; a line longer than the buffer comes in pieces of at most
// 4096 bytes, each a line of its own. Reading stops at the end or the first error.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  bool Next(std::string& line) {
    for (;;) {
      auto data = std::string_view(buf_, w_).substr(r_);
      if (auto nl = data.find('\n'); nl != std::string_view::npos) {
        r_ += nl + 1;
        auto l = data.substr(0, nl);
        if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
        line.assign(l);
        return true;
      }
      if (data.size() == sizeof buf_) {
        // A full buffer without a line end: hand it out as a piece, keeping a
        // final "\r" back in case its "\n" follows.
        size_t take = data.back() == '\r' ? data.size() - 1 : data.size();
        line.assign(data.substr(0, take));
        r_ += take;
        return true;
      }
      if (end_) {
        if (data.empty()) return false;
        line.assign(data);
        r_ = w_;
        return true;
      }
      fill();
    }
  }

 private:
  void fill() {
    if (r_ > 0) {
      std::memmove(buf_, buf_ + r_, w_ - r_);
      w_ -= r_;
      r_ = 0;
    }
    ssize_t n;
    do {
      n = ::read(fd_, buf_ + w_, sizeof buf_ - w_);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
      end_ = true;  // the end of the file, or a read error: what came so far counts
    } else {
      w_ += static_cast<size_t>(n);
    }
  }

  int fd_;
  char buf_[4096];
  size_t r_ = 0, w_ = 0;
  bool end_ = false;
};

}  // namespace

base::Result<std::vector<std::string>> Device::getNameservers(std::vector<std::string> servers) {
  const std::string& path = options_.resolv_conf;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {{}, base::Error(base::OpError("open", path, errno))};
  LineReader lines(fd);
  std::string line;
  while (lines.Next(line)) {
    if (line.starts_with("#") || !line.starts_with("nameserver")) continue;
    auto fields = Split(line, ' ');
    if (fields.size() < 2) continue;
    const std::string& candidate = fields[1];
    if (Split(candidate, '.').size() != 4) continue;
    bool known = false;
    for (const auto& s : servers) known = known || s == candidate;
    if (!known) servers.push_back(candidate);
  }
  ::close(fd);
  return {std::move(servers), {}};
}

base::Error Device::setDNS(const std::vector<std::string>& leased) {
  auto [all, err] = getNameservers(leased);
  if (err) return err;
  std::vector<std::string> servers;
  for (auto& s : all) {
    if (!RefusedArgument({s})) servers.push_back(std::move(s));
  }

  auto listing = RunCommand("networksetup", {"-listallnetworkservices"}, Output::kCombined);
  if (listing.err) return listing.err;

  std::vector<std::string> applyService;
  for (const auto& name : Split(listing.output, '\n')) {
    auto info = RunCommand("networksetup", {"-getinfo", name}, Output::kCombined);
    if (info.err) continue;
    for (const auto& l : Split(info.output, '\n')) {
      if (l.starts_with("IP address: ")) {
        LogDebug("will apply nameservers to service ", name, l);
        applyService.push_back(name);
      }
    }
  }

  for (const auto& name : applyService) {
    LogInfo("apply ", name, " nameservers ", servers);
    std::vector<std::string> args = {"-setdnsservers", name};
    args.insert(args.end(), servers.begin(), servers.end());
    auto res = RunCommand("networksetup", args, Output::kCombined);
    if (res.err) LogWarn("apply %s nameservers %v fail: %v %v", name, servers, res.err, res.output);
  }
  return {};
}

}  // namespace common
