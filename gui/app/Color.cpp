/*
 * Reads hex texts into colours in two steps: scanHexInt gives a 32-bit number, then colorWithHex
 * cuts it to three bytes through colorWithInt and replaces the sRGB mark with device RGB.
 */
#include "gui/app/Color.h"

#include <cctype>
#include <limits>

namespace nexalis::gui {

std::uint32_t scanHexInt(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
  // The prefix is skipped only when a hex digit follows it. A bare "0x" therefore reads as 0 from
  // its first character and stops at the "x".
  if (at + 1 < text.size() && text[at] == '0' && (text[at + 1] == 'x' || text[at + 1] == 'X') &&
      at + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[at + 2]))) {
    at += 2;
  }
  std::uint64_t value = 0;
  for (; at < text.size() && std::isxdigit(static_cast<unsigned char>(text[at])); ++at) {
    const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(text[at])));
    const unsigned digit = c <= '9' ? static_cast<unsigned>(c - '0') : static_cast<unsigned>(c - 'a' + 10);
    value = value * 16 + digit;
    // Tested after each digit, so value fits 32 bits before it is multiplied and the 64-bit sum
    // cannot overflow.
    if (value > std::numeric_limits<std::uint32_t>::max()) {
      value = std::numeric_limits<std::uint32_t>::max();
      // Saturated: the remaining digits change nothing.
      while (at < text.size() && std::isxdigit(static_cast<unsigned char>(text[at]))) ++at;
      break;
    }
  }
  return static_cast<std::uint32_t>(value);
}

Color colorWithHex(std::string_view text) {
  if (!text.empty() && text.front() == '#') text.remove_prefix(1);
  Color color = colorWithInt(scanHexInt(text));
  color.space = ColorSpace::deviceRGB;
  return color;
}

Gradient createTarvelonGradient() {
  return Gradient{colorWithInt(0x21B9F1), colorWithInt(0x751CDF), {0, 0}, {1, 0}};
}

}  // namespace nexalis::gui
