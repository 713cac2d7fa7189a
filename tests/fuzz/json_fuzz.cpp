// The JSON reader and writer. It decodes arbitrary input into a record, a map and an untyped value, and
// checks that whatever was read writes back as JSON that reads again.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace {

struct Inner {
  int64_t n = 0;
  std::vector<std::string> list;
  static constexpr auto Fields() {
    return std::make_tuple(base::Field("N", "n", &Inner::n), base::Field("List", "list", &Inner::list));
  }
};

struct Doc {
  std::string s;
  bool b = false;
  uint32_t u = 0;
  double d = 0;
  std::optional<Inner> inner;
  std::map<std::string, int> table;
  std::vector<uint8_t> bytes;
  base::RawJson raw;
  static constexpr auto Fields() {
    return std::make_tuple(base::Field("S", "s", &Doc::s), base::Field("B", "b", &Doc::b),
                           base::Field("U", "u", &Doc::u), base::Field("D", "d", &Doc::d),
                           base::Field("Inner", "inner", &Doc::inner), base::Field("Table", "table", &Doc::table),
                           base::Field("Bytes", "bytes", &Doc::bytes), base::Field("Raw", "raw", &Doc::raw));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Doc doc;
  base::DecodeJson(text, doc);
  Doc again;
  std::string out = base::EncodeJson(doc);
  if (base::DecodeJson(out, again)) std::abort();
  if (base::EncodeJson(again) != out) std::abort();

  std::map<std::string, std::string> m;
  base::DecodeJson(text, m);
  nlohmann::json any;
  if (!base::DecodeJson(text, any)) {
    nlohmann::json back;
    if (base::DecodeJson(base::EncodeJson(any), back)) std::abort();
  }
  return 0;
}
