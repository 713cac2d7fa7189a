// What decoding a large JSON text costs in memory, and that the memory goes
// back afterwards. Measured on the process's own resident set (its peak is
// reset first), so only glibc builds without a sanitizer's allocator count.
#include <gtest/gtest.h>

#include <string>

#include "../testutil/testutil.h"
#include "base/json.h"

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Resets the peak to the current resident set.
bool ResetPeak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

struct Small {
  std::string name;
  static constexpr auto Fields() { return std::make_tuple(base::Field("Name", "name", &Small::name)); }
};

TEST(JsonMemory, LargeObjectCostsASmallMultipleOfItsTextAndIsGivenBack) {
  if (kSanitized) GTEST_SKIP() << "a sanitizer's allocator keeps freed memory on purpose";
  // 700 000 members the record does not know, as a caller could send them.
  std::string text = "{";
  for (int i = 0; i < 700000; ++i) text += "\"key" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  text += "\"name\":\"last\"}";
  ASSERT_TRUE(ResetPeak());
  const size_t before = testutil::StatusBytes("VmRSS");
  {
    Small s;
    ASSERT_FALSE(base::DecodeJson(text, s));
    EXPECT_EQ(s.name, "last");
  }
  const size_t peak = testutil::StatusBytes("VmHWM") - before;
  const size_t after = testutil::StatusBytes("VmRSS") > before ? testutil::StatusBytes("VmRSS") - before : 0;
  EXPECT_LT(peak, 5 * text.size()) << "text " << text.size() << " bytes, peak " << peak;
  EXPECT_LT(after, 8u << 20) << "still held after decoding: " << after;
}

}  // namespace
