#pragma once
// Port forwarding: a table of rules, each listening on a local address and
// joining every accepted connection to a new connection to its target. The
// rules are managed through "/proxy/add", "/proxy/list" and "/proxy/del" and
// kept in "proxy.json" in the application folder.
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/record.h"
#include "platform/http/response.h"
#include "platform/http/server.h"

namespace core {

// One forwarding rule. The same object is the body of "/proxy/add" and
// "/proxy/del", an element of the "/proxy/list" reply and of the rules file.
struct ProxyMeta {
  std::string FromIP;    // local host to listen on; empty: every local address
  int64_t FromPort = 0;  // local port
  std::string ToIP;      // target host
  int64_t ToPort = 0;    // target port
  std::string Protocol;  // "tcp", "tcp4" or "tcp6", used to listen and to dial

  static constexpr auto Fields() {
    return std::make_tuple(base::Field("FromIP", "from_ip", &ProxyMeta::FromIP),
                           base::Field("FromPort", "from_port", &ProxyMeta::FromPort),
                           base::Field("ToIP", "to_ip", &ProxyMeta::ToIP),
                           base::Field("ToPort", "to_port", &ProxyMeta::ToPort),
                           base::Field("Protocol", "protocol", &ProxyMeta::Protocol));
  }
  static constexpr std::string_view kTypeName = "ProxyMeta";

  // "tcp://127.0.0.1:8080=>10.0.0.2:80": identifies the rule in the table; two
  // rules are the same exactly when all five fields are equal as written.
  std::string Key() const;
};

namespace proxy_detail {
struct Forwards;  // the forwarded connections of a manager, so they can be ended together
}

// One started rule: its listener and the thread accepting on it.
class Proxy {
 public:
  Proxy(std::shared_ptr<const ProxyMeta> meta, int listener,
        std::shared_ptr<proxy_detail::Forwards> forwards);
  ~Proxy();  // closes the listener and joins the accepting thread
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;

  const std::shared_ptr<const ProxyMeta>& meta() const { return meta_; }

  // Accepts until the first accept failure (also the one caused by Close), then
  // closes the listener. Runs on the thread started by Start.
  void Serve();
  void Start();
  // Closes the listener; connections accepted before go on.
  void Close();

 private:
  // Forwards one accepted connection; runs on a thread of its own that may
  // outlive the rule, so it holds only the rule record and the manager's
  // connection list.
  static void handleConn(std::shared_ptr<const ProxyMeta> meta,
                         std::shared_ptr<proxy_detail::Forwards> forwards, int conn);

  std::shared_ptr<const ProxyMeta> meta_;
  std::shared_ptr<proxy_detail::Forwards> forwards_;
  std::mutex listenerMu_;  // guards listener_ between Close and the accepting thread
  int listener_;
  std::thread acceptThread_;
};

// The service: the rule table and its file.
class ProxyManager {
 public:
  // appDir: the application folder; appDirErr: the failure of its lookup, in
  // which case the working folder "." holds the rules file.
  explicit ProxyManager(std::string appDir, base::Error appDirErr = {});
  // Closes every rule's listener and ends every forwarded connection, waiting
  // for all of their threads.
  ~ProxyManager();
  ProxyManager(const ProxyManager&) = delete;
  ProxyManager& operator=(const ProxyManager&) = delete;

  // Loads the rules file, starts every stored rule and registers "/proxy/add",
  // "/proxy/list" and "/proxy/del" (loopback callers only) on `mux`. The
  // manager must outlive the server that serves `mux`.
  void Run(platform::http::ServeMux& mux = platform::http::DefaultServeMux());

  void HandleAddProxy(platform::http::Request& req, platform::http::ResponseWriter& w);
  void HandleListProxy(platform::http::Request& req, platform::http::ResponseWriter& w);
  void HandleDelProxy(platform::http::Request& req, platform::http::ResponseWriter& w);

  // The JSON reply envelope, the same routine as the control routes'.
  template <class T>
  void Response(platform::http::ResponseWriter& w, const T& payload, const base::Error& err) {
    platform::http::Response(w, payload, err);
  }

  base::Error AddProxy(std::shared_ptr<const ProxyMeta> meta);
  void DelProxy(const ProxyMeta& meta);
  std::vector<std::shared_ptr<const ProxyMeta>> ListProxy();

  // The rules file's path; empty when it could neither be opened nor created.
  std::string proxyFile() const;

  void loadFromDisk();
  base::Error save();

 private:
  std::string appDir_;
  base::Error appDirErr_;

  std::mutex proxiesMu_;
  std::map<std::string, std::unique_ptr<Proxy>> proxies_;
  std::string proxyFile_;  // set once by loadFromDisk, before any request is served

  std::mutex saveMu_;  // one save at a time, snapshot to rename, so the newest table lands last
  std::shared_ptr<proxy_detail::Forwards> forwards_;
};

std::unique_ptr<ProxyManager> NewProxyManager(std::string appDir, base::Error appDirErr = {});

}  // namespace core
