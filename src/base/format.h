#pragma once
// printf-style formatting of C++ values with the verbs and default text forms
// the system's log lines and error texts use (%v %+v %s %d %q %x %03d %.1f ...).
//
//   base::Sprintf("set ip address fail: %v", err)
//   base::Sprintf("%+v", info)            // {Ip:10.8.0.2 Mask:16 ...}
//   base::Sprint(value)                   // the default text form, as %v
//
// Any value can be passed: texts, numbers, bool, base::Error, records (record.h),
// std::vector / std::span / std::array, std::map, std::optional, pointers and
// smart pointers (a pointer to a record prints "&{...}"), nullptr ("<nil>").
// A type can print itself by defining `std::string String() const`.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/record.h"
#include "base/typename.h"

namespace base {

// One parsed conversion: flags, width, precision and verb.
struct FormatSpec {
  char verb = 'v';
  bool plus = false;   // '+'
  bool minus = false;  // '-'
  bool sharp = false;  // '#'
  bool zero = false;   // '0'
  bool space = false;  // ' '
  int width = -1;      // -1: none
  int prec = -1;       // -1: none
};

// Writes a value for one conversion; specialised per kind of type in format.cpp/format_impl.h.
template <class T, class Enable = void>
struct Formatter;

// A type-erased reference to one argument; lives only for the duration of the call.
class FormatArg {
 public:
  template <class T>
  FormatArg(const T& v);  // NOLINT(google-explicit-constructor): implicit on purpose
  void Format(std::string& out, const FormatSpec& spec) const { fn_(out, spec, p_); }

 private:
  const void* p_;
  void (*fn_)(std::string& out, const FormatSpec& spec, const void* p);
};

// The engine: formats `args` by `fmt`. Missing arguments print "%!v(MISSING)",
// extra ones "%!(EXTRA type=value, ...)", as the original formatter does.
std::string VSprintf(std::string_view fmt, std::span<const FormatArg> args);
void VAppendf(std::string& out, std::string_view fmt, std::span<const FormatArg> args);

template <class... A>
std::string Sprintf(std::string_view fmt, const A&... a) {
  if constexpr (sizeof...(A) == 0) {
    return VSprintf(fmt, {});
  } else {
    const FormatArg args[] = {FormatArg(a)...};
    return VSprintf(fmt, args);
  }
}

// The default text form of the values (as %v), with a blank between two
// operands when neither is a text: Sprint("a", 1, 2, "b") → "a1 2b".
template <class... A>
std::string Sprint(const A&... a) {
  std::string out;
  bool first = true;
  bool prev_text = false;
  auto one = [&](const auto& v) {
    constexpr bool text = type_detail::StringLike<std::remove_cvref_t<decltype(v)>>;
    if (!first && !text && !prev_text) out.push_back(' ');
    FormatArg(v).Format(out, FormatSpec{});
    first = false;
    prev_text = text;
  };
  (one(a), ...);
  return out;
}

// An error whose text is made by Sprintf.
template <class... A>
Error Errorf(std::string_view fmt, const A&... a) {
  return Error(Sprintf(fmt, a...));
}

// A literal format alone is still a format ("100%%" → "100%"); this overload wins
// over error.h's plain-text Errorf(std::string) for literals.
template <size_t N>
Error Errorf(const char (&fmt)[N]) {
  return Error(Sprintf(std::string_view(fmt)));
}

}  // namespace base

#include "base/format_impl.h"  // Formatter specialisations and FormatArg's constructor
