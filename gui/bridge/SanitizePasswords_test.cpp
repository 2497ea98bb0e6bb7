/*
 * Runs a table of JSON texts through SanitizePasswords and compares each result with the expected
 * JSON. The cases cover nesting, secrets that are not strings, mixed-case names, near-miss names
 * and values with no members at all.
 */
#include "gui/bridge/SanitizePasswords.h"

#include <gtest/gtest.h>

#include "tests/support/Json.h"

namespace nexalis::gui {
namespace {

using ::nexalis::Testing::ParseJson;

TEST(SanitizePasswordsTest, SecretMembersAreMaskedWhateverTheirValueAtAnyDepth) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Secret values of each JSON type appear here, because the mark must replace numbers, null,
  // false, arrays and objects as well as strings.
  const Case cases[] = {
      {R"({"password": "p", "name": "n"})", R"({"password": "*****", "name": "n"})"},
      {R"({"proxy_auth": {"proxy_passwd": "p", "proxy_user": "u"}})",
       R"({"proxy_auth": {"proxy_passwd": "*****", "proxy_user": "u"}})"},
      {R"([{"a": [{"symmetric_key": [1, 2]}]}])", R"([{"a": [{"symmetric_key": "*****"}]}])"},
      {R"({"key": {"inner": "x"}, "token": 5, "passwd": null, "certificate": "", "ident": false})",
       R"({"key": "*****", "token": "*****", "passwd": "*****", "certificate": "*****", "ident": "*****"})"},
      {R"({"PassWord": "p", "ACCESS_TOKEN": "t", "private_key": "k", "csr": "c", "identity": "i"})",
       R"({"PassWord": "*****", "ACCESS_TOKEN": "*****", "private_key": "*****", "csr": "*****",
           "identity": "*****"})"},
      // Names that only contain a secret's name, and values that look like one, stay.
      {R"({"keepdev": "true", "id_token_count": 2, "note": "password"})",
       R"({"keepdev": "true", "id_token_count": 2, "note": "password"})"},
      {R"("password")", R"("password")"},
      {R"([])", R"([])"},
      {R"(null)", R"(null)"},
  };
  for (const Case& c : cases) {
    const Json::Value in = ParseJson(c.in);
    // A separate copy taken before the call, so a change made to the input through shared state
    // would show.
    const Json::Value before = in;
    // Both sides are parsed values, so spacing and member order do not matter. The input text is
    // printed to identify a failing case, and the loop goes on to the rest.
    EXPECT_EQ(SanitizePasswords(in), ParseJson(c.out)) << c.in;
    EXPECT_EQ(in, before) << "the value itself is left as it was";
  }
}

}  // namespace
}  // namespace nexalis::gui
