#pragma once
// Logging helpers of the tunnel code: each takes a list of values and hands the
// first to the logging library as the message and the rest as its values.
//
//   common::LogInfo("set ip address success ", ip, mask);   // " %v" per value
//   common::LogWarn("add route add %s %s fail %v", cidr, gw, err);
//
// They only pass their arguments on, so the caller position in a line is the
// call inside these helpers, as for any small function that forwards to the
// library.
#include "logs/log.h"

namespace common {

template <class F, class... V>
void LogError(const F& first, const V&... v) {
  logs::Error(first, v...);
}

template <class F, class... V>
void LogWarn(const F& first, const V&... v) {
  logs::Warn(first, v...);
}

template <class F, class... V>
void LogInfo(const F& first, const V&... v) {
  logs::Info(first, v...);
}

template <class F, class... V>
void LogDebug(const F& first, const V&... v) {
  logs::Debug(first, v...);
}

}  // namespace common
