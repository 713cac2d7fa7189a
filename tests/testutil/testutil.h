#pragma once
// Small helpers that tests of every group use: reading and writing a file
// whole, splitting a text into lines, setting an environment variable for a
// scope, a log writer that keeps the messages, and a thread in a private
// network namespace.
#include <sched.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "logs/log.h"

namespace testutil {

// The whole content of a file; empty when it cannot be read.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces the content of a file with `text` (creating it when missing).
inline void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// The lines of `text`, without their line feeds.
inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Sets an environment variable for one scope (removes it when `value` is null)
// and puts the old state back after.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old, had_ = true;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ScopedEnv(const char* name, const std::string& value) : ScopedEnv(name, value.c_str()) {}
  ~ScopedEnv() {
    if (had_) {
      ::setenv(name_, old_.c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::string old_;
  bool had_ = false;
};

// Log lines and the lock that guards them.
struct KeptLines {
  std::mutex mu;
  std::vector<std::string> lines;
};

// A log writer that appends every message (level tag, caller position when on,
// text) to `lines`, and its level to `levels` when given, holding `mu` meanwhile.
class LineWriter : public logs::Logger {
 public:
  LineWriter(std::mutex& mu, std::vector<std::string>& lines, std::vector<int>* levels = nullptr)
      : mu_(mu), lines_(lines), levels_(levels) {}
  explicit LineWriter(KeptLines& to) : LineWriter(to.mu, to.lines) {}
  void Destroy() override {}
  void Flush() override {}
  base::Error Init(const std::string&) override { return {}; }
  base::Error WriteMsg(logs::Time, const std::string& msg, int level) override {
    std::lock_guard lock(mu_);
    lines_.push_back(msg);
    if (levels_) levels_->push_back(level);
    return {};
  }

 private:
  std::mutex& mu_;
  std::vector<std::string>& lines_;
  std::vector<int>* levels_;
};

// The threads of this process.
inline int ThreadCount() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

// Runs `body` on a thread of its own that moves into a fresh network namespace
// whose loopback interface is up and also holds `address` (a /32), a private
// address to call from; the namespace goes away with the thread. Returns why
// the test must skip, empty when `body` ran.
inline std::string InLoopbackNamespace(const std::string& address, const std::function<void()>& body) {
  std::string skip;
  std::thread t([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      skip = "cannot create a network namespace (needs CAP_SYS_ADMIN)";
      return;
    }
    // Children of this thread inherit its namespace.
    if (std::system(("ip link set lo up && ip addr add " + address + "/32 dev lo").c_str()) != 0) {
      skip = "cannot configure the test namespace with ip(8)";
      return;
    }
    body();
  });
  t.join();
  return skip;
}

}  // namespace testutil
