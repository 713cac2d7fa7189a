// The command runner and the default-gateway lookup.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/netcfg/command.h"
#include "platform/netcfg/gateway.h"

namespace {

namespace fs = std::filesystem;
using platform::netcfg::DefaultGateway;
using platform::netcfg::Output;
using platform::netcfg::RunCommand;

TEST(CommandRunner, OutcomesAndTexts) {
  struct Case {
    const char* name;
    std::string program;
    std::vector<std::string> args;
    Output output;
    std::string wantOutput;
    std::string wantErr;
  };
  const Case cases[] = {
      {"both streams captured together", "sh", {"-c", "echo out; echo err >&2; echo out2"}, Output::kCombined,
       "out\nerr\nout2\n", ""},
      {"non-zero status", "sh", {"-c", "echo failing; exit 3"}, Output::kCombined, "failing\n", "exit status 3"},
      {"discarded output", "sh", {"-c", "echo out; echo err >&2; exit 1"}, Output::kDiscard, "", "exit status 1"},
      {"words reach the program unchanged, no shell", "printf", {"%s|%s|%s", "a b", "$HOME", "*"},
       Output::kCombined, "a b|$HOME|*", ""},
      {"killed by a signal", "sh", {"-c", "kill -9 $$"}, Output::kCombined, "", "signal: killed"},
      {"missing from the search path", "tc-no-such-command", {}, Output::kCombined, "",
       "exec: \"tc-no-such-command\": executable file not found in $PATH"},
  };
  for (const auto& c : cases) {
    auto r = RunCommand(c.program, c.args, c.output);
    EXPECT_EQ(r.output, c.wantOutput) << c.name;
    EXPECT_EQ(r.err.message(), c.wantErr) << c.name;
  }
}

TEST(CommandRunner, StandardInputIsEmpty) {
  auto r = RunCommand("sh", {"-c", "cat; echo end"}, Output::kCombined);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.output, "end\n");
}

class GatewayTable : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tc-gw-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Write(const std::string& body) {
    auto p = (dir_ / "route").string();
    std::ofstream(p) << body;
    return p;
  }
  fs::path dir_;
};

constexpr const char* kHeading =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

TEST_F(GatewayTable, FirstRouteWithAGateway) {
  auto p = Write(std::string(kHeading) +
                 "eth0\t000200C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
                 "eth0\t00000000\t010200C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
                 "eth1\t00000000\t0100000A\t0003\t0\t0\t0\t00000000\t0\t0\t0\n");
  auto [gw, err] = DefaultGateway(p);
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(gw, "192.0.2.1");
}

TEST_F(GatewayTable, NoRouteWithAGateway) {
  auto p = Write(std::string(kHeading) + "eth0\t000200C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n");
  EXPECT_EQ(DefaultGateway(p).err.message(), "no gateway found");
  EXPECT_EQ(DefaultGateway(Write("")).err.message(), "no gateway found");
}

TEST_F(GatewayTable, UnreadableTable) {
  auto p = (dir_ / "missing").string();
  EXPECT_EQ(DefaultGateway(p).err.message(), "open " + p + ": no such file or directory");
}

}  // namespace
