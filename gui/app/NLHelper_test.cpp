#include "gui/app/NLHelper.h"

#include <gtest/gtest.h>

#include "gui/testing/FakePackageDatabase.h"
#include "gui/testing/FakePrivilegedRunner.h"

namespace nexalis::gui {
namespace {

using Testing::FakePackageDatabase;
using Testing::FakePrivilegedRunner;

// Every test starts and ends without a cached package list.
class NLHelperTest : public ::testing::Test {
 protected:
  NLHelperTest() { NLHelper::resetPackageCache(); }
  ~NLHelperTest() override { NLHelper::resetPackageCache(); }

  FakePackageDatabase database;
  ScopedPackageDatabase installDatabase{database};
};

TEST_F(NLHelperTest, PackageListIsReadOnceAndKept) {
  database.install("us.velmaric.pkg.nexalisd", "1.0");
  EXPECT_TRUE(NLHelper::isNexalisInstalled());
  database.remove("us.velmaric.pkg.nexalisd");
  EXPECT_TRUE(NLHelper::isNexalisInstalled());
  EXPECT_EQ(database.listQueries(), 1);
}

TEST_F(NLHelperTest, FakeRunnerRecordsSteps) {
  FakePrivilegedRunner runner;
  runner.setExitCode(PrivilegedStep::removeOldDriver, 42);
  EXPECT_EQ(NLHelper::executePrivilegedStep(PrivilegedStep::removeOldDriver, runner), 42);
  EXPECT_EQ(runner.steps(), std::vector<PrivilegedStep>{PrivilegedStep::removeOldDriver});
}

}  // namespace
}  // namespace nexalis::gui
