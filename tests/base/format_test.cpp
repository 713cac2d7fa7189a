/*
 * Exercises base::Sprintf, base::Sprint and base::Errorf by comparing their output with exact
 * expected text. Records opt into field-wise printing through a static Fields() tuple that pairs
 * each member with a display name and a tag. For these records %v prints the values in braces, and
 * %+v puts the display name before each value. The cases cover default forms for scalars,
 * containers, maps, optionals and pointers, then verbs with width, precision and flags. They also
 * cover float rounding, quoting, and the inline markers written for missing, extra or mismatched
 * arguments.
 */
#include "base/format.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

struct NetInfo {
  std::string Ip;
  int Mask = 0;
  std::vector<std::string> DNS;
  static constexpr auto Fields() {
    return std::make_tuple(base::Field("Ip", "ip", &NetInfo::Ip), base::Field("Mask", "mask", &NetInfo::Mask),
                           base::Field("DNS", "dns", &NetInfo::DNS));
  }
};

struct Pair {
  int A = 0;
  std::string S;
  static constexpr auto Fields() {
    return std::make_tuple(base::Field("A", "a", &Pair::A), base::Field("S", "s", &Pair::S));
  }
};

struct Outer {
  Pair In;
  base::Error Err;
  std::shared_ptr<Pair> Ptr;
  static constexpr auto Fields() {
    return std::make_tuple(base::Field("In", "in", &Outer::In), base::Field("Err", "err", &Outer::Err),
                           base::Field("Ptr", "ptr", &Outer::Ptr));
  }
};

// Has no Fields(); its String() method alone decides what %v prints.
struct Named {
  std::string String() const { return "named!"; }
};

TEST(Sprintf, DefaultForms) {
  NetInfo info{"10.8.0.2", 16, {"8.8.8.8", "1.1.1.1"}};
  std::vector<uint8_t> bytes{'h', 'i'};
  std::map<std::string, int> m{{"z", 1}, {"a", 2}};
  std::unordered_map<int, std::string> um{{10, "x"}, {-1, "y"}, {2, "z"}};
  std::optional<int> none;
  std::optional<int> some = 3;
  std::array<int, 3> arr{1, 2, 3};
  const int raw[2] = {4, 5};
  std::span<const int> sp(raw);
  auto shared = std::make_shared<Pair>(Pair{2, "y"});
  std::shared_ptr<Pair> empty_ptr;
  const Pair* raw_ptr = shared.get();

  EXPECT_EQ(base::Sprintf("%v", "text"), "text");
  EXPECT_EQ(base::Sprintf("%v", std::string("s")), "s");
  EXPECT_EQ(base::Sprintf("%v", base::Error("boom")), "boom");
  EXPECT_EQ(base::Sprintf("%v", base::Error()), "<nil>");
  EXPECT_EQ(base::Sprintf("%v %v", true, false), "true false");
  // The largest uint64 prints as an unsigned number, and int8 prints as a number, not a character.
  EXPECT_EQ(base::Sprintf("%v %v %v", -5, uint64_t{18446744073709551615ull}, int8_t{-8}), "-5 18446744073709551615 -8");
  EXPECT_EQ(base::Sprintf("%v", info), "{10.8.0.2 16 [8.8.8.8 1.1.1.1]}");
  EXPECT_EQ(base::Sprintf("%+v", info), "{Ip:10.8.0.2 Mask:16 DNS:[8.8.8.8 1.1.1.1]}");
  // A byte vector prints as a list of numbers under %v, as raw text under %s and as joined hex
  // under %x.
  EXPECT_EQ(base::Sprintf("%v", bytes), "[104 105]");
  EXPECT_EQ(base::Sprintf("%s", bytes), "hi");
  EXPECT_EQ(base::Sprintf("%x", bytes), "6869");
  EXPECT_EQ(base::Sprintf("%v", m), "map[a:2 z:1]");
  // Unordered maps are also printed in key order, here numerically: -1, 2, 10.
  EXPECT_EQ(base::Sprintf("%v", um), "map[-1:y 2:z 10:x]");
  EXPECT_EQ(base::Sprintf("%v %v", none, some), "<nil> 3");
  EXPECT_EQ(base::Sprintf("%v %v", arr, sp), "[1 2 3] [4 5]");
  EXPECT_EQ(base::Sprintf("%v", std::vector<int>{}), "[]");
  // A pointer passed directly prints as & followed by the pointee, while empty pointers and
  // nullptr print <nil>.
  EXPECT_EQ(base::Sprintf("%v", shared), "&{2 y}");
  EXPECT_EQ(base::Sprintf("%+v", shared), "&{A:2 S:y}");
  EXPECT_EQ(base::Sprintf("%+v", raw_ptr), "&{A:2 S:y}");
  EXPECT_EQ(base::Sprintf("%v", empty_ptr), "<nil>");
  EXPECT_EQ(base::Sprintf("%v", nullptr), "<nil>");
  EXPECT_EQ(base::Sprintf("%v", Named{}), "named!");
  EXPECT_EQ(base::Sprint(info), "{10.8.0.2 16 [8.8.8.8 1.1.1.1]}");
  // Sprint adds a space only between two operands that are both non-strings: a and 1 join as a1, 1
  // and 2 get a space, 2 and b join as 2b; the next call shows that an Error counts as a
  // non-string.
  EXPECT_EQ(base::Sprint("a", 1, 2, "b"), "a1 2b");
  EXPECT_EQ(base::Sprint(base::Error("x"), 3), "x 3");
}

TEST(Sprintf, NestedValues) {
  Outer o{{1, "a"}, base::Error("bad"), nullptr};
  EXPECT_EQ(base::Sprintf("%+v", o), "{In:{A:1 S:a} Err:bad Ptr:<nil>}");
  o.Err = base::Error();
  EXPECT_EQ(base::Sprintf("%v", o), "{{1 a} <nil> <nil>}");
  // A pointer nested inside a value prints as its address.
  o.Ptr = std::make_shared<Pair>();
  std::string s = base::Sprintf("%v", o);
  // The expected prefix is 15 characters: 7 for {{1 a} and its space, 6 for <nil> and its space,
  // then 2 for 0x; the address digits that follow differ from run to run.
  EXPECT_EQ(s.substr(0, 15), "{{1 a} <nil> 0x") << s;
  std::vector<Pair> list{{1, "x"}, {2, "y"}};
  EXPECT_EQ(base::Sprintf("%+v", list), "[{A:1 S:x} {A:2 S:y}]");
  std::map<std::string, std::vector<int>> mv{{"k", {1, 2}}};
  EXPECT_EQ(base::Sprintf("%v", mv), "map[k:[1 2]]");
}

struct Case {
  std::string got;
  std::string want;
};

TEST(Sprintf, VerbsAndFlags) {
  // Width counts the sign, so %03d of -7 gives -07, and a number wider than the width is never
  // cut. %+v adds no plus sign to an int. %.2s counts characters rather than bytes. A verb and
  // width given for a vector apply to each element.
  const Case cases[] = {
      {base::Sprintf("%d", 42), "42"},
      {base::Sprintf("%03d", 7), "007"},
      {base::Sprintf("%03d", -7), "-07"},
      {base::Sprintf("%03d", 1000), "1000"},
      {base::Sprintf("%5d|%-5d|", 42, 42), "   42|42   |"},
      {base::Sprintf("%+d %+d", 5, -5), "+5 -5"},
      {base::Sprintf("%+v", 5), "5"},
      {base::Sprintf("% d", 5), " 5"},
      {base::Sprintf("%.3d", 7), "007"},
      {base::Sprintf("%d", uint32_t{4294967295u}), "4294967295"},
      {base::Sprintf("%x %X %o %b", 255, 255, 8, 5), "ff FF 10 101"},
      {base::Sprintf("%#x %#o", 255, 8), "0xff 010"},
      {base::Sprintf("%x", -255), "-ff"},
      {base::Sprintf("%x", "hi"), "6869"},
      {base::Sprintf("% x", "hi"), "68 69"},
      {base::Sprintf("%c%c", 'A', 0x4e2d), "A中"},
      {base::Sprintf("%q", 'x'), "'x'"},
      {base::Sprintf("%q", 0x4e2d), "'中'"},
      {base::Sprintf("%U", 0x4e2d), "U+4E2D"},
      {base::Sprintf("%s", "x"), "x"},
      {base::Sprintf("%5s|%-5s|", "ab", "ab"), "   ab|ab   |"},
      {base::Sprintf("%.2s", "中文字"), "中文"},
      {base::Sprintf("%t", true), "true"},
      {base::Sprintf("%v", 'x'), "x"},
      {base::Sprintf("%d", 'x'), "120"},
      {base::Sprintf("%T %T %T", 1, "s", std::vector<std::string>{}), "int string []string"},
      {base::Sprintf("%d", std::vector<int>{1, 2}), "[1 2]"},
      {base::Sprintf("%3d", std::vector<int>{1, 2}), "[  1   2]"},
      {base::Sprintf("%q", std::vector<std::string>{"a", "b"}), "[\"a\" \"b\"]"},
      {base::Sprintf("100%%"), "100%"},
      {base::Sprintf("%5.1f%%", 12.34), " 12.3%"},
      {base::Sprintf("%*d", 4, 7), "   7"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Sprintf, Floats) {
  // %v picks the shortest text that reads back as the same value. It switches to an exponent from
  // 1e6 upward and below 1e-4, using at least two exponent digits. A float argument is shortened
  // at its own precision, so 0.1f prints 0.1, and a verb that does not fit reports the type as
  // float64.
  const Case cases[] = {
      {base::Sprintf("%v", 1.0), "1"},
      {base::Sprintf("%v", 100000.0), "100000"},
      {base::Sprintf("%v", 1e6), "1e+06"},
      {base::Sprintf("%v", 1234567.0), "1.234567e+06"},
      {base::Sprintf("%v", 0.0001), "0.0001"},
      {base::Sprintf("%v", 1e-5), "1e-05"},
      {base::Sprintf("%v", 0.1 + 0.2), "0.30000000000000004"},
      {base::Sprintf("%v", -0.0), "-0"},
      {base::Sprintf("%v", 1e21), "1e+21"},
      {base::Sprintf("%v", 0.1f), "0.1"},
      {base::Sprintf("%v %v", std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()),
       "+Inf -Inf"},
      {base::Sprintf("%v", std::numeric_limits<double>::quiet_NaN()), "NaN"},
      {base::Sprintf("%f", 1.5), "1.500000"},
      {base::Sprintf("%.2f", 3.14159), "3.14"},
      {base::Sprintf("%e", 1234.5678), "1.234568e+03"},
      {base::Sprintf("%g", 1e6), "1e+06"},
      {base::Sprintf("%.3g", 1234.5678), "1.23e+03"},
      {base::Sprintf("%08.3f", -3.14159), "-003.142"},
      {base::Sprintf("%+.1f", 2.0), "+2.0"},
      {base::Sprintf("%6.2f|", 3.14159), "  3.14|"},
      {base::Sprintf("%d", 1.5), "%!d(float64=1.5)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Sprintf, OneDecimalRoundsExactBinaryValueTiesToEven) {
  // Rounds the exact stored binary value. 0.25 is a true tie and goes to the even 0.2, while 0.15
  // is stored slightly below and gives 0.1. 1048575/1024 is 1023.9990234375, which carries into
  // 1024.0, and a negative value that rounds to zero keeps its sign.
  const std::pair<double, const char*> cases[] = {
      {0.05, "0.1"},          {0.15, "0.1"},   {0.25, "0.2"},
      {0.35, "0.3"},          {1.45, "1.4"},   {0.95, "0.9"},
      {99.95, "100.0"},       {-0.04, "-0.0"}, {1048575.0 / 1024, "1024.0"},
      {1536.0 / 1024, "1.5"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(base::Sprintf("%.1f", v), want) << v;
}

TEST(Sprintf, Quoting) {
  const Case cases[] = {
      {base::Sprintf("%q", "a\"b\\c"), R"("a\"b\\c")"},
      {base::Sprintf("%q", "\a\b\f\n\r\t\v"), R"("\a\b\f\n\r\t\v")"},
      {base::Sprintf("%q", std::string("\x00\x7f", 2)), R"("\x00\x7f")"},
      {base::Sprintf("%q", "\xff"), R"("\xff")"},
      {base::Sprintf("%q", "\u2028"), R"("\u2028")"},
      {base::Sprintf("%q", "中文"), "\"中文\""},
      {base::Sprintf("%+q", "中文"), R"("\u4e2d\u6587")"},
      {base::Sprintf("%+q", "\U0001F600"), R"("\U0001f600")"},
      {base::Sprintf("%q", "it's"), R"("it's")"},
      {base::Sprintf("%q", '\''), R"('\'')"},
      {base::Sprintf("%q", base::Error("e")), R"("e")"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Sprintf, ArgumentErrors) {
  // A bad directive is replaced inline and formatting goes on. An absent argument gives MISSING, a
  // verb that does not fit shows the type and value, null values show <nil>, and a trailing %
  // gives NOVERB. Leftover arguments are listed after the text under EXTRA, and inside a container
  // the marker replaces each element.
  const Case cases[] = {
      {base::Sprintf("%d"), "%!d(MISSING)"},
      {base::Sprintf("%v and %v", 1), "1 and %!v(MISSING)"},
      {base::Sprintf("x\n", 5, "a"), "x\n%!(EXTRA int=5, string=a)"},
      {base::Sprintf("%d", "x"), "%!d(string=x)"},
      {base::Sprintf("%s", 5), "%!s(int=5)"},
      {base::Sprintf("%s", nullptr), "%!s(<nil>)"},
      {base::Sprintf("%d", nullptr), "%!d(<nil>)"},
      {base::Sprintf("%s", base::Error()), "%!s(<nil>)"},
      {base::Sprintf("%z", 1), "%!z(int=1)"},
      {base::Sprintf("%z"), "%!z(MISSING)"},
      {base::Sprintf("abc%"), "abc%!(NOVERB)"},
      {base::Sprintf("%d", true), "%!d(bool=true)"},
      {base::Sprintf("%s", std::vector<int>{1}), "[%!s(int=1)]"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Errorf, BuildsTheErrorText) {
  // Errorf formats like Sprintf and wraps the text in an Error; %w writes the cause's message just
  // as %v does.
  base::Error cause("no route");
  base::Error e = base::Errorf("set ip address fail: %v", cause);
  EXPECT_EQ(e.message(), "set ip address fail: no route");
  EXPECT_EQ(base::Errorf("http error: %d", 502).message(), "http error: 502");
  EXPECT_EQ(base::Errorf("wrap: %w", cause).message(), "wrap: no route");
  EXPECT_EQ(base::Errorf("100%%").message(), "100%");
}

}  // namespace
