// The command runner and the default-gateway lookup.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "../testutil/testutil.h"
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
  // Combined output keeps stdout and stderr in the order written. A non-zero exit is reported as
  // "exit status N" while the output is still returned, and Discard returns no output but still
  // reports the status. A SIGKILL gives "signal: killed". The printf case passes each word as its
  // own argument with no shell, so "a b" stays one word and "$HOME" and "*" stay literal.
  const Case cases[] = {
      {"both streams captured together",
       "sh",
       {"-c", "echo out; echo err >&2; echo out2"},
       Output::kCombined,
       "out\nerr\nout2\n",
       ""},
      {"non-zero status", "sh", {"-c", "echo failing; exit 3"}, Output::kCombined, "failing\n", "exit status 3"},
      {"discarded output", "sh", {"-c", "echo out; echo err >&2; exit 1"}, Output::kDiscard, "", "exit status 1"},
      {"words reach the program unchanged, no shell",
       "printf",
       {"%s|%s|%s", "a b", "$HOME", "*"},
       Output::kCombined,
       "a b|$HOME|*",
       ""},
      {"killed by a signal", "sh", {"-c", "kill -9 $$"}, Output::kCombined, "", "signal: killed"},
      {"missing from the search path",
       "tc-no-such-command",
       {},
       Output::kCombined,
       "",
       "exec: \"tc-no-such-command\": executable file not found in $PATH"},
  };
  for (const auto& c : cases) {
    auto r = RunCommand(c.program, c.args, c.output);
    EXPECT_EQ(r.output, c.wantOutput) << c.name;
    EXPECT_EQ(r.err.message(), c.wantErr) << c.name;
  }
}

TEST(CommandRunner, StandardInputIsEmpty) {
  // cat ends at once because its input is empty, so only "end" is printed; input from the test
  // process never reaches the child.
  auto r = RunCommand("sh", {"-c", "cat; echo end"}, Output::kCombined);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.output, "end\n");
}

// A search path element that is empty, "." or otherwise relative names the
// working folder (or a folder below it): a program found there is refused,
// never run. A planted "ifconfig" tells whether it ran.
TEST(CommandRunner, NeverRunsAProgramFoundRelativeToTheWorkingFolder) {
  const testutil::TempDir tmp("cmd");
  const fs::path dir = tmp.path();
  fs::create_directories(dir / "sub");
  fs::create_directories(dir / "bin");
  // Each planted script creates "<its own path>.ran" through $0, so the marker shows which copy
  // ran.
  for (const char* where : {"ifconfig", "sub/ifconfig", "bin/ifconfig"}) {
    std::ofstream(dir / where) << "#!/bin/sh\necho ran > \"$0.ran\"\n";
    fs::permissions(dir / where, fs::perms::owner_all);
  }
  const fs::path before = fs::current_path();
  // Relative PATH elements are taken against this folder; the previous folder is put back at the
  // end.
  fs::current_path(dir);
  const std::string bin = (dir / "bin").string();
  const std::string refused = "exec: \"ifconfig\": cannot run executable found relative to current directory";
  struct Case {
    std::string path, err, ran;  // ran: the planted copy that ran, if any
  };
  // An empty PATH as a whole searches nothing and gives "not found". An empty or relative element
  // that holds ifconfig is refused, even when a later absolute element would also have it
  // ("./sub:" + bin). A relative element without the program is passed over ("empty-dir"), and one
  // after the absolute match is never reached (bin + ":.").
  const Case cases[] = {
      {"", "exec: \"ifconfig\": executable file not found in $PATH", ""},
      {":/nonexistent", refused, ""},
      {"/nonexistent:", refused, ""},
      {".", refused, ""},
      {"sub", refused, ""},
      {"./sub:" + bin, refused, ""},
      {"empty-dir:" + bin, "", "bin"},
      {bin + ":.", "", "bin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("PATH=" + c.path);
    testutil::ScopedEnv path("PATH", c.path);
    auto r = RunCommand("ifconfig", {}, Output::kCombined);
    EXPECT_EQ(r.err.message(), c.err);
    // Every marker is checked and removed in each case, so a run in one case cannot show up in the
    // next.
    for (const std::string where : {".", "sub", "bin"}) {
      const fs::path marker = dir / where / "ifconfig.ran";
      EXPECT_EQ(fs::exists(marker), c.ran == where) << where;
      fs::remove(marker);
    }
  }
  fs::current_path(before);
}

// The fixture writes a route table into its own temporary folder and returns the file's path for
// DefaultGateway.
class GatewayTable : public ::testing::Test {
 protected:
  std::string Write(const std::string& body) {
    dir_.write("route", body);
    return dir_.file("route");
  }
  const testutil::TempDir dir_{"gw"};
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
  // A file with no heading and no rows gives the same error as a table without a gateway.
  EXPECT_EQ(DefaultGateway(Write("")).err.message(), "no gateway found");
}

TEST_F(GatewayTable, UnreadableTable) {
  auto p = dir_.file("missing");
  // A file that cannot be opened gives an error naming the "open" step and the path.
  EXPECT_EQ(DefaultGateway(p).err.message(), "open " + p + ": no such file or directory");
}

}  // namespace
