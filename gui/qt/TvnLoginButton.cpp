/*
 * Gives the log-in button its own fills and title by overriding the hooks that TvnButton calls
 * when painting. LoginButtonCell holds the title's font, colour and centring; the button takes
 * them from there, and drawTitle() uses the same ones for any painter, so both look alike.
 */
#include "gui/qt/TvnLoginButton.h"

#include <QFontMetricsF>

#include "gui/qt/NXColor.h"

namespace nexalis::gui::qt {

namespace {
constexpr uint32_t kPressedFill = 0xA3D3E9;
constexpr uint32_t kFill = 0xD6F2FF;
}  // namespace

TvnLoginButton::TvnLoginButton(QWidget* parent) : TvnButton(parent) { setCursor(Qt::PointingHandCursor); }

TvnLoginButton::TvnLoginButton(const QString& title, QWidget* parent) : TvnButton(title, parent) {
  setCursor(Qt::PointingHandCursor);
}

void TvnLoginButton::awakeFromNib() {
  setCornerRadius(DEFAULT_CORNER_RADIUS);
  setBordered(false);
  update();
}

QColor TvnLoginButton::calcBgColor() const { return colorWithInt(isDown() ? kPressedFill : kFill); }

QColor TvnLoginButton::calcTextColor() const { return isEnabled() ? QColor(Qt::black) : QColor(Qt::gray); }

// Ignores both arguments, so a disabled title is drawn in the cell's gray and not in the one from
// calcTextColor().
ButtonTitle TvnLoginButton::calcAttributedTitle(const QColor& /*textColor*/, const QFont& /*font*/) const {
  ButtonTitle title;
  title.text = text();
  title.color = LoginButtonCell::titleColor(isEnabled());
  title.font = LoginButtonCell::titleFont();
  return title;
}

QRectF TvnLoginButton::titleRect(const ButtonTitle& title) const {
  // Centres in the whole button, whatever the icon. Rounding goes outwards: a 41 by 15 title in a
  // 100 by 30 button starts at (29.5, 7.5) and becomes (29, 7) with size 42 by 16.
  return LoginButtonCell::titleRect(title.text, QRectF(rect())).toAlignedRect();
}

QFont LoginButtonCell::titleFont() {
  QFont font = TvnButton::titleFont();
  font.setPointSizeF(kTitlePoints);
  font.setWeight(QFont::Normal);
  return font;
}

QColor LoginButtonCell::titleColor(bool enabled) { return enabled ? QColor(Qt::black) : colorWithInt(kDisabledTitle); }

QRectF LoginButtonCell::titleRect(const QString& title, const QRectF& frame) {
  const QSizeF size = QFontMetricsF(titleFont()).size(Qt::TextSingleLine, title);
  return QRectF(frame.x() + (frame.width() - size.width()) / 2, frame.y() + (frame.height() - size.height()) / 2,
                size.width(), size.height());
}

QRectF LoginButtonCell::drawTitle(QPainter& painter, const QString& title, const QRectF& frame, bool enabled) {
  const QRectF centred = titleRect(title, frame);
  painter.save();
  painter.setFont(titleFont());
  painter.setPen(titleColor(enabled));
  painter.drawText(QRectF(centred.toAlignedRect()), Qt::AlignCenter, title);
  painter.restore();
  return centred;
}

}  // namespace nexalis::gui::qt
