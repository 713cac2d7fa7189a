/*
 * Formats one argument for one conversion by choosing, at compile time, a branch of Print for the
 * argument's type. Scalars go to the writers in format.cpp. Lists, maps, records, optionals and
 * pointers are walked here, and each of their parts goes back into Print. FormatArg's constructor
 * keeps the argument's address together with a captureless function that casts it back and calls
 * Formatter<T>::Format, which starts Print at depth 0. Depth rises by one for each element, map
 * entry, field and pointee, so PrintPointer writes "&" before a pointed-to composite only at the
 * top level; WriteNil is also given the depth.
 */
#pragma once
// Included by format.h: how each kind of value is written for one conversion.
// The scalar writers live in format.cpp; this file only walks composite values.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/typename.h"

namespace base {

namespace fmt_detail {

// Scalar writers (format.cpp). `type` is the type name shown by a wrong-verb text.
void WriteNil(std::string& out, const FormatSpec& spec, int depth);
void WriteBool(std::string& out, const FormatSpec& spec, bool v);
void WriteInteger(std::string& out, const FormatSpec& spec, uint64_t v, bool is_signed, std::string_view type);
void WriteChar(std::string& out, const FormatSpec& spec, char c);
void WriteFloat(std::string& out, const FormatSpec& spec, double v, int bits, std::string_view type);
void WriteText(std::string& out, const FormatSpec& spec, std::string_view s, std::string_view type);
// A byte sequence under %s %q %x %X.
void WriteBytesAsText(std::string& out, const FormatSpec& spec, std::string_view bytes);
void WritePointer(std::string& out, const FormatSpec& spec, const void* p, std::string_view type);
// Pads s to the width of spec (counted in characters), spaces or zeros.
void Pad(std::string& out, const FormatSpec& spec, std::string_view s);
// "%!d(" type "=" — the caller writes the value with %v and ")".
void BadVerbBegin(std::string& out, const FormatSpec& spec, std::string_view type);

template <class T>
concept HasString = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string>;
};

// These are the verbs under which an error or a type with String() prints its text. Under any
// other verb it gets the %!verb(type=...) form instead.
inline bool IsTextVerb(char verb) { return verb == 'v' || verb == 's' || verb == 'x' || verb == 'X' || verb == 'q'; }

template <class T>
void Print(std::string& out, const FormatSpec& spec, const T& v, int depth);

template <class T>
constexpr bool kIsByte = std::is_same_v<std::remove_cv_t<T>, uint8_t>;

// Elements are separated by single blanks inside brackets, and each is printed with the same spec
// one level deeper. A vector {1, 2, 3} under %v gives "[1 2 3]", and an empty list gives "[]".
template <class T>
void PrintList(std::string& out, const FormatSpec& spec, const T& list, int depth) {
  using Elem = std::remove_cv_t<std::remove_reference_t<decltype(*std::begin(list))>>;
  // Only lists of uint8_t under %s %q %x %X go to WriteBytesAsText as one byte string. Under %v or
  // %d they still print element by element, e.g. "[171 1]".
  if constexpr (kIsByte<Elem>) {
    if (spec.verb == 's' || spec.verb == 'q' || spec.verb == 'x' || spec.verb == 'X') {
      std::string bytes(std::begin(list), std::end(list));
      WriteBytesAsText(out, spec, bytes);
      return;
    }
  }
  out.push_back('[');
  bool first = true;
  for (const auto& e : list) {
    if (!first) out.push_back(' ');
    first = false;
    Print(out, spec, e, depth + 1);
  }
  out.push_back(']');
}

template <class T>
void PrintMap(std::string& out, const FormatSpec& spec, const T& m, int depth) {
  // Entries are collected by address so the hashed case can sort them without copying keys or
  // values. The pointers are only valid while m is untouched during this call.
  std::vector<const typename T::value_type*> items;
  items.reserve(m.size());
  for (const auto& kv : m) items.push_back(&kv);
  // Ordered maps already come sorted; hashed ones are sorted here so the text is stable.
  if constexpr (!requires { typename T::key_compare; }) {
    // Keys are compared with operator<, so a hashed map printed here needs keys that support it.
    std::sort(items.begin(), items.end(), [](auto* a, auto* b) { return a->first < b->first; });
  }
  out += "map[";
  bool first = true;
  for (const auto* kv : items) {
    if (!first) out.push_back(' ');
    first = false;
    Print(out, spec, kv->first, depth + 1);
    out.push_back(':');
    Print(out, spec, kv->second, depth + 1);
  }
  out.push_back(']');
}

template <class T>
void PrintRecord(std::string& out, const FormatSpec& spec, const T& v, int depth) {
  out.push_back('{');
  bool first = true;
  const bool names = spec.verb == 'v' && spec.plus;
  ForEachField<T>([&](const auto& d) {
    if (!first) out.push_back(' ');
    first = false;
    if (names) {
      out += d.name;
      out.push_back(':');
    }
    // Each descriptor supplies a name and a member pointer, and the field is read from v through
    // .*.
    Print(out, spec, v.*(d.ptr), depth + 1);
  });
  out.push_back('}');
}

// A pointer: "<nil>" when empty; a record, list or map behind it prints as
// "&{...}" at the top level; anything else prints as the address.
template <class P, class Ptr>
void PrintPointer(std::string& out, const FormatSpec& spec, const Ptr* p, int depth) {
  using namespace type_detail;
  using E = std::remove_cv_t<Ptr>;
  // A pointee with String() prints its text under the text verbs. A null pointer gives a padded
  // "<nil>" and never calls String().
  if constexpr (HasString<E>) {
    if (IsTextVerb(spec.verb)) {
      if (p == nullptr) {
        Pad(out, spec, "<nil>");
      } else {
        WriteText(out, spec, p->String(), GoTypeName<P>());
      }
      return;
    }
  }
  if constexpr (Record<E> || MapLike<E> || IsVector<E>::value || IsStdArray<E>::value) {
    // This happens only at depth 0. A pointer inside a list, map, field or another pointee falls
    // through to its address, so a vector of record pointers prints addresses rather than
    // "&{...}".
    if (depth == 0 && p != nullptr) {
      out.push_back('&');
      Print(out, spec, *p, depth + 1);
      return;
    }
  }
  // Null pointers to composites also end here, labelled with P, the pointer or smart-pointer type,
  // not the pointee.
  WritePointer(out, spec, static_cast<const void*>(p), GoTypeName<P>());
}

template <class T>
void Print(std::string& out, const FormatSpec& spec, const T& v, int depth) {
  using namespace type_detail;
  // %T writes only the padded type name, whatever the value holds.
  if (spec.verb == 'T') {
    Pad(out, spec, GoTypeName<T>());
    return;
  }
  if constexpr (std::is_same_v<T, std::nullptr_t>) {
    WriteNil(out, spec, depth);
  } else if constexpr (std::is_same_v<T, bool>) {
    WriteBool(out, spec, v);
  } else if constexpr (std::is_same_v<T, char>) {
    WriteChar(out, spec, v);
  } else if constexpr (std::is_integral_v<T>) {
    WriteInteger(out, spec, static_cast<uint64_t>(v), std::is_signed_v<T>, GoTypeName<T>());
  } else if constexpr (std::is_enum_v<T>) {
    // Enums print as their underlying integer at the same depth, so %d and %v give the number.
    Print(out, spec, static_cast<std::underlying_type_t<T>>(v), depth);
  } else if constexpr (std::is_floating_point_v<T>) {
    // The bit count is 32 for a four-byte type and 64 otherwise, so long double is narrowed and
    // written as a 64-bit value.
    WriteFloat(out, spec, static_cast<double>(v), sizeof(T) == 4 ? 32 : 64, GoTypeName<T>());
  } else if constexpr (StringLike<T>) {
    WriteText(out, spec, AsText(v), "string");
  } else if constexpr (std::is_same_v<T, Error>) {
    // An empty Error prints as nil. A set one prints its message under the text verbs; for
    // example, %d of an error with message "x" gives "%!d(error=x)".
    if (!v) {
      WriteNil(out, spec, depth);
    } else if (IsTextVerb(spec.verb)) {
      WriteText(out, spec, v.message(), "error");
    } else {
      BadVerbBegin(out, spec, "error");
      out += v.message();
      out.push_back(')');
    }
  } else if constexpr (HasString<T> && !Record<T>) {
    if (IsTextVerb(spec.verb)) {
      WriteText(out, spec, v.String(), GoTypeName<T>());
    } else {
      BadVerbBegin(out, spec, GoTypeName<T>());
      out += v.String();
      out.push_back(')');
    }
  } else if constexpr (Record<T>) {
    // A record with String() uses it only for the text verbs. Under other verbs it prints its
    // fields rather than the %!verb form used for non-record types.
    if constexpr (HasString<T>) {
      if (IsTextVerb(spec.verb)) {
        WriteText(out, spec, v.String(), GoTypeName<T>());
        return;
      }
    }
    PrintRecord(out, spec, v, depth);
  } else if constexpr (IsOptional<T>::value) {
    // An empty optional prints as nil and a set one as its value at the same depth, so an optional
    // pointer at the top level still gets "&{...}".
    if (!v.has_value()) {
      WriteNil(out, spec, depth);
    } else {
      Print(out, spec, *v, depth);
    }
  } else if constexpr (IsSmartPtr<T>::value) {
    // Smart pointers pass their raw pointer, so they print like a plain pointer but carry the
    // smart pointer's type name.
    PrintPointer<T>(out, spec, v.get(), depth);
  } else if constexpr (std::is_pointer_v<T>) {
    PrintPointer<T>(out, spec, v, depth);
  } else if constexpr (MapLike<T>) {
    PrintMap(out, spec, v, depth);
  } else if constexpr (requires {
                         std::begin(v);
                         std::end(v);
                       }) {
    // Any remaining type that std::begin and std::end accept prints as a list.
    PrintList(out, spec, v, depth);
  } else {
    // A type that matches no branch fails to compile instead of printing something at run time.
    // The condition depends on T, so it fires only when this branch is chosen.
    static_assert(sizeof(T) == 0, "base::Sprintf: this type has no text form");
  }
}

}  // namespace fmt_detail

template <class T, class Enable>
struct Formatter {
  // The primary Formatter serves every type, starting the walk at depth 0.
  static void Format(std::string& out, const FormatSpec& spec, const T& v) { fmt_detail::Print(out, spec, v, 0); }
};

template <class T>
FormatArg::FormatArg(const T& v)
    : p_(static_cast<const void*>(&v)), fn_([](std::string& out, const FormatSpec& spec, const void* p) {
        // The argument is only referenced through p, so a FormatArg must not outlive the value it
        // was built from.
        Formatter<T>::Format(out, spec, *static_cast<const T*>(p));
      }) {}

}  // namespace base
