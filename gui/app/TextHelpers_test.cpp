/*
 * Checks each kind of value that s() accepts: texts, an empty optional, a null pointer, integers
 * and floating-point numbers.
 */
#include "gui/app/TextHelpers.h"

#include <gtest/gtest.h>

namespace nexalis::gui {
namespace {

TEST(TextHelpersTest, PlaceholdersTakeTextsNumbersOrNothing) {
  EXPECT_EQ(s("{dev} is shared with {email}.", "{email}", std::string("a@b.cd")), "{dev} is shared with a@b.cd.");
  EXPECT_EQ(s("Hello {name}!", "{name}", std::optional<std::string>()), "Hello !");
  // A null pointer counts as no value; no std::string is built from it.
  EXPECT_EQ(s("Hello {name}!", "{name}", static_cast<const char*>(nullptr)), "Hello !");
  // Both occurrences are filled, not just the first.
  EXPECT_EQ(s("{n} of {n}", "{n}", 3), "3 of 3");
  EXPECT_EQ(s("{n} users", "{n}", 12u), "12 users");
  EXPECT_EQ(s("{n} users", "{n}", -2L), "-2 users");
  EXPECT_EQ(s("{x}", "{x}", 1.5), "1.5");
  EXPECT_EQ(s("{x}", "{x}", 3.0), "3");
  EXPECT_EQ(s("no placeholder", "{x}", 1), "no placeholder");
}

}  // namespace
}  // namespace nexalis::gui
