#pragma once
// Helpers shared by the logging tests.
#include "logs/log.h"
#include "logs/logger.h"
#include "../testutil/testutil.h"

namespace logtest {

// A local wall-clock time, plus `us` microseconds. The conversion goes through
// the library's own, which takes turns with the writers' timer thread on the C
// library's time-zone state.
inline logs::Time localTime(int year, int mon, int day, int h, int m, int s, int64_t us = 0) {
  return logs::fromLocalTime(logs::LocalTime{year, mon, day, h, m, s}) + std::chrono::microseconds(us);
}

using testutil::Lines;
using testutil::ReadFile;

}  // namespace logtest
