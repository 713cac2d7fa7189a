#include "logs/logger.h"

#include <string.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <new>
#include <system_error>

#include "base/errno_text.h"

namespace logs {

char* itoa(char* p, int64_t value, int width) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0);
  for (int i = n; i < width; ++i) *p++ = '0';
  while (n > 0) *p++ = digits[--n];
  return p;
}

void itoa(std::string& buf, int64_t value, int width) {
  char tmp[32];
  const int w = width < 24 ? width : 24;
  buf.append(tmp, itoa(tmp, value, w));
}

namespace {

// Splits a time point into whole seconds and microseconds within that second
// (the latter never negative, also before 1970).
std::pair<time_t, int64_t> splitTime(Time when) {
  const int64_t us = when.time_since_epoch().count();
  int64_t sec = us / 1000000;
  int64_t frac = us % 1000000;
  if (frac < 0) {
    frac += 1000000;
    sec -= 1;
  }
  return {static_cast<time_t>(sec), frac};
}

// The C library keeps the time zone in shared state: mktime re-reads it from the
// environment and replaces it on every call (under a lock of its own that the
// thread sanitizer cannot see). Every conversion of the process takes turns on
// this mutex, so none sees that state while it is being replaced.
std::mutex& zoneMutex() {
  static std::mutex* mu = new std::mutex();
  return *mu;
}

}  // namespace

Time fromLocalTime(const LocalTime& t) {
  struct tm tm {};
  tm.tm_year = t.year - 1900;
  tm.tm_mon = t.month - 1;
  tm.tm_mday = t.day;
  tm.tm_hour = t.hour;
  tm.tm_min = t.minute;
  tm.tm_sec = t.second;
  tm.tm_isdst = -1;
  std::lock_guard<std::mutex> lk(zoneMutex());
  return Time(std::chrono::seconds(mktime(&tm)));
}

Time startOfLocalDay(Time when) {
  const LocalTime t = localTime(when);
  return fromLocalTime(LocalTime{t.year, t.month, t.day, 0, 0, 0});
}

LocalTime localTime(Time when) {
  // localtime_r takes the time-zone lock of the C library; every line of a
  // busy thread would queue on it, so each thread keeps the last second it saw.
  thread_local time_t cachedSec = -1;
  thread_local bool cachedValid = false;
  thread_local LocalTime cached{};
  const time_t sec = splitTime(when).first;
  if (!cachedValid || sec != cachedSec) {
    struct tm tm {};
    {
      std::lock_guard<std::mutex> lk(zoneMutex());
      localtime_r(&sec, &tm);
    }
    cached = LocalTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
    cachedSec = sec;
    cachedValid = true;
  }
  return cached;
}

int appendTimeHeader(std::string& buf, Time when) {
  const LocalTime t = localTime(when);
  const int64_t micros = splitTime(when).second;
  // A year past four digits takes more room than the usual 27 bytes.
  char header[40];
  char* p = itoa(header, t.year, 4);
  *p++ = '/';
  p = itoa(p, t.month, 2);
  *p++ = '/';
  p = itoa(p, t.day, 2);
  *p++ = ' ';
  p = itoa(p, t.hour, 2);
  *p++ = ':';
  p = itoa(p, t.minute, 2);
  *p++ = ':';
  p = itoa(p, t.second, 2);
  *p++ = '.';
  p = itoa(p, micros, 6);
  *p++ = ' ';
  buf.append(header, p);
  return t.day;
}

std::pair<std::string, int> formatTimeHeader(Time when) {
  std::string buf;
  buf.reserve(27);
  const int day = appendTimeHeader(buf, when);
  return {std::move(buf), day};
}

std::string formatDate(Time when) {
  const LocalTime t = localTime(when);
  std::string out;
  out.reserve(10);
  itoa(out, t.year, 4);
  out.push_back('-');
  itoa(out, t.month, 2);
  out.push_back('-');
  itoa(out, t.day, 2);
  return out;
}

base::Error FdWriter::Write(std::span<const uint8_t> buf) {
  const ssize_t n = ::write(fd_, buf.data(), buf.size());
  if (n < 0) return base::Error("write error");
  if (static_cast<size_t>(n) != buf.size()) return base::Error("short write");
  return {};
}

void logWriter::println(Time when, std::string_view msg) {
  std::lock_guard<std::mutex> lk(mu_);
  std::string line;
  line.reserve(27 + msg.size() + 1);
  appendTimeHeader(line, when);
  line.append(msg);
  line.push_back('\n');
  // A failed write of a log line has nowhere to be reported; it is dropped.
  (void)writer_.Write({reinterpret_cast<const uint8_t*>(line.data()), line.size()});
}

std::string failureText(const std::exception& e) {
  if (dynamic_cast<const std::bad_alloc*>(&e)) return "out of memory";
  if (const auto* se = dynamic_cast<const std::system_error*>(&e)) {
    if (se->code().category() == std::generic_category() || se->code().category() == std::system_category()) {
      return base::ErrnoText(se->code().value());
    }
  }
  return e.what();
}

void writeStderr(std::initializer_list<std::string_view> pieces) noexcept {
  struct iovec iov[16];
  int n = 0;
  for (std::string_view p : pieces) {
    if (n == 16) break;
    iov[n++] = {const_cast<char*>(p.data()), p.size()};
  }
  [[maybe_unused]] ssize_t w = ::writev(2, iov, n);
}

void writeStderr(std::string_view text) {
  // One write keeps the diagnostic whole among other threads' output.
  [[maybe_unused]] ssize_t n = ::write(2, text.data(), text.size());
}

}  // namespace logs
