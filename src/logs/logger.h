#pragma once
// The parts of the line layout that the writers share: the 27-byte time header,
// the fixed-width digit routine and the mutex-guarded line writer.
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/io.h"
#include "logs/log.h"

namespace logs {

// Appends the decimal digits of a value that is not negative, zero-filled on the
// left to `width` digits; a longer value is written whole.
void itoa(std::string& buf, int64_t value, int width);
// The same into a character buffer with room for the digits; returns the end.
char* itoa(char* p, int64_t value, int width);

// Appends the time header of `when` in local time ("2026/03/05 07:05:09.000012 ",
// 27 bytes) to `buf` and returns the day of the month of `when`.
int appendTimeHeader(std::string& buf, Time when);

// The time header as a fresh buffer, and the day of the month.
std::pair<std::string, int> formatTimeHeader(Time when);

// Local broken-down time of `when` (year, month 1-12, day, hour, minute, second).
struct LocalTime {
  int year, month, day, hour, minute, second;
};
LocalTime localTime(Time when);

// The moment that a local wall-clock reading names (seconds precision). A
// reading that a clock change skips or repeats resolves as the C library's
// mktime resolves it.
Time fromLocalTime(const LocalTime& t);

// 00:00:00 local time of `when`'s local date.
Time startOfLocalDay(Time when);

// "2006-01-02" layout of `when`'s local date.
std::string formatDate(Time when);

// A byte sink over a file descriptor that hands every buffer to one write call.
class FdWriter : public base::Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  base::Error Write(std::span<const uint8_t> buf) override;

 private:
  int fd_;
};

// Writes whole lines (time header, message, line feed) to a sink in one write
// each, so that lines of concurrent threads never interleave. It never closes
// the sink.
class logWriter {
 public:
  explicit logWriter(base::Writer& sink) : writer_(sink) {}
  void println(Time when, std::string_view msg);

 private:
  std::mutex mu_;
  base::Writer& writer_;
};

// The text of a failure caught as an exception, worded like base::ErrnoText
// ("resource temporarily unavailable", "out of memory").
std::string failureText(const std::exception& e);

// Writes a diagnostic of the library itself to standard error in one write.
void writeStderr(std::string_view text);
// The same from pieces, without allocating: for reports made when memory may
// have run out.
void writeStderr(std::initializer_list<std::string_view> pieces) noexcept;

}  // namespace logs
