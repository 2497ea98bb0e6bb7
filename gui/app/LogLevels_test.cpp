/*
 * Checks both level functions against one table of names, so a name's mask and control level are
 * tested together.
 */
#include "gui/app/LogLevels.h"

#include <gtest/gtest.h>

namespace nexalis::gui {
namespace {

TEST(LogLevelsTest, EachNameGivesItsMaskAndControlLevelAndOthersCountAsInfo) {
  struct Case {
    std::optional<std::string> name;
    unsigned mask;
    int control;
  };
  // "Verbose", "verbose " and the empty string match no key exactly, so they give 7 and 3, as no
  // name does.
  const Case cases[] = {
      {"off", 0, 0},       {"error", 1, 1},   {"warning", 3, 2},       {"info", 7, 3},
      {"debug", 15, 4},    {"verbose", 31, 5}, {"loud", 7, 3},          {"", 7, 3},
      {"Verbose", 7, 3},   {std::nullopt, 7, 3}, {"verbose ", 7, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.value_or("(none)"));
    EXPECT_EQ(AppLogMaskForLevel(c.name), c.mask);
    EXPECT_EQ(ControlLogLevelForLevel(c.name), c.control);
  }
}

}  // namespace
}  // namespace nexalis::gui
