/*
 * Turns a double into short text: 0.1 + 0.2 gives "0.3".
 */
#include "gui/app/TextHelpers.h"

#include <cstdio>

namespace nexalis::gui {

std::string numberText(double value) {
  // Room enough: a long result such as "-1.23456789012345e-308" has 22 characters.
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.15g", value);
  return buffer;
}

}  // namespace nexalis::gui
