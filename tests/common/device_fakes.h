#pragma once
// Test doubles for the device: recording stand-ins of ifconfig, route and
// networksetup on PATH, an in-memory TUN interface and opener, and a writer
// that keeps the log lines.
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "../testutil/testutil.h"
#include "common/device.h"
#include "logs/log.h"
#include "platform/tun/tun.h"

namespace tctest {

namespace fs = std::filesystem;

using testutil::Lines;
using testutil::ReadFile;
using testutil::ScopedEnv;
using testutil::TempDir;

// Recording stand-ins: every call appends its command line ("route add A B")
// to calls.log. A command line listed in fail.list exits 1 with "boom" on
// stderr. networksetup prints the file "services" for the listing and the file
// "info-<service>" for -getinfo (missing: exit 4). A file "slow" makes every
// command sleep that many seconds first.
class FakeTools {
 public:
  FakeTools() : dir_("tools") {
    for (const char* name : {"ifconfig", "route", "networksetup"}) Install(name);
    dir_.write("services", "An asterisk (*) denotes that a network service is disabled.\nWi-Fi\n");
    dir_.write("info-Wi-Fi", "Manual Configuration\nIP address: 192.168.1.5\nRouter: 192.168.1.1\n");
  }
  void Install(const std::string& name) {
    std::string d = dir_.path();
    dir_.write(
        name,
        "#!/bin/bash\n"
        "PATH=/usr/bin:/bin\n"
        "d='" +
            d +
            "'\n"
            "[ -f \"$d/slow\" ] && sleep \"$(cat \"$d/slow\")\"\n"
            "line=" +
            name +
            "\n"
            "for a in \"$@\"; do line=\"$line $a\"; done\n"
            "echo \"$line\" >> \"$d/calls.log\"\n"
            "if [ -f \"$d/fail.list\" ] && grep -qxF -- \"$line\" \"$d/fail.list\"; then echo boom >&2; exit 1; fi\n"
            "if [ \"" +
            name +
            "\" = networksetup ]; then\n"
            "  case \"$1\" in\n"
            "    -listallnetworkservices) cat \"$d/services\" ;;\n"
            "    -getinfo) [ -f \"$d/info-$2\" ] || exit 4; cat \"$d/info-$2\" ;;\n"
            "  esac\n"
            "fi\n"
            "exit 0\n");
    fs::permissions(dir_.file(name), fs::perms::owner_all);
  }
  void Remove(const std::string& name) { fs::remove(dir_.file(name)); }
  void Fail(const std::vector<std::string>& lines) {
    std::string body;
    for (const auto& l : lines) body += l + "\n";
    dir_.write("fail.list", body);
  }
  std::vector<std::string> Calls() const { return Lines(ReadFile(dir_.file("calls.log"))); }
  void ClearCalls() const { fs::remove(dir_.file("calls.log")); }
  const TempDir& dir() const { return dir_; }
  // PATH holding only the stand-ins.
  std::string Path() const { return dir_.path(); }

 private:
  TempDir dir_;
};

// An interface in memory: reads return injected packets and fail once closed.
// With several receive queues, a read of any queue takes the next packet.
class FakeInterface final : public platform::tun::Interface {
 public:
  explicit FakeInterface(std::string name, std::atomic<int>* live, size_t queues = 1)
      : name_(std::move(name)), live_(live), queues_(queues) {
    ++*live_;
  }
  ~FakeInterface() override { Close(); }
  const std::string& Name() const override { return name_; }
  size_t Queues() const override { return queues_; }
  base::Result<size_t> ReadQueue(size_t, std::span<uint8_t> buf) override { return Read(buf); }
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_ || !queue_.empty(); });
    if (closed_) return {0, base::Error("read " + name_ + ": file already closed")};
    auto p = std::move(queue_.front());
    queue_.pop_front();
    size_t n = std::min(p.size(), buf.size());
    std::copy_n(p.begin(), n, buf.begin());
    return {n, {}};
  }
  base::Result<size_t> Write(std::span<const uint8_t> buf) override {
    std::lock_guard lk(mu_);
    if (closed_) return {0, base::Error("write " + name_ + ": file already closed")};
    written_.emplace_back(buf.begin(), buf.end());
    return {buf.size(), {}};
  }
  base::Error Close() override {
    std::lock_guard lk(mu_);
    if (closed_) return base::Error("close " + name_ + ": file already closed");
    closed_ = true;
    --*live_;
    cv_.notify_all();
    return {};
  }
  void Inject(std::vector<uint8_t> p) {
    std::lock_guard lk(mu_);
    queue_.push_back(std::move(p));
    cv_.notify_all();
  }
  size_t Written() {
    std::lock_guard lk(mu_);
    return written_.size();
  }
  std::vector<std::vector<uint8_t>> WrittenPackets() {
    std::lock_guard lk(mu_);
    return written_;
  }

 private:
  const std::string name_;
  std::atomic<int>* live_;
  const size_t queues_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<uint8_t>> queue_;
  std::vector<std::vector<uint8_t>> written_;
  bool closed_ = false;
};

// Opens FakeInterfaces; the numbers in `busy` fail like a unit in use.
class FakeOpener {
 public:
  std::set<int> busy;
  std::atomic<int> live{0};
  std::atomic<int> pauses{0};
  size_t queues = 1;  // receive queues of each interface opened

  platform::tun::OpenResult Open(const std::string& name) {
    int n = std::stoi(name.substr(4));
    if (busy.count(n)) return {nullptr, base::Error("create " + name + ": device or resource busy")};
    auto iface = std::make_shared<FakeInterface>(name, &live, queues);
    std::lock_guard lk(mu_);
    opened_.push_back(iface);
    return {iface, {}};
  }
  std::shared_ptr<FakeInterface> Last() {
    std::lock_guard lk(mu_);
    return opened_.empty() ? nullptr : opened_.back();
  }
  std::vector<std::shared_ptr<FakeInterface>> All() {
    std::lock_guard lk(mu_);
    return opened_;
  }

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<FakeInterface>> opened_;
};

// Keeps every log line (level tag, caller position when on, text).
class LogCapture {
 public:
  static LogCapture& Get() {
    static LogCapture* c = [] {
      auto* cap = new LogCapture;
      logs::Register("tc-capture", [cap] { return std::make_unique<testutil::LineWriter>(cap->mu_, cap->lines_); });
      logs::SetLogger("tc-capture");
      logs::beeLogger().SetLevel(logs::LevelDebug);
      return cap;
    }();
    return *c;
  }
  std::vector<std::string> Take() {
    std::lock_guard lk(mu_);
    return std::exchange(lines_, {});
  }
  std::vector<std::string> Snapshot() {
    std::lock_guard lk(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

inline constexpr const char* kRouteHead =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
inline constexpr const char* kWithGateway = "eth0\t00000000\t010200C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n";

// Stand-ins on PATH, an in-memory opener, a resolver file with 9.9.9.9 and a
// routing table whose default gateway is 192.0.2.1.
struct FakeSystem {
  FakeTools tools;
  FakeOpener opener;
  TempDir dir{"device"};
  ScopedEnv path{"PATH", tools.Path()};

  FakeSystem() {
    dir.write("resolv.conf", "nameserver 9.9.9.9\n");
    dir.write("route", std::string(kRouteHead) + kWithGateway);
  }
  common::DeviceOptions Options() {
    common::DeviceOptions o;
    o.open = [this](const std::string& name) { return opener.Open(name); };
    o.pause = [this] { opener.pauses++; };
    o.resolv_conf = dir.file("resolv.conf");
    o.route_table = dir.file("route");
    return o;
  }
};

// The same, with the log lines captured from here on.
struct FakeEnv : FakeSystem {
  FakeEnv() { LogCapture::Get().Take(); }
};

// A lease of 10.8.0.2/16 with MTU 1400.
inline std::shared_ptr<common::NetworkInfo> TestLease(std::vector<std::string> routes = {},
                                                      std::vector<std::string> dns = {"1.1.1.1"}, int64_t mask = 16) {
  auto n = std::make_shared<common::NetworkInfo>();
  n->Ip = "10.8.0.2";
  n->Mask = mask;
  n->MTU = 1400;
  n->Routes = std::move(routes);
  n->DNS = std::move(dns);
  return n;
}

}  // namespace tctest
