/*
 * Maps a C++ type to a type-name string at compile time. GoTypeName walks an if-constexpr chain
 * where the first matching branch wins, recursing on element, pointee, key and value types to
 * build names such as "*int64" or "map[string][]uint8". The type_detail traits and concepts only
 * classify types for that chain. Branch order carries meaning: bool and char come before the
 * integer rule, text types before pointers and arrays, and maps and fixed arrays before the
 * catch-all for any type with a value_type. Anything unmatched is "interface {}".
 */
#pragma once
// The type names the original runtime shows in formatter and JSON error texts:
// int, int64, uint32, string, bool, float64, []T, map[string]T, *T, and for a
// record its kTypeName.
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/record.h"

namespace base {

// Only declared, so the RawJson branch can compare types without its definition.
struct RawJson;

namespace type_detail {
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsSmartPtr : std::false_type {};
template <class T>
struct IsSmartPtr<std::shared_ptr<T>> : std::true_type {};
template <class T, class D>
struct IsSmartPtr<std::unique_ptr<T, D>> : std::true_type {};
template <class T>
struct IsStdArray : std::false_type {};
template <class T, size_t N>
struct IsStdArray<std::array<T, N>> : std::true_type {};
template <class T>
struct IsSpan : std::false_type {};
template <class T, size_t N>
struct IsSpan<std::span<T, N>> : std::true_type {};

template <class T>
concept MapLike = requires {
  typename T::key_type;
  typename T::mapped_type;
}
&&requires(const T& m) {
  m.begin();
  m.end();
  m.size();
};

// A char array counts as text, and this branch comes before the array ones, so char[8] names
// "string", not "[8]int32".
template <class T>
concept StringLike = std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view> ||
    std::is_same_v<T, const char*> || std::is_same_v<T, char*> ||
    (std::is_array_v<T>&& std::is_same_v<std::remove_cv_t<std::remove_extent_t<T>>, char>);

inline std::string_view AsText(std::string_view s) { return s; }
inline std::string_view AsText(const char* s) { return s ? std::string_view(s) : std::string_view(); }
template <size_t N>
std::string_view AsText(const char (&s)[N]) {
  // Stops at the first NUL or at N, so an unterminated buffer is never read past its end.
  size_t n = 0;
  while (n < N && s[n] != '\0') ++n;
  return std::string_view(s, n);
}
}  // namespace type_detail

template <class T>
std::string GoTypeName() {
  using namespace type_detail;
  if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_same_v<T, char>) {
    return "int32";  // a character, like the original's rune
  } else if constexpr (std::is_integral_v<T>) {
    // int8_t gives "int8", uint16_t "uint16", int32_t "int", uint32_t "uint32" and int64_t
    // "int64". Signed char and unsigned char arrive here as int8 and uint8, because only plain
    // char is caught above.
    std::string n = std::is_signed_v<T> ? "int" : "uint";
    if constexpr (sizeof(T) == 1) n += "8";
    if constexpr (sizeof(T) == 2) n += "16";
    if constexpr (sizeof(T) == 4 && !std::is_signed_v<T>) n += "32";
    if constexpr (sizeof(T) == 8) n += "64";
    return n;  // a 32-bit int is the original's plain int
  } else if constexpr (std::is_enum_v<T>) {
    // An enum names its underlying type: enum class E : uint8_t gives "uint8".
    return GoTypeName<std::underlying_type_t<T>>();
  } else if constexpr (std::is_same_v<T, float>) {
    return "float32";
  } else if constexpr (std::is_floating_point_v<T>) {
    return "float64";
  } else if constexpr (StringLike<T>) {
    return "string";
  } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
    return "<nil>";
  } else if constexpr (std::is_same_v<T, Error>) {
    return "error";
  } else if constexpr (std::is_same_v<T, RawJson>) {
    return "json.RawMessage";
  } else if constexpr (Record<T>) {
    return std::string(TypeName<T>());
  } else if constexpr (IsOptional<T>::value) {
    return "*" + GoTypeName<typename T::value_type>();
  } else if constexpr (IsSmartPtr<T>::value) {
    return "*" + GoTypeName<typename T::element_type>();
  } else if constexpr (std::is_pointer_v<T>) {
    return "*" + GoTypeName<std::remove_cv_t<std::remove_pointer_t<T>>>();
  } else if constexpr (MapLike<T>) {
    return "map[" + GoTypeName<typename T::key_type>() + "]" + GoTypeName<typename T::mapped_type>();
  } else if constexpr (IsStdArray<T>::value) {
    return "[" + std::to_string(std::tuple_size_v<T>) + "]" + GoTypeName<typename T::value_type>();
  } else if constexpr (std::is_array_v<T>) {
    return "[" + std::to_string(std::extent_v<T>) + "]" + GoTypeName<std::remove_cv_t<std::remove_extent_t<T>>>();
  } else if constexpr (requires { typename T::value_type; }) {
    // std::vector<int64_t> gives "[]int64". std::string never gets here because StringLike matched
    // it.
    return "[]" + GoTypeName<std::remove_cv_t<typename T::value_type>>();
  } else {
    return "interface {}";
  }
}

}  // namespace base
