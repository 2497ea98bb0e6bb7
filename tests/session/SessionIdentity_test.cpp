// Certificate renewal through the test master server: when the session asks,
// what it asks with, and what it keeps when the answer is not usable.
//
//   session --"get_new_certificate" {csr}--> test master (signs with the test authority)
#include "tests/support/SessionTestbed.h"

#include <gtest/gtest.h>

#include "common/platform/Platform.h"
#include "tests/support/Json.h"
#include "tests/support/LogLines.h"

namespace nexalis::Testing {
namespace {

using testbed::MasterServer;
using testbed::Record;

constexpr const char* kAlice = "alice@example.test";
constexpr long kDay = 86400;

// A 7-day certificate with half a day left: renewal is due (advance 1 day).
testbed::NodeProfile ExpiringSoon() {
  // Offsets are in seconds around now: the start lies 561600 s back and the end 43200 s ahead,
  // 604800 s or 7 days in total. Half a day left is less than the 1 day of advance, so renewal is
  // due at once.
  testbed::NodeProfile profile;
  profile.notBeforeOffset = -(6 * kDay + kDay / 2);
  profile.notAfterOffset = kDay / 2;
  return profile;
}

class SessionIdentityTest : public SessionTestbed {
 protected:
  // Waits for the session's reply to a ping sent now: everything the session
  // sent before it has arrived.
  void Sync(const std::string& nid, const std::string& tag) {
    Json::Value ping;
    ping["cmd"] = "ping";
    ping["tag"] = tag;
    ASSERT_TRUE(master_->Send(nid, ping));
    // The ping sent above carries the same tag but no err, so the err test makes this wait for the
    // answer. Give each call in a test its own tag, or an earlier reply could satisfy it.
    ASSERT_TRUE(master_->WaitFor([&](const Record& r) { return r.tag == tag && !r.err.empty(); }, kWait));
  }
};

TEST_F(SessionIdentityTest, DueCertificateIsRenewedAndTheNextLinkPresentsIt) {
  Computer alice = AddComputer(kAlice, ExpiringSoon());
  // Set before the session starts, because a due renewal is put off while the user shows no
  // activity.
  alice.user->SetActivity(true);
  auto session = StartSession(alice);
  ASSERT_TRUE(session);
  Json::Value request;
  ASSERT_TRUE(master_->WaitForMessage(alice.nid, "get_new_certificate", kWait, 1, &request));
  EXPECT_TRUE(Logged("re-sign certificate in advance: 1 day(s)"));
  EXPECT_TRUE(Logged("It's time to resign certificate"));
  EXPECT_EQ(request["email"], kAlice);
  EXPECT_EQ(request["hid"], Platform::GetHardwareId());
  std::string description, email;
  int bits = 0;
  ASSERT_TRUE(testbed::Authority::ReadRequestSubject(request["csr"].asString(), description, email, bits));
  // The CSR subject holds the hardware id as description and only "_" as email; the account
  // address travels beside it, in the request's own email member.
  EXPECT_EQ(description, Platform::GetHardwareId());
  EXPECT_EQ(email, "_");
  EXPECT_EQ(bits, 2048);

  // Waits for the second occurrence: the first belongs to the identity the session started with,
  // the second to the renewed one.
  ASSERT_TRUE(LogCapture::Get().WaitFor("Successfully setup Identity of Session 'alice@example.test'.", 2));
  const std::string renewed = alice.user->GetIdent();
  EXPECT_NE(renewed, alice.identity.identity);
  EXPECT_TRUE(SSL::ValidateIdentity(renewed, true));
  EXPECT_FALSE(alice.user->GetActivity());  // no connection and no control client now
  // The master's directory supplies the expected serial, so the checks below compare what the
  // session presents with what was really issued.
  const std::string serial = directory_.GetNode(alice.nid)->serialHex;
  EXPECT_NE(serial, alice.identity.serialHex);
  EXPECT_TRUE(session->GetStatusFlag(SessionImpl::SSL_CRT_VALID));

  // The account data tells viewers the node's new serial.
  ASSERT_TRUE(master_->WaitFor(
      [&](const Record& r) {
        // Matching on the new serial skips account data pushed earlier, which still named the old
        // one.
        return r.direction == testbed::Direction::kOut && r.cmd == "inf_acc" &&
               r.message["x_accs"]["accs"][alice.uid]["nodes"][alice.nid]["ssl_crt_no"] == serial;
      },
      kWait));

  // Renewal leaves the open link alone; the new certificate is presented only in the next TLS
  // handshake, so the test forces one.
  ASSERT_TRUE(master_->DropLink(alice.nid));
  ASSERT_TRUE(WaitActivated(kAlice, 2));
  std::vector<std::string> serials;
  for (const Record& r : master_->Records()) {
    if (r.kind == Record::Kind::kTlsUp) serials.push_back(r.message["serial"].asString());
  }
  // Exact equality also proves that there were just two handshakes, the old serial first and then
  // the new one.
  EXPECT_EQ(serials, (std::vector<std::string>{alice.identity.serialHex, serial}));
  EXPECT_EQ(master_->Messages(alice.nid, "get_new_certificate").size(), 1u);
  EXPECT_TRUE(logouts_.Reasons().empty());
}

TEST_F(SessionIdentityTest, DueRenewalWaitsForActivityAndChecksAgain) {
  Computer alice = AddComputer(kAlice, ExpiringSoon());
  alice.user->SetActivity(false);
  auto session = StartSession(alice);
  ASSERT_TRUE(session);
  // Waiting for the third occurrence shows that the check repeats instead of giving up after the
  // first refusal.
  ASSERT_TRUE(LogCapture::Get().WaitFor(
      "certificate will not be re-signed as there was no activity for a long time", 3));
  // The ping's reply comes after anything sent before it, so an empty list below means that no
  // request was made, not that one is still on its way.
  Sync(alice.nid, "sync");
  EXPECT_TRUE(master_->Messages(alice.nid, "get_new_certificate").empty());
}

TEST_F(SessionIdentityTest, CertificateFarFromExpiryIsNotRenewed) {
  Computer alice = AddComputer(kAlice);  // one year
  alice.user->SetActivity(true);
  auto session = StartSession(alice);
  ASSERT_TRUE(session);
  ASSERT_TRUE(WaitActivated(kAlice));
  // With about 365 days left and an advance of 121, renewal is some 244 days off; the next check
  // matches the logged number only as far as "24".
  EXPECT_TRUE(Logged("re-sign certificate in advance: 121 day(s)"));
  EXPECT_TRUE(Logged("Resign of certificate in 24"));
  Sync(alice.nid, "sync");
  EXPECT_TRUE(master_->Messages(alice.nid, "get_new_certificate").empty());
}

// One row of the table below: what the master answers to the renewal request and the log line that
// shows the session rejected it.
struct BadRenewal {
  const char* name;
  // The reply's "certificate" (text), or, when null, a refusal.
  std::function<Json::Value(testbed::Authority& authority, const std::string& nid)> certificate;
  const char* logged;
};

// Found by GoogleTest through the parameter's namespace; failures then print the case name instead
// of the raw bytes of the struct.
void PrintTo(const BadRenewal& c, std::ostream* os) { *os << c.name; }

class SessionBadRenewalTest : public SessionIdentityTest, public ::testing::WithParamInterface<BadRenewal> {};

TEST_P(SessionBadRenewalTest, KeepsTheWorkingIdentityAndStaysLoggedIn) {
  const BadRenewal& c = GetParam();
  Computer alice = AddComputer(kAlice, ExpiringSoon());
  alice.user->SetActivity(true);
  MasterServer::ReplyRule rule;
  // An empty std::function tests false, which selects the refusal. Otherwise the certificate is
  // made here and not in the table, since it needs the authority and node id of the running test.
  if (c.certificate) {
    rule.members["certificate"] = c.certificate(*authority_, alice.nid);
  } else {
    rule.action = MasterServer::ReplyRule::Action::kError;
    rule.error = "internal_error";
  }
  // Must precede StartSession: the renewal is already due, so the session may ask as soon as it is
  // up.
  master_->SetReplyRule("get_new_certificate", rule);
  auto session = StartSession(alice);
  ASSERT_TRUE(session);
  ASSERT_TRUE(LogCapture::Get().WaitFor(c.logged));
  EXPECT_EQ(alice.user->GetIdent(), alice.identity.identity);
  EXPECT_TRUE(session->GetStatusFlag(SessionImpl::SSL_CRT_VALID));
  // A successful renewal ends with this flag false; after a failed one it stays set, so activity
  // still permits another attempt.
  EXPECT_TRUE(alice.user->GetActivity());

  // The next link still logs in with the identity that works.
  ASSERT_TRUE(master_->DropLink(alice.nid));
  ASSERT_TRUE(WaitActivated(kAlice, 2));
  EXPECT_TRUE(logouts_.Reasons().empty());
}

// The last argument turns each row's name into the test's suffix, so names must be unique and made
// of characters GoogleTest accepts there. Only "Refused" has a null function and thus takes the
// error branch.
INSTANTIATE_TEST_SUITE_P(
    Replies, SessionBadRenewalTest,
    ::testing::Values(
        BadRenewal{"NotACertificate", [](testbed::Authority&, const std::string&) { return Json::Value("garbage"); },
                   "Renewed certificate of Session 'alice@example.test' is not usable; keeping the current identity."},
        BadRenewal{"CertificateOfAnotherKey",
                   [](testbed::Authority& authority, const std::string& nid) {
                     // Issued by the master's own authority for the right node, but without the
                     // session's CSR, so it does not fit the private key the session holds.
                     return Json::Value(authority.IssueNode(nid, "other").chain);
                   },
                   "Renewed certificate of Session 'alice@example.test' is not usable; keeping the current identity."},
        BadRenewal{"ChainOfAnotherAuthority",
                   [](testbed::Authority&, const std::string& nid) {
                     // A separate authority signs this chain, so it does not lead to the one that
                     // the test master uses. The object may end with the lambda because the
                     // Json::Value holds its own copy of the text.
                     testbed::Authority other;
                     return Json::Value(other.IssueNode(nid, "other").chain);
                   },
                   "Renewed certificate of Session 'alice@example.test' is not usable; keeping the current identity."},
        BadRenewal{"MissingCertificate", [](testbed::Authority&, const std::string&) { return Json::Value(7); },
                   "Renewed certificate of Session 'alice@example.test' is not usable; keeping the current identity."},
        BadRenewal{"Refused", nullptr, "Failed to 'get_new_certificate': internal_error"}),
    [](const ::testing::TestParamInfo<BadRenewal>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nexalis::Testing
