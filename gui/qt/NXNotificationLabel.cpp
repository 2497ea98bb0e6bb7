#include "gui/qt/NXNotificationLabel.h"

#include <QFontMetrics>
#include <QMouseEvent>
#include <QResizeEvent>

#include "gui/app/Workspace.h"

namespace nexalis::gui::qt {
namespace {

// The longest run of whole words of the one-line text that fits the width
// with "…" after it; a first word too wide on its own is cut inside.
QString elideAtWord(const QString& line, const QFontMetrics& metrics, int width) {
  if (metrics.horizontalAdvance(line) <= width) return line;
  const QString ellipsis = QStringLiteral("\u2026");
  for (qsizetype space = line.lastIndexOf(QLatin1Char(' ')); space > 0;
       space = line.lastIndexOf(QLatin1Char(' '), space - 1)) {
    const QString words = line.left(space).trimmed();
    if (words.isEmpty()) break;
    if (metrics.horizontalAdvance(words + ellipsis) <= width) return words + ellipsis;
  }
  return metrics.elidedText(line, Qt::ElideRight, width);
}

}  // namespace

NXNotificationLabel::NXNotificationLabel(QWidget* parent) : QLabel(parent) {
  setTextFormat(Qt::PlainText);
  setFocusPolicy(Qt::NoFocus);
  setWordWrap(false);
  // The bar decides the width; the message never widens it.
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

void NXNotificationLabel::setMessage(const QString& message) {
  message_ = message;
  fitMessage();
}

void NXNotificationLabel::resizeEvent(QResizeEvent* event) {
  QLabel::resizeEvent(event);
  fitMessage();
}

void NXNotificationLabel::fitMessage() {
  QString line = message_;
  line.replace(QLatin1Char('\n'), QLatin1Char(' '));
  const int width = contentsRect().width() - 2 * margin();
  const QString shown = elideAtWord(line, fontMetrics(), width);
  if (shown != text()) setText(shown);
}

void NXNotificationLabel::setUrl(std::optional<QString> url) {
  url_ = std::move(url);
  if (url_) {
    setCursor(Qt::PointingHandCursor);
  } else {
    unsetCursor();
  }
}

void NXNotificationLabel::mousePressEvent(QMouseEvent* event) {
  if (url_ && event->button() == Qt::LeftButton) {
    CurrentWorkspace().openURL(url_->toStdString());
    event->accept();
    return;
  }
  QLabel::mousePressEvent(event);
}

}  // namespace nexalis::gui::qt
