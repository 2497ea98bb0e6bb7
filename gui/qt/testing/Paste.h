// Pasting into a field as a person does in the tests of the windows: the
// text on the clipboard, then the paste keys sent to the field. The
// clipboard gets its earlier text back, so no test leaves it changed.
#pragma once

#include <QApplication>
#include <QClipboard>
#include <QKeySequence>
#include <QString>
#include <QTest>
#include <QWidget>

namespace nexalis::gui::qt {

inline void PasteInto(QWidget* field, const QString& text) {
  QClipboard* clipboard = QApplication::clipboard();
  const QString saved = clipboard->text();
  clipboard->setText(text);
  field->setFocus();
  QTest::keySequence(field, QKeySequence::Paste);
  clipboard->setText(saved);
}

}  // namespace nexalis::gui::qt
