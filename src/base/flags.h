#pragma once
// Command-line parsing with the behaviour of the original flag parser, for the
// process's one integer option.
#include <cstdint>
#include <string>
#include <vector>

namespace base {

struct IntFlag {
  std::string name;   // "ppid"
  int64_t value = 0;  // default, replaced by the parsed value
  std::string usage;  // "parent pid"
};

struct FlagResult {
  int exit_code = -1;             // -1: go on; 0: help was printed; 2: a parse error was printed
  std::vector<std::string> rest;  // arguments after the options
};

// Parses argv[1..]. "-ppid 5", "-ppid=5", "--ppid 5", "--ppid=5"; "-h"/"-help"/"--help"
// print the usage to `err` (the original prints usage to standard error) and give exit 0;
// an unknown option or a bad integer prints the error and the usage and gives exit 2.
FlagResult ParseFlags(const std::string& program, const std::vector<std::string>& args, std::vector<IntFlag*> flags,
                      std::string& err);

}  // namespace base
