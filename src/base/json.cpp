/*
 * Parses JSON text into a flat list of nodes, and supplies the helpers used to encode and decode
 * values. The Parser checks the whole input in one recursive pass and appends one Node per value
 * in preorder. Each node holds its kind, its byte range in the input, and in next the index just
 * past its subtree, so a reader can jump from a value to its next sibling. String values are
 * checked but not decoded: Value::Text later returns the bytes between the quotes when the node is
 * plain, and otherwise reparses the literal with DecodeString. The rest writes JSON strings,
 * numbers and base64, reads number literals, matches field keys, builds type-mismatch errors, and
 * converts to and from nlohmann::json.
 */
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <deque>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/json.h"
#include "base/utf8.h"

namespace base {

namespace {

constexpr const char* kHex = "0123456789abcdef";
// Nesting deeper than this is refused ("exceeded max depth"). The original
// allows 10000 levels; the parser here recurses per level, and 1000 keeps the
// stack use small on any thread while no real document comes near it.
constexpr int kMaxDepth = 1000;
// Inputs from this size on give their memory back once decoded.
constexpr size_t kReleaseAfter = 1 << 20;

// The offending byte as the syntax errors show it: in single quotes, escaped
// like a quoted one-character text ('\n', '\x00', 'ï').
std::string QuoteChar(uint8_t c) {
  // A single quote must be escaped inside single quotes, while a double quote needs none there.
  // Both are handled before the %q path, which is written for double quotes.
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string rune;
  utf8::AppendRune(rune, c);
  // %q gives a double-quoted literal. Its outer quotes are cut off and single quotes put around
  // the rest.
  std::string q = Sprintf("%q", rune);
  return "'" + q.substr(1, q.size() - 2) + "'";
}

// Returns -1 for any non-hex character; ReadHex4 turns that into an error.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  // Nodes are appended straight into doc, and doc.input keeps the text their offsets refer to.
  // Empty or all-blank input fails with "unexpected end of JSON input". A valid value followed by
  // more non-blank bytes fails at the first of them.
  Error Run(json_detail::Doc& doc) {
    doc.input = s_;
    nodes_ = &doc.nodes;
    SkipBlanks();
    if (!ParseValue(0)) return err_;
    SkipBlanks();
    if (i_ < s_.size()) return Invalid("after top-level value");
    return {};
  }

  // The value of the string literal that `s_` holds (checked already).
  void DecodeString(std::string& out) {
    bool plain = true;
    ParseString(&out, plain);
  }

 private:
  using Kind = json_detail::Node::Kind;

  // Only the first error is kept, so the message reports the innermost failure even as every
  // caller unwinds. Returning false lets callers write return Fail(...).
  bool Fail(std::string text) {
    if (!err_) err_ = Error(std::move(text));
    return false;
  }
  bool End() { return Fail("unexpected end of JSON input"); }
  // The byte at the current position is not allowed in `context`.
  Error Invalid(std::string_view context) {
    // At the end of input this reports the end, not a character, whatever the context.
    if (i_ >= s_.size()) {
      End();
    } else {
      Fail("invalid character " + QuoteChar(static_cast<uint8_t>(s_[i_])) + " " + std::string(context));
    }
    return err_;
  }
  bool Bad(std::string_view context) {
    Invalid(context);
    return false;
  }

  void SkipBlanks() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }

  // Appends the node of the value at the current position (and its subtree).
  bool ParseValue(int depth) {
    if (i_ >= s_.size()) return End();
    // The parent is pushed before its children, which gives preorder.
    nodes_->emplace_back();
    json_detail::Node& n = nodes_->back();  // a deque keeps it in place while children are added
    n.begin = i_;
    bool ok = false;
    switch (s_[i_]) {
      case '{':
        // Only containers count toward depth. The top-level container is at 0, so 1000 nested
        // levels pass and the 1001st is refused.
        if (depth >= kMaxDepth) return Bad("exceeded max depth");
        n.kind = Kind::Object;
        ok = ParseObject(depth + 1);
        break;
      case '[':
        if (depth >= kMaxDepth) return Bad("exceeded max depth");
        n.kind = Kind::Array;
        ok = ParseArray(depth + 1);
        break;
      case '"':
        n.kind = Kind::String;
        // A null out means check only. The node's plain flag records whether Text can later return
        // the raw bytes.
        ok = ParseString(nullptr, n.plain);
        break;
      case 't':
        n.kind = Kind::Bool;
        ok = ParseLiteral("true");
        break;
      case 'f':
        n.kind = Kind::Bool;
        ok = ParseLiteral("false");
        break;
      case 'n':
        n.kind = Kind::Null;
        ok = ParseLiteral("null");
        break;
      default:
        if (s_[i_] == '-' || (s_[i_] >= '0' && s_[i_] <= '9')) {
          n.kind = Kind::Number;
          ok = ParseNumber();
        } else {
          return Bad("looking for beginning of value");
        }
    }
    // On failure the range and next are still set, but the false result makes Run return the
    // error.
    n.end = i_;
    // next is the node count after the subtree. For [1,2] the array is node 0 with next 3, and the
    // numbers are nodes 1 and 2 with next 2 and 3.
    n.next = nodes_->size();
    return ok;
  }

  // A word cut short by the end gives an end error. A wrong byte is named: "trux" gives "invalid
  // character 'x' in literal true (expecting 'e')".
  bool ParseLiteral(std::string_view word) {
    for (size_t k = 0; k < word.size(); ++k, ++i_) {
      if (i_ >= s_.size()) return End();
      if (s_[i_] != word[k]) {
        return Bad("in literal " + std::string(word) + " (expecting " + QuoteChar(static_cast<uint8_t>(word[k])) + ")");
      }
    }
    return true;
  }

  bool Digit() const { return i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9'; }

  // A leading 0 takes no more digits, so "01" parses as the number 0. Run then fails with "invalid
  // character '1' after top-level value". "-", "1." and "1e" each end in an end-of-input error.
  bool ParseNumber() {
    if (s_[i_] == '-') {
      ++i_;
      if (i_ >= s_.size()) return End();
      if (!Digit()) return Bad("in numeric literal");
    }
    if (s_[i_] == '0') {
      ++i_;
    } else {
      while (Digit()) ++i_;
    }
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      if (i_ >= s_.size()) return End();
      if (!Digit()) return Bad("after decimal point in numeric literal");
      while (Digit()) ++i_;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (i_ >= s_.size()) return End();
      if (!Digit()) return Bad("in exponent of numeric literal");
      while (Digit()) ++i_;
    }
    return true;
  }

  // Returns a value in 0..0xFFFF, or -1 after recording the error.
  int ReadHex4() {
    int r = 0;
    for (int k = 0; k < 4; ++k) {
      if (i_ >= s_.size()) {
        End();
        return -1;
      }
      int h = HexValue(s_[i_]);
      if (h < 0) {
        Invalid("in \\u hexadecimal character escape");
        return -1;
      }
      r = r * 16 + h;
      ++i_;
    }
    return r;
  }

  // With a null out this does nothing, so ParseString can check a literal without building its
  // text.
  static void Put(std::string* out, char c) {
    if (out) out->push_back(c);
  }

  // Checks a string literal; with `out`, also appends its text with escapes
  // resolved. Invalid UTF-8 and lone surrogates become U+FFFD. `plain` turns
  // false when the text differs from the bytes between the quotes.
  bool ParseString(std::string* out, bool& plain) {
    // The caller has already checked that the current byte is the opening quote.
    ++i_;  // opening quote
    while (true) {
      if (i_ >= s_.size()) return End();
      const auto c = static_cast<uint8_t>(s_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      // Raw control bytes below 0x20 must be escaped inside a string literal.
      if (c < 0x20) return Bad("in string literal");
      if (c == '\\') {
        // Any escape makes the text differ from the raw bytes, so Text has to decode this string.
        plain = false;
        ++i_;
        if (i_ >= s_.size()) return End();
        const char e = s_[i_++];
        switch (e) {
          case '"': Put(out, '"'); break;
          case '\\': Put(out, '\\'); break;
          case '/': Put(out, '/'); break;
          case 'b': Put(out, '\b'); break;
          case 'f': Put(out, '\f'); break;
          case 'n': Put(out, '\n'); break;
          case 'r': Put(out, '\r'); break;
          case 't': Put(out, '\t'); break;
          case 'u': {
            int r = ReadHex4();
            if (r < 0) return false;
            char32_t rune = static_cast<char32_t>(r);
            if (rune >= 0xD800 && rune < 0xDC00) {
              // A high surrogate pairs with a following \u low surrogate.
              if (i_ + 1 < s_.size() && s_[i_] == '\\' && s_[i_ + 1] == 'u') {
                const size_t save = i_;
                i_ += 2;
                int lo = ReadHex4();
                if (lo < 0) return false;
                if (lo >= 0xDC00 && lo < 0xE000) {
                  rune = 0x10000 + ((rune - 0xD800) << 10) + (static_cast<char32_t>(lo) - 0xDC00);
                } else {
                  i_ = save;  // not a pair: the next escape is read on its own
                  rune = utf8::kRuneError;
                }
              } else {
                rune = utf8::kRuneError;
              }
            }
            if (out) utf8::AppendRune(*out, rune);  // lone surrogates become U+FFFD
            break;
          }
          // The position steps back so the error names the bad escape letter, as in "invalid
          // character 'x' in string escape code".
          default: --i_; return Bad("in string escape code");
        }
        continue;
      }
      if (c < 0x80) {
        Put(out, static_cast<char>(c));
        ++i_;
        continue;
      }
      // Only an undecodable byte (RuneError of size 1) clears plain, because it becomes the 3-byte
      // U+FFFD. A literal U+FFFD in the input decodes with size 3 and keeps plain.
      auto d = utf8::DecodeRune(s_, i_);
      if (d.rune == utf8::kRuneError && d.size == 1) plain = false;
      if (out) utf8::AppendRune(*out, d.rune);
      i_ += d.size;
    }
  }

  // Keys go through ParseValue, so members show up in the node list as a string key node followed
  // by its value's nodes. A trailing comma fails with "looking for beginning of object key
  // string".
  bool ParseObject(int depth) {
    ++i_;
    SkipBlanks();
    if (i_ >= s_.size()) return End();
    if (s_[i_] == '}') {
      ++i_;
      return true;
    }
    while (true) {
      if (i_ >= s_.size()) return End();
      if (s_[i_] != '"') return Bad("looking for beginning of object key string");
      if (!ParseValue(depth)) return false;  // the key, a string node
      SkipBlanks();
      if (i_ >= s_.size()) return End();
      if (s_[i_] != ':') return Bad("after object key");
      ++i_;
      SkipBlanks();
      if (!ParseValue(depth)) return false;
      SkipBlanks();
      if (i_ >= s_.size()) return End();
      if (s_[i_] == '}') {
        ++i_;
        return true;
      }
      if (s_[i_] != ',') return Bad("after object key:value pair");
      ++i_;
      SkipBlanks();
    }
  }

  // "[1,]" fails because ParseValue then meets ']' and reports "looking for beginning of value".
  bool ParseArray(int depth) {
    ++i_;
    SkipBlanks();
    if (i_ >= s_.size()) return End();
    if (s_[i_] == ']') {
      ++i_;
      return true;
    }
    while (true) {
      if (!ParseValue(depth)) return false;
      SkipBlanks();
      if (i_ >= s_.size()) return End();
      if (s_[i_] == ']') {
        ++i_;
        return true;
      }
      if (s_[i_] != ',') return Bad("after array element");
      ++i_;
      SkipBlanks();
    }
  }

  // s_ is only a view, so the input has to outlive the parser and the document's offsets.
  std::string_view s_;
  size_t i_ = 0;
  Error err_;
  std::deque<json_detail::Node>* nodes_ = nullptr;
};

// Folds only ASCII letters; every other byte must match exactly.
bool AsciiFoldEqual(char a, char b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  return lower(a) == lower(b);
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) {
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<uint8_t>(s[i]);
    if (b < 0x80) {
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (b < 0x20 || b == '<' || b == '>' || b == '&') {
            out += "\\u00";
            out.push_back(kHex[b >> 4]);
            out.push_back(kHex[b & 0xF]);
          } else {
            out.push_back(static_cast<char>(b));
          }
      }
      ++i;
      continue;
    }
    auto d = utf8::DecodeRune(s, i);
    if (d.rune == utf8::kRuneError && d.size == 1) {
      out += "\\ufffd";
    } else if (d.rune == 0x2028 || d.rune == 0x2029) {
      out += d.rune == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, d.size));
    }
    i += d.size;
  }
  out.push_back('"');
}

namespace json_detail {

Error Parse(std::string_view text, Doc& doc) { return Parser(text).Run(doc); }

// A plain string is returned as a view into the input without copying. Otherwise it is decoded
// into scratch, and the result is only valid until scratch changes.
std::string_view Value::Text(std::string& scratch) const {
  const std::string_view literal = raw();
  if (node().plain) return literal.substr(1, literal.size() - 2);
  scratch.clear();
  Parser(literal).DecodeString(scratch);
  return scratch;
}

// Does nothing for inputs under kReleaseAfter, or when not built against glibc.
void ReleaseMemory(size_t input_size) {
#if defined(__GLIBC__)
  // The nodes of a large document leave free memory spread over the heap that
  // glibc keeps for later; a burst of large bodies should not keep the process
  // at its peak.
  if (input_size >= kReleaseAfter) malloc_trim(0);
#else
  (void)input_size;
#endif
}

std::string_view KindName(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return "bool";
    case Value::Kind::Number: return "number";
    case Value::Kind::String: return "string";
    case Value::Kind::Array: return "array";
    case Value::Kind::Object: return "object";
  }
  // Reached only for a kind value outside the listed cases.
  return "value";
}

// Matches a field key against a JSON key, ignoring the case of ASCII letters. The Kelvin sign
// U+212A also matches k, and the long s U+017F matches s. Both keys must be used up together, so
// "Id" matches "ID" but not "IDs".
bool KeyFoldEqual(std::string_view field_key, std::string_view json_key) {
  size_t j = 0;
  for (size_t i = 0; i < field_key.size(); ++i) {
    if (j >= json_key.size()) return false;
    const char f = field_key[i];
    if (static_cast<uint8_t>(json_key[j]) < 0x80) {
      if (!AsciiFoldEqual(f, json_key[j])) return false;
      ++j;
      continue;
    }
    auto d = utf8::DecodeRune(json_key, j);
    const char lf = (f >= 'A' && f <= 'Z') ? static_cast<char>(f + 32) : f;
    if ((lf == 'k' && d.rune == 0x212A) || (lf == 's' && d.rune == 0x17F)) {
      j += d.size;
      continue;
    }
    // Non-ASCII in the field key must match byte for byte.
    if (static_cast<uint8_t>(f) >= 0x80 && json_key.compare(j, d.size, field_key.substr(i, d.size)) == 0 &&
        d.size > 0) {
      i += d.size - 1;
      j += d.size;
      continue;
    }
    return false;
  }
  return j == json_key.size();
}

// Reads a tag of the form name,option,... of which only omitempty is acted on. A bare "-" marks
// the field as skipped, while "-," names it "-". An empty name, as in ",omitempty", falls back to
// field_name.
KeyInfo ParseKey(std::string_view field_name, std::string_view key) {
  KeyInfo k;
  const size_t comma = key.find(',');
  k.name = key.substr(0, comma);
  if (comma == std::string_view::npos && k.name == "-") {
    k.skip = true;
    return k;
  }
  if (comma != std::string_view::npos) {
    std::string_view opts = key.substr(comma + 1);
    while (!opts.empty()) {
      const size_t c = opts.find(',');
      if (opts.substr(0, c) == "omitempty") k.omitempty = true;
      if (c == std::string_view::npos) break;
      opts.remove_prefix(c + 1);
    }
  }
  if (k.name.empty()) k.name = field_name;
  return k;
}

// Once first holds an error, later mismatches are ignored. Example: struct_name "pkg.Config", path
// {"Net","Mask"}, what "string" and type "int" give "json: cannot unmarshal string into Go struct
// field Config.Net.Mask of type int".
void Ctx::TypeError(std::string_view what, const std::string& type) {
  if (first) return;
  std::string text = "json: cannot unmarshal " + std::string(what);
  if (!struct_name.empty() || !path.empty()) {
    // The record's short name (a package-qualified kTypeName loses its package here).
    std::string_view name = struct_name;
    if (size_t dot = name.rfind('.'); dot != std::string_view::npos) name.remove_prefix(dot + 1);
    text += " into Go struct field ";
    text += name;
    text += ".";
    for (size_t i = 0; i < path.size(); ++i) {
      if (i > 0) text += ".";
      text += path[i];
    }
    text += " of type " + type;
  } else {
    text += " into Go value of type " + type;
  }
  first = Error(std::move(text));
}

// The whole literal must be consumed, so "1.5" and "1e3" are refused, and so are values outside
// the int64 range.
bool ParseInt64(std::string_view lit, int64_t& v) {
  auto r = std::from_chars(lit.data(), lit.data() + lit.size(), v);
  return r.ec == std::errc() && r.ptr == lit.data() + lit.size() && !lit.empty();
}

// Signs are refused up front, so "-0" is not read as an unsigned zero.
bool ParseUint64(std::string_view lit, uint64_t& v) {
  if (lit.empty() || lit[0] == '-' || lit[0] == '+') return false;
  auto r = std::from_chars(lit.data(), lit.data() + lit.size(), v);
  return r.ec == std::errc() && r.ptr == lit.data() + lit.size();
}

bool ParseFloat(std::string_view lit, double& v, bool f32) {
  // strtod needs a NUL-terminated text, which the string_view does not guarantee.
  std::string s(lit);
  errno = 0;
  char* end = nullptr;
  if (f32) {
    float f = std::strtof(s.c_str(), &end);
    // Overflow to infinity is refused. Underflow also sets ERANGE, but it yields a finite value
    // and is accepted.
    if (errno == ERANGE && std::isinf(f)) return false;
    v = f;
  } else {
    v = std::strtod(s.c_str(), &end);
    if (errno == ERANGE && std::isinf(v)) return false;
  }
  return end == s.c_str() + s.size();
}

void AppendInt(std::string& out, int64_t v) {
  // 24 bytes hold the 20 digits of the largest 64-bit value plus a sign.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void AppendUint(std::string& out, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Returns false for NaN and infinities and writes nothing. to_chars without a precision gives the
// shortest text that reads back to the same value. Zero always uses the fixed form.
bool AppendFloat(std::string& out, double v, int bits) {
  if (std::isnan(v) || std::isinf(v)) return false;
  const double a = std::fabs(v);
  bool exp_form = false;
  if (a != 0) {
    if (bits == 64) {
      // Example: 1e20 is written in full as 100000000000000000000, while 1e21 switches to the
      // exponent form.
      exp_form = a < 1e-6 || a >= 1e21;
    } else {
      const auto fa = static_cast<float>(a);
      // For 32-bit values both limits are compared as floats, matching the precision the value is
      // written with.
      exp_form = fa < 1e-6f || fa >= 1e21f;
    }
  }
  char buf[400];
  const auto fmt = exp_form ? std::chars_format::scientific : std::chars_format::fixed;
  auto r = bits == 32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), fmt)
                      : std::to_chars(buf, buf + sizeof buf, v, fmt);
  std::string s(buf, r.ptr);
  if (exp_form) {
    // e-07 → e-7, as the original writes it.
    const size_t n = s.size();
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
  }
  out += s;
  return true;
}

// Standard padded base64 inside quotes. One byte "M" gives "TQ==", and an empty input gives "".
void AppendBase64(std::string& out, const uint8_t* p, size_t n) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  out.push_back('"');
  size_t i = 0;
  for (; i + 2 < n; i += 3) {
    const uint32_t w = uint32_t(p[i]) << 16 | uint32_t(p[i + 1]) << 8 | p[i + 2];
    out.push_back(kAlphabet[w >> 18]);
    out.push_back(kAlphabet[(w >> 12) & 63]);
    out.push_back(kAlphabet[(w >> 6) & 63]);
    out.push_back(kAlphabet[w & 63]);
  }
  if (i < n) {
    uint32_t w = uint32_t(p[i]) << 16;
    if (i + 1 < n) w |= uint32_t(p[i + 1]) << 8;
    out.push_back(kAlphabet[w >> 18]);
    out.push_back(kAlphabet[(w >> 12) & 63]);
    out.push_back(i + 1 < n ? kAlphabet[(w >> 6) & 63] : '=');
    out.push_back('=');
  }
  out.push_back('"');
}

Error DecodeBase64(std::string_view s, std::string& out) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  auto bad = [](size_t at) { return Error("illegal base64 data at input byte " + std::to_string(at)); };
  // Line feeds and carriage returns are skipped, as the original decoder does.
  std::string clean;
  // pos maps each kept character back to its offset in s, so errors point into the input as given.
  std::vector<size_t> pos;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\n' || s[i] == '\r') continue;
    clean.push_back(s[i]);
    pos.push_back(i);
  }
  if (clean.size() % 4 != 0) {
    // Find the first bad byte if there is one, else the input is cut short.
    for (size_t i = 0; i < clean.size(); ++i) {
      if (value(clean[i]) < 0 && clean[i] != '=') return bad(pos[i]);
    }
    // With no bad character, the reported offset is the input length, or one less when a single
    // character hangs over a whole group.
    return bad(s.size() - (clean.size() % 4 == 1 ? 1 : 0));
  }
  for (size_t i = 0; i < clean.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = clean[i + k];
      // '=' is allowed only in the third and fourth places of the last group. Once one is seen,
      // any later non-'=' is refused through pad.
      if (c == '=' && i + 4 == clean.size() && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0 || (v[k] = value(c)) < 0) return bad(pos[i + k]);
    }
    // Example: "QQ==" gives w = 16 << 18 | 16 << 12, whose top byte is 0x41; with two pads only
    // that byte is kept. Bytes are appended, so out is not cleared first.
    const uint32_t w = uint32_t(v[0]) << 18 | uint32_t(v[1]) << 12 | uint32_t(v[2]) << 6 | uint32_t(v[3]);
    out.push_back(static_cast<char>(w >> 16));
    if (pad < 2) out.push_back(static_cast<char>((w >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(w & 0xFF));
  }
  return {};
}

void DecodeAny(const Value& v, nlohmann::json& out) {
  switch (v.kind()) {
    // Numbers become doubles whatever their literal looks like, so 1 and 1.0 turn into the same
    // JSON value.
    case Value::Kind::Null: out = nullptr; return;
    case Value::Kind::Bool: out = v.boolean(); return;
    case Value::Kind::Number: {
      // Untyped numbers are 64-bit floats, as in the original.
      double d = 0;
      ParseFloat(v.raw(), d, false);
      out = d;
      return;
    }
    case Value::Kind::String: out = v.text(); return;
    case Value::Kind::Array:
      out = nlohmann::json::array();
      v.ForEachItem([&](const Value& item) {
        nlohmann::json e;
        DecodeAny(item, e);
        out.push_back(std::move(e));
      });
      return;
    case Value::Kind::Object:
      out = nlohmann::json::object();
      // With a repeated key, each member is decoded into the same slot, so the last one wins.
      v.ForEachMember([&](std::string_view key, const Value& value) { DecodeAny(value, out[std::string(key)]); });
      return;
  }
}

// Writes compact JSON with no blanks. Floats go through Encode, which may set err; the output is
// still completed. A discarded value is written as null.
void EncodeAny(std::string& out, const nlohmann::json& v, Error& err) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded: out += "null"; return;
    case nlohmann::json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
    case nlohmann::json::value_t::number_integer: AppendInt(out, v.get<int64_t>()); return;
    case nlohmann::json::value_t::number_unsigned: AppendUint(out, v.get<uint64_t>()); return;
    case nlohmann::json::value_t::number_float: Encode(out, v.get<double>(), err); return;
    case nlohmann::json::value_t::string: AppendJsonString(out, v.get_ref<const std::string&>()); return;
    case nlohmann::json::value_t::binary: {
      const auto& b = v.get_binary();
      // Binary values are written as quoted base64 strings.
      AppendBase64(out, b.data(), b.size());
      return;
    }
    case nlohmann::json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        EncodeAny(out, e, err);
      }
      out.push_back(']');
      return;
    }
    case nlohmann::json::value_t::object: {
      // nlohmann's objects keep their keys sorted bytewise already.
      out.push_back('{');
      bool first = true;
      for (const auto& [key, e] : v.items()) {
        if (!first) out.push_back(',');
        first = false;
        AppendJsonString(out, key);
        out.push_back(':');
        EncodeAny(out, e, err);
      }
      out.push_back('}');
      return;
    }
  }
}

}  // namespace json_detail

}  // namespace base
