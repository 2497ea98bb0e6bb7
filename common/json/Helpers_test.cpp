/*
 * Tests of the JSON helpers, run without a real channel. Masking is checked by a table of input
 * and expected documents, the member readers by one object holding values of several types. The
 * sending helpers get a null channel, and what they and the default loggers write is read back
 * from LogCapture. That capture is shared, so each test using it clears it before it counts lines.
 */
#include "common/json/Helpers.h"

#include "tests/support/Json.h"

#include <gtest/gtest.h>

#include <json/json.h>

#include "tests/support/LogCapture.h"

namespace nexalis::JSON {
namespace {

using nexalis::Testing::ParseJson;

// Each row gives a document and its masked form. Rows with "keys" or "keyS" show that the whole
// name must match: "key" is listed, yet these keep their value.
TEST(MaskPasswordsTest, HidesSecretMembersAtAnyDepth) {
  struct Case {
    const char* input;
    const char* expected;
  };
  const Case cases[] = {
      {R"({"passwd":"a","symmetric_key":"b","password":"c","proxy_passwd":"d","user":"u"})",
       R"({"passwd":"*****","symmetric_key":"*****","password":"*****","proxy_passwd":"*****","user":"u"})"},
      // Whatever the type of a listed member's value.
      {R"({"passwd":12,"password":null,"symmetric_key":[1,2],"proxy_passwd":true})",
       R"({"passwd":"*****","password":"*****","symmetric_key":"*****","proxy_passwd":"*****"})"},
      // Mended: a listed member holding an object or an array was entered,
      // so a secret text inside it, under any other name, was logged.
      {R"({"password":{"passwd":"x","hint":"h"}})", R"({"password":"*****"})"},
      {R"({"ident":{"pem":"-----BEGIN","key":"K"},"email":"e"})", R"({"ident":"*****","email":"e"})"},
      {R"({"symmetric_key":["k1",{"v":"k2"}]})", R"({"symmetric_key":"*****"})"},
      {R"({"proxy":{"proxy_passwd":{"text":"p"},"user":"u"}})", R"({"proxy":{"proxy_passwd":"*****","user":"u"}})"},
      {R"({"certificate":{},"passwd":[]})", R"({"certificate":"*****","passwd":"*****"})"},
      // Nested objects, only the inner secret.
      {R"({"proxy_auth":{"user":"u","passwd":"p","enabled":true}})",
       R"({"proxy_auth":{"user":"u","passwd":"*****","enabled":true}})"},
      // Mended: a name in another letter case is the same secret.
      {R"({"Passwd":"p","PASSWORD":"q","Symmetric_Key":"k","SYMMETRIC_KEY":"K","Token":{"t":1},"keyS":"plain"})",
       R"({"Passwd":"*****","PASSWORD":"*****","Symmetric_Key":"*****","SYMMETRIC_KEY":"*****","Token":"*****","keyS":"plain"})"},
      // Mended: identities carry the private key.
      {R"({"certificate":"-----BEGIN","ident":"KEY","email":"e"})",
       R"({"certificate":"*****","ident":"*****","email":"e"})"},
      // Mended: arrays are entered, arrays of arrays too.
      {R"({"users":[{"email":"e","ident":"k"},{"passwd":"p"},[{"password":"q"}],"plain"]})",
       R"({"users":[{"email":"e","ident":"*****"},{"passwd":"*****"},[{"password":"*****"}],"plain"]})"},
      // Mended: account access tokens and certificate requests.
      {R"({"key":"k","token":{"t":1},"csr":"-----BEGIN","keys":"plain"})",
       R"({"key":"*****","token":"*****","csr":"*****","keys":"plain"})"},
      {R"([{"passwd":"p"},3])", R"([{"passwd":"*****"},3])"},
      {R"("passwd")", R"("passwd")"},
      {R"({})", R"({})"},
  };
  // Both entry points get their own freshly parsed copy, because masking changes its argument; a
  // second pass over the first copy would prove nothing about masker.
  for (const Case& c : cases) {
    Json::Value value = ParseJson(c.input);
    MaskPasswords(value);
    // The input is printed on failure to tell which row broke.
    EXPECT_EQ(value, ParseJson(c.expected)) << c.input;
    Json::Value again = ParseJson(c.input);
    passwords::masker(again);
    EXPECT_EQ(again, value);
  }
}

// The fallbacks are mostly chosen to differ from what a wrong reading would give, so a pass shows
// which branch was taken.
TEST(OptionalMembersTest, TypedValueOrFallback) {
  const Json::Value object = ParseJson(R"({"keepdev":1,"flag":true,"off":false,"name":"n","num":5})");
  // The number 1 would convert to true, so getting the false fallback shows that numbers are not
  // taken as booleans.
  EXPECT_FALSE(MaybeGetBoolFromJson(object, "keepdev", false));
  EXPECT_TRUE(MaybeGetBoolFromJson(object, "flag", false));
  // A member that is present and false must win over a true fallback.
  EXPECT_FALSE(MaybeGetBoolFromJson(object, "off", true));
  EXPECT_TRUE(MaybeGetBoolFromJson(object, "missing", true));
  // An array has no members to look up, so the type test has to come before the key is read.
  EXPECT_TRUE(MaybeGetBoolFromJson(ParseJson("[true]"), "flag", true));
  EXPECT_EQ(MaybeGetStringFromJson(object, "name", "f"), "n");
  // Converting the number would give "5" rather than the fallback.
  EXPECT_EQ(MaybeGetStringFromJson(object, "num", "f"), "f");
  EXPECT_EQ(MaybeGetStringFromJson(object, "missing", "f"), "f");
  EXPECT_EQ(MaybeGetStringFromJson(Json::Value("text"), "name", "f"), "f");
  EXPECT_EQ(MakeArray(object), ParseJson(std::string("[") + R"({"keepdev":1,"flag":true,"off":false,"name":"n","num":5})" + "]"));
}

// Covers the missing channel with and without an owner name; the expected lines also pin the
// spacing, with a single space after "No" when the name is empty.
TEST(SendHelpersTest, WithoutChannelLogAndFail) {
  auto& log = Testing::LogCapture::Get();
  log.Clear();
  // The named constants and the plain nullptr in the next call are both empty handlers, and
  // neither is reached without a channel.
  EXPECT_FALSE(SendRequest("", nullptr, ParseJson(R"({"cmd":"login"})"), kLogOkResponse, kLogErrorResponse));
  EXPECT_FALSE(SendRequest("Master", nullptr, ParseJson(R"({"cmd":"hello"})"), nullptr, nullptr));
  EXPECT_FALSE(SendResponse("", nullptr, ParseJson(R"({"cmd":"ping","tag":"t"})"), "OK", Json::Value()));
  EXPECT_EQ(log.Find("No connection to send the command 'login' to.").size(), 1u);
  EXPECT_EQ(log.Find("No Master connection to send the command 'hello' to.").size(), 1u);
  EXPECT_EQ(log.Find("No connection to send the answer to command 'ping' to.").size(), 1u);
}

// Calls the two loggers directly, as the handlers made by SendRequest would.
TEST(SendHelpersTest, DefaultLoggersMaskTheReply) {
  auto& log = Testing::LogCapture::Get();
  log.Clear();
  // The secret sits one level down, so this also needs the masking to descend. The line exists
  // only while debug logging is enabled.
  LogOkResponse("", "get_all_settings", ParseJson(R"({"proxy_auth":{"passwd":"secret"}})"));
  LogErrorResponse("Master", "login", "bad_password");
  auto ok = log.Find("'get_all_settings' request completed successfuly. response: ");
  // Stops the test here if the line is missing, since ok[0] is read next.
  ASSERT_EQ(ok.size(), 1u);
  EXPECT_EQ(ok[0].text.find("secret"), std::string::npos);
  // Searching backwards from position 0 can match only at the start, so this tests how the line
  // begins.
  EXPECT_EQ(ok[0].text.rfind("'get_all_settings'", 0), 0u);  // no "'s " without a name
  EXPECT_EQ(log.Find("Master's 'login' request failed with error: bad_password").size(), 1u);
}

}  // namespace
}  // namespace nexalis::JSON
