#pragma once
// Helpers shared by the logging tests.
#include <time.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "logs/log.h"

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

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

}  // namespace logtest
