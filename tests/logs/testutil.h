#pragma once
// Helpers shared by the logging tests.
#include <time.h>

#include "logs/log.h"
#include "../testutil/testutil.h"

namespace logtest {

// A local wall-clock time, plus `us` microseconds.
inline logs::Time localTime(int year, int mon, int day, int h, int m, int s, int64_t us = 0) {
  struct tm tm {};
  tm.tm_year = year - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = day;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return logs::Time(std::chrono::seconds(mktime(&tm))) + std::chrono::microseconds(us);
}

using testutil::Lines;
using testutil::ReadFile;

}  // namespace logtest
