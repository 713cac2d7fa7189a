#pragma once
// Records declare their fields once; the printf-style formatter (%v, %+v) and the
// JSON reader and writer use that list.
//
//   struct NetworkInfo {
//     std::string Ip;
//     int Mask = 0;
//     static constexpr auto Fields() {
//       return std::make_tuple(base::Field("Ip", "ip", &NetworkInfo::Ip),
//                              base::Field("Mask", "mask", &NetworkInfo::Mask));
//     }
//     static constexpr std::string_view kTypeName = "NetworkInfo";  // optional, for JSON error texts
//   };
//
// kTypeName may carry a package ("main.Cfg"): the JSON errors show it whole as a
// value's type ("... into Go value of type main.Cfg") and without the package as
// the record holding a field ("... into Go struct field Cfg.enable of type bool").
// A key may add ",omitempty" ("port,omitempty"); the key "-" keeps a field out of JSON.
#include <string_view>
#include <tuple>
#include <type_traits>

namespace base {

template <class C, class M>
struct FieldDesc {
  using Class = C;
  using Member = M;
  std::string_view name;  // the field's name, shown by %+v
  std::string_view key;   // its JSON key
  M C::*ptr;
};

template <class C, class M>
constexpr FieldDesc<C, M> Field(std::string_view name, std::string_view key, M C::*ptr) {
  return FieldDesc<C, M>{name, key, ptr};
}

template <class T>
concept Record = requires {
  T::Fields();
};

// Calls f(desc) for every field of record type T, in declaration order.
template <Record T, class F>
constexpr void ForEachField(F&& f) {
  std::apply([&](const auto&... d) { (f(d), ...); }, T::Fields());
}

template <Record T>
constexpr std::string_view TypeName() {
  if constexpr (requires { T::kTypeName; }) {
    return T::kTypeName;
  } else {
    return "record";
  }
}

}  // namespace base
