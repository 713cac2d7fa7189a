#include "client/core/startup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/errno_text.h"
#include "base/fd.h"
#include "base/flags.h"
#include "base/path.h"
#include "client/core/ipc_server.h"
#include "client/share/fs.h"
#include "client/share/proxy.h"
#include "logs/log.h"
#include "logs/logger.h"
#include "logs/net.h"
#include "platform/sys/fs_user.h"
#include "platform/sys/sys.h"

namespace core {

std::string MACHINEID;

namespace {

// Who may use the local-only routes: a loopback caller whose socket belongs
// to root or to `owner` (the user of the parent process, when known). The
// server never trusts a connection that this process dialed itself while
// forwarding a port, whoever is behind it.
platform::http::CallerCheck localCallers(std::optional<uid_t> owner) {
  return [owner](uid_t uid) { return uid == 0 || uid == owner; };
}

}  // namespace

Services::Services(const base::Settings& settings) : settings_(settings), fileShare_(settings.site_url) {
  fileShare_.loadFileShareSetting(getQuorvaneAppDir());
}

void Services::Run(IPCOptions options) {
  platform::http::ServeMux& mux = platform::http::DefaultServeMux();
  // 6. File sharing: the file-share routes.
  fileShare_.Run(mux);
  // 7. Port forwarding: make the manager, load its rules file, start every
  //    stored rule and register its routes.
  auto [appDir, appDirErr] = getQuorvaneAppDir();
  proxies_ = share::NewProxyManager(appDir, appDirErr);
  proxies_->Run(mux);
  // 8. The control server for the listen address.
  server_ = std::make_unique<IPCServer>(settings_, std::move(options));
  // 9. Register the control routes and serve HTTP on the listen address with the
  //    process-wide route table; returns only when the listener cannot be
  //    opened or stops. Its result is dropped.
  (void)server_->ServerHTTP();
}

void startParentWatchdog(int64_t ppid) {
  std::thread([ppid] {
    // The process test takes the id as a 32-bit value.
    const auto pid = static_cast<int32_t>(ppid);
    for (;;) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      if (platform::sys::ProcessExists(pid)) continue;
      logs::Warn("will exist since parent process exist");
      std::this_thread::sleep_for(std::chrono::seconds(1));
      // Nothing is undone on the way out; other threads are simply stopped.
      std::fflush(nullptr);
      std::_Exit(0);
    }
  }).detach();
}

base::Result<std::string> getQuorvaneAppDir() {
  std::string dir = platform::sys::UserConfigDir().value;
  if (dir.empty()) dir.push_back('.');
  const std::string path = base::JoinPath({dir, ".quorvane_tunnel"});
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return {path, {}};
  // Made with no permission bits: the process runs as the superuser.
  if (::mkdir(path.c_str(), 0) != 0) return {"", base::Error(base::OpError("mkdir", path, errno))};
  return {path, {}};
}

std::string loadMachineID(const base::Settings& settings) {
  (void)getQuorvaneAppDir();
  const std::string& path = settings.machine_id_path;
  if (auto [content, err] = platform::sys::ReadFile(path); !err) return content;
  std::string id = platform::sys::NewUUIDv4();
  std::erase(id, '-');
  const base::Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) {
    logs::Error("create machine id fail fail");
    return "";
  }
  const ssize_t n = ::write(fd.get(), id.data(), id.size());
  if (n != static_cast<ssize_t>(id.size())) {
    logs::Error("write machine id fail");
    return "";
  }
  return id;
}

int Main(int argc, char** argv, const base::Settings& settings) {
  // Every connection holds a descriptor: the whole hard limit is ours before
  // anything listens.
  platform::sys::RaiseOpenFileLimit();
  // Before anything else, as the services' own initialisation. They stay for
  // the rest of the process: once serving stops the process ends as it is,
  // undoing nothing, so they are never taken down.
  static std::unique_ptr<Services> services;
  services = std::make_unique<Services>(settings);

  // 1. The command line: the one option ppid.
  base::IntFlag ppid{"ppid", 0, "parent pid"};
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::string err;
  const base::FlagResult parsed = base::ParseFlags(argc > 0 ? argv[0] : "tunnel-client", args, {&ppid}, err);
  if (!err.empty()) logs::writeStderr(err);
  if (parsed.exit_code >= 0) return parsed.exit_code;

  // 2. The parent watchdog, when a parent is named.
  if (ppid.value > 0) startParentWatchdog(ppid.value);

  // 3. Logging: error lines only, to the log file, kept 3 days. The TLS writers
  //    verify their peers against the build's trust setting.
  logs::SetCAFile(settings.ca_file);
  logs::Init(settings.log_path, "error", 3);

  // 4. The machine identity.
  MACHINEID = loadMachineID(settings);

  // 5. Below the configured level, so not written; kept for a more verbose level.
  logs::Info("tunnel client start with machine id %s", MACHINEID);

  // The parent's user, read once: the local callers it may have besides root,
  // and whose rights the shared-folder pages use (nobody's without a parent).
  const std::optional<platform::sys::FsUser> parentUser = platform::sys::ProcessOwner(ppid.value);
  services->fileShare().setFileUser(parentUser.value_or(platform::sys::Nobody()));
  std::optional<uid_t> owner;
  if (parentUser) owner = parentUser->uid;

  // 6-9. The services; serving HTTP is the main loop.
  IPCOptions options;
  options.device = common::DeviceOptions::FromSettings(settings);
  options.machineID = MACHINEID;
  options.callerCheck = localCallers(owner);
  services->Run(std::move(options));

  // 10. The server stopped: the process ends with status 0 and undoes nothing.
  return 0;
}

}  // namespace core
