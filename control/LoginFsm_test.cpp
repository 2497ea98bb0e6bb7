// The login of this computer and the other account operations, across the
// components as they run: the controller's pipe to a scripted daemon and its
// requests to the account web service double, both over loopback TLS.
//
// Topology (all in this process):
//   daemon double  127.0.0.1:<system port>  <--control link (TLS, ADH)--  controller
//   web double     127.0.0.1:<system port>  <--HTTPS (test authority)---  controller
// The daemon double asks for the login ("request_login" with a certificate
// request made once for the suite) and answers "set_certificate"; the web
// double keeps an account (kEmail, kPassword) and issues certificates from
// the test authority, which is the built-in root for the test's duration.
#include "control/LoginFsm.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/core/Tools.h"
#include "common/settings/Global.h"
#include "common/ssl/SSL.h"
#include "control/DllController.h"
#include "control/DllModel.h"
#include "control/JsonValueText.h"
#include "control/RefusalReason.h"
#include "testbed/accounts/Form.h"
#include "testbed/accounts/WebServer.h"
#include "testbed/master/Authority.h"
#include "testbed/master/Directory.h"
#include "tests/support/ControlDaemonDouble.h"
#include "tests/support/EventsQueueDoubles.h"
#include "tests/support/Eventually.h"
#include "tests/support/Json.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ProcessState.h"
#include "tests/support/ScriptedServer.h"
#include "tests/support/TestRoot.h"

namespace nexalis::control {
namespace {

using Testing::ControlDaemonDouble;
using Testing::Eventually;
using Testing::LogCapture;
using Testing::ManualTimer;
using Testing::ParseJson;
using testbed::Authority;
using testbed::Directory;
using testbed::FormPairs;
using testbed::FormValue;
using testbed::FormValues;
using testbed::WebServer;
using Outcome = testbed::WebServer::Outcome;

constexpr const char* kEmail = "alice@example.test";
constexpr const char* kPassword = "s3cret-Pa55";
constexpr const char* kKey = "AK-7f3e9c1d-unique";
constexpr const char* kHidA = "HID-A-0001";
constexpr const char* kHidB = "HID-B-0002";
constexpr const char* kCompName = "desk";
constexpr int64_t kTestDeliveryMs = 5;      // ms; the product's 100 only slows the tests
constexpr int64_t kLocalClock = 1800000000;  // s, the library's clock in the clock-check cases

constexpr const char* kAdd = "/nodes/add";
constexpr const char* kAddByKey = "/nodes/addbykey";
constexpr const char* kDelete = "/nodes/delete";
constexpr const char* kDeleteByKey = "/nodes/deletebykey";

std::vector<std::string> Names(const FormPairs& form) {
  std::vector<std::string> names;
  for (const auto& [name, value] : form) names.push_back(name);
  return names;
}

class LoginTest : public Settings::Testing::TestRoot {
 protected:
  static void SetUpTestSuite() {
    SSL::Initialize();
    authority_ = new Authority();
    csr_ = new std::string();
    key_ = new std::string();
    ASSERT_EQ(SSL::GenerateCSR(2048, kHidA, "_", *csr_, *key_), 0);
    ASSERT_FALSE(csr_->empty());
  }
  static void TearDownTestSuite() {
    delete authority_;
    delete csr_;
    delete key_;
    authority_ = nullptr;
    csr_ = key_ = nullptr;
    SSL::Cleanup();
  }

  void SetUp() override {
    TestRoot::SetUp();
    saved_root_ = SSL::GetRootCA();
    SSL::SetRootCA(authority_->Pem());
    log_ = &LogCapture::Get(0);
    web_ = std::make_unique<WebServer>(*authority_, directory_);
    std::string error;
    ASSERT_TRUE(web_->Start(&error)) << error;
    web_->AddAccount(kEmail, kPassword);
    web_->AddKey(kKey, kEmail);
    PointWebAt(std::to_string(web_->Port()));

    daemon_ = std::make_unique<ControlDaemonDouble>(
        [answer = set_certificate_answer_](ControlDaemonDouble& daemon, const Json::Value& message) {
          ControlDaemonDouble::DefaultScript()(daemon, message);
          if (message.isMember("err") || ControlDaemonDouble::Word(message, "cmd") != "set_certificate") return;
          const std::string word = answer->Get();
          if (!word.empty()) daemon.Answer(message, Json::Value(Json::objectValue), word);
        });
    ASSERT_TRUE(daemon_->Start());
    Settings::Global::Set("gui_host", "127.0.0.1", true);
    Settings::Global::Set("gui_port", daemon_->PortText(), true);
  }

  void TearDown() override {
    if (controller_) controller_->Stop();
    controller_.reset();
    daemon_.reset();
    if (web_) web_->Stop();
    web_.reset();
    SSL::SetRootCA(saved_root_);
    TestRoot::TearDown();
  }

  static void PointWebAt(const std::string& port) {
    Settings::Global::Set("server_host", "127.0.0.1", true);
    Settings::Global::Set("https_port", port, true);
  }

  // A real "wl:dll" unless a scheduler is given (then outcomes and
  // time-outs wait for the test to advance it).
  void StartController(std::shared_ptr<Scheduler> scheduler = nullptr) {
    CDllController::Options options;
    options.pipe_timer_ms = 10;
    options.scheduler = std::move(scheduler);
    options.clock = [second = std::make_shared<std::atomic<int64_t>>(0)] { return ++*second; };
    controller_ = CDllController::Create(options);
    CDllController::AccountOptions account;
    account.delivery_ms = options.scheduler ? CDllController::kAccountDeliveryMs : kTestDeliveryMs;
    if (!real_clock_) account.clock = [] { return kLocalClock; };
    controller_->SetAccountOptions(account);
    model_ = CDllModel::Create();
    controller_->SetModel(model_);
    controller_->EnableEventsQueue(true);
    controller_->Start();
    ASSERT_FALSE(daemon_->WaitForRequest("get_proxy_settings").isNull());
    ASSERT_TRUE(Eventually([&] { return controller_->GetPipeState() == CDllController::EPS_connected; }));
  }

  // The daemon asks for a login; true once the controller handled it.
  bool RequestLogin(const std::string& hid = kHidA, const std::string& csr = std::string()) {
    const size_t from = daemon_->ReceivedCount();
    const std::string tag = "daemon-login-" + std::to_string(++login_tags_);
    Json::Value message(Json::objectValue);
    message["cmd"] = "request_login";
    message["tag"] = tag;
    message["name"] = kCompName;
    message["platform"] = "OSX";
    message["hid"] = hid;
    message["csr"] = csr.empty() ? *csr_ : csr;
    message["server_error"] = "";
    return daemon_->Push(message) && !daemon_->WaitForAnswer(tag, from).isNull();
  }

  // Takes every queued event; the "command_result" of the id once it came
  // (null when it did not within the bound). advance: moves a test clock.
  Json::Value WaitForResult(int id, ManualTimer* advance = nullptr) {
    Json::Value found;
    Eventually([&] {
      if (advance != nullptr) advance->Advance(CDllController::kAccountDeliveryMs);
      const std::string text = controller_->GetEvents(-1);
      if (text.empty()) return false;
      for (const Json::Value& event : ParseJson(text)) {
        events_.push_back(event);
        if (event["event"] == "command_result" && event["id_cmd"].asInt() == id) found = event;
      }
      return !found.isNull();
    });
    return found;
  }

  std::vector<WebServer::Request> WebRequests(const std::string& path) {
    std::vector<WebServer::Request> found;
    for (const WebServer::Request& request : web_->Requests()) {
      if (request.path == path) found.push_back(request);
    }
    return found;
  }

  std::vector<Json::Value> SetCertificates() {
    std::vector<Json::Value> found;
    for (const Json::Value& message : daemon_->Received()) {
      if (!message.isMember("err") && ControlDaemonDouble::Word(message, "cmd") == "set_certificate") {
        found.push_back(message);
      }
    }
    return found;
  }

  void ExpectIdle() {
    CLoginFsm::Ptr fsm = controller_->GetLoginFsm();
    EXPECT_EQ(fsm->GetSubState(), CLoginFsm::ESS_idle);
    EXPECT_EQ(fsm->GetMetaCmdId(), 0u);
  }

  // What "set_certificate" answers; "" leaves it unanswered.
  struct Word {
    std::mutex mutex;
    std::string word = "OK";
    std::string Get() {
      std::lock_guard<std::mutex> lock(mutex);
      return word;
    }
    void Set(const std::string& value) {
      std::lock_guard<std::mutex> lock(mutex);
      word = value;
    }
  };

  static Authority* authority_;
  static std::string* csr_;
  static std::string* key_;

  std::string saved_root_;
  LogCapture* log_ = nullptr;
  Directory directory_;
  std::unique_ptr<WebServer> web_;
  std::shared_ptr<Word> set_certificate_answer_ = std::make_shared<Word>();
  std::unique_ptr<ControlDaemonDouble> daemon_;
  CDllController::Ptr controller_;
  CDllModel::Ptr model_;
  std::vector<Json::Value> events_;
  int login_tags_ = 0;
  bool real_clock_ = false;  // the library's clock: time() instead of kLocalClock
};

Authority* LoginTest::authority_ = nullptr;
std::string* LoginTest::csr_ = nullptr;
std::string* LoginTest::key_ = nullptr;

// ---- the login's whole path ------------------------------------------------------

// The daemon asks, the library adds the computer at the service, and the
// certificate the service issued for the daemon's request reaches the daemon.
TEST_F(LoginTest, RequestLoginToWebServiceToSetCertificate) {
  StartController();
  ASSERT_TRUE(RequestLogin());
  const int id = controller_->LoginComputerAsync(kEmail, kPassword, "", "de", 30000);
  ASSERT_GT(id, 0);
  const Json::Value event = WaitForResult(id);
  ASSERT_FALSE(event.isNull());

  // The request, in send order, signed as the double recomputes it.
  const std::vector<WebServer::Request> adds = WebRequests(kAdd);
  ASSERT_EQ(adds.size(), 1u);
  const FormPairs& form = adds[0].form;
  EXPECT_TRUE(adds[0].tokenValid);
  EXPECT_EQ(Names(form), (std::vector<std::string>{"ver", "email", "password", "platform", "name", "hid", "csr",
                                                   "supported", "supported", "supported", "supported", "kind", "lang",
                                                   "timestamp", "token"}));
  EXPECT_EQ(FormValue(form, "ver"), "4");
  EXPECT_EQ(FormValue(form, "email"), kEmail);
  EXPECT_EQ(FormValue(form, "password"), kPassword);
  EXPECT_EQ(FormValue(form, "platform"), "OSX");
  EXPECT_EQ(FormValue(form, "name"), kCompName);
  EXPECT_EQ(FormValue(form, "hid"), kHidA);
  EXPECT_EQ(FormValue(form, "csr"), *csr_);
  EXPECT_EQ(FormValues(form, "supported"), (std::vector<std::string>{"kind", "bwlist", "multiconn", "subacc"}));
  EXPECT_EQ(FormValue(form, "kind"), "tarvelon");
  EXPECT_EQ(FormValue(form, "lang"), "de");

  // The issued certificate, for the daemon's key, with the account's e-mail.
  const std::vector<Json::Value> sent = SetCertificates();
  ASSERT_EQ(sent.size(), 1u);
  const std::string certificate = sent[0]["certificate"].asString();
  EXPECT_TRUE(SSL::ValidateIdentity(certificate + *key_, true));
  EXPECT_EQ(sent[0]["email"], kEmail);
  EXPECT_EQ(sent[0]["kind"], "tarvelon");
  EXPECT_FALSE(web_->NodeOf(kEmail, kHidA).empty());

  EXPECT_EQ(event["status"], "finished");
  const Json::Value& result = event["result"];
  EXPECT_EQ(result["error"], "OK");
  EXPECT_EQ(result["http_status_code"].asInt(), 200);
  EXPECT_EQ(result["user_email"], kEmail);
  EXPECT_EQ(result["comp_name"], kCompName);
  for (const char* member : {"certificate", "timestamp", "level", "status"}) {
    EXPECT_FALSE(result.isMember(member)) << member;
  }
  EXPECT_EQ(JSON::ValueToString(event["parameters"]),
            R"({"command":"LoginComputer","email":"alice@example.test","lang":"de","timeout":30000})");
  ExpectIdle();
}

// One row per way the service answers a login by e-mail and password.
TEST_F(LoginTest, ServiceAnswersTable) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, Outcome>> script;
    const char* word;  // the result's "error"
    int http_status;   // the result's "http_status_code", -1: none
    size_t adds;
    size_t deletes;
    bool certificate_sent;
  };
  Json::Value blocked(Json::objectValue);
  blocked["level"] = 2;
  blocked["reason"] = "admin";
  const Outcome node_exists = Outcome::Word("NODE_EXISTS");
  const std::vector<Case> cases = {
      {"ok", {}, "OK", 200, 1, 0, true},
      {"node exists once", {{kAdd, node_exists}}, "OK", 200, 2, 1, true},
      {"node exists four times",
       {{kAdd, node_exists}, {kAdd, node_exists}, {kAdd, node_exists}, {kAdd, node_exists}},
       "NODE_EXISTS",
       200,
       4,
       3,
       false},
      {"connection lost three times",
       {{kAdd, Outcome::Close()}, {kAdd, Outcome::Close()}, {kAdd, Outcome::Close()}},
       "OK",
       200,
       4,
       0,
       true},
      {"connection lost four times",
       {{kAdd, Outcome::Close()}, {kAdd, Outcome::Close()}, {kAdd, Outcome::Close()}, {kAdd, Outcome::Close()}},
       "http_connection_error",
       -1,
       4,
       0,
       false},
      {"no Content-Length once",
       {{kAdd, Outcome::Raw("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n{\"status\":\"OK\"}")}},
       "OK",
       200,
       2,
       0,
       true},
      {"403", {{kAdd, Outcome::Http(403, "forbidden")}}, "http_status_error", 403, 1, 0, false},
      {"200 not JSON", {{kAdd, Outcome::Http(200, "<html>OK</html>")}}, "http_nojson_response", 200, 1, 0, false},
      {"200 JSON but no object", {{kAdd, Outcome::Http(200, R"(["OK"])")}}, "http_nojson_response", 200, 1, 0,
       false},
      {"OK without certificate", {{kAdd, Outcome::Word("OK")}}, "bad_certificate", 200, 1, 0, false},
      {"refused with a level", {{kAdd, Outcome::Word("node_blocked", blocked)}}, "node_blocked", 200, 1, 0, false},
      {"delete refused",
       {{kAdd, node_exists}, {kDelete, Outcome::Word("WRONG_PASSWORD")}},
       "WRONG_PASSWORD",
       200,
       1,
       1,
       false},
  };
  StartController();
  ASSERT_TRUE(RequestLogin());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t adds_before = WebRequests(kAdd).size();
    const size_t deletes_before = WebRequests(kDelete).size();
    const size_t certificates_before = SetCertificates().size();
    // A computer the last row registered is forgotten: every row starts
    // from an account without it.
    const int reset = controller_->ResetAllNodesAsync(kEmail, kPassword, "", -1);
    ASSERT_GT(reset, 0);
    ASSERT_FALSE(WaitForResult(reset).isNull());
    for (const auto& [path, outcome] : c.script) web_->Script(path, outcome);

    const int id = controller_->LoginComputerAsync(kEmail, kPassword, "", "", -1);
    ASSERT_GT(id, 0);
    const Json::Value event = WaitForResult(id);
    ASSERT_FALSE(event.isNull());
    EXPECT_EQ(event["status"], "finished");
    const Json::Value& result = event["result"];
    EXPECT_EQ(result["error"], c.word) << JSON::ValueToString(result);
    if (c.http_status < 0) {
      EXPECT_FALSE(result.isMember("http_status_code"));
      EXPECT_FALSE(result["http_error"].asString().empty());
    } else {
      EXPECT_EQ(result["http_status_code"].asInt(), c.http_status);
    }
    for (const char* member : {"certificate", "timestamp", "level"}) {
      EXPECT_FALSE(result.isMember(member)) << member << " in " << JSON::ValueToString(result);
    }
    EXPECT_FALSE(event["parameters"].isMember("password"));

    const std::vector<WebServer::Request> adds = WebRequests(kAdd);
    const std::vector<WebServer::Request> deletes = WebRequests(kDelete);
    EXPECT_EQ(adds.size() - adds_before, c.adds);
    EXPECT_EQ(deletes.size() - deletes_before, c.deletes);
    // Every delete is of this computer, by the account's e-mail and password.
    for (size_t i = deletes_before; i < deletes.size(); ++i) {
      const FormPairs& form = deletes[i].form;
      EXPECT_TRUE(deletes[i].tokenValid);
      EXPECT_EQ(Names(form), (std::vector<std::string>{"ver", "email", "password", "hid", "timestamp", "token"}));
      EXPECT_EQ(FormValue(form, "ver"), "1");
      EXPECT_EQ(FormValue(form, "email"), kEmail);
      EXPECT_EQ(FormValue(form, "password"), kPassword);
      EXPECT_EQ(FormValue(form, "hid"), kHidA);
    }
    // A failed add never reaches the daemon.
    EXPECT_EQ(SetCertificates().size() - certificates_before, c.certificate_sent ? 1u : 0u);
    if (c.http_status == 403) {
      EXPECT_EQ(result["http_response"], "forbidden");
    }
    ExpectIdle();
  }
}

// The certificate of an "OK" answer is checked against the root and the
// local clock; only a service clock more than an hour off tells the user to
// set the time. The library's clock is kLocalClock.
TEST_F(LoginTest, CertificateCheckAndClockDriftTable) {
  testbed::NodeProfile expired;
  expired.notBeforeOffset = -7200;
  expired.notAfterOffset = -3600;
  const std::string expired_chain = authority_->SignRequest(*csr_, "100001", expired).chain;
  const std::string valid_chain = authority_->SignRequest(*csr_, "100001").chain;
  Authority other;
  const std::string foreign_chain = other.SignRequest(*csr_, "100001").chain;
  ASSERT_FALSE(expired_chain.empty());
  ASSERT_FALSE(foreign_chain.empty());

  struct Case {
    const char* name;
    std::string certificate;
    Json::Value timestamp;  // null: none
    const char* word;
  };
  const std::vector<Case> cases = {
      {"expired, clock off by 3600 s", expired_chain, std::to_string(kLocalClock + 3600), "bad_certificate"},
      {"expired, clock off by 3601 s", expired_chain, std::to_string(kLocalClock + 3601), "wrong_local_time"},
      {"expired, clock behind by 3600 s", expired_chain, std::to_string(kLocalClock - 3600), "bad_certificate"},
      {"expired, clock behind by 3601 s", expired_chain, std::to_string(kLocalClock - 3601), "wrong_local_time"},
      {"expired, no time stamp", expired_chain, Json::Value(), "bad_certificate"},
      {"expired, time stamp 0", expired_chain, "0", "bad_certificate"},
      {"expired, time stamp with text after it", expired_chain, std::to_string(kLocalClock + 7200) + "s",
       "wrong_local_time"},
      {"expired, time stamp as a number", expired_chain, Json::Value(Json::Int64(kLocalClock + 7200)),
       "wrong_local_time"},
      {"expired, lowest time stamp", expired_chain, "-9223372036854775808", "wrong_local_time"},
      {"expired, time stamp beyond 64 bits", expired_chain, "99999999999999999999999", "wrong_local_time"},
      {"another authority's", foreign_chain, std::to_string(kLocalClock), "bad_certificate"},
      {"not a certificate", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n",
       std::to_string(kLocalClock), "bad_certificate"},
      {"valid, clock far off", valid_chain, std::to_string(kLocalClock + 86400), "OK"},
  };
  StartController();
  ASSERT_TRUE(RequestLogin());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t certificates_before = SetCertificates().size();
    Json::Value members(Json::objectValue);
    members["certificate"] = c.certificate;
    if (!c.timestamp.isNull()) members["timestamp"] = c.timestamp;
    members["level"] = 1;
    web_->Script(kAdd, Outcome::Word("OK", members));
    const int id = controller_->LoginComputerAsync(kEmail, kPassword, "", "", -1);
    ASSERT_GT(id, 0);
    const Json::Value event = WaitForResult(id);
    ASSERT_FALSE(event.isNull());
    const Json::Value& result = event["result"];
    EXPECT_EQ(result["error"], c.word) << JSON::ValueToString(result);
    for (const char* member : {"certificate", "timestamp", "level"}) EXPECT_FALSE(result.isMember(member)) << member;
    const bool ok = std::string(c.word) == "OK";
    EXPECT_EQ(SetCertificates().size() - certificates_before, ok ? 1u : 0u);
    if (ok) {
      // No "user_email" in the answer: the e-mail the user typed.
      EXPECT_EQ(SetCertificates().back()["email"], kEmail);
    }
    ExpectIdle();
  }
}

// The service itself issues an expired certificate for the posted request
// and reports its clock off by the drift; the library runs on time().
TEST_F(LoginTest, ExpiredCertificateFromTheService) {
  real_clock_ = true;
  StartController();
  ASSERT_TRUE(RequestLogin());
  testbed::NodeProfile expired;
  expired.notBeforeOffset = -7200;
  expired.notAfterOffset = -3600;
  struct Case {
    long drift;  // s; far from the 3600 s limit, so a second passing between the clocks changes nothing
    const char* word;
  };
  for (const Case& c : std::vector<Case>{{-7200, "wrong_local_time"}, {7200, "wrong_local_time"},
                                         {0, "bad_certificate"}, {-1800, "bad_certificate"}}) {
    SCOPED_TRACE(c.drift);
    const int reset = controller_->ResetAllNodesAsync(kEmail, kPassword, "", -1);
    ASSERT_GT(reset, 0);
    ASSERT_FALSE(WaitForResult(reset).isNull());
    web_->Script(kAdd, Outcome::Answer(expired, c.drift));
    const int id = controller_->LoginComputerAsync(kEmail, kPassword, "", "", -1);
    ASSERT_GT(id, 0);
    const Json::Value event = WaitForResult(id);
    ASSERT_FALSE(event.isNull());
    EXPECT_EQ(event["result"]["error"], c.word);
    EXPECT_EQ(event["result"]["user_email"], kEmail);
    EXPECT_FALSE(event["result"].isMember("certificate"));
    EXPECT_TRUE(SetCertificates().empty());
  }
}

// Logins by access key: the key's own path, its feature list, and the
// service's refusal of a key it does not know.
TEST_F(LoginTest, LoginByKey) {
  StartController();
  ASSERT_TRUE(RequestLogin());

  const int id = controller_->LoginComputerByTokenAsync(kKey, "", "", -1);
  ASSERT_GT(id, 0);
  Json::Value event = WaitForResult(id);
  ASSERT_FALSE(event.isNull());
  EXPECT_EQ(event["result"]["error"], "OK");
  EXPECT_EQ(event["parameters"]["key"], kKey);
  std::vector<WebServer::Request> adds = WebRequests(kAddByKey);
  ASSERT_EQ(adds.size(), 1u);
  EXPECT_TRUE(adds[0].tokenValid);
  EXPECT_EQ(Names(adds[0].form),
            (std::vector<std::string>{"ver", "key", "platform", "name", "hid", "csr", "supported", "supported",
                                      "supported", "supported", "supported", "kind", "timestamp", "token"}));
  EXPECT_EQ(FormValues(adds[0].form, "supported"),
            (std::vector<std::string>{"kind", "bwlist", "multiconn", "subacc", "token1t"}));
  ASSERT_EQ(SetCertificates().size(), 1u);
  EXPECT_EQ(SetCertificates()[0]["email"], kEmail);  // the service's "user_email"

  // The computer is in the account now: the next login deletes it by key
  // and adds it again. Without "user_email" the e-mail sent is empty.
  Json::Value members(Json::objectValue);
  members["certificate"] = authority_->SignRequest(*csr_, "100002").chain;
  web_->Script(kAddByKey, Outcome::Answer());
  web_->Script(kAddByKey, Outcome::Word("OK", members));
  const int again = controller_->LoginComputerByTokenAsync(kKey, "other-name", "", -1);
  ASSERT_GT(again, 0);
  event = WaitForResult(again);
  ASSERT_FALSE(event.isNull());
  EXPECT_EQ(event["result"]["error"], "OK");
  EXPECT_EQ(event["result"]["comp_name"], "other-name");
  const std::vector<WebServer::Request> deletes = WebRequests(kDeleteByKey);
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(Names(deletes[0].form), (std::vector<std::string>{"ver", "key", "hid", "timestamp", "token"}));
  EXPECT_EQ(FormValue(deletes[0].form, "key"), kKey);
  EXPECT_EQ(FormValue(deletes[0].form, "hid"), kHidA);
  adds = WebRequests(kAddByKey);
  ASSERT_EQ(adds.size(), 3u);
  EXPECT_EQ(FormValue(adds[1].form, "name"), "other-name");
  ASSERT_EQ(SetCertificates().size(), 2u);
  EXPECT_EQ(SetCertificates()[1]["email"], "");

  const int unknown = controller_->LoginComputerByTokenAsync("AK-nobody-knows", "", "", -1);
  ASSERT_GT(unknown, 0);
  event = WaitForResult(unknown);
  ASSERT_FALSE(event.isNull());
  EXPECT_EQ(JSON::ValueToString(event["result"]), R"({"error":"KEY_UNKNOWN","http_status_code":200})");
  EXPECT_EQ(event["parameters"]["key"], "AK-nobody-knows");
  EXPECT_EQ(SetCertificates().size(), 2u);
  ExpectIdle();
}

// The daemon's side of the last step: a refusal is the result, silence is
// a timed-out operation; either way the machine is idle again and a login
// can be repeated at once without a new request.
TEST_F(LoginTest, DaemonRefusesOrIgnoresSetCertificate) {
  StartController();
  ASSERT_TRUE(RequestLogin());

  set_certificate_answer_->Set("bad_parameter");
  int id = controller_->LoginComputerAsync(kEmail, kPassword, "", "", -1);
  ASSERT_GT(id, 0);
  Json::Value event = WaitForResult(id);
  ASSERT_FALSE(event.isNull());
  EXPECT_EQ(event["status"], "finished");
  EXPECT_EQ(event["result"]["error"], "bad_parameter");
  ExpectIdle();

  set_certificate_answer_->Set("");
  id = controller_->LoginComputerAsync(kEmail, kPassword, "", "", 200);
  ASSERT_GT(id, 0);
  event = WaitForResult(id);
  ASSERT_FALSE(event.isNull());
  EXPECT_EQ(event["status"], "timeout");
  ExpectIdle();

  set_certificate_answer_->Set("OK");
  id = controller_->LoginComputerAsync(kEmail, kPassword, "", "", -1);
  ASSERT_GT(id, 0);
  event = WaitForResult(id);
  ASSERT_FALSE(event.isNull());
  EXPECT_EQ(event["result"]["error"], "OK");
}

// The daemon gone while "set_certificate" waits for its answer: the login
// ends at once as timed out, its result saying the local service went away.
TEST_F(LoginTest, DaemonGoneWhileSetCertificateWaits) {
  StartController();
  ASSERT_TRUE(RequestLogin());
  set_certificate_answer_->Set("");
  const int id = controller_->LoginComputerAsync(kEmail, kPassword, "", "", -1);
  ASSERT_GT(id, 0);
  ASSERT_TRUE(Eventually([&] { return SetCertificates().size() == 1; }));
  daemon_->Stop();
  const Json::Value event = WaitForResult(id);
  ASSERT_FALSE(event.isNull());
  EXPECT_EQ(event["status"], "timeout");
  EXPECT_EQ(JSON::ValueToString(event["result"]), R"({"error":"service_gone"})");
  ExpectIdle();
}

// Starts that are refused at once register nothing and send nothing.
TEST_F(LoginTest, RefusedStarts) {
  StartController();
  // No "request_login" yet.
  EXPECT_EQ(controller_->LoginComputerAsync(kEmail, kPassword, "", "", -1), 0);
  EXPECT_EQ(GetRefusalReason(), "error: the local service has not asked for a login");
  EXPECT_EQ(controller_->LoginComputerByTokenAsync(kKey, "", "", -1), 0);
  EXPECT_EQ(GetRefusalReason(), "error: the local service has not asked for a login");
  // A request without a certificate request raises no "login_required".
  Json::Value message = ParseJson(R"({"cmd":"request_login","tag":"daemon-empty","name":"desk","hid":"H","csr":""})");
  const size_t from = daemon_->ReceivedCount();
  ASSERT_TRUE(daemon_->Push(message));
  ASSERT_FALSE(daemon_->WaitForAnswer("daemon-empty", from).isNull());
  EXPECT_FALSE(controller_->GetLoginFsm()->IsRequestValid());
  EXPECT_EQ(controller_->LoginComputerAsync(kEmail, kPassword, "", "", -1), 0);

  ASSERT_TRUE(RequestLogin());
  struct Case {
    const char* email;
    const char* password;
    const char* reason;
  };
  for (const Case& c : std::vector<Case>{{"", kPassword, "error: invalid email"},
                                         {" alice@example.test", kPassword, "error: invalid email"},
                                         {"alice@example.test ", kPassword, "error: invalid email"},
                                         {kEmail, "", "error: invalid password"},
                                         {kEmail, "two words", "error: invalid password"}}) {
    SCOPED_TRACE(std::string(c.email) + "/" + c.password);
    EXPECT_EQ(controller_->LoginComputerAsync(c.email, c.password, "", "", -1), 0);
    EXPECT_EQ(GetRefusalReason(), c.reason);
    EXPECT_EQ(controller_->ResetAllNodesAsync(c.email, c.password, "", -1), 0);
    EXPECT_EQ(GetRefusalReason(), c.reason);
  }
  EXPECT_FALSE(log_->Find("invalid passwd").empty());
  EXPECT_FALSE(log_->Find("invalid email: ` alice@example.test`").empty());
  EXPECT_TRUE(web_->Requests().empty());
  EXPECT_EQ(controller_->GetEvents(-1).find("command_result"), std::string::npos);

  // The daemon link gone: no login (the machine still holds the request).
  daemon_->Stop();
  ASSERT_TRUE(Eventually([&] { return controller_->GetPipe() == nullptr; }));
  EXPECT_EQ(controller_->LoginComputerAsync(kEmail, kPassword, "", "", -1), 0);
  EXPECT_EQ(GetRefusalReason(), "error: no connection to local service");
  EXPECT_TRUE(web_->Requests().empty());
  ExpectIdle();
}

// ---- the steps in order, on a test clock ---------------------------------------------
//
// The web answers reach the machine only when the test advances the clock,
// so a test can act between a step's answer and its handling.

// Mended: a "request_login" that came while an add was answered
// "NODE_EXISTS" made the delete carry the new request's hardware id, so
// another computer of the account was removed. The delete now carries the
// hardware id of the add it answers.
TEST_F(LoginTest, NodeExistsDeletesTheComputerOfTheRefusedAdd) {
  auto timer = std::make_shared<ManualTimer>();
  StartController(timer);
  ASSERT_TRUE(RequestLogin(kHidA));
  web_->Script(kAdd, Outcome::Word("NODE_EXISTS"));
  const int id = controller_->LoginComputerAsync(kEmail, kPassword, "", "", -1);
  ASSERT_GT(id, 0);
  ASSERT_TRUE(web_->WaitForRequests(1, 20000));
  ASSERT_TRUE(RequestLogin(kHidB));

  const Json::Value event = WaitForResult(id, timer.get());
  ASSERT_FALSE(event.isNull());
  EXPECT_EQ(event["result"]["error"], "OK");
  const std::vector<WebServer::Request> deletes = WebRequests(kDelete);
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(FormValue(deletes[0].form, "hid"), kHidA);
  // The next add is the daemon's current request.
  const std::vector<WebServer::Request> adds = WebRequests(kAdd);
  ASSERT_EQ(adds.size(), 2u);
  EXPECT_EQ(FormValue(adds[1].form, "hid"), kHidB);
}

// Mended: after a "request_login" without a hardware id came in the middle
// of a login, the next add went out naming no computer. Such a request is
// kept (and raises no "login_required"), but no add is sent for it: the
// login ends after the delete of the refused add's computer.
TEST_F(LoginTest, NoAddForARequestThatNamesNoComputer) {
  auto timer = std::make_shared<ManualTimer>();
  StartController(timer);
  ASSERT_TRUE(RequestLogin(kHidA));
  web_->Script(kAdd, Outcome::Word("NODE_EXISTS"));
  const int id = controller_->LoginComputerAsync(kEmail, kPassword, "", "", -1);
  ASSERT_GT(id, 0);
  ASSERT_TRUE(web_->WaitForRequests(1, 20000));
  ASSERT_TRUE(RequestLogin(""));
  EXPECT_FALSE(controller_->GetLoginFsm()->IsRequestValid());

  const Json::Value event = WaitForResult(id, timer.get());
  ASSERT_FALSE(event.isNull());
  EXPECT_EQ(JSON::ValueToString(event["result"]), R"({"error":"ERROR"})");
  const std::vector<WebServer::Request> deletes = WebRequests(kDelete);
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(FormValue(deletes[0].form, "hid"), kHidA);
  EXPECT_EQ(WebRequests(kAdd).size(), 1u);
  EXPECT_FALSE(log_->Find("failed to send add node command after delete node.").empty());
  EXPECT_TRUE(SetCertificates().empty());
  ExpectIdle();
}

// One login at a time: a second start is refused and the first goes on.
TEST_F(LoginTest, SecondStartWhileALoginRuns) {
  auto timer = std::make_shared<ManualTimer>();
  StartController(timer);
  ASSERT_TRUE(RequestLogin());
  const int first = controller_->LoginComputerAsync(kEmail, kPassword, "", "", -1);
  ASSERT_GT(first, 0);
  ASSERT_TRUE(web_->WaitForRequests(1, 20000));
  EXPECT_EQ(controller_->LoginComputerAsync(kEmail, kPassword, "", "", -1), 0);
  EXPECT_EQ(GetRefusalReason(), "error: a login is already under way");
  EXPECT_EQ(controller_->LoginComputerByTokenAsync(kKey, "", "", -1), 0);
  EXPECT_EQ(GetRefusalReason(), "error: a login is already under way");
  EXPECT_EQ(controller_->GetLoginFsm()->GetMetaCmdId(), static_cast<uint32_t>(first));
  const Json::Value event = WaitForResult(first, timer.get());
  ASSERT_FALSE(event.isNull());
  EXPECT_EQ(event["result"]["error"], "OK");
  EXPECT_EQ(web_->Requests().size(), 1u);
}

// The daemon link lost between the add and "set_certificate": the login
// ends with "pipe_error" and the certificate goes nowhere.
TEST_F(LoginTest, PipeLostBeforeSetCertificate) {
  auto timer = std::make_shared<ManualTimer>();
  StartController(timer);
  ASSERT_TRUE(RequestLogin());
  const int id = controller_->LoginComputerAsync(kEmail, kPassword, "", "", -1);
  ASSERT_GT(id, 0);
  ASSERT_TRUE(web_->WaitForRequests(1, 20000));
  daemon_->Stop();
  ASSERT_TRUE(Eventually([&] { return controller_->GetPipe() == nullptr; }));
  const Json::Value event = WaitForResult(id, timer.get());
  ASSERT_FALSE(event.isNull());
  EXPECT_EQ(event["result"]["error"], "pipe_error");
  EXPECT_FALSE(event["result"].isMember("certificate"));
  EXPECT_TRUE(SetCertificates().empty());
  ExpectIdle();
}

// ---- masking --------------------------------------------------------------------------

// Every line a login, a key login and a reset log (at the most verbose
// level, the daemon link's and the web requests' included) is free of the
// password, the key, the request signatures and the certificate.
TEST_F(LoginTest, LogLinesHoldNoSecrets) {
  Testing::ScopedLogLevel verbose(0, Core::Logging::kVerbose);
  StartController();
  ASSERT_TRUE(RequestLogin());
  int id = controller_->LoginComputerAsync(kEmail, kPassword, "", "", -1);
  ASSERT_GT(id, 0);
  ASSERT_EQ(WaitForResult(id)["result"]["error"], "OK");
  web_->Script(kAddByKey, Outcome::Word("NODE_EXISTS"));
  id = controller_->LoginComputerByTokenAsync(kKey, "", "", -1);
  ASSERT_GT(id, 0);
  ASSERT_EQ(WaitForResult(id)["result"]["error"], "OK");
  id = controller_->ResetAllNodesByTokenAsync(kKey, "", -1);
  ASSERT_GT(id, 0);
  ASSERT_EQ(WaitForResult(id)["result"]["error"], "OK");
  id = controller_->ResetAllNodesAsync(kEmail, kPassword, "", -1);
  ASSERT_GT(id, 0);
  ASSERT_EQ(WaitForResult(id)["result"]["error"], "OK");

  std::vector<std::string> secrets = {kPassword, kKey};
  for (const WebServer::Request& request : web_->Requests()) secrets.push_back(FormValue(request.form, "token"));
  ASSERT_EQ(SetCertificates().size(), 2u);
  for (const Json::Value& message : SetCertificates()) {
    // The certificate's base64 lines (the armour is not secret).
    const std::string pem = message["certificate"].asString();
    size_t start = pem.find('\n') + 1;
    for (int i = 0; i < 3; ++i) {
      const size_t end = pem.find('\n', start);
      secrets.push_back(pem.substr(start, end - start));
      start = end + 1;
    }
  }
  const std::vector<LogCapture::Line> lines = log_->Lines();
  for (const LogCapture::Line& line : lines) {
    for (const std::string& secret : secrets) {
      ASSERT_FALSE(secret.empty());
      EXPECT_EQ(line.text.find(secret), std::string::npos) << line.name << ": " << line.text;
      EXPECT_EQ(line.name.find(secret), std::string::npos) << line.name << ": " << line.text;
    }
  }
  // The answers were logged, masked.
  const std::vector<LogCapture::Line> answers = log_->Find("'/nodes/add' status: 200, response: {");
  ASSERT_FALSE(answers.empty());
  EXPECT_NE(answers[0].text.find(R"("certificate":"*****")"), std::string::npos) << answers[0].text;
}

// ---- reset and server version ----------------------------------------------------------

using AccountOperationsTest = LoginTest;

// Each operation's request as the service reads it, and its outcome object
// as the host gets it.
TEST_F(AccountOperationsTest, ResetAndVersionTable) {
  struct Case {
    const char* name;
    std::function<int(CDllController&)> start;
    std::vector<std::pair<const char*, Outcome>> script;
    const char* path;
    std::vector<std::string> names;  // the request's parameters in send order
    const char* parameters;          // the operation's parameters
    const char* result;
  };
  Json::Value both(Json::objectValue);
  both["error"] = "MAINTENANCE";
  const std::vector<Case> cases = {
      {"reset by e-mail",
       [](CDllController& c) { return c.ResetAllNodesAsync(kEmail, kPassword, "", -1); },
       {},
       "/nodes/deleteall",
       {"ver", "email", "password", "timestamp", "token"},
       R"({"command":"ResetAllComputers","email":"alice@example.test","timeout":-1})",
       R"({"error":"OK","http_status_code":200})"},
      {"reset by e-mail with a language",
       [](CDllController& c) { return c.ResetAllNodesAsync(kEmail, kPassword, "fr", 9000); },
       {},
       "/nodes/deleteall",
       {"ver", "email", "password", "lang", "timestamp", "token"},
       R"({"command":"ResetAllComputers","email":"alice@example.test","lang":"fr","timeout":9000})",
       R"({"error":"OK","http_status_code":200})"},
      {"reset with a wrong password",
       [](CDllController& c) { return c.ResetAllNodesAsync(kEmail, "wrong", "", -1); },
       {},
       "/nodes/deleteall",
       {"ver", "email", "password", "timestamp", "token"},
       R"({"command":"ResetAllComputers","email":"alice@example.test","timeout":-1})",
       R"({"error":"WRONG_PASSWORD","http_status_code":200})"},
      {"reset refused with 403",
       [](CDllController& c) { return c.ResetAllNodesAsync(kEmail, kPassword, "", -1); },
       {{"/nodes/deleteall", Outcome::Http(403, "forbidden")}},
       "/nodes/deleteall",
       {"ver", "email", "password", "timestamp", "token"},
       R"({"command":"ResetAllComputers","email":"alice@example.test","timeout":-1})",
       R"({"error":"http_status_error","http_response":"forbidden","http_status_code":403})"},
      {"reset by key",
       [](CDllController& c) { return c.ResetAllNodesByTokenAsync(kKey, "", -1); },
       {},
       "/nodes/deleteallbykey",
       {"ver", "key", "timestamp", "token"},
       R"({"command":"ResetAllComputersByToken","key":"AK-7f3e9c1d-unique","timeout":-1})",
       R"({"error":"OK","http_status_code":200})"},
      {"reset by an unknown key",
       [](CDllController& c) { return c.ResetAllNodesByTokenAsync("AK-unknown", "it", -1); },
       {},
       "/nodes/deleteallbykey",
       {"ver", "key", "lang", "timestamp", "token"},
       R"({"command":"ResetAllComputersByToken","key":"AK-unknown","lang":"it","timeout":-1})",
       R"({"error":"KEY_UNKNOWN","http_status_code":200})"},
      {"server version",
       [](CDllController& c) { return c.GetServerVersionAsync(5000); },
       {},
       "/version/info",
       {"ver", "timestamp", "token"},
       R"({"command":"GetServerVersion","timeout":5000})",
       R"({"error":"OK","http_status_code":200,"version":"testbed-1"})"},
      {"an answer with its own error keeps its status",
       [](CDllController& c) { return c.GetServerVersionAsync(-1); },
       {{"/version/info", Outcome::Word("OK", both)}},
       "/version/info",
       {"ver", "timestamp", "token"},
       R"({"command":"GetServerVersion","timeout":-1})",
       R"({"error":"MAINTENANCE","http_status_code":200,"status":"OK"})"},
      {"a body that is no JSON",
       [](CDllController& c) { return c.GetServerVersionAsync(-1); },
       {{"/version/info", Outcome::Http(200, "1.2.3")}},
       "/version/info",
       {"ver", "timestamp", "token"},
       R"({"command":"GetServerVersion","timeout":-1})",
       R"({"error":"http_nojson_response","http_response":"1.2.3","http_status_code":200})"},
  };
  StartController();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = WebRequests(c.path).size();
    for (const auto& [path, outcome] : c.script) web_->Script(path, outcome);
    const int id = c.start(*controller_);
    ASSERT_GT(id, 0);
    const Json::Value event = WaitForResult(id);
    ASSERT_FALSE(event.isNull());
    EXPECT_EQ(event["status"], "finished");
    EXPECT_EQ(JSON::ValueToString(event["parameters"]), c.parameters);
    EXPECT_EQ(JSON::ValueToString(event["result"]), c.result);
    const std::vector<WebServer::Request> requests = WebRequests(c.path);
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_TRUE(requests.back().tokenValid);
    EXPECT_EQ(Names(requests.back().form), c.names);
    EXPECT_EQ(FormValue(requests.back().form, "ver"), std::string(c.path) == "/version/info" ? "1" : "4");
  }
  EXPECT_TRUE(SetCertificates().empty());
}

// Lost services and refusals at the call.
TEST_F(AccountOperationsTest, UnreachableServiceAndRefusals) {
  StartController();
  PointWebAt(std::to_string(Testing::ClosedPort()));
  int id = controller_->GetServerVersionAsync(-1);
  ASSERT_GT(id, 0);
  Json::Value event = WaitForResult(id);
  ASSERT_FALSE(event.isNull());
  EXPECT_EQ(event["result"]["error"], "http_connection_error");
  EXPECT_EQ(event["result"]["http_error"].asString().rfind("Failed to connect to: ", 0), 0u)
      << JSON::ValueToString(event["result"]);
  EXPECT_FALSE(event["result"].isMember("http_status_code"));

  // A login makes four attempts to reach it, then gives up.
  ASSERT_TRUE(RequestLogin());
  id = controller_->LoginComputerAsync(kEmail, kPassword, "", "", -1);
  ASSERT_GT(id, 0);
  event = WaitForResult(id);
  ASSERT_FALSE(event.isNull());
  EXPECT_EQ(event["result"]["error"], "http_connection_error");
  EXPECT_EQ(event["result"]["http_error"].asString().rfind("Failed to connect to: ", 0), 0u);
  EXPECT_EQ(log_->Find("answer on add node sub command: http_connection_error (http status -1)").size(), 4u);
  EXPECT_EQ(log_->Find("connection error after 3 attempts.").size(), 1u);
  EXPECT_TRUE(SetCertificates().empty());
  ExpectIdle();

  // The service needs no daemon; the version needs the model.
  daemon_->Stop();
  ASSERT_TRUE(Eventually([&] { return controller_->GetPipe() == nullptr; }));
  PointWebAt(std::to_string(web_->Port()));
  id = controller_->ResetAllNodesAsync(kEmail, kPassword, "", -1);
  ASSERT_GT(id, 0);
  EXPECT_EQ(WaitForResult(id)["result"]["error"], "OK");
  controller_->SetModel(nullptr);
  EXPECT_EQ(controller_->GetServerVersionAsync(-1), 0);
}

// The outcome reaches a request's callback on the library's loop, never on
// the request's worker thread.
TEST_F(AccountOperationsTest, OutcomesAreHandledOnTheLibraryLoop) {
  StartController();
  struct Seen {
    std::mutex mutex;
    std::vector<std::pair<uint32_t, std::string>> calls;
    std::string error;
  };
  auto seen = std::make_shared<Seen>();
  FSetCmdResult callback = [seen](uint32_t id, const Json::Value& outcome) {
    std::lock_guard<std::mutex> lock(seen->mutex);
    seen->calls.emplace_back(id, Core::Tools::GetThreadName());
    seen->error = outcome["error"].asString();
  };
  Net::HTTPS::Parameters parameters = {{"ver", "1"}, {"timestamp", Net::HTTPS::GetTimestamp()}};
  Net::HTTPS::AddSignature(parameters);
  ASSERT_TRUE(controller_->PerformHTTPSRequest("/version/info", parameters, 4242, callback));
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> lock(seen->mutex);
    return !seen->calls.empty();
  }));
  std::lock_guard<std::mutex> lock(seen->mutex);
  ASSERT_EQ(seen->calls.size(), 1u);
  EXPECT_EQ(seen->calls[0].first, 4242u);
  EXPECT_EQ(seen->calls[0].second, "wl:dll");
  EXPECT_EQ(seen->error, "OK");
}

}  // namespace
}  // namespace nexalis::control
