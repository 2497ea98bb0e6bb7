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
      // Invalid UTF-8: stray, cut and overlong sequences, surrogates, code
      // points past U+10FFFF.
      {"J\xFCrgen", Problem::kInvalid},
      {"x\xC2", Problem::kInvalid},
      {"x\xE2\x80", Problem::kInvalid},
      {"\x80", Problem::kInvalid},
      {"\xC0\xAF", Problem::kInvalid},
      {"\xE0\x80\xAF", Problem::kInvalid},
      {"\xED\xA0\x80", Problem::kInvalid},
      {"\xF4\x90\x80\x80", Problem::kInvalid},
      {"\xFF" "x", Problem::kInvalid},
      {"J\xC3\xBCrgen \xF0\x9F\x94\x91", Problem::kNone},  // "Jürgen" and a four-byte emoji
      // Nothing visible: joiners, fillers, selectors alone or with spaces.
      {"\xE2\x80\x8D", Problem::kBlank},                  // zero width joiner
      {"\xE2\x80\x8C\xE2\x80\x8B", Problem::kBlank},    // zero width non-joiner and space
      {"\xE3\x85\xA4", Problem::kBlank},                  // Hangul filler U+3164
      {"\xE1\x85\x9F\xE1\x85\xA0", Problem::kBlank},    // Hangul choseong and jungseong fillers
      {"\xEF\xBE\xA0 ", Problem::kBlank},                 // halfwidth Hangul filler
      {"\xEF\xB8\x8F\xC2\xAD\xE2\x81\xA0", Problem::kBlank},  // variation selector, soft hyphen, word joiner
      {"\xF3\xA0\x80\x81", Problem::kBlank},             // a tag character
      {"\xE2\xA0\x80", Problem::kBlank},                  // braille blank
      {"a\xE2\x80\x8D", Problem::kNone},
      // Direction controls reorder what is shown after the name.
      {"evil\xE2\x80\xAEtxt.exe", Problem::kControl},  // U+202E right-to-left override
      {"\xE2\x80\xAA" "a", Problem::kControl},         // U+202A
      {"\xE2\x80\xAD" "a", Problem::kControl},         // U+202D
      {"a\xE2\x81\xA6", Problem::kControl},            // U+2066 isolate
      {"a\xE2\x81\xA9", Problem::kControl},            // U+2069 pop isolate
      {"a\xE2\x80\x8E", Problem::kControl},            // U+200E left-to-right mark
      {"a\xE2\x80\x8F", Problem::kControl},            // U+200F right-to-left mark
      {"a\xD8\x9C", Problem::kControl},                 // U+061C Arabic letter mark
      {"a\xE2\x81\xAA", Problem::kNone},                 // a letter and a deprecated format character
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(OneLine(c.name));
    EXPECT_EQ(Check(c.name), c.problem);
    EXPECT_EQ(HasControlCharacter(c.name), c.problem == Problem::kControl);
  }
}

TEST(NameText, OneLineShowsControlCharactersAsEscapes) {
  EXPECT_EQ(OneLine("desk"), "desk");
  EXPECT_EQ(OneLine("tab\there\nnewline"), "tab\\there\\nnewline");
  EXPECT_EQ(OneLine("cr\r\x1B[0m"), "cr\\r\\x1B[0m");
  EXPECT_EQ(OneLine(std::string("a\0b", 3)), "a\\x00b");
  EXPECT_EQ(OneLine("a\xC2\x85" "b\xE2\x80\xA8" "c"), "a\\xC2\\x85b\\xE2\\x80\\xA8c");
  EXPECT_EQ(OneLine("B\xC3\xBCro"), "B\xC3\xBCro");
  EXPECT_EQ(OneLine(""), "");
  // Invalid bytes and direction controls are shown as escapes too.
  EXPECT_EQ(OneLine("J\xFCrgen"), "J\\xFCrgen");
  EXPECT_EQ(OneLine("a\xE2\x80\xAE" "b"), "a\\xE2\\x80\\xAEb");
  EXPECT_EQ(OneLine("x\xE2\x80"), "x\\xE2\\x80");
  EXPECT_EQ(OneLine("\xFF\xC3\xBC"), "\\xFF\xC3\xBC");
}

}  // namespace
}  // namespace nexalis::Core::NameText
