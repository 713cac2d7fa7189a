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

namespace share {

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
struct Forwards;  // the event loops of a manager and its forwarded connections
struct Rule;      // a rule's accepting on one of those loops
}  // namespace proxy_detail

// One started rule: its listener, accepting on one of the manager's event
// loops.
class Proxy {
 public:
  Proxy(std::shared_ptr<const ProxyMeta> meta, int listener, std::shared_ptr<proxy_detail::Forwards> forwards);
  ~Proxy();  // closes the listener
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;

  const std::shared_ptr<const ProxyMeta>& meta() const { return meta_; }

  // Starts accepting: every accepted connection is joined to a new connection
  // to the target. A temporary accept failure (no descriptors or memory left)
  // is retried a little later; any other failure closes the listener.
  void Start();
  // Closes the listener (the port is free on return); connections accepted
  // before go on.
  void Close();

 private:
  std::shared_ptr<const ProxyMeta> meta_;
  std::shared_ptr<proxy_detail::Forwards> forwards_;
  int listener_;  // until Start hands it to the rule
  std::shared_ptr<proxy_detail::Rule> rule_;
};

// The service: the rule table and its file.
class ProxyManager {
 public:
  // appDir: the application folder; appDirErr: the failure of its lookup, in
  // which case the working folder "." holds the rules file.
  explicit ProxyManager(std::string appDir, base::Error appDirErr = {});
  // Closes every rule's listener and ends every forwarded connection and the
  // event loops.
  ~ProxyManager();
  ProxyManager(const ProxyManager&) = delete;
  ProxyManager& operator=(const ProxyManager&) = delete;

  // Loads the rules file, starts every stored rule and registers "/proxy/add",
  // "/proxy/list" and "/proxy/del" (loopback callers only) on `mux`. The
  // manager must outlive the server that serves `mux`.
  void Run(platform::http::ServeMux& mux = platform::http::DefaultServeMux());

  base::Error AddProxy(std::shared_ptr<const ProxyMeta> meta);
  void DelProxy(const ProxyMeta& meta);
  std::vector<std::shared_ptr<const ProxyMeta>> ListProxy();

  // The rules file's path; empty when it could neither be opened nor created.
  std::string proxyFile() const;

 private:
  friend struct ProxyManagerTestPeer;  // the tests' way to the rules file

  void HandleAddProxy(platform::http::Request& req, platform::http::ResponseWriter& w);
  void HandleListProxy(platform::http::Request& req, platform::http::ResponseWriter& w);
  void HandleDelProxy(platform::http::Request& req, platform::http::ResponseWriter& w);

  // The JSON reply envelope, the same routine as the control routes'.
  template <class T>
  void Response(platform::http::ResponseWriter& w, const T& payload, const base::Error& err) {
    platform::http::Response(w, payload, err);
  }

  // Reads the rules file (creating it with an empty list when it cannot be
  // opened) and starts every rule in it.
  void loadFromDisk();
  // Writes the whole table to the rules file.
  base::Error save();

  std::string appDir_;
  base::Error appDirErr_;

  std::mutex proxiesMu_;
  std::map<std::string, std::unique_ptr<Proxy>> proxies_;
  std::string proxyFile_;  // set once by loadFromDisk, before any request is served

  std::mutex saveMu_;  // one save at a time, snapshot to rename, so the newest table lands last
  std::shared_ptr<proxy_detail::Forwards> forwards_;
};

std::unique_ptr<ProxyManager> NewProxyManager(std::string appDir, base::Error appDirErr = {});

}  // namespace share
