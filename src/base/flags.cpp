/*
 * Parses integer command-line options. ParseFlags walks the arguments in order, matches each
 * "-name" or "--name" (value after '=' or in the next argument) against the IntFlag list, and
 * reads the value with ParseSigned, which takes off a sign and leaves the digits to ParseUnsigned.
 * Values are written straight into the flags, so an error leaves earlier flags already set. Every
 * failure appends a message and the sorted usage to err and sets exit code 2.
 */
#include "base/flags.h"

#include <algorithm>
#include <string_view>

#include "base/format.h"

namespace base {

namespace {

enum class NumErr { kNone, kSyntax, kRange };

// Sets bit 0x20, which lowers ASCII capitals and leaves digits as they are; other characters may
// change, so results are only compared against letters.
char Lower(char c) { return static_cast<char>(c | 0x20); }

// Whether underscores in s sit only between digits (or after a base prefix).
bool UnderscoreOK(std::string_view s) {
  // saw holds the class of the last character: '^' start, '0' a digit or base prefix, '_' an
  // underscore, '!' anything else; "1_000" passes, while "_1", "1__0" and "1_" fail.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// An unsigned number with a base prefix (0x, 0o, 0b, or 0 for octal) and
// optional underscores between digits.
NumErr ParseUnsigned(std::string_view s, uint64_t& out) {
  if (s.empty()) return NumErr::kSyntax;
  const std::string_view s0 = s;
  int base = 10;
  // A prefix needs at least one character after it (size 3 or more), else the leading 0 means
  // octal: "0x" alone leaves "x" and fails as syntax, while "0" alone parses as zero.
  if (s[0] == '0') {
    if (s.size() >= 3 && Lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  const uint64_t max = UINT64_MAX;
  // cutoff is the least n whose product with base overflows, 1844674407370955162 in base 10; the
  // addition can still wrap, which n1 < n catches, so "18446744073709551615" parses and "...616"
  // gives kRange.
  const uint64_t cutoff = max / static_cast<uint64_t>(base) + 1;
  bool underscores = false;
  uint64_t n = 0;
  for (char c : s) {
    unsigned d = 0;
    if (c == '_') {
      underscores = true;
      continue;
    }
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = static_cast<unsigned>(Lower(c) - 'a' + 10);
    } else {
      return NumErr::kSyntax;
    }
    if (d >= static_cast<unsigned>(base)) return NumErr::kSyntax;
    if (n >= cutoff) {
      out = max;
      return NumErr::kRange;
    }
    n *= static_cast<uint64_t>(base);
    const uint64_t n1 = n + d;
    if (n1 < n) {
      out = max;
      return NumErr::kRange;
    }
    n = n1;
  }
  // Underscores are skipped while counting and checked afterwards against the whole text, prefix
  // included.
  if (underscores && !UnderscoreOK(s0)) return NumErr::kSyntax;
  out = n;
  return NumErr::kNone;
}

NumErr ParseSigned(std::string_view s, int64_t& out) {
  if (s.empty()) return NumErr::kSyntax;
  bool neg = false;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  uint64_t u = 0;
  NumErr e = ParseUnsigned(s, u);
  if (e == NumErr::kSyntax) return e;
  // A magnitude of 2^63 fits only when negative: "-9223372036854775808" gives INT64_MIN through ~u
  // + 1. A second sign, as in "+-5", reaches ParseUnsigned and is a syntax error.
  const uint64_t cutoff = uint64_t{1} << 63;
  if (e == NumErr::kRange || (!neg && u >= cutoff) || (neg && u > cutoff)) return NumErr::kRange;
  out = neg ? static_cast<int64_t>(~u + 1) : static_cast<int64_t>(u);
  return NumErr::kNone;
}

std::string Usage(const std::string& program, const std::vector<IntFlag*>& flags,
                  const std::vector<int64_t>& defaults) {
  std::string out = "Usage of " + program + ":\n";
  std::vector<size_t> order(flags.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return flags[a]->name < flags[b]->name; });
  for (size_t i : order) {
    std::string line = "  -" + flags[i]->name + " int";
    // A one-letter option keeps its usage on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : flags[i]->usage) line += c == '\n' ? std::string("\n    \t") : std::string(1, c);
    if (defaults[i] != 0) line += " (default " + std::to_string(defaults[i]) + ")";
    out += line + "\n";
  }
  return out;
}

}  // namespace

FlagResult ParseFlags(const std::string& program, const std::vector<std::string>& args, std::vector<IntFlag*> flags,
                      std::string& err) {
  // Copied before any value is parsed, so the usage printed on a later error shows the starting
  // values.
  std::vector<int64_t> defaults;
  for (auto* f : flags) defaults.push_back(f->value);
  FlagResult r;
  auto fail = [&](const std::string& message) {
    err += message + "\n" + Usage(program, flags, defaults);
    r.exit_code = 2;
    return r;
  };
  size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i];
    // Parsing stops at the first argument that is not an option, a lone "-" included; it and all
    // after it go to rest.
    if (s.size() < 2 || s[0] != '-') break;
    size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) {  // "--" ends the options and is dropped
        ++i;
        break;
      }
    }
    std::string name = s.substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s);
    ++i;
    bool has_value = false;
    std::string value;
    if (size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    auto it = std::find_if(flags.begin(), flags.end(), [&](IntFlag* f) { return f->name == name; });
    if (it == flags.end()) {
      // Help is recognised only when no flag of that name is defined.
      if (name == "help" || name == "h") {
        err += Usage(program, flags, defaults);
        r.exit_code = 0;
        return r;
      }
      return fail("flag provided but not defined: -" + name);
    }
    // The value may be the next argument, even when it begins with "-".
    if (!has_value && i < args.size()) {
      value = args[i++];
      has_value = true;
    }
    if (!has_value) return fail("flag needs an argument: -" + name);
    int64_t n = 0;
    // A flag given twice keeps its last value; "-ppid=" gives an empty value, which is a parse
    // error.
    switch (ParseSigned(value, n)) {
      case NumErr::kNone: (*it)->value = n; break;
      case NumErr::kSyntax:
        return fail("invalid value " + Sprintf("%q", value) + " for flag -" + name + ": parse error");
      case NumErr::kRange:
        return fail("invalid value " + Sprintf("%q", value) + " for flag -" + name + ": value out of range");
    }
  }
  r.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return r;
}

}  // namespace base
