// Test support for menus: an entry found by its shown title.
#pragma once

#include <gtest/gtest.h>

#include <QAction>
#include <QMenu>
#include <QString>

namespace nexalis::gui::Testing {

// The menu's entry with the title; fails the test and answers null when
// there is none.
inline QAction* MenuEntry(QMenu* menu, const QString& text) {
  for (QAction* candidate : menu->actions()) {
    if (candidate->text() == text) return candidate;
  }
  ADD_FAILURE() << "no entry " << text.toStdString();
  return nullptr;
}

}  // namespace nexalis::gui::Testing
