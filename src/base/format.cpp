/*
 * Formats values printf-style. VAppendf scans the format, gathers flags, width and precision into
 * a FormatSpec and passes it with the verb to each argument's Format; the fmt_detail writers
 * format one value of a kind (nil, bool, integer, char, float, text, pointer) under a spec and end
 * in Pad, which counts width in runes. Mistakes in the format or the arguments never fail: they
 * are written into the output as "%!" markers.
 */
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "base/format.h"
#include "base/utf8.h"

namespace base {

namespace {

// Index 16 holds the letter of the hex prefix, so digits[16] gives "0x" or "0X" matching the case
// of the digits.
constexpr const char* kLowerDigits = "0123456789abcdefx";
constexpr const char* kUpperDigits = "0123456789ABCDEFX";

bool PrintableRune(char32_t r) {
  // Printable in the sense of the original quoting: letters, marks, numbers,
  // punctuation, symbols and the ASCII blank. Beyond ASCII this keeps the common
  // invisible ranges (controls, odd blanks, format characters, private use,
  // non-characters) escaped and treats the rest as printable.
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r <= 0xA0 || r == 0xAD) return false;
  if (r == 0x1680 || (r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F)) return false;
  if ((r >= 0x205F && r <= 0x206F) || r == 0x3000) return false;
  if (r >= 0xD800 && r <= 0xF8FF) return false;  // surrogates and private use
  if (r == 0xFEFF || (r >= 0xFFF0 && r <= 0xFFFB) || r == 0xFFFE || r == 0xFFFF) return false;
  // Matches the last two code points of every plane, such as U+1FFFE and U+10FFFF.
  if ((r & 0xFFFE) == 0xFFFE) return false;        // plane-end non-characters
  if (r >= 0xE0000 && r <= 0xE0FFF) return false;  // tags
  if (r >= 0xF0000) return false;                  // private use planes
  return r <= utf8::kMaxRune;
}

// Writes exactly `digits` hex digits, highest first, zero-filled; higher bits are dropped, so 0x7F
// with 2 gives "7f".
void AppendHex(std::string& out, uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kLowerDigits[(v >> shift) & 0xF]);
}

// Appends one rune in the quoted form of the original, `quote` being '"' or '\''.
void AppendQuotedRune(std::string& out, char32_t r, size_t width, uint8_t first_byte, char quote, bool ascii_only) {
  // A RuneError one byte wide marks a byte that did not decode and is shown as that byte, such as
  // \xff; a real U+FFFD, three bytes wide, goes on as a rune.
  if (width == 1 && r == utf8::kRuneError) {
    out += "\\x";
    AppendHex(out, first_byte, 2);
    return;
  }
  // Only the active quote is escaped, so an apostrophe inside a double-quoted string stays bare.
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(r));
    return;
  }
  // With ascii_only every rune from 0x80 up is escaped, printable or not.
  if (ascii_only ? (r < 0x80 && PrintableRune(r)) : PrintableRune(r)) {
    utf8::AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (r < ' ' || r == 0x7F) {
    out += "\\x";
    AppendHex(out, r, 2);
  } else if (r < 0x10000) {
    out += "\\u";
    AppendHex(out, r, 4);
  } else {
    out += "\\U";
    AppendHex(out, r, 8);
  }
}

std::string Quote(std::string_view s, bool ascii_only) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    auto d = utf8::DecodeRune(s, i);
    AppendQuotedRune(out, d.rune, d.size, static_cast<uint8_t>(s[i]), '"', ascii_only);
    i += d.size;
  }
  out.push_back('"');
  return out;
}

std::string QuoteRune(char32_t r, bool ascii_only) {
  // Out-of-range runes and surrogates become RuneError, passed as three bytes wide so it prints as
  // the replacement character instead of a byte escape.
  if (r > utf8::kMaxRune || (r >= 0xD800 && r <= 0xDFFF)) r = utf8::kRuneError;
  std::string out = "'";
  AppendQuotedRune(out, r, r == utf8::kRuneError ? 3 : 1, 0, '\'', ascii_only);
  out.push_back('\'');
  return out;
}

void Padding(std::string& out, const FormatSpec& spec, int n) {
  if (n > 0) out.append(static_cast<size_t>(n), spec.zero ? '0' : ' ');
}

// Text cut to the precision, counted in characters.
std::string_view Truncate(const FormatSpec& spec, std::string_view s) {
  // Precision counts runes, not bytes: "héllo" with precision 2 keeps "hé", three bytes.
  if (spec.prec < 0) return s;
  size_t i = 0;
  for (int n = 0; i < s.size() && n < spec.prec; ++n) i += utf8::DecodeRune(s, i).size;
  return s.substr(0, i);
}

void WriteHexBytes(std::string& out, const FormatSpec& spec, std::string_view b, bool upper) {
  const char* digits = upper ? kUpperDigits : kLowerDigits;
  size_t length = b.size();
  // Here precision limits input bytes; the space flag separates bytes and with # each gets its own
  // prefix, so "ab" under "% #x" gives "0x61 0x62".
  if (spec.prec >= 0 && static_cast<size_t>(spec.prec) < length) length = static_cast<size_t>(spec.prec);
  std::string s;
  if (spec.sharp) {
    s.push_back('0');
    s.push_back(digits[16]);
  }
  for (size_t i = 0; i < length; ++i) {
    if (spec.space && i > 0) {
      s.push_back(' ');
      if (spec.sharp) {
        s.push_back('0');
        s.push_back(digits[16]);
      }
    }
    auto c = static_cast<uint8_t>(b[i]);
    s.push_back(digits[c >> 4]);
    s.push_back(digits[c & 0xF]);
  }
  // An empty input prints nothing, not even the prefix.
  if (length == 0) s.clear();
  FormatSpec plain = spec;
  plain.zero = spec.zero;
  fmt_detail::Pad(out, plain, s);
}

// Formats like the original's float conversion: verb e E f F g G, prec -1 for
// the shortest text that reads back to the same value. No leading '+'.
std::string FloatText(double v, int bits, char verb, int prec) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[512];
  std::to_chars_result r{};
  // For 32-bit values the digits are those of the float, so 0.1f prints as 0.1.
  const bool f32 = bits == 32;
  const auto fv = static_cast<float>(v);
  const char lower = static_cast<char>(verb | 0x20);
  // With no precision, g takes the shortest digits in exponent form and keeps them only for
  // exponents below -4 or from 6 up: 1234567 stays "1.234567e+06", while 0.001 ("1e-03") is redone
  // in fixed form as "0.001".
  if (prec < 0) {
    if (lower == 'g') {
      // Shortest digits; the exponent form when the decimal exponent is < -4 or
      // >= 6 (the original's threshold for the shortest form, unlike C's %g).
      r = f32 ? std::to_chars(buf, buf + sizeof buf, fv, std::chars_format::scientific)
              : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
      std::string sci(buf, r.ptr);
      int exp = std::atoi(sci.c_str() + sci.find('e') + 1);
      if (exp < -4 || exp >= 6) {
        if (verb == 'G') sci[sci.find('e')] = 'E';
        return sci;
      }
      r = f32 ? std::to_chars(buf, buf + sizeof buf, fv, std::chars_format::fixed)
              : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    } else {
      auto fmt = lower == 'e' ? std::chars_format::scientific : std::chars_format::fixed;
      r = f32 ? std::to_chars(buf, buf + sizeof buf, fv, fmt) : std::to_chars(buf, buf + sizeof buf, v, fmt);
    }
  } else {
    if (prec > 400) prec = 400;
    auto fmt = lower == 'e'   ? std::chars_format::scientific
               : lower == 'f' ? std::chars_format::fixed
                              : std::chars_format::general;
    // g with precision 0 means one significant digit, as in C.
    if (lower == 'g' && prec == 0) prec = 1;
    r = f32 ? std::to_chars(buf, buf + sizeof buf, fv, fmt, prec) : std::to_chars(buf, buf + sizeof buf, v, fmt, prec);
  }
  std::string s(buf, r.ptr);
  if (verb == 'E' || verb == 'G') {
    for (char& c : s) {
      if (c == 'e') c = 'E';
    }
  }
  return s;
}

}  // namespace

namespace fmt_detail {

void Pad(std::string& out, const FormatSpec& spec, std::string_view s) {
  // Width is counted in runes: "é" padded to 3 gets two fill characters. Left fill uses '0' under
  // the zero flag; right fill, under '-', is always blanks.
  if (spec.width < 0) {
    out += s;
    return;
  }
  const int width = static_cast<int>(utf8::RuneCount(s));
  if (!spec.minus) Padding(out, spec, spec.width - width);
  out += s;
  if (spec.minus) {
    FormatSpec blank = spec;
    blank.zero = false;
    Padding(out, blank, spec.width - width);
  }
}

// Opens "%!d(bool=", which BadVerb closes after the value printed under %v, giving
// "%!d(bool=true)".
void BadVerbBegin(std::string& out, const FormatSpec& spec, std::string_view type) {
  out += "%!";
  out.push_back(spec.verb);
  out.push_back('(');
  out += type;
  out.push_back('=');
}

namespace {
template <class F>
void BadVerb(std::string& out, const FormatSpec& spec, std::string_view type, F&& value) {
  BadVerbBegin(out, spec, type);
  FormatSpec v = spec;
  v.verb = 'v';
  value(v);
  out.push_back(')');
}
}  // namespace

void WriteNil(std::string& out, const FormatSpec& spec, int depth) {
  // Inside a composite (depth above 0) or under %v nil prints as <nil>; any other top-level verb
  // gives "%!d(<nil>)".
  if (spec.verb == 'v' || depth > 0) {
    Pad(out, spec, "<nil>");
  } else {
    out += "%!";
    out.push_back(spec.verb);
    out += "(<nil>)";
  }
}

void WriteBool(std::string& out, const FormatSpec& spec, bool v) {
  if (spec.verb == 't' || spec.verb == 'v') {
    Pad(out, spec, v ? "true" : "false");
  } else {
    BadVerb(out, spec, "bool", [&](const FormatSpec& s) { WriteBool(out, s, v); });
  }
}

namespace {
void IntegerDigits(std::string& out, const FormatSpec& spec, uint64_t u, int base, bool is_signed, char verb,
                   const char* digits) {
  // The sign comes from the bits read as int64; ~u + 1 yields the magnitude, which for INT64_MIN
  // is 2^63 and still fits in uint64.
  const bool negative = is_signed && static_cast<int64_t>(u) < 0;
  if (negative) u = ~u + 1;
  const bool plus = spec.plus && spec.verb != 'v';
  int prec = 0;
  if (spec.prec >= 0) {
    prec = spec.prec;
    // Precision 0 with value 0 prints no digits, only the width in blanks.
    if (prec == 0 && u == 0) {
      FormatSpec blank = spec;
      blank.zero = false;
      Padding(out, blank, spec.width);
      return;
    }
  } else if (spec.zero && spec.width >= 0) {
    // The zero flag turns width into a digit count less one for a sign, so -42 under %06d gets
    // five digits, "-00042"; Pad then runs with zero cleared.
    prec = spec.width;
    if (negative || plus || spec.space) --prec;
  }
  // Digits, zero fill, prefix and sign are pushed in reverse and flipped once: "b0" ends as "0b",
  // and the sign lands before the prefix, as in "-0xff" for -255 under %#x.
  std::string rev;
  do {
    rev.push_back(digits[u % static_cast<unsigned>(base)]);
    u /= static_cast<unsigned>(base);
  } while (u != 0);
  while (static_cast<int>(rev.size()) < prec) rev.push_back('0');
  if (spec.sharp) {
    if (base == 2) {
      rev += "b0";
    } else if (base == 8) {
      // The # prefix for octal is a single 0, added only if the digits don't already start with
      // one; %O always adds "0o".
      if (rev.back() != '0') rev.push_back('0');
    } else if (base == 16) {
      rev.push_back(digits[16]);
      rev.push_back('0');
    }
  }
  if (verb == 'O') rev += "o0";
  if (negative) {
    rev.push_back('-');
  } else if (plus) {
    rev.push_back('+');
  } else if (spec.space) {
    rev.push_back(' ');
  }
  std::string s(rev.rbegin(), rev.rend());
  FormatSpec nozero = spec;
  nozero.zero = false;
  Pad(out, nozero, s);
}
}  // namespace

void WriteInteger(std::string& out, const FormatSpec& spec, uint64_t v, bool is_signed, std::string_view type) {
  switch (spec.verb) {
    case 'v':
    case 'd': IntegerDigits(out, spec, v, 10, is_signed, spec.verb, kLowerDigits); return;
    case 'b': IntegerDigits(out, spec, v, 2, is_signed, spec.verb, kLowerDigits); return;
    case 'o':
    case 'O': IntegerDigits(out, spec, v, 8, is_signed, spec.verb, kLowerDigits); return;
    case 'x': IntegerDigits(out, spec, v, 16, is_signed, spec.verb, kLowerDigits); return;
    case 'X': IntegerDigits(out, spec, v, 16, is_signed, spec.verb, kUpperDigits); return;
    case 'c': {
      char32_t r = (is_signed && static_cast<int64_t>(v) < 0) || v > utf8::kMaxRune ? utf8::kRuneError
                                                                                    : static_cast<char32_t>(v);
      std::string s;
      utf8::AppendRune(s, r);
      Pad(out, spec, s);
      return;
    }
    case 'q': {
      char32_t r = (is_signed && static_cast<int64_t>(v) < 0) || v > utf8::kMaxRune ? utf8::kRuneError
                                                                                    : static_cast<char32_t>(v);
      Pad(out, spec, QuoteRune(r, spec.plus));
      return;
    }
    case 'U': {
      std::string s = "U+";
      std::string hex;
      uint64_t u = v;
      do {
        hex.insert(hex.begin(), kUpperDigits[u & 0xF]);
        u >>= 4;
      } while (u != 0);
      // At least four uppercase hex digits, more if the precision asks: 'A' gives "U+0041",
      // 0x1F600 gives "U+1F600".
      const int prec = spec.prec > 4 ? spec.prec : 4;
      while (static_cast<int>(hex.size()) < prec) hex.insert(hex.begin(), '0');
      s += hex;
      FormatSpec nozero = spec;
      nozero.zero = false;
      Pad(out, nozero, s);
      return;
    }
    default: BadVerb(out, spec, type, [&](const FormatSpec& s) { WriteInteger(out, s, v, is_signed, type); });
  }
}

void WriteChar(std::string& out, const FormatSpec& spec, char c) {
  if (spec.verb == 'v' || spec.verb == 's') {
    Pad(out, spec, std::string_view(&c, 1));
  } else {
    // Under the numeric verbs a character is its code.
    WriteInteger(out, spec, static_cast<uint8_t>(c), false, "int32");
  }
}

void WriteFloat(std::string& out, const FormatSpec& spec, double v, int bits, std::string_view type) {
  char verb = spec.verb;
  int prec = -1;
  // %v means shortest g; e, E, f and F default to six decimals; g, G and the hex forms use no
  // precision unless one is given.
  switch (verb) {
    case 'v': verb = 'g'; break;
    case 'g':
    case 'G':
    case 'x':
    case 'X': break;
    case 'f':
    case 'F':
    case 'e':
    case 'E': prec = 6; break;
    default: BadVerb(out, spec, type, [&](const FormatSpec& s) { WriteFloat(out, s, v, bits, type); }); return;
  }
  if (verb == 'x' || verb == 'X') {
    // Hexadecimal floats are rare enough to take the C library's text.
    char buf[64];
    // Precision and the sign flags are not passed to %a; padding still follows the spec.
    std::snprintf(buf, sizeof buf, verb == 'x' ? "%a" : "%A", v);
    Pad(out, spec, buf);
    return;
  }
  if (verb == 'F') verb = 'f';
  if (spec.prec >= 0) prec = spec.prec;
  std::string num = FloatText(v, bits, verb, prec);
  // A sign is always put in front so the flags can work on it alone: space replaces a '+' unless
  // plus is set.
  if (num[0] != '-' && num[0] != '+') num.insert(num.begin(), '+');
  const bool plus = spec.plus && spec.verb != 'v';
  if (spec.space && num[0] == '+' && !plus) num[0] = ' ';
  // Inf and NaN are never zero-padded; NaN drops its sign unless space or plus asks for one, while
  // +Inf keeps its '+' unless space turns it into a blank.
  if (num[1] == 'I' || num[1] == 'N') {
    if (num[1] == 'N' && !spec.space && !plus) num.erase(0, 1);
    FormatSpec nozero = spec;
    nozero.zero = false;
    Pad(out, nozero, num);
    return;
  }
  // When a sign must show, zero fill goes between it and the digits, as in "-0003.50" for -3.5
  // under %08.2f; otherwise the '+' is removed before padding.
  if (plus || num[0] != '+') {
    if (spec.zero && !spec.minus && spec.width > static_cast<int>(num.size())) {
      out.push_back(num[0]);
      Padding(out, spec, spec.width - static_cast<int>(num.size()));
      out.append(num, 1);
      return;
    }
    Pad(out, spec, num);
    return;
  }
  Pad(out, spec, std::string_view(num).substr(1));
}

void WriteText(std::string& out, const FormatSpec& spec, std::string_view s, std::string_view type) {
  switch (spec.verb) {
    case 'v':
    // Precision cuts the text before padding and quoting; %+q quotes in ASCII only.
    case 's': Pad(out, spec, Truncate(spec, s)); return;
    case 'x':
    case 'X': WriteHexBytes(out, spec, s, spec.verb == 'X'); return;
    case 'q': Pad(out, spec, Quote(Truncate(spec, s), spec.plus)); return;
    default: BadVerb(out, spec, type, [&](const FormatSpec& v) { WriteText(out, v, s, type); });
  }
}

void WriteBytesAsText(std::string& out, const FormatSpec& spec, std::string_view bytes) {
  WriteText(out, spec, bytes, "[]uint8");
}

void WritePointer(std::string& out, const FormatSpec& spec, const void* p, std::string_view type) {
  const auto u = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p));
  switch (spec.verb) {
    case 'v':
      // Only %v prints a null pointer as <nil>; %p gives 0x0, and the other numeric verbs format
      // the address as an unsigned integer.
      if (p == nullptr) {
        Pad(out, spec, "<nil>");
        return;
      }
      [[fallthrough]];
    case 'p': {
      FormatSpec hex = spec;
      hex.verb = 'x';
      hex.sharp = true;
      IntegerDigits(out, hex, u, 16, false, 'x', kLowerDigits);
      return;
    }
    case 'b':
    case 'o':
    case 'd':
    case 'x':
    case 'X': WriteInteger(out, spec, u, false, type); return;
    default: BadVerb(out, spec, type, [&](const FormatSpec& v) { WritePointer(out, v, p, type); });
  }
}

}  // namespace fmt_detail

namespace {

// Reads a decimal number at fmt[i]; returns -1 when there is none.
int ParseNum(std::string_view fmt, size_t& i) {
  // Returns -1 for no digits and -2 once the number reaches 1000000; n stops growing there, so a
  // long run of digits cannot overflow.
  if (i >= fmt.size() || fmt[i] < '0' || fmt[i] > '9') return -1;
  int n = 0;
  while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') {
    if (n < 1000000) n = n * 10 + (fmt[i] - '0');
    ++i;
  }
  return n >= 1000000 ? -2 : n;
}

// The integer value of an argument used for a '*' width or precision.
bool IntFromArg(const FormatArg& a, int& n) {
  // Formats the argument with %d and reads the text back, so only an argument whose %d text is a
  // plain integer within ±1000000 qualifies; a bad-verb text fails to parse.
  std::string s;
  FormatSpec d;
  d.verb = 'd';
  a.Format(s, d);
  long long v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size() || v > 1000000 || v < -1000000) return false;
  n = static_cast<int>(v);
  return true;
}

}  // namespace

void VAppendf(std::string& out, std::string_view fmt, std::span<const FormatArg> args) {
  size_t arg = 0;
  const size_t end = fmt.size();
  for (size_t i = 0; i < end;) {
    size_t lasti = i;
    while (i < end && fmt[i] != '%') ++i;
    if (i > lasti) out.append(fmt.substr(lasti, i - lasti));
    if (i >= end) break;
    ++i;  // skip '%'
    FormatSpec spec;
    for (; i < end; ++i) {
      char c = fmt[i];
      if (c == '#') {
        spec.sharp = true;
      } else if (c == '0') {
        // A '0' after '-' is ignored and a '-' clears zero, so left alignment always pads with
        // blanks.
        spec.zero = !spec.minus;
      } else if (c == '+') {
        spec.plus = true;
      } else if (c == '-') {
        spec.minus = true;
        spec.zero = false;
      } else if (c == ' ') {
        spec.space = true;
      } else {
        break;
      }
    }
    // Width: digits or '*'.
    if (i < end && fmt[i] == '*') {
      ++i;
      int w = 0;
      if (arg < args.size() && IntFromArg(args[arg], w)) {
        if (w < 0) {
          spec.minus = true;
          spec.zero = false;
          w = -w;
        }
        spec.width = w;
      } else {
        out += "%!(BADWIDTH)";
      }
      ++arg;
    } else {
      int w = ParseNum(fmt, i);
      if (w == -2) {
        out += "%!(BADWIDTH)";
      } else {
        spec.width = w;
      }
    }
    if (i < end && fmt[i] == '.') {
      ++i;
      if (i < end && fmt[i] == '*') {
        ++i;
        int p = 0;
        if (arg < args.size() && IntFromArg(args[arg], p)) {
          // A negative '*' precision means none, while a '.' with no digits means precision 0.
          spec.prec = p < 0 ? -1 : p;
        } else {
          out += "%!(BADPREC)";
        }
        ++arg;
      } else {
        int p = ParseNum(fmt, i);
        if (p == -2) {
          out += "%!(BADPREC)";
        } else {
          spec.prec = p < 0 ? 0 : p;
        }
      }
    }
    if (i >= end) {
      out += "%!(NOVERB)";
      break;
    }
    // The verb is read as a whole rune so a non-ASCII verb is reported entire.
    auto d = utf8::DecodeRune(fmt, i);
    std::string_view verb_text = fmt.substr(i, d.size);
    i += d.size;
    if (verb_text == "%") {
      out.push_back('%');  // a percent takes no argument and ignores width and precision
      continue;
    }
    // With no argument left the verb gives "%!d(MISSING)" and scanning goes on.
    if (arg >= args.size()) {
      out += "%!";
      out += verb_text;
      out += "(MISSING)";
      continue;
    }
    if (d.rune >= 0x80) {
      // A verb outside ASCII is never valid: show the argument with its type.
      out += "%!";
      out += verb_text;
      out.push_back('(');
      FormatSpec t;
      t.verb = 'T';
      args[arg].Format(out, t);
      out.push_back('=');
      args[arg].Format(out, FormatSpec{});
      out.push_back(')');
      ++arg;
      continue;
    }
    spec.verb = static_cast<char>(d.rune);
    if (spec.verb == 'w') spec.verb = 'v';  // the wrapping verb of Errorf prints like %v
    if (spec.verb == 'v') spec.sharp = false;
    args[arg].Format(out, spec);
    ++arg;
  }
  // Unused arguments are listed with their types, as "%!(EXTRA int=1, string=a)"; one whose type
  // prints as <nil> appears once, without a value.
  if (arg < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = arg; k < args.size(); ++k) {
      if (k > arg) out += ", ";
      std::string type;
      FormatSpec t;
      t.verb = 'T';
      args[k].Format(type, t);
      if (type == "<nil>") {
        out += type;
        continue;
      }
      out += type;
      out.push_back('=');
      args[k].Format(out, FormatSpec{});
    }
    out.push_back(')');
  }
}

std::string VSprintf(std::string_view fmt, std::span<const FormatArg> args) {
  std::string out;
  VAppendf(out, fmt, args);
  return out;
}

}  // namespace base
