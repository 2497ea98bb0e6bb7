#include "common/core/NameText.h"

#include <gtest/gtest.h>

#include <string>

namespace nexalis::Core::NameText {
namespace {

TEST(NameText, NamesNobodyCouldMean) {
  struct Case {
    std::string name;
    Problem problem;
  } cases[] = {
      {"desk", Problem::kNone},
      {"Anna's desk 2", Problem::kNone},
      {"  padded  ", Problem::kNone},
      {"B\xC3\xBCro \xE2\x82\xAC", Problem::kNone},  // "Büro €"
      {"\xE2\x80\x8B" "x", Problem::kNone},           // a zero width space before a letter
      {"", Problem::kEmpty},
      {" ", Problem::kBlank},
      {"    ", Problem::kBlank},
      {"\xC2\xA0\xE3\x80\x80 \xE2\x80\x83", Problem::kBlank},  // no-break, ideographic, em spaces
      {"tab\there", Problem::kControl},
      {"line\nbreak", Problem::kControl},
      {"cr\r", Problem::kControl},
      {"\x1B[31mred", Problem::kControl},
      {"del\x7F", Problem::kControl},
      {"c1 \xC2\x85 next line", Problem::kControl},
      {"line\xE2\x80\xA8separator", Problem::kControl},
      {"paragraph\xE2\x80\xA9separator", Problem::kControl},
      {std::string("nul\0inside", 10), Problem::kControl},
      {"\t", Problem::kControl},  // blank, but a control character first
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(OneLine(c.name));
    EXPECT_EQ(Check(c.name), c.problem);
    EXPECT_EQ(HasControlCharacter(c.name), c.problem == Problem::kControl);
  }
  // A lead byte cut off at the end is no control character.
  EXPECT_EQ(Check("x\xC2"), Problem::kNone);
  EXPECT_EQ(Check("x\xE2\x80"), Problem::kNone);
}

TEST(NameText, OneLineShowsControlCharactersAsEscapes) {
  EXPECT_EQ(OneLine("desk"), "desk");
  EXPECT_EQ(OneLine("tab\there\nnewline"), "tab\\there\\nnewline");
  EXPECT_EQ(OneLine("cr\r\x1B[0m"), "cr\\r\\x1B[0m");
  EXPECT_EQ(OneLine(std::string("a\0b", 3)), "a\\x00b");
  EXPECT_EQ(OneLine("a\xC2\x85" "b\xE2\x80\xA8" "c"), "a\\xC2\\x85b\\xE2\\x80\\xA8c");
  EXPECT_EQ(OneLine("B\xC3\xBCro"), "B\xC3\xBCro");
  EXPECT_EQ(OneLine(""), "");
}

}  // namespace
}  // namespace nexalis::Core::NameText
