#include "client/core/tunnel.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(DataKey, JoinsCutsAndFills) {
  struct Case {
    std::string cipher;
    uint32_t cluster;
    std::string token, ip, seps, want;
  };
  const std::vector<Case> cases = {
      {"abcdefgh", 7, "tok", "10.0.0.2", "|||", std::string("abcde|7|tok|10.0.0.2") + std::string(12, '\0')},
      {"abcdefgh", 4294967295u, "a-long-access-token-value", "10.0.0.2", "#:;", "abcde#4294967295:a-long-access-t"},
      {"ab", 0, "", "", "|||", std::string("ab|0||") + std::string(26, '\0')},
  };
  for (const auto& c : cases) {
    const auto key = core::dataKey(c.cipher, c.cluster, c.token, c.ip, c.seps);
    ASSERT_EQ(key.size(), 32u);
    EXPECT_EQ(std::string(key.begin(), key.end()), c.want);
  }
}

// A prefix is read exactly as the platform's CIDR parser reads it.
TEST(DirectPrefix, Matching) {
  struct Case {
    std::string prefix, dst;
    bool match;
  };
  const std::vector<Case> cases = {
      {"10.0.0.0/8", "10.1.2.3", true},
      {"10.1.0.0/16", "10.1.2.3", true},
      {"10.1.2.3/8", "10.200.0.1", true},  // host bits in the prefix do not matter
      {"10.0.0.0/8", "11.0.0.1", false},
      {"0.0.0.0/0", "192.0.2.1", true},
      {"192.0.2.7/32", "192.0.2.7", true},
      {"192.0.2.7/32", "192.0.2.8", false},
      // The length is decimal digits; leading zeros do not change it.
      {"10.0.0.0/08", "10.1.2.3", true},
      {"10.0.0.0/0008", "10.200.0.1", true},
      {"10.0.0.0/08", "11.0.0.1", false},
      {"192.0.2.7/032", "192.0.2.7", true},
      {"0.0.0.0/00", "192.0.2.1", true},
      {"10.0.0.0/000000000000000000000008", "10.9.9.9", true},
      {"10.0.0.0/033", "10.0.0.1", false},
      {"10.0.0.0/4294967304", "10.0.0.1", false},  // 2^32 + 8 must not wrap to 8
      {"10.0.0.0/", "10.0.0.1", false},
      {"10.0.0.0/+8", "10.0.0.1", false},
      {"10.0.0.0/-8", "10.0.0.1", false},
      {"10.0.0.0/ 8", "10.0.0.1", false},
      {"10.0.0.0/8 ", "10.0.0.1", false},
      {"10.0.0.0/0x8", "10.0.0.1", false},
      // The address is a plain dotted quad.
      {"010.0.0.0/8", "10.0.0.1", false},
      {"10.0.0/8", "10.0.0.1", false},
      {"10.0.0.256/8", "10.0.0.1", false},
      {"10.0.0.0", "10.0.0.1", false},  // no length: does not parse
      {"10.0.0.0/33", "10.0.0.1", false},
      {"not-a-prefix/8", "10.0.0.1", false},
      {"10.0.0.0/8/8", "10.0.0.1", false},
      // An IPv6 prefix never holds an IPv4 destination.
      {"fd00::/8", "10.0.0.1", false},
      {"fd00::/08", "10.0.0.1", false},
      {"::ffff:10.0.0.0/104", "10.1.2.3", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(core::DirectPrefix::Parse(c.prefix).Matches(c.dst), c.match) << c.prefix << " " << c.dst;
  }
  // An IPv6 prefix with leading zeros in its length parses too.
  const auto v6 = core::DirectPrefix::Parse("fd00::/0064");
  EXPECT_TRUE(v6.valid);
  EXPECT_EQ(v6.bits, 64);
}

}  // namespace
