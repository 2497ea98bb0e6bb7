/*
 * Pins the text helpers down with tables of inputs and expected results, most of them chosen at
 * the edge of a rule: a length one off, an escape cut short, a second "#". Each table is walked by
 * one loop that names the failing entry in its message or trace. The tests share no fixture or
 * state, so they can run in any order.
 */
#include "gui/base/StringHelpers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nexalis::gui {
namespace {

TEST(StringHelpers, EmailAddressesAreCheckedWhole) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"alice@example.com", true},
      {"a.b_c%d+e-f@sub-1.example.org", true},
      {"x@y.z", true},
      {"alice@example", false},
      {"alice@example.c0m", false},
      {"alice@.com", false},
      {"alice@example.", false},
      {"@example.com", false},
      {"alice", false},
      {"alice@@example.com", false},
      {"al ice@example.com", false},
      {" alice@example.com", false},
      {"alice@example.com\n", false},
      {"alice@exa_mple.com", false},
      {"", false},
      {std::string(200000, 'a') + "@" + std::string(200000, 'b') + ".com", false},  // far over an address's length
  };
  // Prints at most 40 characters of a failing address, since the longest case has 400,005.
  for (const auto& [text, valid] : cases) EXPECT_EQ(isValidEmailAddress(text), valid) << text.substr(0, 40);
}

TEST(StringHelpers, Tokens) {
  // Holds 46 letters and digits, enough to cut prefixes of both strict lengths, 32 and 40, and
  // their neighbours.
  const std::string letters = "abcdefghijABCDEFGHIJ0123456789xyzXYZ0123456789";
  struct Case {
    std::string text;
    bool strict;
    bool lax;
  };
  // The entries ending in "-" and "\xC3" are exactly 32 bytes long, so only the character check
  // can reject them, and it must do so in both modes.
  const std::vector<Case> cases = {
      {letters.substr(0, 32), true, true},
      {letters.substr(0, 40), true, true},
      {letters.substr(0, 31), false, true},
      {letters.substr(0, 33), false, true},
      {letters.substr(0, 39), false, true},
      {letters.substr(0, 31) + "-", false, false},
      {"a", false, true},
      {"", false, false},
      {letters.substr(0, 31) + "\xC3", false, false},
  };
  for (const Case& test : cases) {
    EXPECT_EQ(isValidToken(test.text, true), test.strict) << test.text;
    EXPECT_EQ(isValidToken(test.text, false), test.lax) << test.text;
  }
}

TEST(StringHelpers, UrlEncodingAlsoEncodesTheReservedCharacters) {
  EXPECT_EQ(urlEncoded("alice@example.com"), "alice%40example.com");
  // Covers every reserved character and "%" itself, so an already encoded text would be encoded a
  // second time.
  EXPECT_EQ(urlEncoded("!*'();:@&=+$,/?%#[]"), "%21%2A%27%28%29%3B%3A%40%26%3D%2B%24%2C%2F%3F%25%23%5B%5D");
  EXPECT_EQ(urlEncoded("a b-c_d.e~f"), "a%20b-c_d.e~f");
  // One accented letter is two UTF-8 bytes and becomes two escapes.
  EXPECT_EQ(urlEncoded("\xC3\xA9"), "%C3%A9");
  EXPECT_EQ(urlEncoded(""), "");
}

TEST(StringHelpers, MailtoAddressesOnlyForValidAddressesAndEncoded) {
  struct Case {
    const char* address;
    const char* url;  // nullptr: none
  };
  // The "?bcc=" and "&body=" entries must be refused by the address check, not encoded into a
  // longer address. The "%" in "100%_sure" is legal in an address and has to come out as "%25".
  const Case cases[] = {
      {"friend@example.com", "mailto:friend@example.com"},
      {"a+b@example.com", "mailto:a%2Bb@example.com"},
      {"100%_sure@example.com", "mailto:100%25_sure@example.com"},
      {"friend@example.com?bcc=x@y.z", nullptr},
      {"friend@example.com&body=x", nullptr},
      {"a b@example.com", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    const std::optional<std::string> url = mailtoURL(c.address);
    if (c.url == nullptr) {
      EXPECT_FALSE(url.has_value());
    } else {
      EXPECT_EQ(url, std::optional<std::string>(c.url));
    }
  }
}

TEST(StringHelpers, UrlTextsAreAcceptedStrictly) {
  struct Case {
    const char* text;
    bool accepted;
  };
  // "a%2" and "%" end before two digits follow, while "a%zz" has two characters that are not hex
  // digits, so both halves of the escape check are exercised. The bracketed host shows that "[",
  // "]" and ":" are accepted.
  const Case cases[] = {
      {"word", true},
      {"example.com", true},
      {"https://example.com/a?b=c#top", true},
      {"/relative/path", true},
      {"http://[::1]:8080/", true},
      {"a%20b", true},
      {"Acme Soft", false},
      {"", false},
      {" ", false},
      {"a%2", false},
      {"a%zz", false},
      {"%", false},
      {"a#b#c", false},
      {"quote\"d", false},
      {"<tag>", false},
      {"a{b}", false},
      {"a|b", false},
      {"back\\slash", false},
      {"caret^", false},
      {"tick`", false},
      {"tab\there", false},
      {"caf\xC3\xA9", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(isURLString(c.text), c.accepted);
  }
}

TEST(StringHelpers, PlaceholdersAndJoining) {
  EXPECT_EQ(replacingPlaceholder("{name} and {name}", "{name}", "Bob"), "Bob and Bob");
  EXPECT_EQ(replacingPlaceholder("hello {name}!", "{name}", std::nullopt), "hello !");
  EXPECT_EQ(replacingPlaceholder("no placeholder", "{name}", "Bob"), "no placeholder");
  // The value contains the placeholder twice: two matches give four copies, and a search that
  // rescanned its own output would never finish.
  EXPECT_EQ(replacingPlaceholder("{a}{a}", "{a}", "{a}{a}"), "{a}{a}{a}{a}");
  EXPECT_EQ(replacingPlaceholder("text", "", "x"), "text");

  // With one side absent no separator may appear, so the address keeps its form without a stray
  // "?".
  EXPECT_EQ(join("https://site/contacts/", std::nullopt, "?"), "https://site/contacts/");
  EXPECT_EQ(join(std::nullopt, "q=1", "?"), "q=1");
  EXPECT_EQ(join("https://site/", "q=1", "?"), "https://site/?q=1");
  EXPECT_EQ(join(std::nullopt, std::nullopt, "?"), std::nullopt);
}

TEST(StringHelpers, VersionsOrderDigitRunsByValue) {
  struct Case {
    std::string left;
    std::string right;
    int order;
  };
  // "007" equals "7" because leading zeros are dropped, and "5.4" precedes "5.4.0" because it is a
  // prefix. The last pair has more digits than a 64-bit integer can hold, so it would fail if the
  // runs were converted to numbers.
  const std::vector<Case> cases = {
      {"1.10", "1.9", 1},
      {"1.9", "1.10", -1},
      {"5.4.0", "5.4.0", 0},
      {"5.4", "5.4.0", -1},
      {"2", "10", -1},
      {"007", "7", 0},
      {"1.2a", "1.2b", -1},
      {"1.2.3", "1.2.3.1", -1},
      {"5.4.0.129", "5.4.0.97", 1},
      {"", "", 0},
      {"", "1", -1},
      {"a10b", "a9c", 1},
      {"99999999999999999999999", "100000000000000000000000", -1},
  };
  for (const Case& test : cases) {
    EXPECT_EQ(compareNumerically(test.left, test.right), test.order) << test.left << " vs " << test.right;
    // Swapping the arguments must negate the result, which also requires exactly -1, 0 or 1 rather
    // than just the right sign.
    EXPECT_EQ(compareNumerically(test.right, test.left), -test.order) << test.right << " vs " << test.left;
  }
}

}  // namespace
}  // namespace nexalis::gui
