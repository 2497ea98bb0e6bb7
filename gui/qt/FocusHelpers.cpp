/*
 * The conditional helpers request focus, then read the window's focusWidget(), which can name the
 * field even while that window is inactive; a null field is ignored.
 */
#include "gui/qt/FocusHelpers.h"

namespace nexalis::gui::qt {

bool becomeFirstResponderIf(QLineEdit* field, const std::function<bool(const QString&)>& predicate) {
  if (!field || !predicate(field->text())) return false;
  field->setFocus(Qt::OtherFocusReason);
  return field->window()->focusWidget() == field;
}

bool becomeFirstResponderIfEmpty(QLineEdit* field) {
  return becomeFirstResponderIf(field, [](const QString& text) { return text.isEmpty(); });
}

void indicateError(QLineEdit* field) {
  if (field) field->setFocus(Qt::OtherFocusReason);
}

}  // namespace nexalis::gui::qt
