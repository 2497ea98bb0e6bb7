// The log-in page's background: a diagonal gradient from (33, 185, 241) at
// the top left to (117, 28, 223) at the bottom right, drawn with the
// exclusion blend over the page's own empty backing.
#pragma once

#include <QLinearGradient>

#include "gui/qt/NXPage.h"

namespace nexalis::gui::qt {

class LoginPage : public NXPage {
  Q_OBJECT
 public:
  explicit LoginPage(QWidget* parent = nullptr);

  // No plain fill: the gradient replaces it.
  std::optional<QColor> backgroundColor() const override { return std::nullopt; }
  // The gradient over a frame of this size.
  static QLinearGradient gradient(const QSizeF& size);

 protected:
  void paintEvent(QPaintEvent* event) override;
};

}  // namespace nexalis::gui::qt
