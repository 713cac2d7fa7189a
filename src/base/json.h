#pragma once
// JSON as the system reads and writes it.
//
// Reading is lenient: an object key matches a field's key exactly or, failing
// that, without regard to letter case; unknown keys are ignored; absent keys
// leave fields as they were; a value of the wrong JSON type is an error (the
// other fields are still assigned, the first error is returned); integers must
// be JSON integers within the field's range. The error texts are those of the
// original library ("unexpected end of JSON input", "json: cannot unmarshal
// string into Go struct field Cfg.enable of type bool", ...).
//
// Writing is compact: record keys in field order, map keys sorted, "<" ">" "&"
// U+2028 U+2029 escaped, invalid UTF-8 replaced, no trailing line feed.
//
// Supported types: records (record.h), std::string, bool, all integer types,
// double/float, std::vector<T> (std::vector<uint8_t> travels as base64 text),
// std::array, std::map<std::string or integer, T>, std::optional<T>,
// std::shared_ptr<T> / std::unique_ptr<T> (null when empty), RawJson,
// nlohmann::json (untyped; numbers read as doubles).
//
// A field's key may carry the ",omitempty" option ("port,omitempty": left out
// when false, zero, empty or null); the key "-" leaves the field out of JSON.
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/record.h"

namespace base {

// A value that is already JSON text and is written as it stands ("null" when empty).
struct RawJson {
  std::string text = "null";
};

template <class T>
Error DecodeJson(std::string_view text, T& out);

// The compact text of `value`. A NaN or infinite float is written as null here;
// TryEncodeJson reports it as the original does ("json: unsupported value: NaN").
template <class T>
std::string EncodeJson(const T& value);

template <class T>
Result<std::string> TryEncodeJson(const T& value);

// The string escaping of the writer, quotes included.
void AppendJsonString(std::string& out, std::string_view s);

}  // namespace base

#include "base/json_impl.h"
