// Qt colours from 0xRRGGBB values (bits above 23 ignored), opaque.
#pragma once

#include <QColor>
#include <cstdint>

#include "gui/app/Color.h"
#include "gui/qt/QtColor.h"

namespace nexalis::gui::qt {

inline QColor colorWithInt(uint32_t rgb) { return toQColor(gui::colorWithInt(rgb)); }

}  // namespace nexalis::gui::qt
