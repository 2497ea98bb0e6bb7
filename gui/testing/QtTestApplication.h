// The one QApplication of a widget test program: the one the program's main
// made, or one made on first use on the offscreen platform (unless the
// environment names another), with a fixed font so drawn sizes do not depend
// on the machine's settings.
#pragma once

#include <QApplication>
#include <QFont>

namespace nexalis::gui::Testing {

inline QApplication& qtTestApplication() {
  if (auto* existing = qobject_cast<QApplication*>(QCoreApplication::instance())) return *existing;
  static int argc = 1;
  static char name[] = "nx_gui_qt_tests";
  static char* argv[] = {name, nullptr};
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  static QApplication* app = [] {
    auto* made = new QApplication(argc, argv);
    QApplication::setFont(QFont("DejaVu Sans", 10));
    return made;
  }();
  return *app;
}

}  // namespace nexalis::gui::Testing
