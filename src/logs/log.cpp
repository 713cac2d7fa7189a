#include "logs/log.h"

#include <cstdlib>
#include <map>

#include "logs/logger.h"
#include "logs/writers.h"

namespace logs {

const std::string_view levelPrefix[8] = {"[M] ", "[A] ", "[C] ", "[E] ", "[W] ", "[N] ", "[I] ", "[D] "};
const std::string_view levelNames[8] = {"emergency", "alert",  "critical", "error",
                                        "warning",   "notice", "info",     "debug"};

namespace {

// The library's process-wide state, set up on first use in the order the
// library starts: the empty table of writer kinds, the logger (whose console
// attempt finds no kind yet), the level names, then the seven writer kinds.
struct Library {
  std::mutex adaptersMu;
  std::map<std::string, newLoggerFunc, std::less<>> adapters;
  std::map<std::string, int, std::less<>> levelMap;
  BeeLogger* logger = nullptr;
};

void registerWriterKinds() {
  Register("conn", NewConn);
  Register("console", NewConsole);
  Register("file", newFileWriter);
  Register("jianliao", newJLWriter);
  Register("multifile", newFilesWriter);
  Register("slack", newSLACKWriter);
  Register("smtp", newSMTPWriter);
}

Library& rawLibrary() {
  // Never destroyed: writers' threads may log or rotate until the process ends.
  static Library* lib = new Library();
  return *lib;
}

// Set on the thread that starts the library while it does so: the process-wide
// logger's console attempt must find the table of kinds still empty, and the
// built-in kinds are entered into the table being set up.
thread_local bool startingLibrary = false;

Library& library() {
  static const bool started = [] {
    Library& lib = rawLibrary();
    startingLibrary = true;
    lib.logger = NewLogger().release();
    lib.levelMap = {{"debug", LevelDebug},
                    {"info", LevelInfo},
                    {"warn", LevelWarn},
                    {"error", LevelError},
                    {"critical", LevelCritical}};
    registerWriterKinds();
    startingLibrary = false;
    return true;
  }();
  (void)started;
  return rawLibrary();
}

newLoggerFunc findAdapter(const std::string& name) {
  Library& lib = library();
  std::lock_guard<std::mutex> lk(lib.adaptersMu);
  auto it = lib.adapters.find(name);
  return it == lib.adapters.end() ? newLoggerFunc() : it->second;
}

}  // namespace

void Register(const std::string& name, newLoggerFunc constructor) {
  // A kind entered from outside comes after the built-in ones.
  Library& lib = startingLibrary ? rawLibrary() : library();
  std::lock_guard<std::mutex> lk(lib.adaptersMu);
  if (lib.adapters.count(name)) {
    writeStderr("logs: Register called twice for provider " + name + "\n");
    std::abort();
  }
  lib.adapters.emplace(name, std::move(constructor));
}

BeeLogger::BeeLogger() : outputs_(new Outputs()) {
  retired_.emplace_back(outputs_.load());
  // A new logger tries to attach a console writer; while the library starts
  // no kind is registered yet, so it starts without writers.
  std::lock_guard<std::mutex> lk(lock_);
  (void)setLogger("console", "{}");
}

BeeLogger::~BeeLogger() = default;

base::Error BeeLogger::SetLogger(const std::string& name) { return SetLogger(name, "{}"); }

base::Error BeeLogger::SetLogger(const std::string& name, const std::string& config) {
  std::lock_guard<std::mutex> lk(lock_);
  if (!init_.load(std::memory_order_relaxed)) {
    // The first configuration replaces whatever start-up attached. The dropped
    // writers stay alive (retired) because a logging thread may still hold them.
    auto* empty = new Outputs();
    retired_.emplace_back(empty);
    outputs_.store(empty, std::memory_order_release);
    init_.store(true, std::memory_order_release);
  }
  return setLogger(name, config);
}

base::Error BeeLogger::setLogger(const std::string& name, const std::string& config) {
  const Outputs& current = *outputs_.load(std::memory_order_acquire);
  for (const auto& out : current) {
    if (out->name == name) {
      return base::Errorf("logs: duplicate adaptername %q (you have set this logger before)", name);
    }
  }
  newLoggerFunc make = startingLibrary ? newLoggerFunc() : findAdapter(name);
  if (!make) return base::Errorf("logs: unknown adaptername %q (forgotten Register?)", name);
  std::unique_ptr<Logger> lg = make();
  if (base::Error err = lg->Init(config)) {
    writeStderr("logs.BeeLogger.SetLogger: " + err.message() + "\n");
    return err;
  }
  auto* next = new Outputs(current);
  next->push_back(std::make_shared<nameLogger>(nameLogger{std::move(lg), name}));
  retired_.emplace_back(next);
  outputs_.store(next, std::memory_order_release);
  return {};
}

void BeeLogger::Error(const std::string& msg, std::source_location where) {
  if (LevelError > GetLevel()) return;
  writeMsg(LevelError, msg, where);
}
void BeeLogger::Warn(const std::string& msg, std::source_location where) {
  if (LevelWarning > GetLevel()) return;
  writeMsg(LevelWarning, msg, where);
}
void BeeLogger::Info(const std::string& msg, std::source_location where) {
  if (LevelInformational > GetLevel()) return;
  writeMsg(LevelInformational, msg, where);
}
void BeeLogger::Debug(const std::string& msg, std::source_location where) {
  if (LevelDebug > GetLevel()) return;
  writeMsg(LevelDebug, msg, where);
}

void BeeLogger::writeMsg(int level, const std::string& msg, const std::source_location& where) {
  if (!init_.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> lk(lock_);
    // Tested again under the lock: a SetLogger that got in first decides the writers.
    if (!init_.load(std::memory_order_relaxed)) (void)setLogger("console", "{}");
  }
  const Time when = Now();
  std::string line;
  line.reserve(4 + msg.size() + 32);
  line.append(levelPrefix[level & 7]);
  if (enableFuncCallDepth_.load(std::memory_order_relaxed)) {
    // The position is captured at the statement that called the package
    // function, which is what the depth of 3 set by Init names. Any other depth
    // names a frame that is not recorded.
    std::string_view file = "???";
    uint_least32_t lineNo = 0;
    if (callDepth_.load(std::memory_order_relaxed) == 3 && where.file_name() && *where.file_name()) {
      file = where.file_name();
      if (auto slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
      lineNo = where.line();
    }
    line.push_back('[');
    line.append(file);
    line.push_back(':');
    itoa(line, lineNo, 0);
    line.append("] ");
  }
  line.append(msg);
  writeToLoggers(when, line, level);
}

namespace {

void reportWriteError(const std::string& name, std::string_view text) noexcept {
  try {
    writeStderr(base::Sprintf("unable to WriteMsg to adapter:%v,error:%v\n", name, text));
  } catch (...) {
    writeStderr({"unable to WriteMsg to adapter:", name, ",error:", text, "\n"});
  }
}

}  // namespace

void BeeLogger::writeToLoggers(Time when, const std::string& msg, int level) {
  const Outputs& outs = *outputs_.load(std::memory_order_acquire);
  for (const auto& out : outs) {
    // A writer's failure of any kind is reported like its error and never ends
    // the logging call: the other writers still get the message.
    try {
      if (base::Error err = out->logger->WriteMsg(when, msg, level)) reportWriteError(out->name, err.message());
    } catch (const std::exception& e) {
      reportWriteError(out->name, e.what());
    } catch (...) {
      reportWriteError(out->name, "unknown failure");
    }
  }
}

std::unique_ptr<BeeLogger> NewLogger() { return std::make_unique<BeeLogger>(); }

BeeLogger& beeLogger() { return *library().logger; }

int Level(std::string_view name) {
  const Library& lib = library();
  auto it = lib.levelMap.find(name);
  return it == lib.levelMap.end() ? LevelInformational : it->second;
}

void Init(const std::string& path, const std::string& level, int64_t maxDay) {
  BeeLogger& l = beeLogger();
  // The path goes in unescaped, as the configuration has always been written.
  const std::string config = base::Sprintf("{\"filename\": \"%s\", \"maxdays\": %d}", path, maxDay);
  (void)l.SetLogger("file", config);
  l.SetLogFuncCallDepth(3);
  l.EnableFuncCallDepth(true);
  l.SetLevel(Level(level));
}

base::Error SetLogger(const std::string& name) { return beeLogger().SetLogger(name); }
base::Error SetLogger(const std::string& name, const std::string& config) {
  return beeLogger().SetLogger(name, config);
}

namespace detail {

std::string formatLogArgs(std::string_view f, bool isText, std::span<const base::FormatArg> v) {
  const bool hasPercent = f.find('%') != std::string_view::npos;
  const bool hasDouble = f.find("%%") != std::string_view::npos;
  if (isText && hasPercent && !hasDouble) return base::VSprintf(f, v);
  std::string format(f);
  format.reserve(f.size() + 3 * v.size());
  for (size_t i = 0; i < v.size(); ++i) format.append(" %v");
  return base::VSprintf(format, v);
}

void logCall(int level, std::string msg, const std::source_location& where) {
  BeeLogger& l = beeLogger();
  if (level > l.GetLevel()) return;
  l.writeMsg(level, msg, where);
}

}  // namespace detail
}  // namespace logs
