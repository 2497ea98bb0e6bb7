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
  // Linear in the text's length.
  EXPECT_TRUE(IsEmailAddress(std::string(200000, 'a') + "@" + std::string(200000, 'b') + ".com"));
  EXPECT_FALSE(IsEmailAddress(std::string(200000, '.') + "@b.com"));
}

}  // namespace
}  // namespace nexalis::Core
