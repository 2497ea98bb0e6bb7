// Automatic reconnection of a remembered remote device against scripted
// answers of the test master server: the back-off between refused
// attempts (counted by the memory of remembered devices), the words that
// end or disable it, an unanswered attempt, a master link that fails under
// a waiting attempt, and a session ended while an attempt waits; a device
// that came back under another id; then "reconnect_dev" and the deferral
// of attempts.
//
//   session --connect_remote_dev--> test master (scripted handler)
#include <algorithm>
#include <deque>
#include <future>

#include "tests/support/Json.h"
#include "tests/support/LogLines.h"
#include "tests/support/NullAutoReconnect.h"
#include "tests/support/SessionTestbed.h"

namespace nexalis::Testing {
namespace {

constexpr const char* kEmail = "dave@example.test";
constexpr const char* kPeer = "424242";
constexpr const char* kDevid = "USB/VID_1234&PID_5678&REV_0100&SN_R1";
// The same device plugged into another port.
constexpr const char* kMovedDevid = "USB/VID_1234&PID_5678&REV_0100&SN_R1/USBPORT2b";
// How late a timer may fire on a loaded machine (sanitizers, a build
// beside the tests): retry gaps are checked to fall below their due time
// plus this, which still catches a constant or missing delay.
constexpr int64_t kLateMs = 600;

// Remembers one device of one node, waiting to be reconnected, and a
// waiting device it has no parameters for.
class FakeAutoReconnect : public NullAutoReconnect {
 public:
  void DisableDevice(const NodeId& nid, const std::string& devid) override {
    std::lock_guard<std::mutex> lock(mutex_);
    disabled_.push_back(nid + "/" + devid);
    waiting_.erase(devid);
  }
  bool GetDeviceParams(const NodeId& nid, const std::string& devid, Json::Value& params) override {
    if (nid != kPeer || devid != kDevid) return false;
    params["conn_params"]["zip"] = "lz4";
    params["conn_params"]["keepdev"] = true;
    params["dev_info"]["name"] = "R1";
    return true;
  }
  DeviceIds GetWaitingDevices(const NodeId& nid) override {
    std::lock_guard<std::mutex> lock(mutex_);
    return nid == kPeer ? waiting_ : DeviceIds();
  }

  std::vector<std::string> Disabled() {
    std::lock_guard<std::mutex> lock(mutex_);
    return disabled_;
  }
  void SetWaiting(DeviceIds waiting) {
    std::lock_guard<std::mutex> lock(mutex_);
    waiting_ = std::move(waiting);
  }

 private:
  std::mutex mutex_;
  DeviceIds waiting_{kDevid, "USB/OTHER"};
  std::vector<std::string> disabled_;
};

class SessionReconnectTest : public SessionTestbed {
 protected:
  void TearDown() override {
    if (master_) master_->SetRequestHandler("connect_remote_dev", nullptr);
    session_.reset();
    SessionTestbed::TearDown();
  }

  // Answers each "connect_remote_dev" with the next word of the script:
  // "silent" gives no answer, "ACK" only an acknowledgement, "ACK+OK" an
  // acknowledgement and then "OK", "drop" fails the link under the request;
  // past the script, "OK".
  void Script(std::vector<std::string> words) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      script_.assign(words.begin(), words.end());
    }
    master_->SetRequestHandler("connect_remote_dev", [this](const std::string& nid, const Json::Value& request) {
      std::string word = "OK";
      {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(request);
        if (!script_.empty()) {
          word = script_.front();
          script_.pop_front();
        }
        changed_.notify_all();
      }
      if (word == "silent") return;
      if (word == "ACK") {
        master_->Reply(nid, request, "ACK");
        return;
      }
      if (word == "drop") {
        master_->DropLink(nid);
        return;
      }
      if (word == "ACK+OK") {
        master_->Reply(nid, request, "ACK");
        word = "OK";
      }
      master_->Reply(nid, request, word);
    });
  }

  bool WaitRequests(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kWait, [&] { return requests_.size() >= count; });
  }
  std::vector<Json::Value> Requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  // When the master server received each "connect_remote_dev" (its record
  // times, ms on the monotonic clock).
  std::vector<int64_t> RequestTimes() {
    std::vector<int64_t> times;
    for (const testbed::Record& record : master_->Records()) {
      if (record.kind == testbed::Record::Kind::kFrame && record.direction == testbed::Direction::kIn &&
          record.cmd == "connect_remote_dev" && record.err.empty()) {
        times.push_back(record.timeMs);
      }
    }
    return times;
  }

  // Starts the session with kDevid of kPeer remembered (in the user
  // record, as after a restart); with `fake`, with FakeAutoReconnect instead.
  void Start(int64_t unitMs, int64_t answerMs = SessionImpl::kAutoReconnectAnswer, bool fake = false) {
    computer_ = AddComputer(kEmail);
    Json::Value connParams(Json::objectValue);
    connParams["zip"] = "lz4";
    // A flag stored as a number still goes to the master as a boolean.
    connParams["keepdev"] = 1;
    computer_.user->PendingConnection_Create(kPeer, kDevid, ParseJson(R"({"name": "R1", "usb": {"loc": "1a"}})"),
                                             connParams);
    computer_.user->Save();
    SessionImpl::Options options = FastOptions();
    options.auto_reconnect_unit_ms = unitMs;
    options.auto_reconnect_answer_ms = answerMs;
    options.auto_reconnect_defer_ms = 60000;
    options.make_auto_reconnect = [this, fake]() -> AutoReconnect::Ptr {
      if (fake) return fake_;
      return memory_;
    };
    session_ = StartSession(computer_, options);
    ASSERT_TRUE(session_);
    ASSERT_TRUE(WaitActivated(kEmail));
    // No node reports about kPeer come: the remembered device is made
    // present under its own id.
    if (!fake) memory_->UpdateNodeDevices(kPeer, {{kDevid, ParseJson(R"({"usb": {"loc": "1a"}})")}});
  }

  // Returns once the deferred loop has run every task posted before.
  void SettleDeferred() {
    auto ran = std::make_shared<std::promise<void>>();
    ASSERT_TRUE(session_->PostDeferredTask([ran](SessionImpl&) { ran->set_value(); }));
    ASSERT_EQ(ran->get_future().wait_for(kWait), std::future_status::ready);
  }

  int Attempts(const std::string& devid = kDevid) { return memory_->GetReconnectAttempts(kPeer, devid); }
  bool Remembered(const std::string& devid = kDevid) { return memory_->GetNodeDeviceIds(kPeer).count(devid) > 0; }
  // The device ids of kPeer in the user record's pending connections.
  std::vector<std::string> Stored() {
    Json::Value all;
    computer_.user->PendingConnection_GetAll(all);
    return all.isMember(kPeer) ? all[kPeer].getMemberNames() : std::vector<std::string>();
  }

  // One attempt, run on the deferred loop; returns when it (not its
  // retries) is over.
  void Attempt(const std::string& devid = kDevid) {
    auto done = std::make_shared<std::promise<void>>();
    ASSERT_TRUE(session_->PostDeferredTask([devid, done](SessionImpl& session) {
      session.DoAutoReconnect(devid, kPeer);
      done->set_value();
    }));
    ASSERT_EQ(done->get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  }

  std::shared_ptr<FakeAutoReconnect> fake_ = std::make_shared<FakeAutoReconnect>();
  AutoReconnect::Ptr memory_ = AutoReconnect::Create();
  Computer computer_;
  std::shared_ptr<SessionImpl> session_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> script_;
  std::vector<Json::Value> requests_;
};

struct BackoffCase {
  const char* name;
  std::vector<std::string> answers;
  size_t requests;  // "connect_remote_dev" sent in all
  bool disabled;    // automatic reconnection of the device turned off
  int failures;     // failed attempts counted at the end
};

void PrintTo(const BackoffCase& c, std::ostream* os) { *os << c.name; }

class SessionBackoffTest : public SessionReconnectTest, public ::testing::WithParamInterface<BackoffCase> {};

TEST_P(SessionBackoffTest, RefusalsRetryAfterGrowingDelaysEndOrDisable) {
  const BackoffCase& c = GetParam();
  // The test's clock: one unit of the retry delays, and the wait for an
  // answer that does not come.
  constexpr int64_t kUnitMs = 150;
  constexpr int64_t kAnswerMs = 300;
  ASSERT_NO_FATAL_FAILURE(Start(kUnitMs, kAnswerMs));
  Script(c.answers);
  ASSERT_NO_FATAL_FAILURE(Attempt());
  ASSERT_TRUE(WaitRequests(c.requests));
  // Every retry due has run once the deferred loop has nothing queued
  // before a sync task posted after the last one could be due.
  const std::string end =
      c.disabled ? "Disable auto-reconnect to device" : (c.failures == 0 ? "Reconnecting complete successfully." : "");
  if (!end.empty()) {
    EXPECT_TRUE(LogCapture::Get().WaitFor(end, 1, kWait)) << end;
  }
  auto settled = std::make_shared<std::promise<void>>();
  session_->PostDeferredTask([settled](SessionImpl&) { settled->set_value(); }, 6 * kUnitMs);
  settled->get_future().wait();
  EXPECT_EQ(Requests().size(), c.requests);
  EXPECT_EQ(!Remembered(), c.disabled);
  EXPECT_EQ(Stored().empty(), c.disabled);
  EXPECT_EQ(Attempts(), c.failures);

  // Every request carries the remembered parameters.
  for (const Json::Value& request : Requests()) {
    EXPECT_EQ(request["devid"].asString(), kDevid);
    EXPECT_EQ(request["nid_client"].asString(), computer_.nid);
    EXPECT_EQ(request["nid_server"].asString(), kPeer);
    EXPECT_EQ(request["zip"].asString(), "lz4");
    EXPECT_TRUE(request["restore"].asBool());
    EXPECT_EQ(request["keepdev"], Json::Value(true));
    EXPECT_FALSE(request.isMember("link"));
  }
  // The retries' delays grow with the count of refusals so far.
  const auto retries = LogCapture::Get().Find("Server did not acknowledged 'connect_remote_dev' request");
  EXPECT_EQ(retries.size(), static_cast<size_t>(std::count_if(c.answers.begin(), c.answers.end(), [](auto& w) {
              return w != "OK" && w != "ACK+OK";
            })));
  // Request n + 1 follows request n by the wait for its answer (none for
  // an answer that came, the answer limit when none or only an "ACK" came)
  // and n retry units: not sooner, and not later than a loaded machine's
  // timer lateness (kLateMs) allows. Timed on
  // the session's side, as it sends each request: the wait for the answer
  // starts there, and the link's delays do not enter.
  std::vector<int64_t> times;
  for (const LogCapture::Line& line : LogCapture::Get().Find("Auto-reconnect: sending 'connect_remote_dev'")) {
    times.push_back(line.timeMs);
  }
  ASSERT_EQ(times.size(), c.requests);
  for (size_t n = 1; n < times.size(); ++n) {
    const std::string& answer = c.answers[n - 1];
    const int64_t waited = answer == "silent" || answer == "ACK" ? kAnswerMs : 0;
    const int64_t due = waited + static_cast<int64_t>(n) * kUnitMs;
    const int64_t gap = times[n] - times[n - 1];
    EXPECT_GE(gap, due) << "request " << n + 1 << " after \"" << answer << "\"";
    EXPECT_LT(gap, due + kLateMs) << "request " << n + 1 << " after \"" << answer << "\"";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Answers, SessionBackoffTest,
    ::testing::Values(BackoffCase{"AcceptedAtOnce", {"OK"}, 1, false, 0},
                      BackoffCase{"AcknowledgedThenAccepted", {"ACK+OK"}, 1, false, 0},
                      BackoffCase{"RefusedThenAccepted", {"error", "node_offline", "ACK+OK"}, 3, false, 0},
                      BackoffCase{"FifthRefusalDisables", {"error", "error", "error", "error", "error"}, 5, true, 0},
                      BackoffCase{"BusyDisablesAtOnce", {"device_busy"}, 1, true, 0},
                      BackoffCase{"AlreadyExistsEnds", {"already_exists"}, 1, false, 1},
                      BackoffCase{"DeviceNotFoundEnds", {"device_not_found"}, 1, false, 1},
                      BackoffCase{"UnansweredCountsAsRefused", {"silent", "OK"}, 2, false, 0},
                      BackoffCase{"AcknowledgedButUnansweredCountsAsRefused", {"ACK", "ACK", "ACK+OK"}, 3, false, 0},
                      BackoffCase{"UnansweredFiveTimesDisables",
                                  {"silent", "silent", "silent", "silent", "silent"},
                                  5,
                                  true,
                                  0}),
    [](const ::testing::TestParamInfo<BackoffCase>& info) { return std::string(info.param.name); });

// The ladder on the test's clock (one unit of kUnitMs): retry n comes n
// units after the refusal before it, not sooner and at most kLateMs later,
// so a constant delay (of the last rung or any other) shows.
TEST_F(SessionReconnectTest, RetriesComeAfterTenTwentyThirtyAndFortyUnits) {
  constexpr int64_t kUnitMs = 300;
  ASSERT_NO_FATAL_FAILURE(Start(kUnitMs, 300));
  Script({"error", "error", "error", "error", "error"});
  ASSERT_NO_FATAL_FAILURE(Attempt());
  ASSERT_TRUE(WaitRequests(5));
  ASSERT_TRUE(LogCapture::Get().WaitFor("Disable auto-reconnect to device", 1, kWait));
  // From the master's record times: each refusal as it was sent, and the
  // next request as it came.
  std::vector<int64_t> refused;
  for (const testbed::Record& record : master_->Records()) {
    if (record.kind == testbed::Record::Kind::kFrame && record.direction == testbed::Direction::kOut &&
        record.cmd == "connect_remote_dev" && record.err == "error") {
      refused.push_back(record.timeMs);
    }
  }
  const std::vector<int64_t> asked = RequestTimes();
  ASSERT_EQ(asked.size(), 5u);
  ASSERT_EQ(refused.size(), 5u);
  for (size_t n = 1; n < asked.size(); ++n) {
    const int64_t delay = asked[n] - refused[n - 1];
    EXPECT_GE(delay, static_cast<int64_t>(n) * kUnitMs) << "retry " << n;
    EXPECT_LT(delay, static_cast<int64_t>(n) * kUnitMs + kLateMs) << "retry " << n;
  }
}

TEST_F(SessionReconnectTest, AnAcceptedAttemptStartsTheCountAgain) {
  ASSERT_NO_FATAL_FAILURE(Start(100, 300));
  Script({"error", "error", "OK"});
  ASSERT_NO_FATAL_FAILURE(Attempt());
  ASSERT_TRUE(LogCapture::Get().WaitFor("Reconnecting complete successfully.", 1, kWait));
  ASSERT_NO_FATAL_FAILURE(SettleDeferred());
  EXPECT_EQ(Attempts(), 0);
  // A later refusal is the first again (a word that ends the attempts, so
  // no retry follows).
  Script({"already_exists"});
  ASSERT_NO_FATAL_FAILURE(Attempt());
  EXPECT_EQ(Attempts(), 1);
  EXPECT_EQ(Requests().size(), 4u);
  EXPECT_TRUE(Remembered());
}

// The preferred paths of the setting "connect_link", kept as JSON text,
// go with the request as "link" (the master offers protocol version 5).
TEST_F(SessionReconnectTest, RequestCarriesThePreferredPaths) {
  Settings::Global::Set("connect_link", R"(["udp","direct"])", true);
  ASSERT_NO_FATAL_FAILURE(Start(100, 300));
  Script({"already_exists"});
  ASSERT_NO_FATAL_FAILURE(Attempt());
  ASSERT_EQ(Requests().size(), 1u);
  EXPECT_EQ(Requests()[0]["link"], ParseJson(R"(["udp", "direct"])"));
}

// ---- A remembered device back under another id --------------------------------

struct MovedCase {
  const char* name;
  std::vector<std::string> answers;
  size_t requests;         // "connect_remote_dev" sent in all
  const char* remembered;  // the device id remembered at the end; "" none
};

void PrintTo(const MovedCase& c, std::ostream* os) { *os << c.name; }

class SessionMovedDeviceTest : public SessionReconnectTest, public ::testing::WithParamInterface<MovedCase> {};

TEST_P(SessionMovedDeviceTest, IsAskedForByItsPresentIdWithTheRememberedParameters) {
  const MovedCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(Start(100, 300));
  Script(c.answers);
  // The node is reachable from here: an attempt is made at once.
  session_->SetStatusFlag(SessionImpl::EXTERNAL_IP, true);
  const std::string uid = computer_.uid;
  const Json::Value device = ParseJson(R"({"st": "onl", "info": {"name": "R1", "usb": {"loc": "2b"}}})");
  // The node's devices, as the node table hands them on after a report,
  // then the report in which the device appears.
  Json::Value node(Json::objectValue);
  node["st"] = "onl";
  node["devs"][kMovedDevid] = device;
  ASSERT_TRUE(session_->GetWorkLoop()->PerformSync([&] { session_->NodesManagerUpdatedNodeDevices(kPeer, node); }));
  EXPECT_EQ(memory_->GetWaitingDevices(kPeer), AutoReconnect::DeviceIds{kMovedDevid});
  Json::Value report = ParseJson(R"({"cmd": "inf_acc", "x_accs": {"diff": true, "accs": {}}})");
  report["x_accs"]["accs"][uid]["nodes"][kPeer] = node;
  ASSERT_TRUE(master_->Send(computer_.nid, report));

  ASSERT_TRUE(WaitRequests(c.requests));
  const std::string end = c.remembered[0] != '\0' ? "from now on" : "Disable auto-reconnect to device";
  ASSERT_TRUE(LogCapture::Get().WaitFor(end, 1, kWait)) << end;
  ASSERT_NO_FATAL_FAILURE(SettleDeferred());
  EXPECT_TRUE(Logged(std::string("Auto-reconnect of device '") + kMovedDevid + "' at Node#" + kPeer +
                     " will be scheduled."));
  EXPECT_EQ(Requests().size(), c.requests);
  // The master server is asked for the device as its node has it now, with
  // what was remembered of it.
  for (const Json::Value& request : Requests()) {
    EXPECT_EQ(request["devid"].asString(), kMovedDevid);
    EXPECT_EQ(request["nid_server"].asString(), kPeer);
    EXPECT_EQ(request["nid_client"].asString(), computer_.nid);
    EXPECT_EQ(request["zip"].asString(), "lz4");
    EXPECT_TRUE(request["restore"].asBool());
    EXPECT_TRUE(request["keepdev"].asBool());
  }
  // Accepted: remembered under its present id instead, in the user record
  // too. Given up: forgotten.
  const std::string remembered = c.remembered;
  const std::vector<std::string> expected =
      remembered.empty() ? std::vector<std::string>() : std::vector<std::string>{remembered};
  const AutoReconnect::DeviceIds ids = memory_->GetNodeDeviceIds(kPeer);
  EXPECT_EQ(std::vector<std::string>(ids.begin(), ids.end()), expected);
  EXPECT_EQ(Stored(), expected);
  if (!remembered.empty()) {
    Json::Value params;
    ASSERT_TRUE(memory_->GetDeviceParams(kPeer, remembered, params));
    EXPECT_EQ(params["dev_info"], device["info"]);
    EXPECT_EQ(params["conn_params"], ParseJson(R"({"zip": "lz4", "keepdev": 1})"));
    EXPECT_EQ(Attempts(remembered), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Answers, SessionMovedDeviceTest,
    ::testing::Values(MovedCase{"AcceptedIsRememberedUnderItsPresentId", {"ACK+OK"}, 1, kMovedDevid},
                      MovedCase{"RefusedThenAccepted", {"error", "ACK+OK"}, 2, kMovedDevid},
                      MovedCase{"FifthRefusalForgetsIt", {"error", "error", "error", "error", "error"}, 5, ""},
                      MovedCase{"BusyForgetsIt", {"device_busy"}, 1, ""}),
    [](const ::testing::TestParamInfo<MovedCase>& info) { return std::string(info.param.name); });

TEST_F(SessionReconnectTest, LinkFailingUnderTheAttemptEndsItAsARefusal) {
  // A retry is not due during the test, and the answer limit is not
  // shortened: only the channel's end stops each wait.
  ASSERT_NO_FATAL_FAILURE(Start(600000));
  // The link fails before the acknowledgement, then (after the session
  // logged in again) between the acknowledgement and the answer.
  Script({"drop", "ACK"});
  ASSERT_NO_FATAL_FAILURE(Attempt());
  EXPECT_EQ(LoggedCount("Server did not acknowledged 'connect_remote_dev' request: transport is dead"), 1u);
  EXPECT_EQ(Attempts(), 1);
  ASSERT_TRUE(WaitActivated(kEmail, 2));
  auto done = std::make_shared<std::promise<void>>();
  ASSERT_TRUE(session_->PostDeferredTask([done](SessionImpl& session) {
    session.DoAutoReconnect(kDevid, kPeer);
    done->set_value();
  }));
  ASSERT_TRUE(LogCapture::Get().WaitFor("Waiting for response on 'connect_remote_dev'...", 1, kWait));
  ASSERT_TRUE(master_->DropLink(computer_.nid));
  ASSERT_EQ(done->get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(LoggedCount("Server did not acknowledged 'connect_remote_dev' request: transport is dead"), 2u);
  EXPECT_EQ(Attempts(), 2);
}

TEST_F(SessionReconnectTest, TerminateEndsAWaitingAttempt) {
  // The answer limit is not shortened: only the session's end stops the wait.
  ASSERT_NO_FATAL_FAILURE(Start(600000));
  Script({"silent"});
  auto done = std::make_shared<std::promise<void>>();
  ASSERT_TRUE(session_->PostDeferredTask([done](SessionImpl& session) {
    session.DoAutoReconnect(kDevid, kPeer);
    done->set_value();
  }));
  ASSERT_TRUE(LogCapture::Get().WaitFor("Waiting for ACK on 'connect_remote_dev'...", 1, kWait));
  const auto start = std::chrono::steady_clock::now();
  session_->Terminate();
  EXPECT_EQ(done->get_future().wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(SessionImpl::kAutoReconnectAnswer / 2000));
  EXPECT_TRUE(Logged("ended with the session"));
  EXPECT_EQ(Attempts(), 0);
}

TEST_F(SessionReconnectTest, AttemptsAreSkippedOrPutOff) {
  ASSERT_NO_FATAL_FAILURE(Start(600000, 300, true));
  Script({});
  // Not waiting: nothing is sent.
  fake_->SetWaiting({"USB/OTHER"});
  ASSERT_NO_FATAL_FAILURE(Attempt());
  EXPECT_TRUE(Logged("#reconnect device not in candidates"));
  // Waiting but without remembered parameters.
  ASSERT_NO_FATAL_FAILURE(Attempt("USB/OTHER"));
  EXPECT_TRUE(Logged("There is no registered pending connection at Node#424242 of device 'USB/OTHER'"));
  EXPECT_TRUE(Requests().empty());

  // Two deferrals of one node make one timer; putting them on now runs
  // both attempts, in order, at once.
  fake_->SetWaiting({kDevid, "USB/OTHER"});
  auto done = std::make_shared<std::promise<void>>();
  ASSERT_TRUE(session_->PostDeferredTask([done](SessionImpl& session) {
    session.DoDeferAutoReconnect(kDevid, kPeer);
    session.DoDeferAutoReconnect("USB/OTHER", kPeer);
    session.DoUnDeferAutoReconnect(kPeer);
    done->set_value();
  }));
  done->get_future().wait();
  ASSERT_TRUE(WaitRequests(1));
  auto settled = std::make_shared<std::promise<void>>();
  session_->PostDeferredTask([settled](SessionImpl&) { settled->set_value(); });
  settled->get_future().wait();
  EXPECT_EQ(Requests().size(), 1u);
  EXPECT_EQ(LoggedCount("There is no registered pending connection at Node#424242 of device 'USB/OTHER'"), 2u);
}

TEST_F(SessionReconnectTest, ReconnectDevIsSentOnlyWhileActive) {
  ASSERT_NO_FATAL_FAILURE(Start(600000));
  master_->SetRequestHandler("reconnect_dev", [this](const std::string& nid, const Json::Value& request) {
    master_->Reply(nid, request, "connection_not_found");
  });
  bool sent = false;
  session_->GetWorkLoop()->PerformSync([&] { sent = session_->SendReconnectDev("4711"); });
  EXPECT_TRUE(sent);
  Json::Value request;
  ASSERT_TRUE(master_->WaitForMessage(computer_.nid, "reconnect_dev", kWait, 1, &request));
  EXPECT_EQ(request["cid"].asString(), "4711");
  EXPECT_TRUE(LogCapture::Get().WaitFor("Connection 4711 not found: let's close it now.", 1, kWait));
  master_->SetRequestHandler("reconnect_dev", nullptr);
  session_->Terminate();
  EXPECT_FALSE(session_->SendReconnectDev("4712"));
}

}  // namespace
}  // namespace nexalis::Testing
