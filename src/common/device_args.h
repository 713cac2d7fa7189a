#pragma once
// Values from the lease or the network end up as words of ifconfig, route and
// networksetup command lines. A word that begins with "-" would be read as an
// option of those tools, so such values are refused instead of passed on.
#include <string>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "common/logger.h"

namespace common {

inline bool IsOptionLike(const std::string& arg) { return !arg.empty() && arg[0] == '-'; }

// The error for the first word of args that begins with "-", logged; success when there is none.
inline base::Error RefusedArgument(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (IsOptionLike(a)) {
      auto err = base::Errorf("refuse command argument %q: begins with \"-\"", a);
      LogWarn("%v", err);
      return err;
    }
  }
  return {};
}

}  // namespace common
