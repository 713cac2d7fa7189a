// The logging helpers of the tunnel code.
#include "common/logger.h"

#include <gtest/gtest.h>

#include "base/error.h"
#include "device_fakes.h"

namespace {

using tctest::LogCapture;

TEST(CommonLogger, HandsTheFirstValueOnAsTheMessage) {
  auto& cap = LogCapture::Get();
  cap.Take();
  common::LogError("set ip address success ", "10.8.0.2", 16);
  common::LogWarn("add route add %s %s fail %v", "10.1.0.0/16", "10.8.0.2", base::Error("exit status 1"));
  common::LogInfo("apply ", "Wi-Fi", " nameservers ", std::vector<std::string>{"1.1.1.1", "9.9.9.9"});
  common::LogDebug("100%% sure", 1);
  common::LogInfo(base::Error("alone"));
  EXPECT_EQ(cap.Take(), (std::vector<std::string>{
                            "[E] set ip address success  10.8.0.2 16",
                            "[W] add route add 10.1.0.0/16 10.8.0.2 fail exit status 1",
                            "[I] apply  Wi-Fi  nameservers  [1.1.1.1 9.9.9.9]",
                            "[D] 100% sure 1",  // "%%" makes it no format: " %v" is appended
                            "[I] alone",
                        }));
}

TEST(CommonLogger, ReportsThePositionInsideTheHelper) {
  // A helper that only passes its arguments on reports the position of that
  // call inside itself, not that of its own caller.
  auto& cap = LogCapture::Get();
  cap.Take();
  logs::beeLogger().SetLogFuncCallDepth(3);
  logs::beeLogger().EnableFuncCallDepth(true);
  common::LogError("boom");
  logs::beeLogger().EnableFuncCallDepth(false);
  logs::beeLogger().SetLogFuncCallDepth(2);
  auto lines = cap.Take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("[E] [logger.h:")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with("] boom")) << lines[0];
}

}  // namespace
