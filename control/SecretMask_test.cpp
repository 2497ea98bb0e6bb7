#include "control/SecretMask.h"

#include <gtest/gtest.h>

#include "control/JsonValueText.h"
#include "tests/support/Json.h"

namespace nexalis::control {
namespace {

using Testing::ParseJson;

TEST(SecretMaskTest, SecretsAreMarkedAtAnyDepthWhateverTheirType) {
  struct Case {
    const char* input;
    const char* masked;
  };
  const Case cases[] = {
      {R"({"proxy_auth":{"proxy_user":"u","proxy_passwd":"p"}})",
       R"({"proxy_auth":{"proxy_passwd":"***","proxy_user":"u"}})"},
      // Names in any letter case; values of any type.
      {R"({"Password":"p","TOKEN":7,"Key":{"k":"v"},"certificate":["-----BEGIN"]})",
       R"({"Key":"***","Password":"***","TOKEN":"***","certificate":"***"})"},
      // Empty and null secrets stay as they are: nothing to hide.
      {R"({"password":"","token":null})", R"({"password":"","token":null})"},
      // Arrays are entered; names that only contain a secret word are not secrets.
      {R"([{"csr":"-----BEGIN"},{"keys":"k","tokens":1,"identity":"i"}])",
       R"([{"csr":"***"},{"identity":"***","keys":"k","tokens":1}])"},
      // The daemon's stored identity, as the login reads it.
      {R"({"ident":{"crt":"c","key":"k"},"nid":"7"})", R"({"ident":"***","nid":"7"})"},
      // The message channels' session key, in any letter case.
      {R"({"symmetric_key":"k1","Symmetric_Key":"k2","SYMMETRIC_KEY":{"k":"k3"}})",
       R"({"SYMMETRIC_KEY":"***","Symmetric_Key":"***","symmetric_key":"***"})"},
      {R"("password")", R"("password")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MaskedText(ParseJson(c.input)), c.masked) << c.input;
  }
}

}  // namespace
}  // namespace nexalis::control
