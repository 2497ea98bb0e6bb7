/*
 * Checks the colours made from numbers and from hex texts, and the end colours and points of the
 * header gradient. The tables also pin the colour space by hand, because comparing two colours
 * ignores it.
 */
#include "gui/app/Color.h"

#include <gtest/gtest.h>

#include <string>

namespace nexalis::gui {
namespace {

TEST(ColorTest, IntTakesTheLowThreeBytes) {
  struct Case {
    std::uint32_t value;
    int red, green, blue;
  };
  const Case cases[] = {
      {0x000000, 0, 0, 0},       {0xFFFFFF, 255, 255, 255}, {0x007AFF, 0x00, 0x7A, 0xFF},
      {0x21B9F1, 0x21, 0xB9, 0xF1}, {0xFF123456, 0x12, 0x34, 0x56}, {0x01C0C0C0, 0xC0, 0xC0, 0xC0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const Color color = colorWithInt(c.value);
    EXPECT_EQ(color.red, c.red);
    EXPECT_EQ(color.green, c.green);
    EXPECT_EQ(color.blue, c.blue);
    EXPECT_EQ(color.space, ColorSpace::sRGB);
    // Bits above 23 must not matter: 0xFF123456 and 0x123456 give equal colours.
    EXPECT_EQ(color, colorWithInt(c.value & 0xFFFFFF));
  }
  EXPECT_DOUBLE_EQ(colorWithInt(0xFF0000).redF(), 1.0);
  // 0x33 is 51, and 51 / 255 is 0.2.
  EXPECT_DOUBLE_EQ(colorWithInt(0x000033).blueF(), 0.2);
}

TEST(ColorTest, HexTextReadsLikeAScanner) {
  struct Case {
    std::string text;
    std::uint32_t rgb;
  };
  // "FFFFFFFFFF" saturates to 0xFFFFFFFF, whose low three bytes are 0xFFFFFF. "1ABCDEF" fits 32
  // bits and only loses its top digit. "##123456" gives 0 because one "#" is dropped and the scan
  // stops at the second.
  const Case cases[] = {
      {"F1F1F1", 0xF1F1F1},   {"#F1F1F1", 0xF1F1F1}, {"#e9e9e9", 0xE9E9E9},  {"DDDDDD", 0xDDDDDD},
      {"", 0},                {"#", 0},              {"zz", 0},              {"##123456", 0},
      {"  12ab", 0x0012AB},   {"0x00FF00", 0x00FF00}, {"12 34", 0x12},       {"12G4", 0x12},
      {"FFFFFFFFFF", 0xFFFFFF}, {"1ABCDEF", 0xABCDEF}, {"0x", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Color color = colorWithHex(c.text);
    EXPECT_EQ(color.rgb(), c.rgb);
    EXPECT_EQ(color.space, ColorSpace::deviceRGB);
  }
  EXPECT_EQ(scanHexInt("FFFFFFFFFF"), 0xFFFFFFFFu);
  EXPECT_EQ(colorWithHex("#A0B0C0"), colorWithHex("A0B0C0"));
}

TEST(ColorTest, ProductGradientRunsLeftToRight) {
  const Gradient gradient = createTarvelonGradient();
  EXPECT_EQ(gradient.startColor.rgb(), 0x21B9F1u);
  EXPECT_EQ(gradient.endColor.rgb(), 0x751CDFu);
  EXPECT_EQ(gradient.startPoint.x, 0);
  EXPECT_EQ(gradient.startPoint.y, 0);
  EXPECT_EQ(gradient.endPoint.x, 1);
  EXPECT_EQ(gradient.endPoint.y, 0);
}

}  // namespace
}  // namespace nexalis::gui
