/*
 * Checks the IP header accessors of Packet: the version from the first byte's high nibble, an IPv4
 * destination built from bytes 16 to 19, and whether a buffer is too short or not IPv4. Truncated
 * then compares the header's length field with the bytes held.
 */
#include "common/packet.h"

#include <gtest/gtest.h>

#include <vector>

namespace common {
namespace {

TEST(PacketTest, VersionInvalidAndDst) {
  std::vector<uint8_t> v4(20, 0);
  v4[0] = 0x45;
  v4[16] = 10, v4[17] = 0, v4[18] = 0, v4[19] = 1;
  EXPECT_EQ(Packet(v4).Version(), 4);
  EXPECT_FALSE(Packet(v4).Invalid());
  EXPECT_EQ(Packet(v4).Dst(), "10.0.0.1");

  v4[16] = 255, v4[17] = 100, v4[18] = 9, v4[19] = 0;
  EXPECT_EQ(Packet(v4).Dst(), "255.100.9.0");

  std::vector<uint8_t> v6(20, 0);
  v6[0] = 0x60;
  EXPECT_EQ(Packet(v6).Version(), 6);
  EXPECT_TRUE(Packet(v6).Invalid());

  std::vector<uint8_t> short19(19, 0x45);
  EXPECT_TRUE(Packet(short19).Invalid());
  EXPECT_TRUE(Packet({}).Invalid());  // never indexed
}

// A read that cut a packet short shows in its header's length field.
TEST(Packet, Truncated) {
  struct Case {
    const char* name;
    uint8_t first;
    size_t size, lengthField;  // IPv4: total length; IPv6: payload length
    bool truncated;
  };
  const Case cases[] = {
      {"IPv4 whole", 0x45, 1500, 1500, false},  {"IPv4 with trailing bytes", 0x45, 64, 60, false},
      {"IPv4 cut", 0x45, 2048, 3028, true},     {"IPv6 whole", 0x60, 1280, 1240, false},
      {"IPv6 cut", 0x60, 2048, 2968, true},     {"IPv4 header only partly there", 0x45, 19, 3000, false},
      {"other version", 0x50, 64, 3000, false},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> p(c.size, 0);
    p[0] = c.first;
    // The length field sits at offset 4 for IPv6 and at 2 otherwise. IPv6 counts only the payload,
    // so 1240 plus the 40-byte header exactly fills 1280 bytes, while 2968 plus 40 exceeds 2048.
    const size_t at = c.first >> 4 == 6 ? 4 : 2;
    if (p.size() > at + 1) p[at] = uint8_t(c.lengthField >> 8), p[at + 1] = uint8_t(c.lengthField);
    EXPECT_EQ(Packet(p).Truncated(), c.truncated) << c.name;
  }
}

}  // namespace
}  // namespace common
