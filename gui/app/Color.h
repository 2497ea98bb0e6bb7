// The application's colours as plain values: 24-bit 0xRRGGBB numbers and hex
// texts turned into opaque colours, the product's header gradient, and the
// few named colours the controls use. Widgets turn them into toolkit colours.
#pragma once

#include <cstdint>
#include <string_view>

namespace nexalis::gui {

// Where the three bytes are meant: sRGB for colours made from numbers, the
// device's own RGB for colours read from hex texts. Both draw the same here.
enum class ColorSpace { sRGB, deviceRGB };

// An opaque colour (alpha 1) of three 8-bit channels.
struct Color {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
  ColorSpace space = ColorSpace::sRGB;

  // 0xRRGGBB.
  constexpr std::uint32_t rgb() const {
    return (std::uint32_t{red} << 16) | (std::uint32_t{green} << 8) | std::uint32_t{blue};
  }
  // Channel values from 0 to 1.
  constexpr double redF() const { return red / 255.0; }
  constexpr double greenF() const { return green / 255.0; }
  constexpr double blueF() const { return blue / 255.0; }

  // Same channels; the colour space does not change how a colour looks here.
  friend constexpr bool operator==(const Color& a, const Color& b) { return a.rgb() == b.rgb(); }
};

// Red from bits 16-23, green from 8-15, blue from 0-7; bits above 23 ignored.
constexpr Color colorWithInt(std::uint32_t value) {
  return Color{static_cast<std::uint8_t>((value >> 16) & 0xFF), static_cast<std::uint8_t>((value >> 8) & 0xFF),
               static_cast<std::uint8_t>(value & 0xFF), ColorSpace::sRGB};
}

// Drops one leading "#" and reads the rest as a hexadecimal number the way a
// text scanner does (leading blanks skipped, an optional "0x", digits up to
// the first other character; too large saturates). Nothing readable gives
// black.
Color colorWithHex(std::string_view text);

// The number colorWithHex reads from the text (before taking three bytes).
std::uint32_t scanHexInt(std::string_view text);

// Named colours the controls use.
namespace colors {
constexpr Color black = colorWithInt(0x000000);
constexpr Color white = colorWithInt(0xFFFFFF);
constexpr Color gray = colorWithInt(0x808080);  // half white
}  // namespace colors

// A two-colour axial gradient in unit coordinates of the area it fills.
struct Gradient {
  struct Point {
    double x = 0;
    double y = 0;
  };
  Color startColor;
  Color endColor;
  Point startPoint;
  Point endPoint;
};

// The product's header gradient: 0x21B9F1 at the left edge to 0x751CDF at the
// right edge, no explicit stops.
Gradient createTarvelonGradient();

}  // namespace nexalis::gui
