/*
 * Fills the page's view with its background colour, limited to the area each paint event asks for.
 */
#include "gui/qt/NXPage.h"

#include <QPaintEvent>
#include <QPainter>

#include "gui/qt/NXColor.h"

namespace nexalis::gui::qt {
namespace {
constexpr uint32_t kPageBackground = 0xF9F9F9;
}

NXPage::NXPage(QWidget* parent) : QWidget(parent) {}

std::optional<QColor> NXPage::backgroundColor() const {
  static const QColor color = colorWithInt(kPageBackground);
  return color;
}

void NXPage::paintEvent(QPaintEvent* event) {
  QWidget::paintEvent(event);
  // An override that returns no colour skips the fill, and what lies behind the page shows
  // through.
  if (std::optional<QColor> color = backgroundColor()) {
    QPainter painter(this);
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    painter.fillRect(event->rect(), *color);
  }
}

}  // namespace nexalis::gui::qt
