// Colours from 0xRRGGBB values (bits above 23 ignored), opaque.
#pragma once

#include <QColor>
#include <cstdint>

namespace nexalis::gui::qt {

inline QColor colorWithInt(uint32_t rgb) {
  return QColor::fromRgb(static_cast<int>((rgb >> 16) & 0xFF), static_cast<int>((rgb >> 8) & 0xFF),
                         static_cast<int>(rgb & 0xFF));
}

}  // namespace nexalis::gui::qt
