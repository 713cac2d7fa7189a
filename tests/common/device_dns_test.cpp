// Reading the name servers of the resolver file.
#include <gtest/gtest.h>

#include "common/device.h"
#include "device_fakes.h"

namespace {

using testutil::TempDir;

struct Fixture {
  // Declared before dev so that it already exists when dev's initializer calls Options(), which
  // asks it for the file path.
  TempDir dir{"resolv"};
  common::Device dev;
  // With create false the file is never written, which leaves the path absent for the missing-file
  // case.
  explicit Fixture(const std::string& body, bool create = true)
      : dev({}, std::make_shared<common::NetworkInfo>(), Options()) {
    if (create) dir.write("resolv.conf", body);
  }
  common::DeviceOptions Options() {
    common::DeviceOptions o;
    o.resolv_conf = dir.file("resolv.conf");
    return o;
  }
};

TEST(DeviceNameservers, Table) {
  const std::string longLine = "nameserver 10.0.0.1 " + std::string(5000, 'x') + "\n";
  // A line of exactly 4096 bytes before its line end; the part after the
  // buffer's worth is a line of its own.
  const std::string splitLine = "#" + std::string(4095, 'x') + "nameserver 10.0.0.2\n";
  struct Case {
    std::string name;
    std::string body;
    std::vector<std::string> leased;
    std::vector<std::string> want;
  };
  // Leased servers always come first and keep their duplicates; a tab or a double blank after the
  // keyword, a non-IPv4 shape or a leading '#' keeps a line out, while the shape check needs only
  // four dotted parts, not digits.
  const Case cases[] = {
      {"leased first, then the file's in file order",
       "nameserver 4.4.4.4\nnameserver 5.5.5.5\n",
       {"8.8.8.8", "1.1.1.1"},
       {"8.8.8.8", "1.1.1.1", "4.4.4.4", "5.5.5.5"}},
      {"leased duplicates stay, file duplicates and leased ones are dropped",
       "nameserver 1.1.1.1\nnameserver 4.4.4.4\nnameserver 4.4.4.4\n",
       {"1.1.1.1", "1.1.1.1"},
       {"1.1.1.1", "1.1.1.1", "4.4.4.4"}},
      {"tab or two blanks add nothing", "nameserver\t2.2.2.2\nnameserver  3.3.3.3\n", {}, {}},
      {"trailing comment after one blank", "nameserver 4.4.4.4 # office\n", {}, {"4.4.4.4"}},
      {"IPv6 and other shapes are skipped", "nameserver ::1\nnameserver fe80::1%eth0\nnameserver 1.2.3\n", {}, {}},
      {"four dotted parts are enough", "nameserver a.b.c.d\n", {}, {"a.b.c.d"}},
      {"comments, capitals and other keywords",
       "#nameserver 5.5.5.5\nNameserver 7.7.7.7\nnameservers 6.6.6.6\nsearch example\n",
       {},
       {"6.6.6.6"}},
      {"CRLF line ends and a last line without one",
       "nameserver 8.8.8.8\r\nnameserver 9.9.9.9",
       {},
       {"8.8.8.8", "9.9.9.9"}},
      {"a line over 4096 bytes comes in pieces", longLine + splitLine, {}, {"10.0.0.1", "10.0.0.2"}},
      {"empty file", "", {"1.1.1.1"}, {"1.1.1.1"}},
  };
  for (const auto& c : cases) {
    Fixture f(c.body);
    auto [got, err] = f.dev.getNameservers(c.leased);
    EXPECT_FALSE(err) << c.name;
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(DeviceNameservers, MissingFile) {
  Fixture f("", false);
  auto [got, err] = f.dev.getNameservers({"1.1.1.1"});
  // A missing file gives the open error with the full path and an empty list, which drops even the
  // leased server passed in.
  EXPECT_EQ(err.message(), "open " + f.dir.file("resolv.conf") + ": no such file or directory");
  EXPECT_TRUE(got.empty());
}

}  // namespace
