/*
 * Text passes through one cleaning step, oneLineText(), before it is measured, elided or painted,
 * so the preferred size, the tool tip and the painted text agree. Nothing is cached: each paint
 * and each tool tip elides again at the current width and font.
 */
#include "gui/qt/ElidedLabel.h"

#include <QHelpEvent>
#include <QPainter>
#include <QStyle>
#include <QToolTip>

#include <algorithm>

namespace nexalis::gui::qt {

namespace {

constexpr QChar kEllipsis(0x2026);

bool IsControl(QChar c) {
  return c.category() == QChar::Other_Control || c == QChar::LineSeparator || c == QChar::ParagraphSeparator;
}

}  // namespace

ElidedLabel::ElidedLabel(QWidget* parent) : QLabel(parent) {
  setTextFormat(Qt::PlainText);
  setWordWrap(false);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
}

QString ElidedLabel::oneLineText() const {
  QString line = text();
  // Characters are swapped one for one, so "a\r\nb" becomes "a", two spaces and "b", with its
  // length unchanged.
  for (QChar& c : line) {
    if (IsControl(c)) c = QLatin1Char(' ');
  }
  return line;
}

QString ElidedLabel::shownText() const {
  // The margin comes off both sides, as in paintEvent(); a label narrower than its margins gives
  // 0, not a negative width.
  const int width = std::max(0, contentsRect().width() - 2 * margin());
  return fontMetrics().elidedText(oneLineText(), Qt::ElideRight, width);
}

QSize ElidedLabel::sizeHint() const {
  const QMargins margins = contentsMargins();
  const QFontMetrics metrics = fontMetrics();
  return QSize(metrics.horizontalAdvance(oneLineText()) + margins.left() + margins.right() + 2 * margin(),
               metrics.height() + margins.top() + margins.bottom() + 2 * margin());
}

QSize ElidedLabel::minimumSizeHint() const {
  const QMargins margins = contentsMargins();
  const QFontMetrics metrics = fontMetrics();
  return QSize(metrics.horizontalAdvance(kEllipsis) + margins.left() + margins.right() + 2 * margin(),
               metrics.height() + margins.top() + margins.bottom() + 2 * margin());
}

bool ElidedLabel::event(QEvent* event) {
  if (event->type() != QEvent::ToolTip) return QLabel::event(event);
  const QString tip = elidedToolTip();
  if (tip.isEmpty()) {
    QToolTip::hideText();
    // An ignored tool tip event is offered to the parent widget, which may have a tip of its own.
    event->ignore();
  } else {
    QToolTip::showText(static_cast<QHelpEvent*>(event)->globalPos(), tip, this);
  }
  return true;
}

void ElidedLabel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  drawFrame(&painter);
  QRect area = contentsRect().adjusted(margin(), margin(), -margin(), -margin());
  style()->drawItemText(&painter, area, static_cast<int>(alignment()), palette(), isEnabled(), shownText(),
                        foregroundRole());
}

}  // namespace nexalis::gui::qt
