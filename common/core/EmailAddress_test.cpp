#include "common/core/EmailAddress.h"

#include <gtest/gtest.h>

#include <string>

namespace nexalis::Core {
namespace {

// Addresses mail systems deliver to pass, whatever their characters; texts
// with an empty label or a misplaced dot do not.
TEST(EmailAddress, WhatMailSystemsAccept) {
  const struct {
    std::string text;
    bool valid;
  } cases[] = {
      {"alice@example.com", true},
      {"o'brien@example.com", true},
      {"j\xC3\xB6rg@example.de", true},                            // jörg@
      {"j\xC3\xB6rg@b\xC3\xBC" "cher.example", true},               // a Unicode domain
      {"\xE7\x94\xA8\xE6\x88\xB7@\xE4\xBE\x8B\xE5\xAD\x90.\xE5\xB9\xBF\xE5\x91\x8A", true},  // all Chinese
      {"first.last+tag@mail.example.org", true},
      {"a!#$%&'*+-/=?^_`{|}~z@x.io", true},
      {"x@y.z", true},
      {"a@example.xn--p1ai", true},
      {"a@sub-1.example.co.uk", true},
      // Empty labels and misplaced dots.
      {"a@b..com", false},
      {".@.x.co", false},
      {".a@x.co", false},
      {"a.@x.co", false},
      {"a..b@x.co", false},
      {"a@.x.co", false},
      {"a@x.co.", false},
      {"a@x.", false},
      // No address at all.
      {"", false},
      {"not-an-email", false},
      {"a@x", false},
      {"@x.co", false},
      {"a@", false},
      {"a@@x.co", false},
      {"a@b@x.co", false},
      {"a b@x.co", false},
      {" a@x.co", false},
      {"a@x.co ", false},
      {"a@x.co\n", false},
      {"\"a\"@x.co", false},
      {"a(b)@x.co", false},
      {"a,b@x.co", false},
      {"a@x_y.co", false},
      {"a@x.c0", false},
      {"a@[192.0.2.1]", false},
      {"j\xF6rg@example.de", false},          // Latin-1, not UTF-8
      {"a\xE2\x80\xAE" "b@x.co", false},      // a right-to-left override
      {"a\xC2\x85" "b@x.co", false},          // a C1 control
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(IsEmailAddress(c.text), c.valid);
  }
  // Texts far over an address's length are refused at once.
  EXPECT_FALSE(IsEmailAddress(std::string(200000, 'a') + "@" + std::string(200000, 'b') + ".com"));
  EXPECT_FALSE(IsEmailAddress(std::string(200000, '.') + "@b.com"));
}

// An address shown as "user@example.com" is that address: characters that
// show nothing, format characters and look-alikes of "." and "@" are
// refused wherever they stand.
TEST(EmailAddress, LookAlikesOfAnotherAddress) {
  const struct {
    std::string text;
    bool valid;
  } cases[] = {
      {"user@example.com", true},
      {"user\xE2\x80\x8B@example.com", false},       // a zero width space
      {"user@example.com\xEF\xBC\x8E", false},       // a full-width full stop at the end
      {"user@example\xEF\xBC\x8E" "com", false},     // ... as the separator
      {"user@example\xE3\x80\x82" "com", false},     // an ideographic full stop
      {"user@example\xEF\xBD\xA1" "com", false},     // a half-width ideographic full stop
      {"user@example\xEF\xB9\x92" "com", false},     // a small full stop
      {"user@example\xE2\x80\xA4" "com", false},     // a one dot leader
      {"user\xEF\xBC\xA0" "bank.com@x.co", false},   // a full-width commercial at
      {"user\xEF\xB9\xAB" "bank.com@x.co", false},   // a small commercial at
      {"user@exa\xC2\xA0mple.com", false},            // a no-break space
      {"user@exa\xE2\x80\xAF" "mple.com", false},    // a narrow no-break space
      {"user@\xE3\x80\x80" "example.com", false},    // an ideographic space
      {"us\xE2\x80\x83" "er@example.com", false},    // an em space
      {"us\xC2\xAD" "er@example.com", false},         // a soft hyphen
      {"us\xEF\xBB\xBF" "er@example.com", false},    // a zero width no-break space
      {"user@exam\xE2\x80\x8D" "ple.com", false},    // a zero width joiner
      {"user@example.com\xE2\x81\xA0", false},       // a word joiner
      {"user@example.co\xE2\x80\x8Em", false},       // a left-to-right mark
      {"user@exam\xEF\xB8\x8F" "ple.com", false},    // a variation selector
      {"user@exam\xE3\x85\xA4" "ple.com", false},    // a Hangul filler
      {"user@exam\xE2\xA0\x80" "ple.com", false},    // a braille pattern blank
      {"us\xD8\x80" "er@example.com", false},         // an Arabic number sign
      {"user@exam\xEF\xBF\xB9" "ple.com", false},    // an interlinear annotation anchor
      {"user@example.com\xF3\xA0\x80\x81", false},  // a language tag
      // Drawn as a dot: Unicode's confusables of ".", and other dot marks.
      {"user@mail\xDB\xB0" "example.com", false},      // an extended Arabic-Indic digit zero
      {"user@mail\xD9\xA0" "example.com", false},      // an Arabic-Indic digit zero
      {"user@mail\xEA\x93\xB8" "example.com", false},  // a Lisu letter tone mya ti
      {"user@mail\xDC\x81" "example.com", false},      // a Syriac supralinear full stop
      {"user@mail\xEA\x98\x8E" "example.com", false},  // a Vai full stop
      {"user@mail\xF0\x90\xA9\x90" "example.com", false},  // a Kharoshthi punctuation dot
      {"user@mail\xC2\xB7" "example.com", false},      // a middle dot
      {"user@mail\xE2\x8B\x85" "example.com", false},  // a dot operator
      {"user@mail\xDB\x94" "example.com", false},      // an Arabic full stop
      {"first\xDB\xB0" "last@example.com", false},     // ... in the local part
      {"first\xC2\xB7" "last@example.com", false},
      // Visible Unicode stays taken.
      {"\xC3\xA9" "milie@\xC3\xA9" "cole.example", true},  // émilie@école
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(IsEmailAddress(c.text), c.valid);
  }
}

// The zero-width non-joiner and joiner are part of real names in some
// scripts: taken right after a virama, and the non-joiner between a letter
// that joins on the left and one that joins on the right (marks between
// them and it do not count), in the local part as in the domain. Anywhere
// else they are refused, as any other character that shows nothing.
TEST(EmailAddress, JoinersWhereTheirScriptsNeedThem) {
  const struct {
    std::string text;
    bool valid;
  } cases[] = {
      // Persian "nameh-negar", a non-joiner between two dual-joining letters.
      {"\xD9\x86\xD8\xA7\xD9\x85\xD9\x87\xE2\x80\x8C\xD9\x86\xDA\xAF\xD8\xA7\xD8\xB1@example.ir", true},
      {"user@\xD9\x86\xD8\xA7\xD9\x85\xD9\x87\xE2\x80\x8C\xD9\x86\xDA\xAF\xD8\xA7\xD8\xB1.ir", true},
      // Beh, fatha (transparent), non-joiner, beh.
      {"\xD8\xA8\xD9\x8E\xE2\x80\x8C\xD8\xA8@example.ir", true},
      // Sinhala "shri": sha, al-lakuna (a virama), joiner, ra, ii.
      {"\xE0\xB7\x81\xE0\xB7\x8A\xE2\x80\x8D\xE0\xB6\xBB\xE0\xB7\x93@example.lk", true},
      {"user@\xE0\xB7\x81\xE0\xB7\x8A\xE2\x80\x8D\xE0\xB6\xBB\xE0\xB7\x93.lk", true},
      // Devanagari ka, virama, non-joiner, ssa.
      {"\xE0\xA4\x95\xE0\xA5\x8D\xE2\x80\x8C\xE0\xA4\xB7@example.in", true},
      // A joiner between two Arabic letters: no virama before it.
      {"\xD8\xA8\xE2\x80\x8D\xD8\xA8@example.ir", false},
      // A non-joiner after a right-joining alef, before a non-joining hamza.
      {"\xD8\xA7\xE2\x80\x8C\xD8\xA8@example.ir", false},
      {"\xD8\xA8\xE2\x80\x8C\xD8\xA1@example.ir", false},
      // At either end of a word, beside a dot or the "@".
      {"\xE2\x80\x8C\xD8\xA8@example.ir", false},
      {"\xD8\xA8\xE2\x80\x8C@example.ir", false},
      {"\xD8\xA8.\xE2\x80\x8C\xD8\xA8@example.ir", false},
      {"user@\xD8\xA8\xE2\x80\x8C.ir", false},
      {"\xE0\xA4\x95\xE0\xA5\x8D.\xE2\x80\x8C\xE0\xA4\xB7@example.in", false},  // the virama in the word before
      // A non-joiner and a joiner in a row between joining letters.
      {"\xD8\xA8\xE2\x80\x8C\xE2\x80\x8D\xD8\xA8@example.ir", false},
      // Between Latin letters.
      {"us\xE2\x80\x8C" "er@example.com", false},
      {"us\xE2\x80\x8D" "er@example.com", false},
      {"user@exam\xE2\x80\x8C" "ple.com", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(IsEmailAddress(c.text), c.valid);
  }
}

// Mail's limits: a local part of at most 64 bytes, labels of 1 to 63 bytes
// that neither begin nor end with "-", at most 254 bytes in all.
TEST(EmailAddress, LengthsAndHyphens) {
  const std::string l63(63, 'l');
  const std::string t61(61, 't');
  // 21 three-byte characters: 63 bytes; 22 are 66.
  std::string u63;
  for (int i = 0; i < 21; ++i) u63 += "\xE2\x82\xAC";
  const struct {
    std::string text;
    bool valid;
  } cases[] = {
      {std::string(64, 'a') + "@x.co", true},
      {std::string(65, 'a') + "@x.co", false},
      {std::string(31, 'a') + "." + std::string(32, 'b') + "@x.co", true},
      {std::string(32, 'a') + "." + std::string(32, 'b') + "@x.co", false},
      {"a@" + l63 + ".co", true},
      {"a@" + l63 + "l.co", false},
      {"a@x." + l63, true},
      {"a@x." + l63 + "l", false},
      {"a@" + u63 + ".co", true},
      {"a@" + u63 + "\xE2\x82\xAC.co", false},
      {"a@x--y.co", true},
      {"a@xn--bcher-kva.example", true},
      {"a@-x.co", false},
      {"a@x-.co", false},
      {"a@sub.-x.co", false},
      {"a@sub.x-.co", false},
      {"a@-.co", false},
      {"a@x.co-", false},
      // 254 bytes in all, and 255.
      {std::string(64, 'a') + "@" + l63 + "." + l63 + "." + t61, true},
      {std::string(64, 'a') + "@" + l63 + "." + l63 + "." + t61 + "t", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(IsEmailAddress(c.text), c.valid);
  }
}

}  // namespace
}  // namespace nexalis::Core
