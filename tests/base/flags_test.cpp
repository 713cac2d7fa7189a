/*
 * Drives base::ParseFlags with one int64 flag named ppid through table-driven cases. Each case
 * checks the stored value, the exit code, the arguments left after parsing and the text written to
 * the error string. Exit code -1 means parsing finished and the program should go on, 0 follows a
 * help request, and 2 follows any rejected argument.
 */
#include "base/flags.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Every help or error output ends with this block; no default is shown because the default is 0.
const std::string kUsage = "Usage of prog:\n  -ppid int\n    \tparent pid\n";

struct Parsed {
  base::FlagResult result;
  int64_t ppid;
  std::string err;
};

// Builds a fresh flag with default 0 on each call, so a value set by one case never leaks into the
// next.
Parsed Parse(const std::vector<std::string>& args) {
  base::IntFlag ppid{"ppid", 0, "parent pid"};
  Parsed r;
  r.result = base::ParseFlags("prog", args, {&ppid}, r.err);
  r.ppid = ppid.value;
  return r;
}

TEST(ParseFlags, AcceptedForms) {
  using Args = std::vector<std::string>;
  // Covers one or two dashes, a value joined by = or given as the next argument, a negative next
  // argument taken as the value, 0x, 0 and 0b prefixes, a leading plus, single underscores between
  // digits, the last repeat winning, and no arguments keeping the default.
  const std::pair<Args, int64_t> cases[] = {
      {{"-ppid", "5"}, 5},   {{"-ppid=5"}, 5},        {{"--ppid=5"}, 5},           {{"--ppid", "5"}, 5},
      {{"-ppid", "-5"}, -5}, {{"-ppid=0x10"}, 16},    {{"-ppid=010"}, 8},          {{"-ppid=0b1"}, 1},
      {{"-ppid=+4"}, 4},     {{"-ppid=1_000"}, 1000}, {{"-ppid=1", "-ppid=2"}, 2}, {{}, 0},
  };
  for (const auto& [args, want] : cases) {
    Parsed r = Parse(args);
    EXPECT_EQ(r.result.exit_code, -1) << args[0];
    EXPECT_EQ(r.ppid, want) << (args.empty() ? "" : args[0]);
    EXPECT_EQ(r.err, "");
  }
}

TEST(ParseFlags, OptionsEnd) {
  using Args = std::vector<std::string>;
  // Parsing stops at the first non-flag, which stays in rest; a bare -- is consumed, while a lone
  // - counts as a non-flag and is kept.
  const std::tuple<Args, int64_t, Args> cases[] = {
      {{"foo", "-ppid=1"}, 0, {"foo", "-ppid=1"}},
      {{"--", "-ppid=1"}, 0, {"-ppid=1"}},
      {{"-ppid=3", "-", "x"}, 3, {"-", "x"}},
      {{"-ppid", "3", "rest"}, 3, {"rest"}},
  };
  for (const auto& [args, ppid, rest] : cases) {
    Parsed r = Parse(args);
    EXPECT_EQ(r.result.exit_code, -1);
    EXPECT_EQ(r.ppid, ppid);
    EXPECT_EQ(r.result.rest, rest);
  }
}

TEST(ParseFlags, HelpAndErrors) {
  using Args = std::vector<std::string>;
  const std::tuple<Args, int, std::string> cases[] = {
      {{"-h"}, 0, ""},
      {{"-help"}, 0, ""},
      {{"--help"}, 0, ""},
      {{"-x"}, 2, "flag provided but not defined: -x\n"},
      {{"-PPID=1"}, 2, "flag provided but not defined: -PPID\n"},
      {{"-ppid"}, 2, "flag needs an argument: -ppid\n"},
      {{"-ppid=x"}, 2, "invalid value \"x\" for flag -ppid: parse error\n"},
      {{"-ppid", "abc"}, 2, "invalid value \"abc\" for flag -ppid: parse error\n"},
      {{"-ppid="}, 2, "invalid value \"\" for flag -ppid: parse error\n"},
      {{"-ppid", " 5"}, 2, "invalid value \" 5\" for flag -ppid: parse error\n"},
      {{"-ppid=1__0"}, 2, "invalid value \"1__0\" for flag -ppid: parse error\n"},
      {{"-ppid=99999999999999999999"},
       2,
       "invalid value \"99999999999999999999\" for flag -ppid: value out of range\n"},
      {{"-ppid=9223372036854775808"}, 2, "invalid value \"9223372036854775808\" for flag -ppid: value out of range\n"},
      {{"---ppid=1"}, 2, "bad flag syntax: ---ppid=1\n"},
      {{"-=1"}, 2, "bad flag syntax: -=1\n"},
  };
  for (const auto& [args, code, message] : cases) {
    Parsed r = Parse(args);
    EXPECT_EQ(r.result.exit_code, code) << args[0];
    EXPECT_EQ(r.err, message + kUsage) << args[0];
  }
  // The positive 9223372036854775808 in the table is one past the int64 maximum and is rejected,
  // while its negation is exactly the smallest int64 and parses.
  EXPECT_EQ(Parse({"-ppid=-9223372036854775808"}).ppid, INT64_MIN);
}

// A non-zero default is added to the flag's help line as (default 7).
TEST(ParseFlags, UsageShowsNonZeroDefault) {
  base::IntFlag ppid{"ppid", 7, "parent pid"};
  std::string err;
  base::ParseFlags("p", {"-h"}, {&ppid}, err);
  EXPECT_EQ(err, "Usage of p:\n  -ppid int\n    \tparent pid (default 7)\n");
}

}  // namespace
