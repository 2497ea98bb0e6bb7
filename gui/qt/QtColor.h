// The application's colour values as Qt colours and gradients, and the band
// that shows the product's header gradient.
#pragma once

#include <QColor>
#include <QLinearGradient>
#include <QRectF>
#include <QWidget>

#include "gui/app/Color.h"

namespace nexalis::gui::qt {

QColor toQColor(const Color& color);

// The gradient over a rectangle: its unit points scaled to the rectangle.
QLinearGradient toQLinearGradient(const Gradient& gradient, const QRectF& rect);

// A band filled with the product's header gradient over its whole size (the
// popover's header, the wizard's header band).
class TarvelonGradientView : public QWidget {
 public:
  explicit TarvelonGradientView(QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;
};

}  // namespace nexalis::gui::qt
