#pragma once
// Small pieces the fuzz targets share: a byte source that splits one input
// into the parts a target needs, a stream over fixed bytes, a scratch folder,
// a reply recorder, and quiet logging.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "logs/log.h"
#include "platform/http/server.h"

namespace fuzz {

// Takes an input apart front to back; past the end every taker gives zeros or
// empty texts, so any input is a valid one.
class Bytes {
 public:
  Bytes(const uint8_t* data, size_t size) : data_(reinterpret_cast<const char*>(data), size) {}
  uint8_t U8() { return pos_ < data_.size() ? static_cast<uint8_t>(data_[pos_++]) : 0; }
  uint16_t U16() { return static_cast<uint16_t>(U8() << 8 | U8()); }
  // Up to the next `sep` (dropped) or the end.
  std::string_view Until(char sep) {
    std::string_view rest = data_.substr(pos_);
    size_t at = rest.find(sep);
    if (at == std::string_view::npos) {
      pos_ = data_.size();
      return rest;
    }
    pos_ += at + 1;
    return rest.substr(0, at);
  }
  std::string_view Take(size_t n) {
    std::string_view part = data_.substr(pos_, n);
    pos_ += part.size();
    return part;
  }
  std::string_view Rest() { return Take(data_.size()); }
  bool Empty() const { return pos_ >= data_.size(); }

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

// A stream over fixed bytes, handed out at most `chunk` at a time as a socket
// would, then EOF.
class MemReader : public base::Reader {
 public:
  MemReader(std::string_view data, size_t chunk) : data_(data), chunk_(std::max<size_t>(chunk, 1)) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (pos_ == data_.size()) return {0, base::Error(std::string(base::kEOF))};
    const size_t n = std::min({buf.size(), chunk_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return {n, {}};
  }

 private:
  std::string_view data_;
  size_t chunk_;
  size_t pos_ = 0;
};

// A folder of the process's own under the temporary folder, removed at exit.
inline const std::filesystem::path& ScratchDir() {
  static const std::filesystem::path dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tc-fuzz-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    std::filesystem::path p(tmpl);
    static const std::string keep = tmpl;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(keep, ec);
    });
    return p;
  }();
  return dir;
}

// Logging stays on (its formatting is exercised too) but only the most severe
// level gets through, so a long run does not flood the terminal.
inline void QuietLogs() { logs::beeLogger().SetLevel(logs::LevelEmergency); }

// A reply kept in memory.
class Recorder : public platform::http::ResponseWriter {
 public:
  platform::http::Headers& Header() override { return headers_; }
  void WriteHeader(int status) override {
    if (!written_) status_ = status;
    written_ = true;
  }
  base::Error Write(std::string_view data) override {
    written_ = true;
    body += data;
    return {};
  }
  base::Error WriteFile(int fd, int64_t offset, int64_t len) override {
    written_ = true;
    std::string buf(static_cast<size_t>(std::max<int64_t>(len, 0)), '\0');
    ssize_t n = ::pread(fd, buf.data(), buf.size(), offset);
    if (n > 0) body.append(buf.data(), static_cast<size_t>(n));
    return {};
  }
  int Status() const override { return status_; }
  bool HeaderWritten() const override { return written_; }
  std::string body;

 private:
  platform::http::Headers headers_;
  int status_ = 200;
  bool written_ = false;
};

}  // namespace fuzz
