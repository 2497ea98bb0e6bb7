// The account web service double as the control library's HTTPS client sees
// it: accounts and keys, the node certificate it signs from the posted
// request, NODE_EXISTS until a delete, scripted outcomes and the
// signature check.
//
// Topology: the library's client (this process) -> 127.0.0.1:<port chosen
// by the system> (the double, in this process).
#include "testbed/accounts/WebServer.h"

#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include <json/json.h>

#include "common/ssl/SSL.h"
#include "control/web/HTTPS.h"
#include "testbed/accounts/Form.h"
#include "tests/support/HTTPSRun.h"
#include "tests/support/TestRoot.h"

namespace nexalis::testbed {
namespace {

using Net::HTTPS;
using Outcome = WebServer::Outcome;

constexpr const char* kEmail = "alice@example.test";
constexpr const char* kPassword = "pw-1";
// The suite's certificate request is generated with this id, and AddParameters posts it as "hid"
// unless told otherwise, so the certificate test can expect the same text as the certificate's
// description.
constexpr const char* kHid = "5C2D7A3E-0000-4000-8000-00000000AA01";

// A table of bodies: ok is the expected return value and pairs the expected pairs in the order of
// the body.
TEST(FormTest, Parse) {
  struct Row {
    const char* body;
    bool ok;
    FormPairs pairs;
  };
  // The third row shows the order of decoding: a bare plus turns into a space, while %2B yields a
  // plus that stays, so "a+b=x%2By" is "a b" with "x+y". It also shows that a repeated name gives
  // two pairs. A name without an equals sign gets an empty value, and "x=a=b" splits at its first
  // equals sign. A percent sign without two hex digits after it fails the parse, in a name as in a
  // value.
  const std::vector<Row> rows = {
      {"", true, {}},
      {"a=1", true, {{"a", "1"}}},
      {"a+b=x%2By&a+b=", true, {{"a b", "x+y"}, {"a b", ""}}},
      {"flag&x=%c3%A9", true, {{"flag", ""}, {"x", "\xC3\xA9"}}},
      {"x=a=b", true, {{"x", "a=b"}}},
      {"x=%4", false, {}},
      {"x=%zz", false, {}},
      {"%=1", false, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.body);
    FormPairs pairs;
    EXPECT_EQ(ParseForm(row.body, pairs), row.ok);
    // After a refused body the pairs are left unchecked, so callers should not rely on what a
    // failed parse leaves in them.
    if (row.ok) {
      EXPECT_EQ(pairs, row.pairs);
    }
  }
}

// The signature is the MD5 of the values joined in their order with the salt behind them; the
// names do not count. So "ab" and "c" with no salt, and "a" with the salt "bc", both hash "abc".
TEST(FormTest, Signature) {
  // MD5("abc"), whatever splits the values.
  EXPECT_EQ(SignatureOf({{"x", "ab"}, {"y", "c"}}, ""), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(SignatureOf({{"x", "a"}}, "bc"), "900150983cd24fb0d6963f7d28e17f72");
  const std::string token = SignatureOf({{"ver", "1"}}, "salt0001");
  // The token must equal the signature of the pairs before it under the same salt.
  EXPECT_TRUE(TokenValid({{"ver", "1"}, {"token", token}}, "salt0001"));
  EXPECT_FALSE(TokenValid({{"ver", "2"}, {"token", token}}, "salt0001"));
  // The pairs are the valid ones in another order: the token has to stand last.
  EXPECT_FALSE(TokenValid({{"token", token}, {"ver", "1"}}, "salt0001"));
  EXPECT_FALSE(TokenValid({{"ver", "1"}, {"token", token}}, "salt0002"));
  // A form without pairs has no token and is refused, not taken as trivially valid.
  EXPECT_FALSE(TokenValid({}, "salt0001"));
}

// The authority, the request and its key are made once for the suite, while the directory and the
// server are new for each test, so accounts, used keys and scripted outcomes do not carry over.
// The tests act through Post and then read the result back from the directory or the server.
class WebServerTest : public Settings::Testing::TestRoot {
 protected:
  static void SetUpTestSuite() {
    SSL::Initialize();
    authority_ = new Authority();
    csr_ = new std::string();
    key_ = new std::string();
    // Fills both strings: the request goes out in the add parameters, while the private key stays
    // in the test, to be paired with the certificate that comes back.
    SSL::GenerateCSR(2048, kHid, "_", *csr_, *key_);
  }
  static void TearDownTestSuite() {
    // The authority is deleted while the SSL library is still up; Cleanup has to come last.
    delete authority_;
    delete csr_;
    delete key_;
    authority_ = nullptr;
    SSL::Cleanup();
  }

  void SetUp() override {
    TestRoot::SetUp();
    // The root certificate is a setting of the whole process. It is saved here and replaced by the
    // authority's own, so that what this authority signed checks out, and TearDown puts the old
    // one back for the tests that follow.
    savedRoot_ = SSL::GetRootCA();
    SSL::SetRootCA(authority_->Pem());
    server_ = std::make_unique<WebServer>(*authority_, directory_);
    std::string error;
    // If the start fails, the assertion leaves SetUp and the test body is skipped, but TearDown
    // still runs; server_ is already set by then.
    ASSERT_TRUE(server_->Start(&error)) << error;
    // The last argument is the account's level, which the add answer reports as "level".
    server_->AddAccount(kEmail, kPassword, 3);
    server_->AddKey("KEY-OK", kEmail);
    // The third argument is the word that the service answers when this key is used.
    server_->AddKey("KEY-REVOKED", kEmail, "KEY_REVOKED");
    // The empty word means no scripted refusal, and true makes the key good for a single use; the
    // next one gets KEY_USED.
    server_->AddKey("KEY-ONCE", kEmail, "", true);
  }
  void TearDown() override {
    // The server stops first, while the directory and the authority it was built with still exist.
    server_->Stop();
    SSL::SetRootCA(savedRoot_);
    TestRoot::TearDown();
  }

  // The add request of a login by password (or by key when key is given).
  static HTTPS::Parameters AddParameters(const std::string& password, const std::string& key = std::string(),
                                         const std::string& hid = kHid) {
    HTTPS::Parameters list = {{"ver", "4"}};
    // A given key takes the place of email and password, so the password argument is ignored then.
    if (key.empty()) {
      list.insert(list.end(), {{"email", kEmail}, {"password", password}});
    } else {
      list.emplace_back("key", key);
    }
    // "supported" is repeated on purpose: the form is a list of pairs, not a map, and the service
    // has to see the four values in this order.
    list.insert(list.end(), {{"platform", "OSX"}, {"name", "mac-1"}, {"hid", hid}, {"csr", *csr_},
                             {"supported", "kind"}, {"supported", "bwlist"}, {"supported", "multiconn"},
                             {"supported", "subacc"}, {"kind", "tarvelon"}, {"timestamp", HTTPS::GetTimestamp()}});
    // Signing is the last step, since the token covers the values before it; a pair added or
    // changed afterwards makes the request fail with bad_token.
    HTTPS::AddSignature(list);
    return list;
  }
  static HTTPS::Parameters DeleteParameters(const std::string& hid = kHid) {
    HTTPS::Parameters list = {{"ver", "1"}, {"email", kEmail}, {"password", kPassword}, {"hid", hid},
                              {"timestamp", HTTPS::GetTimestamp()}};
    HTTPS::AddSignature(list);
    return list;
  }

  // The answer's status and JSON body (null when it is not JSON).
  std::pair<uint32_t, Json::Value> Post(const std::string& path, const HTTPS::Parameters& parameters) {
    // Sends the POST to the port the double got from the system and returns once the run has its
    // result.
    const Testing::HTTPSResult result =
        Testing::RunHTTPS(HTTPS::POST("127.0.0.1", std::to_string(server_->Port()), path, parameters));
    // A missing answer is recorded as a failure but the function goes on, since a fatal assertion
    // cannot be used in a function that returns a value.
    EXPECT_TRUE(result.response) << result.error;
    Json::Value value;
    Json::Reader().parse(result.body, value);
    return {result.status, value};
  }

  // These are pointers because the objects must be made after SSL::Initialize and the authority
  // must go before SSL::Cleanup, which static objects would not guarantee.
  static inline Authority* authority_ = nullptr;
  static inline std::string* csr_ = nullptr;
  static inline std::string* key_ = nullptr;
  // Declared before server_, so it is destroyed after it.
  Directory directory_;
  std::unique_ptr<WebServer> server_;
  std::string savedRoot_;
};

// A computer added by password: a node of the account in the directory and
// a certificate for the request's key that the master's authority signed.
TEST_F(WebServerTest, AddIssuesANodeCertificate) {
  // Taken before the request, so the service's timestamp in whole seconds cannot be lower.
  const long before = static_cast<long>(std::time(nullptr));
  auto [status, answer] = Post("/nodes/add", AddParameters(kPassword));
  ASSERT_EQ(status, 200u);
  EXPECT_EQ(answer["status"], "OK");
  EXPECT_EQ(answer["user_email"], kEmail);
  EXPECT_EQ(answer["level"], 3);
  ASSERT_TRUE(answer["timestamp"].isString());
  EXPECT_GE(std::stol(answer["timestamp"].asString()), before);

  const std::string certificate = answer["certificate"].asString();
  // The certificate and the suite's private key are joined into one identity text; a certificate
  // issued for another key would not fit it.
  EXPECT_TRUE(SSL::ValidateIdentity(certificate + *key_, true));
  std::string nid, description;
  int64_t serial = 0;
  ASSERT_TRUE(Authority::ReadNodeCertificate(certificate, nid, description, serial));
  EXPECT_EQ(description, kHid);
  // The id read from the certificate must be the one the server keeps for this account and
  // hardware id, and the directory must know it too.
  EXPECT_EQ(server_->NodeOf(kEmail, kHid), nid);
  const auto node = directory_.GetNode(nid);
  ASSERT_TRUE(node);
  EXPECT_EQ(node->name, "mac-1");
  EXPECT_EQ(node->uid, directory_.FindAccountByEmail(kEmail)->uid);
  // The directory keeps the serial as lower-case hex without leading zeros: 255 would be "ff". A
  // 64-bit value needs at most 16 digits, so the buffer has room to spare.
  char hex[32];
  std::snprintf(hex, sizeof(hex), "%llx", static_cast<unsigned long long>(serial));
  EXPECT_EQ(node->serialHex, hex);
}

// The same hardware id again is NODE_EXISTS until the computer is deleted.
TEST_F(WebServerTest, NodeExistsUntilDeleted) {
  ASSERT_EQ(Post("/nodes/add", AddParameters(kPassword)).second["status"], "OK");
  // The id is kept now, because after the second add NodeOf names the new node.
  const std::string first = server_->NodeOf(kEmail, kHid);
  EXPECT_EQ(Post("/nodes/add", AddParameters(kPassword)).second["status"], "NODE_EXISTS");
  EXPECT_EQ(Post("/nodes/delete", DeleteParameters()).second["status"], "OK");
  // Deleting does not remove the record: the node stays in the directory as "del" and its
  // certificate's serial counts as revoked.
  EXPECT_EQ(directory_.GetNode(first)->status, "del");
  EXPECT_TRUE(directory_.IsRevoked(directory_.GetNode(first)->serialHex));
  ASSERT_EQ(Post("/nodes/add", AddParameters(kPassword)).second["status"], "OK");
  EXPECT_NE(server_->NodeOf(kEmail, kHid), first);
}

// The words of the service's refusals, and of its keys.
TEST_F(WebServerTest, RefusalsTable) {
  // The list is changed after AddParameters signed it, so its token no longer fits the values.
  HTTPS::Parameters tampered = AddParameters(kPassword);
  tampered[5].second = "mac-2";  // "name" after signing
  // This request is signed correctly, so its refusal comes from the version: /version/info takes
  // "1", as the VersionInfo test shows.
  HTTPS::Parameters version = {{"ver", "4"}, {"timestamp", "1"}};
  HTTPS::AddSignature(version);
  struct Row {
    const char* name;
    const char* path;
    HTTPS::Parameters parameters;
    uint32_t status;
    const char* word;
  };
  // Refusals by the service's own rules come with status 200 and a word, while a bad token gives
  // 400 and an unknown path 404.
  const std::vector<Row> rows = {
      {"wrong password", "/nodes/add", AddParameters("pw-2"), 200, "WRONG_PASSWORD"},
      {"unknown key", "/nodes/addbykey", AddParameters("", "KEY-NONE"), 200, "KEY_UNKNOWN"},
      {"revoked key", "/nodes/addbykey", AddParameters("", "KEY-REVOKED"), 200, "KEY_REVOKED"},
      {"changed after signing", "/nodes/add", tampered, 400, "bad_token"},
      {"version of another path", "/version/info", version, 200, "WRONG_VERSION"},
      {"unknown path", "/nodes/other", AddParameters(kPassword), 404, "not_found"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto [status, answer] = Post(row.path, row.parameters);
    EXPECT_EQ(status, row.status);
    EXPECT_EQ(answer["status"], row.word);
    EXPECT_FALSE(answer.isMember("certificate"));
  }
  // After the whole table the account still has no node for this id, so no refusal left one
  // behind.
  EXPECT_TRUE(server_->NodeOf(kEmail, kHid).empty());
}

TEST_F(WebServerTest, KeysAndDeleteAll) {
  ASSERT_EQ(Post("/nodes/addbykey", AddParameters("", "KEY-ONCE")).second["status"], "OK");
  // The other hardware id makes sure that the refusal is about the used key and not about an
  // existing node.
  EXPECT_EQ(Post("/nodes/addbykey", AddParameters("", "KEY-ONCE", "other-hid")).second["status"], "KEY_USED");
  ASSERT_EQ(Post("/nodes/addbykey", AddParameters("", "KEY-OK", "other-hid")).second["status"], "OK");
  HTTPS::Parameters all = {{"ver", "4"}, {"key", "KEY-OK"}, {"timestamp", HTTPS::GetTimestamp()}};
  HTTPS::AddSignature(all);
  // Only KEY-OK is named, yet the node added with KEY-ONCE goes too: the deletion covers the
  // account that the key belongs to.
  EXPECT_EQ(Post("/nodes/deleteallbykey", all).second["status"], "OK");
  EXPECT_TRUE(server_->NodeOf(kEmail, kHid).empty());
  EXPECT_TRUE(server_->NodeOf(kEmail, "other-hid").empty());
}

// A scripted certificate out of its validity and a service clock that
// drifted: the certificate no longer checks out, "timestamp" shows the drift.
TEST_F(WebServerTest, ScriptedCertificateAndClock) {
  NodeProfile expired;
  // The offsets are in seconds: a validity of one hour that ended an hour ago.
  expired.notBeforeOffset = -7200;
  expired.notAfterOffset = -3600;
  // Outcomes queue up for a path and are used in order, one for each request. This one still adds
  // the node, but with the expired certificate and a clock 3601 seconds ahead.
  server_->Script("/nodes/add", Outcome::Answer(expired, 3601));
  // The second outcome is a bare word with extra members, built by a lambda that is called on the
  // spot.
  server_->Script("/nodes/add", Outcome::Word("NODE_EXISTS", [] {
    Json::Value members;
    members["level"] = 2;
    return members;
  }()));
  const long now = static_cast<long>(std::time(nullptr));
  auto [status, answer] = Post("/nodes/add", AddParameters(kPassword));
  ASSERT_EQ(answer["status"], "OK");
  EXPECT_FALSE(SSL::ValidateIdentity(answer["certificate"].asString() + *key_, true));
  EXPECT_GE(std::stol(answer["timestamp"].asString()), now + 3601);
  // The queue goes on with the next outcome, then the service's own answers.
  auto second = Post("/nodes/add", AddParameters(kPassword, "", "other-hid"));
  // Nothing was added under "other-hid", so this word can only be the scripted one; level 2
  // confirms it, as the account's own level is 3.
  EXPECT_EQ(second.second["status"], "NODE_EXISTS");
  EXPECT_EQ(second.second["level"], 2);
  // The queue is empty now, so this is the service's own answer: the first request did add a node
  // for kHid.
  EXPECT_EQ(Post("/nodes/add", AddParameters(kPassword)).second["status"], "NODE_EXISTS");
  const auto requests = server_->Requests();
  // Requests answered from the script are recorded like the others.
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& request : requests) {
    EXPECT_TRUE(request.tokenValid);
    EXPECT_EQ(request.answered, 200);
    EXPECT_EQ(FormValues(request.form, "supported"),
              (std::vector<std::string> {"kind", "bwlist", "multiconn", "subacc"}));
  }
}

// This path needs no account: a signed version and timestamp are enough.
TEST_F(WebServerTest, VersionInfo) {
  HTTPS::Parameters list = {{"ver", "1"}, {"timestamp", HTTPS::GetTimestamp()}};
  HTTPS::AddSignature(list);
  auto [status, answer] = Post("/version/info", list);
  EXPECT_EQ(status, 200u);
  EXPECT_EQ(answer["status"], "OK");
  EXPECT_EQ(answer["version"], WebServer::kVersion);
}

}  // namespace
}  // namespace nexalis::testbed
