// The log-in page's button: the family's rounded flat button in light blue
// (A3D3E9 while pressed, D6F2FF otherwise) with a black title (gray when
// disabled) and a pointing-hand cursor; and the title drawing of the page's
// button cells: the cell's title centred in the 12-point system font, black
// or ACACAC when disabled.
#pragma once

#include <QPainter>
#include <QRectF>
#include <QString>

#include "gui/qt/TvnButton.h"

namespace nexalis::gui::qt {

class TvnLoginButton : public TvnButton {
 public:
  explicit TvnLoginButton(QWidget* parent = nullptr);
  explicit TvnLoginButton(const QString& title, QWidget* parent = nullptr);
  // Default radius, rounded layer, no bezel.
  void awakeFromNib() override;
  QColor calcBgColor() const override;
  QColor calcTextColor() const override;
  // The title as LoginButtonCell draws it.
  ButtonTitle calcAttributedTitle(const QColor& textColor, const QFont& font) const override;
  QRectF titleRect(const ButtonTitle& title) const override;
};

// Adds nothing to the family's cell.
class TvnLoginButtonCell : public TvnButtonCell {};

class LoginButtonCell {
 public:
  LoginButtonCell() = delete;
  static constexpr double kTitlePoints = 12;
  static constexpr uint32_t kDisabledTitle = 0xACACAC;
  static QFont titleFont();
  static QColor titleColor(bool enabled);
  // The rectangle of the title's size centred in the frame, before rounding.
  static QRectF titleRect(const QString& title, const QRectF& frame);
  // Draws the title centred (in the rectangle rounded to whole points) and
  // answers titleRect().
  static QRectF drawTitle(QPainter& painter, const QString& title, const QRectF& frame, bool enabled);
};

}  // namespace nexalis::gui::qt
