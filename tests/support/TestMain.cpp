// The main of every test program: GoogleTest with the process-state keeper,
// so each test starts from the state a fresh process would give it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/ProcessState.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleMock(&argc, argv);
  nexalis::Testing::InstallProcessStateKeeper();
  return RUN_ALL_TESTS();
}
