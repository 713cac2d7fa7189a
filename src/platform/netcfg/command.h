#pragma once
// Runs a program found through the search path with its arguments as separate
// words (no shell), to completion on the calling thread.
#include <string>
#include <vector>

#include "base/error.h"

namespace platform::netcfg {

enum class Output {
  kDiscard,   // standard output and standard error go to the null device
  kCombined,  // both are captured together into one text
};

struct CommandResult {
  std::string output;  // the combined output (empty with Output::kDiscard)
  base::Error err;     // cannot be started, or a status other than 0
};

// Finds name through PATH (a name with a "/" is taken as it is). Fails with
// `exec: "name": executable file not found in $PATH`, or, when the first find
// lies under a relative element of PATH (empty, "." or another relative
// folder), with `exec: "name": cannot run executable found relative to current
// directory`.
base::Result<std::string> LookPath(const std::string& name);

// Runs program with args. Errors: the lookup's error; "fork/exec PATH: ..."
// when it cannot be started; "exit status N"; "signal: NAME".
CommandResult RunCommand(const std::string& program, const std::vector<std::string>& args, Output output);

}  // namespace platform::netcfg
