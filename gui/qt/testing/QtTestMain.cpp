// The main of the Qt test program: one QApplication for the whole run, on the
// offscreen platform (no display needed) unless the environment names
// another, with a fixed font; the process-state keeper around each test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QFont>
#include <cstdlib>

#include "tests/support/ProcessState.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleMock(&argc, argv);
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication app(argc, argv);
  QApplication::setFont(QFont("DejaVu Sans", 10));
  nexalis::Testing::InstallProcessStateKeeper();
  return RUN_ALL_TESTS();
}
