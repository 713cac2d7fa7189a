#pragma once
// What the network writers share: their common frame (settings and level),
// dialling a network name and address the way the "conn" writer's configuration
// names them, and the trust store that the webhook and mail writers verify their
// TLS peers against.
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "logs/log.h"

namespace logs {

// The frame of a writer that sends each message on by itself ("conn",
// "jianliao", "slack", "smtp"): Init reads the JSON config over the defaults in
// `s_`, and a message whose level is above `s_.Level` is dropped before send is
// called. Nothing is buffered or held, so Flush and Destroy do nothing unless a
// writer says otherwise.
template <class Settings>
class sendingWriter : public Logger {
 public:
  void Destroy() override {}
  void Flush() override {}
  base::Error Init(const std::string& config) override { return base::DecodeJson(config, s_); }
  base::Error WriteMsg(Time when, const std::string& msg, int level) override {
    if (level > s_.Level) return {};
    return send(when, msg);
  }

 protected:
  // Sends one message that passed the level; called concurrently.
  virtual base::Error send(Time when, const std::string& msg) = 0;

  Settings s_;
};

// Connects a socket to `address` on the network `network`: "tcp", "tcp4",
// "tcp6", "udp", "udp4", "udp6" (host and port joined by ":", an IPv6 host in
// brackets, an empty host meaning this machine) or "unix" (a socket path). TCP
// connections get keep-alive. No time-out of its own: the system bounds the wait.
// Returns the connected descriptor (close-on-exec), or -1 and the error.
base::Result<int> Dial(const std::string& network, const std::string& address);

// The message time as the chat and mail writers show it, in local time:
// "2006-01-02 15:04:05" (whole seconds).
std::string formatDateTime(Time when);

// The CA file (PEM) that TLS peers of the logging writers are verified against;
// empty means the system trust store. The process sets it once at start-up from
// its build settings, before anything logs.
void SetCAFile(std::string path);
std::string CAFile();

}  // namespace logs
