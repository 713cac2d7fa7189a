/*
 * Checks base::DecodeJson and base::EncodeJson against exact messages and output. The records list
 * their members through a static Fields() tuple of display name, JSON key and member pointer, and
 * kTypeName supplies the name used in type errors. Decoding returns an Error that tests true on
 * failure and merges into the existing object. The decode tests cover syntax errors, key matching,
 * nulls, type mismatches, integer ranges, string escapes and nesting depth. The encode tests cover
 * field order, sorted map keys, string escapes and float text, and a round trip ties the two
 * together.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace {

struct Cfg {
  std::string Directory;
  bool Enable = false;
  std::string Passwd;
  std::vector<std::string> DNS;
  std::string SS;
  static constexpr std::string_view kTypeName = "main.Cfg";
  static constexpr auto Fields() {
    return std::make_tuple(base::Field("Directory", "directory", &Cfg::Directory),
                           base::Field("Enable", "enable", &Cfg::Enable), base::Field("Passwd", "passwd", &Cfg::Passwd),
                           base::Field("DNS", "dns", &Cfg::DNS), base::Field("SS", "ss", &Cfg::SS));
  }
};

struct Port {
  int port = 0;
  // Named Node rather than Port, so errors inside this record begin with Node. and the whole name
  // appears when the record itself gets the wrong type.
  static constexpr std::string_view kTypeName = "main.Node";
  static constexpr auto Fields() { return std::make_tuple(base::Field("Port", "port", &Port::port)); }
};

struct Top {
  std::string name;
  Port node;
  static constexpr std::string_view kTypeName = "main.Top";
  static constexpr auto Fields() {
    return std::make_tuple(base::Field("Name", "name", &Top::name), base::Field("Node", "node", &Top::node));
  }
};

struct Meta {
  int64_t from_port = 0;
  uint32_t count = 0;
  double ratio = 0;
  static constexpr std::string_view kTypeName = "proxy.Meta";
  static constexpr auto Fields() {
    return std::make_tuple(base::Field("FromPort", "from_port", &Meta::from_port),
                           base::Field("Count", "count", &Meta::count), base::Field("Ratio", "ratio", &Meta::ratio));
  }
};

struct Holder {
  std::vector<Port> ports;
  std::map<std::string, int> table;
  std::optional<Port> opt;
  std::shared_ptr<Port> ptr;
  // Keeps the value's text exactly as written, spaces included, and an empty text encodes as null.
  base::RawJson raw;
  static constexpr std::string_view kTypeName = "main.Holder";
  static constexpr auto Fields() {
    return std::make_tuple(base::Field("Ports", "ports", &Holder::ports), base::Field("Table", "table", &Holder::table),
                           base::Field("Opt", "opt", &Holder::opt), base::Field("Ptr", "ptr", &Holder::ptr),
                           base::Field("Raw", "raw", &Holder::raw));
  }
};

TEST(DecodeJson, SyntaxErrorTexts) {
  // Input that ends early reports unexpected end. A wrong byte reports that character and what the
  // parser was reading: nul fails at the end, but nul followed by a space fails on the space.
  const std::pair<std::string, std::string> cases[] = {
      {"", "unexpected end of JSON input"},
      {"  \n", "unexpected end of JSON input"},
      {"{", "unexpected end of JSON input"},
      {"{\"a\":\"x", "unexpected end of JSON input"},
      {"nul", "unexpected end of JSON input"},
      {R"({"a":"x",})", "invalid character '}' looking for beginning of object key string"},
      {R"({"a":"x"} x)", "invalid character 'x' after top-level value"},
      {"nul ", "invalid character ' ' in literal null (expecting 'l')"},
      {"tru", "unexpected end of JSON input"},
      {"trUe", "invalid character 'U' in literal true (expecting 'u')"},
      {R"({"a" "x"})", "invalid character '\"' after object key"},
      {R"({"a":01})", "invalid character '1' after object key:value pair"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"[1 2]", "invalid character '2' after array element"},
      {R"({"a":1.})", "invalid character '}' after decimal point in numeric literal"},
      {R"({"a":1e})", "invalid character '}' in exponent of numeric literal"},
      {"-x", "invalid character 'x' in numeric literal"},
      {R"({"a":"\q"})", "invalid character 'q' in string escape code"},
      {R"({"a":"\u12x4"})", "invalid character 'x' in \\u hexadecimal character escape"},
      {"\"a\nb\"", "invalid character '\\n' in string literal"},
      {std::string("\"\0\"", 3), "invalid character '\\x00' in string literal"},
      {"\xEF\xBB\xBF{}", "invalid character 'ï' looking for beginning of value"},
      {"{'a':1}", "invalid character '\\'' looking for beginning of object key string"},
      {"{1:1}", "invalid character '1' looking for beginning of object key string"},
  };
  for (const auto& [in, want] : cases) {
    Cfg c;
    base::Error e = base::DecodeJson(in, c);
    EXPECT_EQ(e.message(), want) << in;
  }
}

TEST(DecodeJson, SyntaxErrorAssignsNothing) {
  Cfg c;
  c.Directory = "keep";
  // The bad literal comes after directory in the text, yet Directory keeps its old value, so the
  // whole text is checked before any member is written.
  EXPECT_TRUE(base::DecodeJson(R"({"directory":"new","enable":tru})", c));
  EXPECT_EQ(c.Directory, "keep");
}

TEST(DecodeJson, KeysMatchExactlyThenIgnoringCase) {
  Cfg c;
  // A key with no matching member is skipped together with its nested value; an exact match is
  // tried first, then a case-insensitive one.
  ASSERT_FALSE(base::DecodeJson(R"({"DIRECTORY":"d","Enable":true,"unknown":{"x":[1,2,{"y":null}]}})", c));
  EXPECT_EQ(c.Directory, "d");
  EXPECT_TRUE(c.Enable);
  // Kelvin sign and long s fold to k and s.
  ASSERT_FALSE(base::DecodeJson("{\"\xC5\xBFs\":\"long\"}", c));
  EXPECT_EQ(c.SS, "long");
  // Duplicates apply in order; exact and folded spellings alike.
  ASSERT_FALSE(base::DecodeJson(R"({"directory":"a","Directory":"b"})", c));
  EXPECT_EQ(c.Directory, "b");
  // Underscores count.
  Meta m;
  // fromport matches no member because the underscore is part of the key, so only FROM_PORT
  // applies and the result is 7.
  ASSERT_FALSE(base::DecodeJson(R"({"fromport":5,"FROM_PORT":7})", m));
  EXPECT_EQ(m.from_port, 7);
}

TEST(DecodeJson, MergesAndHandlesNull) {
  Cfg c;
  c.Directory = "keep";
  c.Passwd = "old";
  c.DNS = {"x"};
  // null leaves a string member untouched but empties a vector, and a top-level null changes
  // nothing.
  ASSERT_FALSE(base::DecodeJson(R"({"directory":null,"enable":true,"dns":null})", c));
  EXPECT_EQ(c.Directory, "keep");
  EXPECT_EQ(c.Passwd, "old");
  EXPECT_TRUE(c.Enable);
  EXPECT_TRUE(c.DNS.empty());
  ASSERT_FALSE(base::DecodeJson("null", c));
  EXPECT_EQ(c.Directory, "keep");

  Holder h;
  h.ptr = std::make_shared<Port>();
  h.opt = Port{1};
  // A null element in an array of records yields a default record, while null resets an optional
  // and a shared pointer.
  ASSERT_FALSE(base::DecodeJson(R"({"ports":[{"port":1},null],"opt":null,"ptr":null,"table":{"a":1}})", h));
  ASSERT_EQ(h.ports.size(), 2u);
  EXPECT_EQ(h.ports[0].port, 1);
  EXPECT_EQ(h.ports[1].port, 0);
  EXPECT_FALSE(h.opt.has_value());
  EXPECT_EQ(h.ptr, nullptr);
  // Decoding into an empty optional or a null pointer creates the value, and the map keeps a and
  // adds b.
  ASSERT_FALSE(base::DecodeJson(R"({"opt":{"port":3},"ptr":{"port":4},"table":{"b":2},"raw":[1, {"x":2}]})", h));
  EXPECT_EQ(h.opt->port, 3);
  EXPECT_EQ(h.ptr->port, 4);
  EXPECT_EQ(h.table, (std::map<std::string, int>{{"a", 1}, {"b", 2}}));  // maps merge
  EXPECT_EQ(h.raw.text, R"([1, {"x":2}])");
}

TEST(DecodeJson, WrongTypeKeepsGoingAndReturnsFirstError) {
  Cfg c;
  c.Enable = true;
  base::Error e = base::DecodeJson(R"({"directory":"d","enable":"true","passwd":"p"})", c);
  // A mismatched value is skipped and its member keeps its old value, later members still decode,
  // and only the first error is returned.
  EXPECT_EQ(e.message(), "json: cannot unmarshal string into Go struct field Cfg.enable of type bool");
  EXPECT_EQ(c.Directory, "d");
  EXPECT_EQ(c.Passwd, "p");
  EXPECT_TRUE(c.Enable);

  e = base::DecodeJson(R"({"dns":["a",1,"c"],"enable":"x"})", c);
  EXPECT_EQ(e.message(), "json: cannot unmarshal number into Go struct field Cfg.dns of type string");
  // The wrong element keeps its slot as an empty string, and the later enable mismatch is not
  // reported because dns came first.
  EXPECT_EQ(c.DNS, (std::vector<std::string>{"a", "", "c"}));

  // The innermost record's name, then the whole key path.
  Top n;
  e = base::DecodeJson(R"({"name":"n","node":{"port":"80"}})", n);
  // The record name is taken from kTypeName after the dot and is followed by every key from the
  // top.
  EXPECT_EQ(e.message(), "json: cannot unmarshal string into Go struct field Node.node.port of type int");
  e = base::DecodeJson(R"({"node":[]})", n);
  EXPECT_EQ(e.message(), "json: cannot unmarshal array into Go struct field Top.node of type main.Node");

  e = base::DecodeJson("[]", c);
  EXPECT_EQ(e.message(), "json: cannot unmarshal array into Go value of type main.Cfg");
  e = base::DecodeJson("5", c);
  EXPECT_EQ(e.message(), "json: cannot unmarshal number into Go value of type main.Cfg");
  e = base::DecodeJson(R"("s")", c);
  EXPECT_EQ(e.message(), "json: cannot unmarshal string into Go value of type main.Cfg");
}

TEST(DecodeJson, IntegerRules) {
  // Integer members accept only plain integer text. A fraction or exponent fails even when the
  // value is whole, as 1.0 and 1e3 show, and the message quotes the number as written. A leading
  // zero is a syntax error rather than a type error.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"from_port":1.5})", "json: cannot unmarshal number 1.5 into Go struct field Meta.from_port of type int64"},
      {R"({"from_port":1.0})", "json: cannot unmarshal number 1.0 into Go struct field Meta.from_port of type int64"},
      {R"({"from_port":1e3})", "json: cannot unmarshal number 1e3 into Go struct field Meta.from_port of type int64"},
      {R"({"from_port":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into Go struct field Meta.from_port of type int64"},
      {R"({"count":-1})", "json: cannot unmarshal number -1 into Go struct field Meta.count of type uint32"},
      {R"({"count":4294967296})",
       "json: cannot unmarshal number 4294967296 into Go struct field Meta.count of type uint32"},
      {R"({"from_port":"5"})", "json: cannot unmarshal string into Go struct field Meta.from_port of type int64"},
      {R"({"ratio":1e400})", "json: cannot unmarshal number 1e400 into Go struct field Meta.ratio of type float64"},
      {R"({"from_port":01})", "invalid character '1' after object key:value pair"},
  };
  for (const auto& [in, want] : cases) {
    Meta m;
    EXPECT_EQ(base::DecodeJson(in, m).message(), want) << in;
  }
  Meta m;
  // -0 gives 0, 4294967295 is the largest uint32, and 2.5e-1 is accepted for a double.
  ASSERT_FALSE(base::DecodeJson(R"({"from_port":-0,"count":4294967295,"ratio":2.5e-1})", m));
  EXPECT_EQ(m.from_port, 0);
  EXPECT_EQ(m.count, 4294967295u);
  EXPECT_EQ(m.ratio, 0.25);
  ASSERT_FALSE(base::DecodeJson(R"({"from_port":-9223372036854775808})", m));
  EXPECT_EQ(m.from_port, std::numeric_limits<int64_t>::min());
}

TEST(DecodeJson, Strings) {
  std::string s;
  // A lone high surrogate becomes a three-byte sequence, a valid pair becomes one four-byte
  // character, and \/ decodes to /. The expected string needs its length of 13 (1+1+1+3+1+4+1+1)
  // because of the embedded zero.
  ASSERT_FALSE(base::DecodeJson(R"("a\u0000b\ud800x\ud83d\ude00\n\/")", s));
  EXPECT_EQ(s, std::string("a\0b\xEF\xBF\xBDx\xF0\x9F\x98\x80\n/", 13));
  ASSERT_FALSE(base::DecodeJson("\"\xff\xfe\"", s));
  EXPECT_EQ(s, "\xEF\xBF\xBD\xEF\xBF\xBD");
  // A high surrogate followed by an escape that does not complete it still gives the three-byte
  // sequence, and the second escape decodes on its own as A.
  ASSERT_FALSE(base::DecodeJson(R"("\ud800\u0041")", s));
  EXPECT_EQ(s,
            "\xEF\xBF\xBD"
            "A");
}

TEST(DecodeJson, PlainValues) {
  std::vector<int> v{9, 9, 9};
  // Unlike a map, a vector is replaced rather than merged, so three nines become just 1 and 2.
  ASSERT_FALSE(base::DecodeJson("[1,2]", v));
  EXPECT_EQ(v, (std::vector<int>{1, 2}));
  std::map<std::string, std::vector<std::string>> m;
  ASSERT_FALSE(base::DecodeJson(R"({"a":["x"],"b":[]})", m));
  EXPECT_EQ(m["a"], std::vector<std::string>{"x"});
  bool b = false;
  ASSERT_FALSE(base::DecodeJson(" true ", b));
  EXPECT_TRUE(b);
  std::vector<uint8_t> bytes;
  // A byte vector decodes from base64 text.
  ASSERT_FALSE(base::DecodeJson(R"("aGk/Pg==")", bytes));
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "hi?>");
  nlohmann::json any;
  ASSERT_FALSE(base::DecodeJson(R"({"a":[1,"x",null,true]})", any));
  EXPECT_EQ(any["a"][0].get<double>(), 1.0);
  EXPECT_EQ(any["a"][1], "x");
}

struct Enc {
  std::string name;
  int port = 0;
  std::map<std::string, int> m;
  std::vector<int> list;
  std::optional<std::vector<int>> maybe;
  double f = 0;
  base::RawJson raw;
  // A tag of - leaves this member out of the output entirely.
  std::string skip = "x";
  // omitempty drops this member while it is an empty string.
  std::string opt;
  static constexpr auto Fields() {
    return std::make_tuple(base::Field("Name", "name", &Enc::name), base::Field("Port", "port", &Enc::port),
                           base::Field("M", "m", &Enc::m), base::Field("List", "list", &Enc::list),
                           base::Field("Maybe", "maybe", &Enc::maybe), base::Field("F", "f", &Enc::f),
                           base::Field("Raw", "raw", &Enc::raw), base::Field("Skip", "-", &Enc::skip),
                           base::Field("Opt", "opt,omitempty", &Enc::opt));
  }
};

TEST(EncodeJson, RecordsInFieldOrderMapsSorted) {
  Enc e{"n", 80, {{"z", 1}, {"a", 2}}, {}, std::nullopt, 0.5, {}, "x", ""};
  // Members appear in Fields() order and map keys are sorted; an empty vector becomes [], while an
  // empty optional and an empty RawJson both become null.
  EXPECT_EQ(base::EncodeJson(e),
            R"({"name":"n","port":80,"m":{"a":2,"z":1},"list":[],"maybe":null,"f":0.5,"raw":null})");
  e.raw.text = R"({"k":1})";
  e.opt = "o";
  e.maybe = std::vector<int>{1};
  EXPECT_EQ(base::EncodeJson(e),
            R"({"name":"n","port":80,"m":{"a":2,"z":1},"list":[],"maybe":[1],"f":0.5,"raw":{"k":1},"opt":"o"})");
  std::map<int, int> im{{-1, 1}, {10, 2}, {9, 3}};
  // Integer keys are written as strings and sorted as strings, giving -1, 10, 9.
  EXPECT_EQ(base::EncodeJson(im), R"({"-1":1,"10":2,"9":3})");
  std::vector<uint8_t> bytes{'h', 'i', '?', '>'};
  EXPECT_EQ(base::EncodeJson(bytes), R"("aGk/Pg==")");
  EXPECT_EQ(base::EncodeJson(std::shared_ptr<Port>()), "null");
  // An Error lists no members and encodes as an empty object.
  EXPECT_EQ(base::EncodeJson(base::Error("x")), "{}");
  // nlohmann objects come out with sorted keys and get the same escaping of < as strings do.
  EXPECT_EQ(base::EncodeJson(nlohmann::json::parse(R"({"b":[1,2.5,"<"],"a":null})")),
            R"({"a":null,"b":[1,2.5,"\u003c"]})");
}

TEST(EncodeJson, StringEscapes) {
  const std::pair<std::string, std::string> cases[] = {
      {"a<b>&c 中文", R"("a\u003cb\u003e\u0026c 中文")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t", R"("\n\r\t")"},
      {"\b\f\x1f", R"("\u0008\u000c\u001f")"},
      {std::string("\0", 1), R"("\u0000")"},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"a\xffz", R"("a\ufffdz")"},
      {"/\x7f", "\"/\x7f\""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(base::EncodeJson(in), want);
}

TEST(EncodeJson, Floats) {
  // Plain decimal text is used from 1e-6 up to just below 1e21; outside that range an exponent
  // appears without zero padding, as in 1e-7.
  const std::pair<double, std::string> cases[] = {
      {1, "1"},     {0.1, "0.1"},       {1e20, "100000000000000000000"}, {1e21, "1e+21"},       {1e-7, "1e-7"},
      {-0.0, "-0"}, {1e-6, "0.000001"}, {123456789.0, "123456789"},      {1.5e300, "1.5e+300"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(base::EncodeJson(v), want);
  EXPECT_EQ(base::EncodeJson(0.1f), "0.1");
  // NaN has no JSON form, so TryEncodeJson returns an error instead of text.
  auto r = base::TryEncodeJson(std::vector<double>{std::nan("")});
  EXPECT_EQ(r.err.message(), "json: unsupported value: NaN");
}

TEST(Json, RoundTrip) {
  Holder h;
  h.ports = {{1}, {2}};
  h.table = {{"x", 1}};
  h.opt = Port{3};
  h.raw.text = "[1]";
  Holder back;
  // Encoding, decoding into a fresh Holder and encoding again must give identical text.
  ASSERT_FALSE(base::DecodeJson(base::EncodeJson(h), back));
  EXPECT_EQ(base::EncodeJson(back), base::EncodeJson(h));
}

}  // namespace

namespace {

// At most 1000 levels of nesting are accepted. 1000 bare arrays pass, but the enclosing object
// counts as one level, so 999 arrays inside it pass and 1000 fail with a depth error.
TEST(DecodeJson, NestingLimit) {
  const int kLimit = 1000;
  std::string ok = std::string(kLimit, '[') + std::string(kLimit, ']');
  nlohmann::json any;
  EXPECT_FALSE(base::DecodeJson(ok, any));
  std::string deep = "{\"x\":" + std::string(kLimit, '[') + std::string(kLimit, ']') + "}";
  std::string deep_ok = "{\"x\":" + std::string(kLimit - 1, '[') + std::string(kLimit - 1, ']') + "}";
  EXPECT_FALSE(base::DecodeJson(deep_ok, any));
  Cfg c;
  EXPECT_EQ(base::DecodeJson(deep, c).message(), "invalid character '[' exceeded max depth");
}

}  // namespace
