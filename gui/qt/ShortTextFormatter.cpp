#include "gui/qt/ShortTextFormatter.h"

#include <QTextBoundaryFinder>

namespace nexalis::gui::qt {

ShortTextFormatter::ShortTextFormatter(QObject* parent) : QValidator(parent) {}

int ShortTextFormatter::characterCount(const QString& text) {
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
  int count = 0;
  while (finder.toNextBoundary() != -1) ++count;
  return count;
}

bool ShortTextFormatter::isPartialStringValid(const QString& text) const {
  // A UTF-16 unit is at most three bytes of UTF-8 (a pair of them four).
  if (maxBytes_ / 3 < text.size() && text.toUtf8().size() > maxBytes_) return false;
  // Cheap first: a text of no more UTF-16 units than the limit cannot have
  // more characters.
  if (text.size() <= maxLength_) return true;
  return characterCount(text) <= maxLength_;
}

QValidator::State ShortTextFormatter::validate(QString& input, int&) const {
  return isPartialStringValid(input) ? Acceptable : Invalid;
}

}  // namespace nexalis::gui::qt
