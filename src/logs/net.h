#pragma once
// What the network writers share: dialling a network name and address the way
// the "conn" writer's configuration names them, and the trust store that the
// webhook and mail writers verify their TLS peers against.
#include <string>

#include "base/error.h"
#include "logs/log.h"

namespace logs {

// Connects a socket to `address` on the network `network`: "tcp", "tcp4",
// "tcp6", "udp", "udp4", "udp6" (host and port joined by ":", an IPv6 host in
// brackets, an empty host meaning this machine) or "unix" (a socket path). TCP
// connections get keep-alive. No time-out of its own: the system bounds the wait.
// Returns the connected descriptor (close-on-exec), or -1 and the error.
base::Result<int> Dial(const std::string& network, const std::string& address);

// Splits "host:port" ("[v6]:port") into host and port; the error is worded as
// the network layer words it ("address x: missing port in address").
base::Error SplitHostPort(const std::string& hostport, std::string& host, std::string& port);

// The message time as the chat and mail writers show it, in local time:
// "2006-01-02 15:04:05" (whole seconds).
std::string formatDateTime(Time when);

// The CA file (PEM) that TLS peers of the logging writers are verified against;
// empty means the system trust store. The process sets it once at start-up from
// its build settings, before anything logs.
void SetCAFile(std::string path);
std::string CAFile();

}  // namespace logs
