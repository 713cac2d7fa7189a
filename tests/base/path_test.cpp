/*
 * Table-driven checks of the path and address helpers in base: CleanPath's lexical normalisation,
 * JoinPath, PathExt, SplitHostPort's accepted forms and its error texts, and JoinHostPort. Each
 * case pairs an input with the exact string expected, and each failure streams the input so the
 * failing row can be found.
 */
#include "base/path.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(CleanPath, Table) {
  // Rooted paths never climb above the root, so "/.." stays "/", while relative ones keep their
  // leading ".." elements; an empty or fully cancelled path gives ".".
  const std::pair<std::string, std::string> cases[] = {
      {"", "."},         {"//a", "/a"},        {"/../a", "/a"},     {"a/../..", ".."},      {"./a/", "a"},
      {"/..", "/"},      {"/", "/"},           {"a/b/../c", "a/c"}, {"../../a", "../../a"}, {"a//b/./c/", "a/b/c"},
      {"/a/b/..", "/a"}, {"..a/.b", "..a/.b"}, {"a/..", "."},       {"/a/../../b", "/b"},   {"../a/..", ".."},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(base::CleanPath(in), want) << in;
}

TEST(JoinPath, Table) {
  EXPECT_EQ(base::JoinPath({"", "/etc"}), "/etc");
  // A second element that starts with a slash does not restart at the root: its ".." parts climb
  // out of "/share" and stop at "/".
  EXPECT_EQ(base::JoinPath({"/share", "/../../etc/passwd"}), "/etc/passwd");
  EXPECT_EQ(base::JoinPath({"/share", "/"}), "/share");
  EXPECT_EQ(base::JoinPath({"share", "/docs/"}), "share/docs");
  EXPECT_EQ(base::JoinPath({".", ".x"}), ".x");
  EXPECT_EQ(base::JoinPath({"/x/", ""}), "/x");
  // Unlike CleanPath(""), joining only empty elements gives the empty string, not ".".
  EXPECT_EQ(base::JoinPath({"", ""}), "");
}

TEST(PathExt, Table) {
  EXPECT_EQ(base::PathExt("a.tar.gz"), ".gz");
  EXPECT_EQ(base::PathExt("a."), ".");
  EXPECT_EQ(base::PathExt("noext"), "");
  EXPECT_EQ(base::PathExt("dir.d/file"), "");
}

TEST(SplitHostPort, Accepted) {
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {":30000", "", "30000"},
      {"host:", "host", ""},
      {":", "", ""},
      {"[::1]:80", "::1", "80"},
      {"[1.2.3.4]:80", "1.2.3.4", "80"},
      {"[fe80::1%en0]:80", "fe80::1%en0", "80"},
  };
  for (const auto& [in, host, port] : cases) {
    auto r = base::SplitHostPort(in);
    ASSERT_FALSE(r.err) << in << ": " << r.err.message();
    EXPECT_EQ(r.value.host, host);
    EXPECT_EQ(r.value.port, port);
  }
}

TEST(SplitHostPort, Errors) {
  const std::pair<std::string, std::string> cases[] = {
      {"::1:80", "too many colons in address"},  {"a:b:c", "too many colons in address"},
      {"[a]:b:c", "too many colons in address"}, {"host", "missing port in address"},
      {"[::1]", "missing port in address"},      {"[::1]x:80", "missing port in address"},
      {"[::1", "missing ']' in address"},        {"a[b:80", "unexpected '[' in address"},
      {"a]b:80", "unexpected ']' in address"},
  };
  for (const auto& [in, reason] : cases) {
    EXPECT_EQ(base::SplitHostPort(in).err.message(), "address " + in + ": " + reason);
  }
}

TEST(JoinHostPort, BracketsHostsWithColons) {
  EXPECT_EQ(base::JoinHostPort("::1", "80"), "[::1]:80");
  EXPECT_EQ(base::JoinHostPort("127.0.0.1", "80"), "127.0.0.1:80");
  EXPECT_EQ(base::JoinHostPort("", "30000"), ":30000");
}

}  // namespace
