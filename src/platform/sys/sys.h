#pragma once
// Machine and process facts the client core asks the system for.
#include <cstdint>
#include <string>

#include "base/error.h"

namespace platform::sys {

// Whether a process with this id exists. A process that we may not signal
// exists all the same; an id of 0 or less names no process.
bool ProcessExists(int32_t pid);

// The user's configuration folder: $XDG_CONFIG_HOME, else $HOME/.config
// ($HOME/Library/Application Support on macOS); an error when neither is set.
base::Result<std::string> UserConfigDir();

// The computer's host name.
base::Result<std::string> Hostname();

// The whole content of a file. Any failure (missing, a folder, unreadable) is
// an error naming the failing step: "open <path>: <reason>" or "read <path>: <reason>".
base::Result<std::string> ReadFile(const std::string& path);

// A random version-4 UUID in its canonical lower-case text (with hyphens).
std::string NewUUIDv4();

// Raises the soft limit of open files to the hard one, so that many idle
// connections cannot use up the descriptors that every caller needs.
void RaiseOpenFileLimit();

}  // namespace platform::sys
