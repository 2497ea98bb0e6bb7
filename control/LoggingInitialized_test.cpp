// The controller's start attaches its own log file only when the hosting
// program has set up no logging (Logging::Initialized). Once any test of a
// program has set a level the answer stays true, so the check runs in a
// fresh copy of this test program.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "common/core/Logging.h"
#include "tests/support/ChildProcess.h"

namespace nexalis::Core::Logging {
namespace {

constexpr const char* kChildVariable = "NX_CONTROL_LOGGING_CHILD";  // "level" or "writer"
constexpr auto kChildLimit = std::chrono::seconds(60);
constexpr int kProbeChannel = 4242;  // a channel no code of the library uses

class NullWriter : public Writer {
 public:
  void VLog(int, const char*, const char*, va_list) override {}
};

TEST(LoggingInitializedTest, FalseUntilALevelOrAWriterIsSet) {
  if (const char* step = std::getenv(kChildVariable)) {
    // The fresh process: nothing has set up logging yet.
    EXPECT_FALSE(Initialized());
    if (std::string(step) == "level") {
      SetLevel(kInfo, kProbeChannel);
    } else {
      static NullWriter writer;  // writers live to the end of the process
      AddWriter(&writer, kProbeChannel);
    }
    EXPECT_TRUE(Initialized());
    return;
  }
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
  for (const char* step : {"level", "writer"}) {
    SCOPED_TRACE(step);
    const Testing::ProgramRun run =
        Testing::RunProgram("/proc/self/exe", {filter}, kChildLimit, {{kChildVariable, step}});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
  }
}

}  // namespace
}  // namespace nexalis::Core::Logging
