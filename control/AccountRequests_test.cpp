#include "control/AccountRequests.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nexalis::control {
namespace {

// What the debug log shows of an account service answer: a JSON body with
// every secret masked whatever the letter case of its name; of any other
// body (cut short, not JSON at all) only its size, whatever it holds.
TEST(AccountBodyForLogTest, NoSecretOfAnyAnswerIsShown) {
  const std::string full =
      R"({"status":"OK","token":"tok-7d2e9f0a1c3b","symmetric_key":"key-c0ffee123456","user_email":"a@b.co"})";
  const std::string cut = full.substr(0, full.find("123456"));
  const struct {
    std::string body;
    std::string shown;
    std::vector<std::string> secrets;
  } cases[] = {
      {R"({"status":"OK","symmetric_key":"k1-secret","Symmetric_Key":"k2-secret","SYMMETRIC_KEY":"k3-secret"})",
       R"({"SYMMETRIC_KEY":"*****","Symmetric_Key":"*****","status":"OK","symmetric_key":"*****"})",
       {"k1-secret", "k2-secret", "k3-secret"}},
      {R"({"Token":"t-secret","Certificate":"-----BEGIN","Password":"p-secret","nested":[{"Key":"k-secret"}]})",
       R"({"Certificate":"*****","Password":"*****","Token":"*****","nested":[{"Key":"*****"}]})",
       {"t-secret", "-----BEGIN", "p-secret", "k-secret"}},
      {full, R"({"status":"OK","symmetric_key":"*****","token":"*****","user_email":"a@b.co"})",
       {"tok-7d2e9f0a1c3b", "key-c0ffee123456"}},
      // Cut short by a lost connection: not JSON, so nothing of it.
      {cut, "(" + std::to_string(cut.size()) + " bytes, not JSON)", {"tok-7d2e9f0a1c3b", "key-c0ffee"}},
      {"token=tok-plain-secret&status=OK", "(32 bytes, not JSON)", {"tok-plain-secret"}},
      {"certificate=-----BEGIN CERTIFICATE-----\nAAAA\n", "(45 bytes, not JSON)", {"BEGIN", "AAAA"}},
      {"", "(0 bytes, not JSON)", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const std::string shown = AccountBodyForLog(c.body);
    EXPECT_EQ(shown, c.shown);
    for (const std::string& secret : c.secrets) EXPECT_EQ(shown.find(secret), std::string::npos) << secret;
  }
}

}  // namespace
}  // namespace nexalis::control
