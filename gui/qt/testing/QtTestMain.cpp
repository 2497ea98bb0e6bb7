// The main of the Qt test program: one QApplication on the offscreen
// platform (no display needed) for the whole run, the process-state keeper
// around each test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>

#include "tests/support/ProcessState.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleMock(&argc, argv);
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  nexalis::Testing::InstallProcessStateKeeper();
  return RUN_ALL_TESTS();
}
