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

}  // namespace
}  // namespace common
