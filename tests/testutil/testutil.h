#pragma once
// Small helpers that tests of every group use: reading and writing a file
// whole, splitting a text into lines, a temporary folder, waiting for a
// condition, setting an environment variable for a scope, a log writer that
// keeps the messages, and a thread in a private network namespace.
#include <sched.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <stdexcept>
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

// A fresh folder of its own under the system's temporary folder, named
// "tc-<tag>-XXXXXX", removed with everything in it at the end of its scope. It
// is readable by every account (0755): some tests read it with another
// account's rights.
class TempDir {
 public:
  explicit TempDir(const std::string& tag = "tmp") {
    std::string tmpl = (std::filesystem::temp_directory_path() / ("tc-" + tag + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp " + tmpl + " failed");
    path_ = tmpl;
    namespace fs = std::filesystem;
    fs::permissions(path_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
  }
  ~TempDir() {
    namespace fs = std::filesystem;
    std::error_code ec;
    // Folders left without rights (by the code under test, say) are opened up
    // first, so the removal can reach into them when the tests do not run as root.
    for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec))
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // The path of `name` inside the folder.
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  // Writes the file `name` inside the folder whole.
  void write(const std::string& name, const std::string& body) const { WriteFile(file(name), body); }

 private:
  std::string path_;
};

// Waits until `cond` holds, looking every millisecond, for at most `limit`.
// Returns whether it holds in the end.
inline bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return cond();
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

// A size field of this process's status ("VmRSS", "VmHWM"), in bytes; 0 when
// it is missing.
inline size_t StatusBytes(const std::string& field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field + ":")) return std::stoull(line.substr(field.size() + 1)) * 1024;
  }
  return 0;
}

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
