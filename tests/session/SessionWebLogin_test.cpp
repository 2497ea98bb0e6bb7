// A computer's first identity comes from the account web service: the
// control library's HTTPS client posts the daemon's signing request to the
// web service double, which signs it with the test master's authority and
// registers the node in the master's directory; a session holding that
// identity then logs in to the test master, which knows the node only from
// what the double wrote (lenient registration off, "hid" checked).
//
//   library HTTPS client --TLS 127.0.0.1--> web service double
//   session              --TLS 127.0.0.1--> test master (same directory and authority)
#include <gtest/gtest.h>

#include <json/json.h>

#include "common/settings/UserImpl.h"
#include "common/ssl/SSL.h"
#include "control/web/HTTPS.h"
#include "testbed/accounts/WebServer.h"
#include "tests/support/HTTPSRun.h"
#include "tests/support/SessionTestbed.h"

namespace nexalis::Testing {
namespace {

class SessionWebLoginTest : public SessionTestbed {};

TEST_F(SessionWebLoginTest, IdentityIssuedByTheWebServiceLogsIn) {
  testbed::MasterServer::Options strict = MasterOptions();
  strict.lenient = false;
  strict.strict = true;
  RestartMaster(strict);
  testbed::WebServer web(*authority_, directory_);
  ASSERT_TRUE(web.Start());
  const std::string email = "carol@example.test";
  const std::string hid = "5C2D7A3E-0000-4000-8000-0000000000C1";
  web.AddAccount(email, "pw-3");

  std::string csr, key;
  SSL::GenerateCSR(2048, hid, "_", csr, key);
  ASSERT_FALSE(csr.empty());
  Net::HTTPS::Parameters parameters = {
      {"ver", "4"},       {"email", email},       {"password", "pw-3"},       {"platform", "OSX"},
      {"name", "mac-c"},  {"hid", hid},           {"csr", csr},               {"supported", "kind"},
      {"supported", "bwlist"}, {"supported", "multiconn"}, {"supported", "subacc"}, {"kind", "tarvelon"},
      {"timestamp", Net::HTTPS::GetTimestamp()}};
  Net::HTTPS::AddSignature(parameters);
  const HTTPSResult result =
      RunHTTPS(Net::HTTPS::POST("127.0.0.1", std::to_string(web.Port()), "/nodes/add", parameters));
  ASSERT_TRUE(result.response) << result.error;
  Json::Value answer;
  ASSERT_TRUE(Json::Reader().parse(result.body, answer));
  ASSERT_EQ(answer["status"], "OK");
  const std::string identity = answer["certificate"].asString() + key;
  ASSERT_TRUE(SSL::ValidateIdentity(identity, true));

  Computer carol;
  carol.hid = hid;
  carol.nid = web.NodeOf(email, hid);
  ASSERT_FALSE(carol.nid.empty());
  carol.user = std::make_shared<Settings::UserImpl>(TestName() + "-" + carol.nid, email);
  carol.user->SetIdent(identity);
  carol.user->Save();
  auto session = StartSession(carol);
  ASSERT_TRUE(session);
  ASSERT_TRUE(master_->WaitForLogin(carol.nid, kWait));
  ASSERT_TRUE(WaitActivated(email));
  EXPECT_EQ(session->GetNodeId(), carol.nid);
  EXPECT_TRUE(logouts_.Reasons().empty());
  web.Stop();
}

}  // namespace
}  // namespace nexalis::Testing
