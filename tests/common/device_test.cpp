// The device's command lines, their order and failures, with recording
// stand-ins on PATH and an in-memory interface.
#include "common/device.h"

#include <gtest/gtest.h>

#include "device_fakes.h"

namespace {

using common::NetworkInfo;
using tctest::FakeOpener;
using tctest::FakeTools;
using tctest::LogCapture;
using tctest::ScopedEnv;
using testutil::TempDir;

// The first line of the listing file that FakeTools writes. As Dns() below expects, the device
// asks -getinfo for it like any service name.
constexpr const char* kHeading = "An asterisk (*) denotes that a network service is disabled.";
using Env = tctest::FakeEnv;
using tctest::kRouteHead;
using tctest::TestLease;

// Concatenates groups of expected command lines in the order given. Order matters because each
// case compares the whole call log with EXPECT_EQ.
std::vector<std::string> Join(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const std::vector<std::string> kAddress = {"ifconfig utun0 10.8.0.2/16 10.8.0.2 mtu 1400",
                                           "route add 10.8.0.0/16 10.8.0.2"};
const std::vector<std::string> kHalves = {"route delete 0.0.0.0/1 10.8.0.2", "route add 0.0.0.0/1 10.8.0.2",
                                          "route delete 128.0.0.0/1 10.8.0.2", "route add 128.0.0.0/1 10.8.0.2"};
// Each excluded address is deleted and then added through the default gateway from the fake route
// table. The Gateway field 010200C0 is read as a little-endian hex value, so its bytes C0 00 02 01
// give 192.0.2.1.
const std::vector<std::string> kExclude = {"route delete 203.0.113.7 192.0.2.1", "route add 203.0.113.7 192.0.2.1"};
std::vector<std::string> Dns(const std::string& servers) {
  return {"networksetup -listallnetworkservices", std::string("networksetup -getinfo ") + kHeading,
          "networksetup -getinfo Wi-Fi", "networksetup -getinfo ", "networksetup -setdnsservers Wi-Fi" + servers};
}

// Expected lines must appear in the log in this order (others may come between).
void ExpectLogInOrder(const std::vector<std::string>& got, const std::vector<std::string>& want,
                      const std::string& name) {
  // Greedy subsequence match: each log line can advance at most one expected entry, and entries
  // match as substrings. An empty `want` always passes; on failure only the first unmatched entry
  // is reported.
  size_t i = 0;
  for (const auto& line : got) {
    if (i < want.size() && line.find(want[i]) != std::string::npos) ++i;
  }
  if (i < want.size()) {
    std::string all;
    for (const auto& l : got) all += "  " + l + "\n";
    ADD_FAILURE() << name << ": log line not found in order: " << want[i] << "\nlog:\n" << all;
  }
}

// Each case runs NewDevice in a fresh environment. It checks the exact command lines, the error
// text (empty means success) and that the expected log lines appear in order.
TEST(DeviceCommands, CreationTable) {
  struct Case {
    std::string name;
    std::shared_ptr<NetworkInfo> lease;
    std::vector<std::string> exclude;
    std::vector<std::string> fail;  // command lines that exit 1
    std::function<void(Env&)> prepare;
    std::vector<std::string> wantCalls;
    std::string wantErr;
    std::vector<std::string> wantLog;
  };
  // A marker only: the real message holds the per-case temporary path, so the loop swaps it in
  // once the Env exists.
  const std::string resolvMissing = "resolv.conf missing";
  std::vector<Case> cases = {
      {"default route split into halves, delete of a missing half logged",
       TestLease({"0.0.0.0/0"}),
       {"203.0.113.7"},
       {"route delete 0.0.0.0/1 10.8.0.2"},
       nullptr,
       Join({kAddress, kExclude, kHalves, Dns(" 1.1.1.1 9.9.9.9")}),
       "",
       {"[I] set ip address success  10.8.0.2 16", "[I] add exclude route success  [203.0.113.7]",
        "[W] add route add 0.0.0.0/0 10.8.0.2 fail exit status 1", "[I] add routes success  [0.0.0.0/0]",
        "[D] will apply nameservers to service  Wi-Fi IP address: 192.168.1.5",
        "[I] apply  Wi-Fi  nameservers  [1.1.1.1 9.9.9.9]", "[I] set dns success  [1.1.1.1]"}},
      {"prefix length 0 makes the subnet route the split default route",
       TestLease({}, {"1.1.1.1"}, 0),
       {},
       {},
       nullptr,
       Join({{"ifconfig utun0 10.8.0.2/0 10.8.0.2 mtu 1400"}, kHalves, Dns(" 1.1.1.1 9.9.9.9")}),
       "",
       {"[I] add exclude route success  []", "[I] add routes success  []"}},
      {"other texts for a default route go to one add unchanged",
       TestLease({"0.0.0.0/00", " 0.0.0.0/0", "10.1.0.0/16"}),
       {},
       {},
       nullptr,
       Join({kAddress,
             {"route add 0.0.0.0/00 10.8.0.2", "route add  0.0.0.0/0 10.8.0.2", "route add 10.1.0.0/16 10.8.0.2"},
             Dns(" 1.1.1.1 9.9.9.9")}),
       "",
       {}},
      {"failing commands are logged and the next one runs",
       TestLease({"10.1.0.0/16", "10.2.0.0/16"}),
       {"203.0.113.7", "203.0.113.8"},
       {"route add 203.0.113.7 192.0.2.1", "route add 10.1.0.0/16 10.8.0.2",
        "networksetup -setdnsservers Wi-Fi 1.1.1.1 9.9.9.9"},
       nullptr,
       Join({kAddress,
             kExclude,
             {"route delete 203.0.113.8 192.0.2.1", "route add 203.0.113.8 192.0.2.1", "route add 10.1.0.0/16 10.8.0.2",
              "route add 10.2.0.0/16 10.8.0.2"},
             Dns(" 1.1.1.1 9.9.9.9")}),
       "",
       {"[W] route  203.0.113.7 192.0.2.1 fail  exit status 1 boom",
        "[I] add exclude route success  [203.0.113.7 203.0.113.8]",
        "[W] add route add 10.1.0.0/16 10.8.0.2 fail exit status 1",
        "[W] apply Wi-Fi nameservers [1.1.1.1 9.9.9.9] fail: exit status 1 boom", "[I] set dns success  [1.1.1.1]"}},
      {"ifconfig missing from the search path",
       TestLease({"10.1.0.0/16"}),
       {"203.0.113.7"},
       {},
       [](Env& e) { e.tools.Remove("ifconfig"); },
       {},
       "set ip address fail: exec: \"ifconfig\": executable file not found in $PATH",
       {"[W] device utun0 close"}},
      {"ifconfig failing",
       TestLease({"10.1.0.0/16"}),
       {},
       {"ifconfig utun0 10.8.0.2/16 10.8.0.2 mtu 1400"},
       nullptr,
       {"ifconfig utun0 10.8.0.2/16 10.8.0.2 mtu 1400"},
       "set ip address fail: exit status 1",
       {"[W] device utun0 close"}},
      {"no gateway found before any route of the excluded addresses",
       TestLease({"10.1.0.0/16"}),
       {"203.0.113.7"},
       {},
       [](Env& e) { e.dir.write("route", kRouteHead); },
       kAddress,
       "no gateway found",
       {"[I] set ip address success  10.8.0.2 16", "[W] device utun0 close"}},
      {"resolver file missing: address and routes stay, no networksetup",
       TestLease({"10.1.0.0/16"}),
       {"203.0.113.7"},
       {},
       [](Env& e) { std::filesystem::remove(e.dir.file("resolv.conf")); },
       Join({kAddress, kExclude, {"route add 10.1.0.0/16 10.8.0.2"}}),
       resolvMissing,
       {"[I] add routes success  [10.1.0.0/16]", "[W] device utun0 close"}},
      {"service listing failing",
       TestLease(),
       {},
       {"networksetup -listallnetworkservices"},
       nullptr,
       Join({kAddress, {"networksetup -listallnetworkservices"}}),
       "exit status 1",
       {"[W] device utun0 close"}},
      {"no leased servers and no usable resolver line: the service name alone",
       TestLease({}, {}),
       {},
       {},
       [](Env& e) { e.dir.write("resolv.conf", "# nothing\nnameserver ::1\n"); },
       Join({kAddress, Dns("")}),
       "",
       {"[I] apply  Wi-Fi  nameservers  []", "[I] set dns success  []"}},
      {"two address lines set a service twice; only listed services are asked",
       TestLease(),
       {},
       {},
       [](Env& e) {
         // No heading and no trailing newline, so only Ethernet and Wi-Fi are asked for their
         // info.
         e.tools.dir().write("services", "Ethernet\nWi-Fi");
         // Two "IP address" lines make Ethernet count twice, so its -setdnsservers runs twice.
         e.tools.dir().write("info-Ethernet", "IP address: 10.0.0.5\nIP address: 10.0.0.6\n");
         // "IP address: none" still counts as an address line; the subnet mask line plays no part.
         e.tools.dir().write("info-Wi-Fi", "IP address: none\nSubnet mask: 255.0.0.0\n");
       },
       Join({kAddress,
             {"networksetup -listallnetworkservices", "networksetup -getinfo Ethernet", "networksetup -getinfo Wi-Fi",
              "networksetup -setdnsservers Ethernet 1.1.1.1 9.9.9.9",
              "networksetup -setdnsservers Ethernet 1.1.1.1 9.9.9.9",
              "networksetup -setdnsservers Wi-Fi 1.1.1.1 9.9.9.9"}}),
       "",
       {"[D] will apply nameservers to service  Ethernet IP address: 10.0.0.5",
        "[D] will apply nameservers to service  Ethernet IP address: 10.0.0.6",
        "[D] will apply nameservers to service  Wi-Fi IP address: none"}},
      {"lease values beginning with \"-\" never reach a command",
       [] {
         auto l = TestLease({"-net", "10.2.0.0/16"}, {"-1.1.1.1", "8.8.8.8"});
         return l;
       }(),
       {"-x", "203.0.113.7"},
       {},
       nullptr,
       Join({kAddress, kExclude, {"route add 10.2.0.0/16 10.8.0.2"}, Dns(" 8.8.8.8 9.9.9.9")}),
       "",
       {"[W] refuse command argument \"-x\": begins with \"-\"",
        "[W] refuse command argument \"-net\": begins with \"-\"",
        "[W] refuse command argument \"-1.1.1.1\": begins with \"-\"", "[I] set dns success  [-1.1.1.1 8.8.8.8]"}},
      {"a tunnel address beginning with \"-\" fails the address step",
       [] {
         auto l = TestLease();
         l->Ip = "-10.8.0.2";
         return l;
       }(),
       {},
       {},
       nullptr,
       {},
       "set ip address fail: refuse command argument \"-10.8.0.2/16\": begins with \"-\"",
       {"[W] device utun0 close"}},
  };

  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    // An empty list writes an empty fail.list, which matches no command line.
    env.tools.Fail(c.fail);
    if (c.prepare) c.prepare(env);
    auto [dev, err] = common::NewDevice(c.exclude, c.lease, env.Options());
    // Replaces the marker with the open error for this case's resolver path.
    if (c.wantErr == resolvMissing) c.wantErr = "open " + env.dir.file("resolv.conf") + ": no such file or directory";
    EXPECT_EQ(err.message(), c.wantErr);
    // A device comes back exactly when no error is expected.
    EXPECT_EQ(dev == nullptr, !c.wantErr.empty());
    EXPECT_EQ(env.tools.Calls(), c.wantCalls);
    ExpectLogInOrder(LogCapture::Get().Take(), c.wantLog, c.name);
    // After Close and reset, no FakeInterface may stay open. A failed creation must therefore
    // close the interface it opened, which it logs as "device utun0 close".
    if (dev) dev->Close();
    dev.reset();
    EXPECT_EQ(env.opener.live.load(), 0) << "an interface stayed open";
  }
}

// AddRouteToDefault reads the route table at call time. After the table is rewritten, 0100000A is
// read the same way as 10.0.0.1.
TEST(DeviceCommands, RefreshOfExcludedRoutesUsesTheGatewayOfThatMoment) {
  Env env;
  auto [dev, err] = common::NewDevice({"203.0.113.7"}, TestLease(), env.Options());
  ASSERT_FALSE(err) << err.message();
  env.tools.ClearCalls();
  env.dir.write("route", std::string(kRouteHead) + "eth1\t00000000\t0100000A\t0003\t0\t0\t0\t00000000\t0\t0\t0\n");
  // Each address gets its own delete-then-add pair, in the order given.
  EXPECT_FALSE(dev->AddRouteToDefault({"203.0.113.7", "203.0.113.8"}));
  EXPECT_EQ(env.tools.Calls(),
            (std::vector<std::string>{"route delete 203.0.113.7 10.0.0.1", "route add 203.0.113.7 10.0.0.1",
                                      "route delete 203.0.113.8 10.0.0.1", "route add 203.0.113.8 10.0.0.1"}));
  env.tools.ClearCalls();
  env.dir.write("route", kRouteHead);
  // An empty table fails before any command runs, so the call log stays empty.
  EXPECT_EQ(dev->AddRouteToDefault({"203.0.113.7"}).message(), "no gateway found");
  EXPECT_TRUE(env.tools.Calls().empty());
  dev->Close();
}

// Units 0 to 6 are busy. Each failed open logs one error line and is followed by one pause, so the
// device ends up on utun7.
TEST(DeviceOpening, FirstFreeNumberAfterLoggedFailures) {
  Env env;
  env.opener.busy = {0, 1, 2, 3, 4, 5, 6};
  auto [dev, err] = common::NewDevice({}, TestLease(), env.Options());
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(env.opener.pauses.load(), 7);
  auto log = LogCapture::Get().Take();
  int errors = 0;
  for (const auto& l : log) errors += l.starts_with("[E] ");
  EXPECT_EQ(errors, 7);
  ExpectLogInOrder(log, {"[E] create utun0: device or resource busy", "[E] create utun6: device or resource busy"},
                   "opening");
  // The address step uses the number that was finally opened.
  EXPECT_EQ(env.tools.Calls().front(), "ifconfig utun7 10.8.0.2/16 10.8.0.2 mtu 1400");
  dev->Close();
}

// Creation tries 50 numbers, 0 to 49. With all of them busy it pauses and logs once per number,
// then fails without running any command.
TEST(DeviceOpening, AllFiftyBusy) {
  Env env;
  for (int i = 0; i < 50; ++i) env.opener.busy.insert(i);
  auto [dev, err] = common::NewDevice({}, TestLease(), env.Options());
  EXPECT_EQ(dev, nullptr);
  EXPECT_EQ(err.message(), "fail to create tun");
  EXPECT_EQ(env.opener.pauses.load(), 50);
  int errors = 0;
  for (const auto& l : LogCapture::Get().Take()) errors += l.starts_with("[E] ");
  EXPECT_EQ(errors, 50);
  EXPECT_TRUE(env.tools.Calls().empty());
}

// Reset tries only units 0 to 9 and logs no error for a busy one. When all ten fail, the old
// interface is already closed, so writes fail with utun0's closed error.
TEST(DeviceOpening, ResetAllTenBusyIsSilentAndBroken) {
  Env env;
  auto [dev, err] = common::NewDevice({}, TestLease(), env.Options());
  ASSERT_FALSE(err) << err.message();
  // Counts only the pauses of the reset.
  env.opener.pauses = 0;
  for (int i = 0; i < 10; ++i) env.opener.busy.insert(i);
  LogCapture::Get().Take();
  EXPECT_EQ(dev->Reset(dev->Generation()).message(), "fail to create tun");
  EXPECT_EQ(env.opener.pauses.load(), 10);
  for (const auto& l : LogCapture::Get().Take()) {
    EXPECT_FALSE(l.starts_with("[E] ")) << l;
  }
  std::vector<uint8_t> packet = {0x45, 0, 0, 20};
  EXPECT_EQ(dev->Write(packet).err.message(), "write utun0: file already closed");
  dev->Close();
  ExpectLogInOrder(LogCapture::Get().Take(), {"[W] device utun0 close"}, "close after a failed reset");
  // Close after the failed reset still logs utun0's close, and nothing stays open.
  EXPECT_EQ(env.opener.live.load(), 0);
}

// With the resolver file removed, the reset opens and configures a new interface and then fails at
// the DNS step. It returns the open error and logs it with the leased servers.
TEST(DeviceOpening, ResetDnsFailureIsLoggedAndClosesTheNewInterface) {
  Env env;
  auto [dev, err] = common::NewDevice({}, TestLease(), env.Options());
  ASSERT_FALSE(err) << err.message();
  std::filesystem::remove(env.dir.file("resolv.conf"));
  LogCapture::Get().Take();
  auto rerr = dev->Reset(dev->Generation());
  std::string want = "open " + env.dir.file("resolv.conf") + ": no such file or directory";
  EXPECT_EQ(rerr.message(), want);
  ExpectLogInOrder(LogCapture::Get().Take(), {"[W] set dns fail: " + want + " [1.1.1.1]"}, "reset");
  // Zero here, before Close, means the reset closed both the old interface and the new one.
  EXPECT_EQ(env.opener.live.load(), 0);
  dev->Close();
}

}  // namespace
