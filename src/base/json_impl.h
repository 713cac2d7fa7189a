#pragma once
// Included by json.h: the parsed-value tree, and decoding into / encoding from
// C++ values by walking their types.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/typename.h"

namespace base {

namespace json_detail {

// A parsed document: the input and one flat list of nodes in document order,
// an object's members as key, value, key, value ... A node holds only where its
// text lies and where its subtree ends, so the tree costs a few words per value
// whatever the input holds; texts are decoded when a field asks for them.
struct Node {
  enum class Kind : uint8_t { Null, Bool, Number, String, Array, Object };
  size_t begin = 0;  // the value's text in the input: [begin, end)
  size_t end = 0;
  size_t next = 0;  // the node after this value's subtree
  Kind kind = Kind::Null;
  bool plain = true;  // a string whose text between the quotes is its value as it stands
};

struct Doc {
  std::string_view input;
  // A deque grows without moving what it holds, so a large document never
  // needs its node list twice at once.
  std::deque<Node> nodes;
};

// One value of a parsed document, a cheap handle.
class Value {
 public:
  using Kind = Node::Kind;
  Value(const Doc& doc, size_t index) : doc_(&doc), index_(index) {}

  Kind kind() const { return node().kind; }
  bool boolean() const { return raw()[0] == 't'; }
  // The source text (numbers are read from it).
  std::string_view raw() const { return doc_->input.substr(node().begin, node().end - node().begin); }
  // A string's decoded text: a view of the input when it has no escapes, else
  // decoded into `scratch`.
  std::string_view Text(std::string& scratch) const;
  std::string text() const {
    std::string scratch;
    return std::string(Text(scratch));
  }
  // The number of items or members.
  size_t size() const {
    size_t n = 0;
    for (size_t i = index_ + 1; i < node().next; i = doc_->nodes[i].next) ++n;
    return kind() == Kind::Object ? n / 2 : n;
  }
  // f(Value) for each array item, in order.
  template <class F>
  void ForEachItem(F&& f) const {
    for (size_t i = index_ + 1; i < node().next; i = doc_->nodes[i].next) f(Value(*doc_, i));
  }
  // f(std::string_view key, Value value) for each object member, in input order.
  template <class F>
  void ForEachMember(F&& f) const {
    std::string scratch;
    for (size_t i = index_ + 1; i < node().next;) {
      const Value key(*doc_, i);
      const size_t v = doc_->nodes[i].next;
      f(key.Text(scratch), Value(*doc_, v));
      i = doc_->nodes[v].next;
    }
  }

 private:
  const Node& node() const { return doc_->nodes[index_]; }
  const Doc* doc_;
  size_t index_;
};

// Parses the whole of `text` (one value, blanks around it) into doc; the root
// is node 0. Syntax errors carry the original library's texts.
Error Parse(std::string_view text, Doc& doc);

// Called after a large document is decoded: gives the memory its tree used
// back to the system.
void ReleaseMemory(size_t input_size);

// "string", "number", "bool", "array", "object" (what the type error names).
std::string_view KindName(const Value& v);

// Key matching ignoring case: ASCII letters, plus the Kelvin sign for k and the
// long s for s.
bool KeyFoldEqual(std::string_view field_key, std::string_view json_key);

// A field's JSON key and options from its key text ("name", "name,omitempty", "-").
struct KeyInfo {
  std::string_view name;
  bool omitempty = false;
  bool skip = false;
};
KeyInfo ParseKey(std::string_view field_name, std::string_view key);

// Decoding state: the first error and where in the records we are.
struct Ctx {
  Error first;
  std::string_view struct_name;  // innermost record's type name
  std::vector<std::string_view> path;
  void TypeError(std::string_view what, const std::string& type);
  void Save(Error e) {
    if (!first) first = std::move(e);
  }
};

bool ParseInt64(std::string_view lit, int64_t& v);
bool ParseUint64(std::string_view lit, uint64_t& v);
bool ParseFloat(std::string_view lit, double& v, bool f32);
Error DecodeBase64(std::string_view s, std::string& out);
void AppendBase64(std::string& out, const uint8_t* p, size_t n);
// Writes a float the way the original does; false for NaN and infinities.
bool AppendFloat(std::string& out, double v, int bits);
void AppendInt(std::string& out, int64_t v);
void AppendUint(std::string& out, uint64_t v);

// Untyped values go through nlohmann::json.
void DecodeAny(const Value& v, nlohmann::json& out);
void EncodeAny(std::string& out, const nlohmann::json& v, Error& err);

template <class T>
constexpr bool kIsByteVector = std::is_same_v<T, std::vector<uint8_t>>;

template <class T>
void Decode(const Value& v, T& out, Ctx& ctx);

template <class T>
void DecodeMapKey(std::string_view key, T& out, bool& ok, Ctx& ctx) {
  if constexpr (std::is_same_v<T, std::string>) {
    out = key;
    ok = true;
  } else if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    ok = false;
    if constexpr (std::is_signed_v<T>) {
      int64_t n = 0;
      ok = ParseInt64(key, n) && n >= std::numeric_limits<T>::min() && n <= std::numeric_limits<T>::max();
      out = static_cast<T>(n);
    } else {
      uint64_t n = 0;
      ok = ParseUint64(key, n) && n <= std::numeric_limits<T>::max();
      out = static_cast<T>(n);
    }
    if (!ok) ctx.TypeError("number " + std::string(key), GoTypeName<T>());
  } else {
    static_assert(sizeof(T) == 0, "base::DecodeJson: map keys must be text or integers");
  }
}

template <class T>
void DecodeRecord(const Value& v, T& out, Ctx& ctx) {
  v.ForEachMember([&](std::string_view key, const Value& value) {
    // An exact match wins; otherwise the first field, in field order, whose key
    // matches without regard to case.
    int exact = -1;
    int folded = -1;
    int index = 0;
    ForEachField<T>([&](const auto& d) {
      KeyInfo k = ParseKey(d.name, d.key);
      if (!k.skip && exact < 0) {
        if (k.name == key) {
          exact = index;
        } else if (folded < 0 && KeyFoldEqual(k.name, key)) {
          folded = index;
        }
      }
      ++index;
    });
    const int chosen = exact >= 0 ? exact : folded;
    if (chosen < 0) return;
    index = 0;
    ForEachField<T>([&](const auto& d) {
      if (index++ != chosen) return;
      const std::string_view saved = ctx.struct_name;
      ctx.struct_name = TypeName<T>();
      ctx.path.push_back(ParseKey(d.name, d.key).name);
      Decode(value, out.*(d.ptr), ctx);
      ctx.path.pop_back();
      ctx.struct_name = saved;
    });
  });
}

template <class T>
void Decode(const Value& v, T& out, Ctx& ctx) {
  using namespace type_detail;
  using K = Value::Kind;
  const K kind = v.kind();
  if constexpr (std::is_same_v<T, RawJson>) {
    out.text = std::string(v.raw());
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    DecodeAny(v, out);
  } else if (kind == K::Null) {
    // null empties lists, maps and pointers and leaves everything else alone.
    if constexpr (IsVector<T>::value || MapLike<T>) {
      out.clear();
    } else if constexpr (IsOptional<T>::value || IsSmartPtr<T>::value) {
      out.reset();
    }
  } else if constexpr (IsOptional<T>::value) {
    if (!out.has_value()) out.emplace();
    Decode(v, *out, ctx);
  } else if constexpr (IsSmartPtr<T>::value) {
    using E = typename T::element_type;
    if (!out) out = T(new E());
    Decode(v, *out, ctx);
  } else if constexpr (std::is_same_v<T, bool>) {
    if (kind == K::Bool) {
      out = v.boolean();
    } else {
      ctx.TypeError(KindName(v), GoTypeName<T>());
    }
  } else if constexpr (std::is_integral_v<T>) {
    if (kind != K::Number) {
      ctx.TypeError(KindName(v), GoTypeName<T>());
      return;
    }
    bool ok = false;
    if constexpr (std::is_signed_v<T>) {
      int64_t n = 0;
      ok = ParseInt64(v.raw(), n) && n >= std::numeric_limits<T>::min() && n <= std::numeric_limits<T>::max();
      if (ok) out = static_cast<T>(n);
    } else {
      uint64_t n = 0;
      ok = ParseUint64(v.raw(), n) && n <= std::numeric_limits<T>::max();
      if (ok) out = static_cast<T>(n);
    }
    if (!ok) ctx.TypeError("number " + std::string(v.raw()), GoTypeName<T>());
  } else if constexpr (std::is_enum_v<T>) {
    auto n = static_cast<std::underlying_type_t<T>>(out);
    Decode(v, n, ctx);
    out = static_cast<T>(n);
  } else if constexpr (std::is_floating_point_v<T>) {
    if (kind != K::Number) {
      ctx.TypeError(KindName(v), GoTypeName<T>());
      return;
    }
    double d = 0;
    if (ParseFloat(v.raw(), d, sizeof(T) == 4)) {
      out = static_cast<T>(d);
    } else {
      ctx.TypeError("number " + std::string(v.raw()), GoTypeName<T>());
    }
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (kind == K::String) {
      std::string scratch;
      out = v.Text(scratch);
    } else {
      ctx.TypeError(KindName(v), GoTypeName<T>());
    }
  } else if constexpr (Record<T>) {
    if (kind == K::Object) {
      DecodeRecord(v, out, ctx);
    } else {
      ctx.TypeError(KindName(v), GoTypeName<T>());
    }
  } else if constexpr (kIsByteVector<T>) {
    // Bytes travel as base64 text; an array of numbers is read too.
    if (kind == K::String) {
      std::string bytes, scratch;
      if (Error e = DecodeBase64(v.Text(scratch), bytes)) {
        ctx.Save(std::move(e));
      } else {
        out.assign(bytes.begin(), bytes.end());
      }
    } else if (kind == K::Array) {
      out.assign(v.size(), 0);
      size_t i = 0;
      v.ForEachItem([&](const Value& item) { Decode(item, out[i++], ctx); });
    } else {
      ctx.TypeError(KindName(v), GoTypeName<T>());
    }
  } else if constexpr (IsVector<T>::value) {
    if (kind != K::Array) {
      ctx.TypeError(KindName(v), GoTypeName<T>());
      return;
    }
    out.clear();
    out.resize(v.size());
    size_t i = 0;
    v.ForEachItem([&](const Value& item) { Decode(item, out[i++], ctx); });
  } else if constexpr (IsStdArray<T>::value) {
    if (kind != K::Array) {
      ctx.TypeError(KindName(v), GoTypeName<T>());
      return;
    }
    for (auto& e : out) e = typename T::value_type{};
    size_t i = 0;
    v.ForEachItem([&](const Value& item) {
      if (i < out.size()) Decode(item, out[i++], ctx);
    });
  } else if constexpr (MapLike<T>) {
    if (kind != K::Object) {
      ctx.TypeError(KindName(v), GoTypeName<T>());
      return;
    }
    v.ForEachMember([&](std::string_view key, const Value& value) {
      typename T::key_type k{};
      bool ok = false;
      DecodeMapKey(key, k, ok, ctx);
      if (!ok) return;
      typename T::mapped_type elem{};
      Decode(value, elem, ctx);
      out[std::move(k)] = std::move(elem);
    });
  } else {
    static_assert(sizeof(T) == 0, "base::DecodeJson: this type cannot be read from JSON");
  }
}

// ---- encoding ----

template <class T>
void Encode(std::string& out, const T& v, Error& err);

template <class T>
bool IsEmptyValue(const T& v) {
  using namespace type_detail;
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T> || std::is_enum_v<T>) {
    return v == T{};
  } else if constexpr (IsOptional<T>::value || IsSmartPtr<T>::value || std::is_pointer_v<T>) {
    return !v;
  } else if constexpr (StringLike<T>) {
    return AsText(v).empty();
  } else if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else {
    return false;
  }
}

template <class T>
void EncodeRecord(std::string& out, const T& v, Error& err) {
  out.push_back('{');
  bool first = true;
  ForEachField<T>([&](const auto& d) {
    KeyInfo k = ParseKey(d.name, d.key);
    if (k.skip) return;
    const auto& field = v.*(d.ptr);
    if (k.omitempty && IsEmptyValue(field)) return;
    if (!first) out.push_back(',');
    first = false;
    AppendJsonString(out, k.name);
    out.push_back(':');
    Encode(out, field, err);
  });
  out.push_back('}');
}

template <class T>
void EncodeMap(std::string& out, const T& m, Error& err) {
  using Key = typename T::key_type;
  std::vector<std::pair<std::string, const typename T::mapped_type*>> items;
  items.reserve(m.size());
  for (const auto& [k, val] : m) {
    if constexpr (std::is_same_v<Key, std::string> || std::is_same_v<Key, std::string_view>) {
      items.emplace_back(std::string(k), &val);
    } else if constexpr (std::is_integral_v<Key> && std::is_signed_v<Key>) {
      std::string s;
      AppendInt(s, k);
      items.emplace_back(std::move(s), &val);
    } else if constexpr (std::is_integral_v<Key>) {
      std::string s;
      AppendUint(s, k);
      items.emplace_back(std::move(s), &val);
    } else {
      static_assert(sizeof(Key) == 0, "base::EncodeJson: map keys must be text or integers");
    }
  }
  // Keys in byte order of their text, whatever the map's own order.
  std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  out.push_back('{');
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.push_back(',');
    AppendJsonString(out, items[i].first);
    out.push_back(':');
    Encode(out, *items[i].second, err);
  }
  out.push_back('}');
}

template <class T>
void Encode(std::string& out, const T& v, Error& err) {
  using namespace type_detail;
  if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    AppendInt(out, v);
  } else if constexpr (std::is_integral_v<T>) {
    AppendUint(out, v);
  } else if constexpr (std::is_enum_v<T>) {
    Encode(out, static_cast<std::underlying_type_t<T>>(v), err);
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!AppendFloat(out, static_cast<double>(v), sizeof(T) == 4 ? 32 : 64)) {
      out += "null";
      if (!err)
        err = Error(v != v  ? "json: unsupported value: NaN"
                    : v > 0 ? "json: unsupported value: +Inf"
                            : "json: unsupported value: -Inf");
    }
  } else if constexpr (StringLike<T>) {
    AppendJsonString(out, AsText(v));
  } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
    out += "null";
  } else if constexpr (std::is_same_v<T, RawJson>) {
    out += v.text.empty() ? std::string_view("null") : std::string_view(v.text);
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    EncodeAny(out, v, err);
  } else if constexpr (std::is_same_v<T, Error>) {
    out += "{}";  // an error value has no exported fields
  } else if constexpr (Record<T>) {
    EncodeRecord(out, v, err);
  } else if constexpr (IsOptional<T>::value || IsSmartPtr<T>::value || std::is_pointer_v<T>) {
    if (!v) {
      out += "null";
    } else {
      Encode(out, *v, err);
    }
  } else if constexpr (MapLike<T>) {
    EncodeMap(out, v, err);
  } else if constexpr (kIsByteVector<T>) {
    AppendBase64(out, v.data(), v.size());
  } else if constexpr (requires {
                         std::begin(v);
                         std::end(v);
                       }) {
    out.push_back('[');
    bool first = true;
    for (const auto& e : v) {
      if (!first) out.push_back(',');
      first = false;
      Encode(out, e, err);
    }
    out.push_back(']');
  } else {
    static_assert(sizeof(T) == 0, "base::EncodeJson: this type cannot be written as JSON");
  }
}

}  // namespace json_detail

template <class T>
Error DecodeJson(std::string_view text, T& out) {
  Error err;
  {
    json_detail::Doc doc;
    err = json_detail::Parse(text, doc);
    if (!err) {
      json_detail::Ctx ctx;
      json_detail::Decode(json_detail::Value(doc, 0), out, ctx);
      err = std::move(ctx.first);
    }
  }
  json_detail::ReleaseMemory(text.size());
  return err;
}

template <class T>
Result<std::string> TryEncodeJson(const T& value) {
  Result<std::string> r;
  json_detail::Encode(r.value, value, r.err);
  if (r.err) r.value.clear();
  return r;
}

template <class T>
std::string EncodeJson(const T& value) {
  std::string out;
  Error err;
  json_detail::Encode(out, value, err);
  return out;
}

}  // namespace base
