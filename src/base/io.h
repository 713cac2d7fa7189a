#pragma once
// Byte-stream interfaces shared by the frame codec, the multiplexer streams and
// the connections: reads return a count and an error (kEOF at the end).
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.h"

namespace base {

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to buf.size() bytes; n > 0 with no error, or an error (kEOF at the end).
  virtual Result<size_t> Read(std::span<uint8_t> buf) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of buf or fails.
  virtual Error Write(std::span<const uint8_t> buf) = 0;
};

// Reads exactly buf.size() bytes: kEOF when nothing was read before the end,
// kUnexpectedEOF when the end came part-way.
inline Error ReadFull(Reader& r, std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto [n, err] = r.Read(buf.subspan(got));
    got += n;
    if (got == buf.size()) return {};
    if (err) {
      if (err.Is(kEOF) && got > 0) return Error(std::string(kUnexpectedEOF));
      return err;
    }
  }
  return {};
}

}  // namespace base
