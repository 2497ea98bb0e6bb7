// Moving the keyboard focus to a text field: when its text meets a
// condition (the first empty field of a form), or because its text is in
// error.
#pragma once

#include <QLineEdit>
#include <functional>

namespace nexalis::gui::qt {

// When the predicate holds for the field's text, gives the field the focus
// and answers whether it took it (it is its window's focus widget now);
// otherwise answers false.
bool becomeFirstResponderIf(QLineEdit* field, const std::function<bool(const QString&)>& predicate);
bool becomeFirstResponderIfEmpty(QLineEdit* field);
// The focus moves to the field in error.
void indicateError(QLineEdit* field);

}  // namespace nexalis::gui::qt
