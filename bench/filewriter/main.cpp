// Lines per second written to a log file: our file writer against spdlog's
// basic file sink flushed after every line (our writer hands each line to the
// system in one write as it comes). Both write the same bytes per line: the
// time header and the finished message.
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "logs/file.h"

namespace fs = std::filesystem;

namespace {

constexpr int kLines = 400000;
const std::string kMsg = "[E] [peer.cpp:214] write to udp: write tcp 10.0.0.2:51234->10.0.0.1:443: broken pipe";

// Runs `body(thread, lines)` on `threads` threads splitting kLines; lines per second.
template <class F>
double measure(int threads, F body) {
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t) ts.emplace_back([&, t] { body(t, kLines / threads); });
  for (auto& t : ts) t.join();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return kLines / secs;
}

double ours(const fs::path& dir, int threads) {
  fs::remove(dir / "ours.log");
  logs::fileLogWriter w;
  const std::string cfg = "{\"filename\": \"" + (dir / "ours.log").string() + "\", \"maxdays\": 3}";
  if (base::Error err = w.Init(cfg)) {
    std::fprintf(stderr, "init: %s\n", err.message().c_str());
    std::exit(1);
  }
  return measure(threads, [&](int, int n) {
    for (int i = 0; i < n; ++i) (void)w.WriteMsg(logs::Now(), kMsg, logs::LevelError);
  });
}

double peer(const fs::path& dir, int threads) {
  fs::remove(dir / "peer.log");
  auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>((dir / "peer.log").string());
  spdlog::logger lg("bench", sink);
  lg.set_pattern("%Y/%m/%d %H:%M:%S.%f %v");
  lg.flush_on(spdlog::level::trace);
  return measure(threads, [&](int, int n) {
    for (int i = 0; i < n; ++i) lg.error(kMsg);
  });
}

void report(const char* name, double o, double p) {
  std::printf("%s: ours %.0f lines/s | peer %.0f lines/s | ratio %.2f\n", name, o, p, o / p);
  std::fflush(stdout);
}

}  // namespace

int main() {
  const fs::path dir = fs::temp_directory_path() / ("bench_filewriter_" + std::to_string(getpid()));
  fs::create_directories(dir);
  for (int threads : {1, 8}) {
    // Warm the page cache and the allocator once, then measure in turn.
    (void)ours(dir, threads);
    (void)peer(dir, threads);
    // Best of several alternating rounds: the machine's other load comes and goes.
    double o = 0, p = 0;
    for (int round = 0; round < 5; ++round) {
      if (round % 2) {
        p = std::max(p, peer(dir, threads));
        o = std::max(o, ours(dir, threads));
      } else {
        o = std::max(o, ours(dir, threads));
        p = std::max(p, peer(dir, threads));
      }
    }
    const std::string name = "file writer " + std::to_string(threads) + (threads == 1 ? " thread" : " threads");
    report(name.c_str(), o, p);
  }
  fs::remove_all(dir);
}
