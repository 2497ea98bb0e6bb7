/*
 * Exercises NexalisDll against a fake library table and a main queue that the test itself runs, so
 * each hand-over between threads becomes an explicit step. A command is subscribed to, issued when
 * the test runs the main queue, and answered by an event carrying the id the fake returned. Events
 * go from the fake through the library callback to the bridge's serial queue, and from there to
 * the main queue, where RecordingDelegate and the Outcome objects note what arrived. A test must
 * therefore wait for the serial queue before it runs the main queue. Mocked events are
 * process-wide state, which the fixture clears after each test.
 */
#include "gui/bridge/NexalisDll.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "gui/bridge/NXJson.h"
#include "gui/testing/FakeNxApi.h"
#include "gui/testing/ManualMainQueue.h"
#include "tests/support/Json.h"
#include "tests/support/LogCapture.h"

namespace nexalis::gui {
namespace {

using ::nexalis::Testing::LogCapture;
using ::nexalis::Testing::ParseJson;
using Testing::FakeNxApi;
using Testing::ManualMainQueue;

// Every delegate call as one line: the method and its arguments as compact
// JSON, so a test compares what arrived, in order.
class RecordingDelegate : public NexalisDllDelegate {
 public:
  struct Call {
    std::string method;
    std::vector<Json::Value> arguments;
    // Taken while the delegate method runs, so it tells where the bridge made the call, not where
    // the test later reads it.
    bool onMainThread = false;
  };

  // Keeps a reference to the queue, so the queue must outlive the delegate; the fixture declares
  // queue_ before delegate_ for that reason.
  explicit RecordingDelegate(const rx::MainQueue& queue) : queue_(queue) {}

  void nexalisLoginRequired(NexalisDll&, const Json::Value& serverError) override {
    record("loginRequired", {serverError});
  }
  void nexalisService(NexalisDll&, const Json::Value& status) override { record("service", {status}); }
  void nexalisComputer(NexalisDll&, const Json::Value& compInfo) override { record("computer", {compInfo}); }
  void nexalisEmailVersionNick(NexalisDll&, const Json::Value& email, const Json::Value& version,
                               const Json::Value& nick) override {
    record("emailVersionNick", {email, version, nick});
  }
  void nexalisConnection(NexalisDll&, const Json::Value& event) override { record("connection", {event}); }
  void nexalisBanners(NexalisDll&, const Json::Value& banners) override { record("banners", {banners}); }
  void nexalisTeamInfo(NexalisDll&, const Json::Value& teamInfo) override { record("teamInfo", {teamInfo}); }
  void nexalisBwList(NexalisDll&, const Json::Value& multiconn) override { record("bwList", {multiconn}); }
  void nexalisCmdErrMsg(NexalisDll&, const std::string& message) override {
    // Wrapped as a JSON string so that this call compares in the same way as those that pass JSON
    // values.
    record("cmdErrMsg", {Json::Value(message)});
  }

  std::vector<Call> calls;

 private:
  void record(const char* method, std::vector<Json::Value> arguments) {
    calls.push_back(Call{method, std::move(arguments), queue_.isMainThread()});
  }
  const rx::MainQueue& queue_;
};

// What one subscriber received.
struct Outcome {
  // A list rather than one optional value, so that a result delivered twice shows up as size 2.
  std::vector<Json::Value> values;
  std::optional<rx::Error> error;
  // Stays false when the signal ends in an error: a subscriber gets either a value with completion
  // or an error.
  bool completed = false;
};

// The handlers share ownership of the outcome, so a result may arrive long after this returns.
// Without `keep` the returned subscription handle is simply dropped, and the tests rely on
// delivery going on regardless. Pass `keep` when the test has to unsubscribe.
std::shared_ptr<Outcome> Subscribe(const NexalisDll::CommandSignal& signal, rx::CompositeDisposable* keep = nullptr) {
  auto outcome = std::make_shared<Outcome>();
  rx::Disposable subscription = signal.subscribe(
      [outcome](const Json::Value& value) { outcome->values.push_back(value); },
      [outcome](const rx::Error& error) { outcome->error = error; }, [outcome] { outcome->completed = true; });
  if (keep) keep->add(subscription);
  return outcome;
}

// Builds the event with which the library reports a command's end. `status` is the fate of the
// command itself, while `result` is JSON text for the daemon's answer, so a "finished" command can
// still carry a failure in its "error" member. `id` must match the id the fake returned, or the
// bridge drops the event.
Json::Value CommandResult(int id, const char* status, const std::string& result) {
  Json::Value event(Json::objectValue);
  event["event"] = "command_result";
  event["id_cmd"] = id;
  event["status"] = status;
  event["parameters"] = Json::Value(Json::objectValue);
  event["result"] = ParseJson(result);
  return event;
}

// Pauses of the serial queue, recorded instead of slept.
struct RecordedPauses {
  // Needed because the bridge calls the sleeper on its serial queue's thread while the test reads
  // the list from its own.
  std::mutex mutex;
  std::vector<std::chrono::microseconds> pauses;
};

class NexalisDllTest : public ::testing::Test {
 protected:
  NexalisDllTest()
      : pauses_(std::make_shared<RecordedPauses>()),
        delegate_(std::make_shared<RecordingDelegate>(queue_)),
        dll_(std::make_unique<NexalisDll>(fake_.api(), &queue_, [pauses = pauses_](std::chrono::microseconds pause) {
          std::lock_guard<std::mutex> lock(pauses->mutex);
          pauses->pauses.push_back(pause);
        })) {}

  // The mocked events are static, so without this a replay set by one test would make the next
  // test's bridge ignore the fake library.
  ~NexalisDllTest() override { NexalisDll::endMocking(); }

  void start() {
    dll_->startWithDelegate(delegate_);
    // A failed ASSERT in a helper leaves only the helper, not the test that called it. The check
    // holds because delegate_ keeps the delegate alive; the bridge has just a weak pointer.
    ASSERT_TRUE(dll_->started());
  }

  // The library queues the events and runs the bridge's callback, as its
  // thread would; then the main queue runs what the bridge queued for it.
  void deliver(const Json::Value& events) {
    fake_.queueEvent(events);
    ASSERT_TRUE(fake_.fireCallback());
    dll_->waitForEventsQueue();
    queue_.runPending();
  }

  std::vector<std::chrono::microseconds> pauses() {
    // Copies the list under the lock, so the caller can compare it while the serial queue may
    // still be adding to it.
    std::lock_guard<std::mutex> lock(pauses_->mutex);
    return pauses_->pauses;
  }

  // Members are destroyed in reverse order, so the bridge goes first, while the library table and
  // main queue it refers to still exist. Keep dll_ last and keep fake_ and queue_ ahead of it.
  FakeNxApi fake_;
  ManualMainQueue queue_;
  std::shared_ptr<RecordedPauses> pauses_;
  std::shared_ptr<RecordingDelegate> delegate_;
  std::unique_ptr<NexalisDll> dll_;
};

// Life cycle.

TEST_F(NexalisDllTest, StartSwitchesTheEventsQueueOnAndGivesTheLibraryItsCallback) {
  EXPECT_FALSE(dll_->started());
  start();
  const std::vector<FakeNxApi::Call> calls = fake_.calls();
  // Exactly two calls also shows that constructing the bridge called nothing in the library; in
  // particular InitNexalisLib is left to instance(). The events queue is switched on before the
  // callback is given.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].function, "NX_EnableEventsQueue");
  EXPECT_EQ(calls[0].arguments, std::vector<std::string>{"1"});
  EXPECT_EQ(calls[1].function, "NX_SetEventCallback");
  EXPECT_NE(fake_.callback(), nullptr);
  // The bridge holds its delegate weakly: without it, it is not started.
  delegate_.reset();
  EXPECT_FALSE(dll_->started());
}

TEST_F(NexalisDllTest, StopEndsTheLibrary) {
  dll_->stop();
  EXPECT_EQ(fake_.callsOf("DeinitNexalisLib").size(), 1u);
  // The fixture builds its bridge with the constructor, not through instance(), so the library is
  // ended here without having been started.
  EXPECT_TRUE(fake_.callsOf("InitNexalisLib").empty());
}

// Command signals.

TEST_F(NexalisDllTest, CommandsBeforeStartFailWithDomainZeroAndNeverReachTheLibrary) {
  auto outcome = Subscribe(dll_->connectDevice("dev", "node", std::nullopt));
  // Sent at once, on the subscribing thread.
  ASSERT_TRUE(outcome->error.has_value());
  EXPECT_EQ(*outcome->error, (rx::Error{"0", -1, Json::Value()}));
  // Running the main queue afterwards shows that the refused command did not leave a delayed
  // library call behind either.
  queue_.runPending();
  EXPECT_TRUE(fake_.commandCalls().empty());
}

TEST_F(NexalisDllTest, ASignalNobodySubscribesToNeverIssuesItsCommand) {
  start();
  // Calling the operation only builds the signal; the library call hangs on the first
  // subscription. Holding the signal in a variable and running the queue proves that neither step
  // issues it.
  NexalisDll::CommandSignal signal = dll_->disconnectAll();
  queue_.runPending();
  EXPECT_TRUE(fake_.commandCalls().empty());
  EXPECT_EQ(dll_->activeCommandCount(), 0u);
}

TEST_F(NexalisDllTest, TwoSubscribersCauseOneLibraryCallAndBothGetTheResultAsDoesALateOne) {
  start();
  // The fake will return 7 for the next command, and the result delivered below must carry the
  // same id to reach this signal.
  fake_.setNextCommandId(7);
  NexalisDll::CommandSignal signal = dll_->logoutComputer("node-1");
  auto first = Subscribe(signal);
  auto second = Subscribe(signal);
  // Issued on the main queue, not in the subscribing call.
  EXPECT_TRUE(fake_.commandCalls().empty());
  queue_.runPending();
  ASSERT_EQ(fake_.commandCalls().size(), 1u);
  EXPECT_EQ(dll_->activeCommandCount(), 1u);

  deliver(CommandResult(7, "finished", R"({"error": "OK"})"));
  // The third subscription is made while this list is built, after the result has arrived. It gets
  // the stored outcome inside the subscribe call, with no further turn of the main queue.
  for (const auto& outcome : {first, second, Subscribe(signal)}) {
    ASSERT_EQ(outcome->values.size(), 1u);
    EXPECT_EQ(outcome->values[0], ParseJson(R"({"error": "OK"})"));
    EXPECT_TRUE(outcome->completed);
    EXPECT_FALSE(outcome->error.has_value());
  }
  // Gives a second library call the chance to run, had the late subscription queued one; the count
  // of calls must stay at 1.
  queue_.runPending();
  EXPECT_EQ(fake_.commandCalls().size(), 1u);
  EXPECT_EQ(dll_->activeCommandCount(), 0u);
}

TEST_F(NexalisDllTest, ACommandTheLibraryRefusesFailsWithDomainZeroOnTheMainQueue) {
  start();
  // An id of 0 is the library's refusal, so there is no id to wait for and the command never
  // enters the waiting table.
  fake_.setNextCommandId(0);
  NexalisDll::CommandSignal signal = dll_->getServerVersion();
  auto outcome = Subscribe(signal);
  // Unlike a command before start, which fails inside the subscribe call, a refusal is known only
  // once the main queue has made the library call.
  EXPECT_FALSE(outcome->error.has_value());
  queue_.runPending();
  ASSERT_TRUE(outcome->error.has_value());
  // The null user information means the library gave no reason; with one, it would stand under
  // kRefusalReasonKey.
  EXPECT_EQ(*outcome->error, (rx::Error{"0", -1, Json::Value()}));
  // A later subscriber gets the same outcome without a second call.
  EXPECT_EQ(Subscribe(signal)->error, outcome->error);
  queue_.runPending();
  EXPECT_EQ(fake_.commandCalls().size(), 1u);
  EXPECT_EQ(dll_->activeCommandCount(), 0u);
}

TEST_F(NexalisDllTest, FinishedResultsArriveAsValuesWithTheErrorWordJudged) {
  struct Case {
    const char* name;
    const char* result;
    const char* delivered;
    std::optional<std::string> message;  // what the delegate's cmdErrMsg receives
  };
  // The result counts as a failure when "error" is absent or not "OK". Only a failure that also
  // has "errmsg" is rewritten: "device_busy" with "busy now" becomes "__errmsg" and the delegate
  // gets "busy now", while "device_busy" alone passes unchanged. "OK" with a message is left as it
  // is, and a result that is not an object passes through untouched.
  const Case cases[] = {
      {"failure with a message", R"({"error": "device_busy", "errmsg": "busy now"})",
       R"({"error": "__errmsg", "errmsg": "busy now"})", "busy now"},
      {"failure without a message", R"({"error": "device_busy"})", R"({"error": "device_busy"})", std::nullopt},
      {"success with a message", R"({"error": "OK", "errmsg": "note"})", R"({"error": "OK", "errmsg": "note"})",
       std::nullopt},
      {"no error word but a message", R"({"errmsg": "lost"})", R"({"error": "__errmsg", "errmsg": "lost"})", "lost"},
      {"a result that is not an object", R"("odd")", R"("odd")", std::nullopt},
  };
  start();
  int id = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one bridge and one delegate, so earlier calls are cleared and each case gets
    // its own id, from 101 to 105.
    delegate_->calls.clear();
    fake_.setNextCommandId(++id);
    // The signal is a temporary that is gone after this statement; the subscription alone is
    // enough to have the command issued and its result delivered.
    auto outcome = Subscribe(dll_->lock(true, "dev", "local"));
    queue_.runPending();
    deliver(CommandResult(id, "finished", c.result));
    ASSERT_EQ(outcome->values.size(), 1u);
    EXPECT_EQ(outcome->values[0], ParseJson(c.delivered));
    EXPECT_TRUE(outcome->completed);
    // Even a result that reports a failure arrives as a value followed by completion. The signal's
    // error path is kept for commands that did not finish.
    EXPECT_FALSE(outcome->error.has_value());
    if (c.message) {
      ASSERT_EQ(delegate_->calls.size(), 1u);
      EXPECT_EQ(delegate_->calls[0].method, "cmdErrMsg");
      EXPECT_EQ(delegate_->calls[0].arguments[0], Json::Value(*c.message));
      EXPECT_TRUE(delegate_->calls[0].onMainThread);
    } else {
      EXPECT_TRUE(delegate_->calls.empty());
    }
  }
}

TEST_F(NexalisDllTest, ATimedOutCommandFailsWithItsStatusAndTheResultAsUserInformation) {
  start();
  fake_.setNextCommandId(3);
  auto outcome = Subscribe(dll_->deleteInvite("inv-1"));
  queue_.runPending();
  deliver(CommandResult(3, "timeout", R"({"error": "timeout", "command": "invite_del"})"));
  ASSERT_TRUE(outcome->error.has_value());
  // The event's status becomes the error's domain and the whole result travels along as user
  // information, so the caller can still see which command timed out.
  EXPECT_EQ(*outcome->error, (rx::Error{"timeout", -1, ParseJson(R"({"error": "timeout", "command": "invite_del"})")}));
  EXPECT_TRUE(outcome->values.empty());
}

TEST_F(NexalisDllTest, ResultsForCommandsTheBridgeIsNotWaitingForChangeNothing) {
  start();
  fake_.setNextCommandId(5);
  auto outcome = Subscribe(dll_->disconnect("conn-1"));
  queue_.runPending();
  // The bridge waits for id 5, so this result for 6 matches nothing. The two events after it have
  // no id and the text "5"; an id counts only as a JSON number and is not converted from text.
  deliver(CommandResult(6, "finished", R"({"error": "OK"})"));
  Json::Value noId = CommandResult(5, "finished", R"({"error": "OK"})");
  noId.removeMember("id_cmd");
  Json::Value textId = CommandResult(5, "finished", R"({"error": "OK"})");
  textId["id_cmd"] = "5";
  deliver(noId);
  deliver(textId);
  EXPECT_TRUE(outcome->values.empty());
  EXPECT_FALSE(outcome->error.has_value());
  // The command is still waiting, so a proper result with the number 5 could yet finish it.
  EXPECT_EQ(dll_->activeCommandCount(), 1u);
  EXPECT_TRUE(delegate_->calls.empty());
}

TEST_F(NexalisDllTest, CancelFailsEveryWaitingCommandAsOfflineAndDropsTheirLaterResults) {
  start();
  fake_.setNextCommandId(20);
  auto first = Subscribe(dll_->disconnect("a"));
  auto second = Subscribe(dll_->unshareDevice("dev", "local"));
  auto third = Subscribe(dll_->shareDevice("dev2", "local", true));
  queue_.runPending();
  // The waiting table is keyed by command id, so three entries also mean that the fake gave the
  // three commands different ids, starting at 20.
  ASSERT_EQ(dll_->activeCommandCount(), 3u);

  // The errors are sent during this call: the outcomes are checked below without running the main
  // queue.
  dll_->cancelAsyncSignals();
  EXPECT_EQ(dll_->activeCommandCount(), 0u);
  for (const auto& outcome : {first, second, third}) {
    ASSERT_TRUE(outcome->error.has_value());
    EXPECT_EQ(*outcome->error, (rx::Error{"offline", -1, Json::Value()}));
  }
  // These ids belonged to cancelled commands. The bridge has forgotten them, so the results find
  // no entry, and a signal that has already failed gets neither a value nor completion.
  deliver(Json::Value(Json::arrayValue).append(CommandResult(20, "finished", R"({"error": "OK"})")));
  deliver(CommandResult(21, "finished", R"({"error": "OK"})"));
  for (const auto& outcome : {first, second, third}) {
    EXPECT_TRUE(outcome->values.empty());
    EXPECT_FALSE(outcome->completed);
  }
}

TEST_F(NexalisDllTest, ASubscriberThatLeftIsNotCalledButTheCommandStillFinishes) {
  start();
  fake_.setNextCommandId(9);
  NexalisDll::CommandSignal signal = dll_->loginWithToken("tok");
  rx::CompositeDisposable keep;
  auto gone = Subscribe(signal, &keep);
  queue_.runPending();
  // Ends this subscription after the command was issued. It does not cancel the command, whose id
  // stays in the table until the result comes.
  keep.dispose();
  deliver(CommandResult(9, "finished", R"({"error": "OK"})"));
  EXPECT_TRUE(gone->values.empty());
  EXPECT_EQ(dll_->activeCommandCount(), 0u);
  // The outcome was still recorded for whoever subscribes now.
  EXPECT_EQ(Subscribe(signal)->values.size(), 1u);
}

TEST_F(NexalisDllTest, OperationsCallTheirLibraryFunctionWithEnglishAndTheDefaultTimeout) {
  struct Case {
    std::function<NexalisDll::CommandSignal(NexalisDll&)> operation;
    FakeNxApi::Call expected;
  };
  // The bridge takes the device before the node, while the library wants the node first, so the
  // pairs appear swapped here. Absent parameters are sent as "{}", JSON goes out in compact form
  // and flags become "1" or "0". Functions with "Lang" in their name get "en" just before the
  // timeout, which is last wherever there is one; NX_DisconnectAll takes no arguments.
  const Case cases[] = {
      {[](NexalisDll& dll) { return dll.connectDevice("dev", "node", std::nullopt); },
       {"NX_ConnectDeviceLangAsync", {"node", "dev", "{}", "en", "-1"}}},
      {[](NexalisDll& dll) { return dll.connectDevice("dev", "node", ParseJson(R"({"compress": "bestsize"})")); },
       {"NX_ConnectDeviceLangAsync", {"node", "dev", R"({"compress":"bestsize"})", "en", "-1"}}},
      {[](NexalisDll& dll) { return dll.disconnect("conn"); },
       {"NX_DisconnectByConnIdLangAsync", {"conn", "en", "-1"}}},
      {[](NexalisDll& dll) { return dll.disconnectAll(); }, {"NX_DisconnectAll", {}}},
      {[](NexalisDll& dll) { return dll.setDescription("Printer", "dev", "local"); },
       {"NX_SetDeviceDescriptionAsync", {"local", "dev", "Printer", "-1"}}},
      {[](NexalisDll& dll) { return dll.unshareDevice("dev", "local"); },
       {"NX_SetDeviceStatusAsync", {"local", "dev", "lst", "-1"}}},
      {[](NexalisDll& dll) { return dll.shareDevice("dev", "local", true); },
       {"NX_SetDeviceStatusExAsync", {"local", "dev", "onl", "1", "-1"}}},
      {[](NexalisDll& dll) { return dll.shareDevice("dev", "local", false); },
       {"NX_SetDeviceStatusExAsync", {"local", "dev", "onl", "0", "-1"}}},
      {[](NexalisDll& dll) { return dll.lock(false, "dev", "local"); },
       {"NX_LockDeviceAsync", {"local", "dev", "0", "-1"}}},
      {[](NexalisDll& dll) { return dll.logoutComputer("node"); },
       {"NX_LogoutComputerLangAsync", {"node", "en", "-1"}}},
      {[](NexalisDll& dll) { return dll.loginWithEmail("a@example.test", "pw"); },
       {"NX_LoginComputerLangAsync", {"a@example.test", "pw", "en", "-1"}}},
      {[](NexalisDll& dll) { return dll.loginWithToken("tok"); },
       {"NX_LoginComputerByTokenLangAsync", {"tok", "en", "-1"}}},
      {[](NexalisDll& dll) { return dll.addInvite("b@example.test", "dev", "local"); },
       {"NX_MakeInviteLangAsync", {"local", "dev", "b@example.test", "en", "-1"}}},
      {[](NexalisDll& dll) { return dll.deleteInvite("inv"); }, {"NX_DeleteInviteLangAsync", {"inv", "en", "-1"}}},
      {[](NexalisDll& dll) { return dll.getServerVersion(); }, {"NX_GetServerVersionAsync", {"-1"}}},
      {[](NexalisDll& dll) { return dll.sendMulticonnectRequest(ParseJson(R"({"dev_vid": 1234})")); },
       {"NX_SendEmailAsync", {"dongle_multiconnect_request", R"({"dev_vid":1234})", "-1"}}},
  };
  start();
  for (const Case& c : cases) {
    // The fake keeps the calls of all earlier cases, so each case checks that exactly one was
    // added and looks at the last. No results are delivered, so these commands just stay waiting.
    const size_t before = fake_.commandCalls().size();
    auto outcome = Subscribe(c.operation(*dll_));
    queue_.runPending();
    const std::vector<FakeNxApi::Call> calls = fake_.commandCalls();
    ASSERT_EQ(calls.size(), before + 1) << c.expected.function;
    EXPECT_EQ(calls.back().function, c.expected.function);
    EXPECT_EQ(calls.back().arguments, c.expected.arguments) << c.expected.function;
  }
}

// Events.

TEST_F(NexalisDllTest, EachEventCallsItsDelegateMethodOnTheMainQueueInOrder) {
  start();
  // Two events leave members out on purpose: "misc_info" has no "server_version" and the last
  // "login_required" has no "server_error". The delegate must still be called, with null in their
  // place.
  const Json::Value events = ParseJson(R"([
    {"event": "login_required", "server_error": "expired"},
    {"event": "status_changed", "status": {"pipe": "connected", "server": "connected", "usb_driver": "OK"}},
    {"event": "computer_changed", "comp_info": {"comp_name": "B", "status": "online", "devices": []}},
    {"event": "misc_info", "email": "a@example.test", "nick": "ann"},
    {"event": "connection_status", "id_connection": "c1", "id_device": "d1", "status": "done"},
    {"event": "banner", "x_banners": {"banners": {"b1": {"text": "hi"}}}},
    {"event": "multiconn_bwlist", "multiconn": {"allow": [], "deny": []}},
    {"event": "login_required"}
  ])");
  // Does by hand what deliver() does, to be able to look between the serial queue finishing and
  // the main queue running.
  fake_.queueEvent(events);
  ASSERT_TRUE(fake_.fireCallback());
  dll_->waitForEventsQueue();
  EXPECT_TRUE(delegate_->calls.empty()) << "handlers run on the main queue only";
  queue_.runPending();

  const Json::Value null;
  // Most handlers pass on one member of the event, but "connection_status" hands over the whole
  // event, and "banner" goes two levels down, to "banners" inside "x_banners".
  const std::vector<std::pair<std::string, std::vector<Json::Value>>> expected = {
      {"loginRequired", {Json::Value("expired")}},
      {"service", {events[1]["status"]}},
      {"computer", {events[2]["comp_info"]}},
      {"emailVersionNick", {Json::Value("a@example.test"), null, Json::Value("ann")}},
      {"connection", {events[4]}},
      {"banners", {ParseJson(R"({"b1": {"text": "hi"}})")}},
      {"bwList", {ParseJson(R"({"allow": [], "deny": []})")}},
      {"loginRequired", {null}},
  };
  ASSERT_EQ(delegate_->calls.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(delegate_->calls[i].method, expected[i].first) << i;
    EXPECT_EQ(delegate_->calls[i].arguments, expected[i].second) << i;
    EXPECT_TRUE(delegate_->calls[i].onMainThread) << i;
  }
  // One library call fetched the whole batch.
  ASSERT_EQ(fake_.callsOf("NX_GetEvents").size(), 1u);
  EXPECT_EQ(fake_.callsOf("NX_GetEvents")[0].arguments, std::vector<std::string>{"-1"});
}

TEST_F(NexalisDllTest, MalformedEventsAreLoggedAndDroppedWithoutADelegateCall) {
  LogCapture& log = LogCapture::Get(0);
  start();
  // The first two banners fail at different depths: "x_banners" is text in one, and the inner
  // "banners" is an array, not an object, in the other. The last entry is not even an object, and
  // a bad entry must not stop those after it.
  deliver(ParseJson(R"([
    {"event": "banner", "x_banners": "not an object"},
    {"event": "banner", "x_banners": {"banners": []}},
    {"event": "multiconn_bwlist"},
    {"event": "team_info", "team": {"members": []}},
    {"event": "chat_message", "text": "hello"},
    {"no_event": true},
    ["not", "an", "object"]
  ])"));
  EXPECT_TRUE(delegate_->calls.empty());
  EXPECT_EQ(log.Find("broken `banners` event: ").size(), 2u);
  EXPECT_EQ(log.Find("broken `multiconn_bwlist` event: ").size(), 1u);
  EXPECT_TRUE(log.Contains(R"(unknown event: {"event":"team_info","team":{"members":[]}})"));
  // The four are "team_info", "chat_message", the object without an event name and the array.
  // "team_info" is among them although the delegate has a method for it, because no handler is
  // registered under that name.
  EXPECT_EQ(log.Find("unknown event: ").size(), 4u);
  for (const auto& line : log.Find("unknown event: ")) EXPECT_EQ(line.level, Core::Logging::kError);
}

TEST_F(NexalisDllTest, LoggedEventsHaveTheirSecretsMaskedAtAnyDepthWhileHandlersGetThemAsTheyArrived) {
  LogCapture& log = LogCapture::Get(0);
  start();
  // Covers secrets in nested objects, in arrays and in arrays within arrays, with values of
  // different types: text, the number 5, null, an object and an array. Each is replaced as a
  // whole, so nothing below "certificate" or "ident" is looked at or shown.
  const Json::Value event = ParseJson(R"({
    "event": "computer_changed",
    "comp_info": {"comp_name": "A", "auth": {"password": "p1", "proxy_passwd": "p2"},
                  "devices": [{"id_device": "d", "symmetric_key": "k1",
                               "deeper": [{"token": "t", "Key": 5, "passwd": null,
                                           "certificate": {"pem": "c"}, "ident": ["i"]}]}]}
  })");
  deliver(Json::Value(Json::arrayValue).append(event));
  ASSERT_EQ(delegate_->calls.size(), 1u);
  // Masking must work on a copy; if it changed the event itself, the delegate would receive
  // asterisks in place of the values.
  EXPECT_EQ(delegate_->calls[0].arguments[0], event["comp_info"]);

  const std::vector<LogCapture::Line> lines = log.Find("computer_changed");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, Core::Logging::kInfo);
  // The log line is parsed back before comparing, so neither the order of members nor the spacing
  // matters.
  EXPECT_EQ(ParseJson(lines[0].text), ParseJson(R"({
    "event": "computer_changed",
    "comp_info": {"comp_name": "A", "auth": {"password": "*****", "proxy_passwd": "*****"},
                  "devices": [{"id_device": "d", "symmetric_key": "*****",
                               "deeper": [{"token": "*****", "Key": "*****", "passwd": "*****",
                                           "certificate": "*****", "ident": "*****"}]}]}
  })"));
  // One-letter values are searched for with their quotes, since a bare t or i would also match
  // inside ordinary member names.
  for (const char* secret : {"p1", "p2", "k1", "\"t\"", "\"c\"", "\"i\""}) {
    EXPECT_EQ(lines[0].text.find(secret), std::string::npos) << secret;
  }
}

TEST_F(NexalisDllTest, ConnectionStatusEventsAreLoggedByNameOnlyAndSecretsStayOutOfErrorLines) {
  LogCapture& log = LogCapture::Get(0);
  start();
  deliver(ParseJson(R"([
    {"event": "connection_status", "id_connection": "c1", "status": "done"},
    {"event": "banner", "x_banners": 1, "password": "hidden"},
    {"event": "surprise", "token": "hidden"}
  ])"));
  EXPECT_TRUE(log.Contains("event: connection_status"));
  // For "connection_status" just the name is written, so its connection id must not appear in the
  // log at all.
  EXPECT_TRUE(log.Find("c1").empty());
  EXPECT_TRUE(log.Find("hidden").empty());
  EXPECT_EQ(log.Find("*****").size(), 4u);  // each logged once as it came and once in its error line
}

TEST_F(NexalisDllTest, ABatchTheBridgeCannotReadIsLostWithASystemLogLine) {
  std::vector<std::string> systemLog;
  // Takes the system-log lines into the local list while in scope, so systemLog has to be declared
  // before it and outlive it.
  NXJson::ScopedSystemLogSink sink([&systemLog](const std::string& line) { systemLog.push_back(line); });
  start();
  fake_.queueRawEventsText("[{\"event\": ");
  // Valid JSON, yet refused: the bridge accepts only an array at the top level, even for a single
  // event.
  fake_.queueRawEventsText(R"({"event": "login_required"})");
  // Each callback fetches one of the raw texts. A text that cannot be read is consumed all the
  // same and is not tried again.
  ASSERT_TRUE(fake_.fireCallback());
  ASSERT_TRUE(fake_.fireCallback());
  // Nothing queued: the library answers false and the bridge does nothing.
  ASSERT_TRUE(fake_.fireCallback());
  dll_->waitForEventsQueue();
  queue_.runPending();
  EXPECT_TRUE(delegate_->calls.empty());
  EXPECT_EQ(systemLog, (std::vector<std::string>{
                           "Failed to parse JSON: [{\"event\": ",
                           "NXJson::fromOwnedJson: invalid json type. Expected array, got object. Input is: "
                           "{\"event\": \"login_required\"}",
                       }));
}

TEST_F(NexalisDllTest, HandlersQueuedBeforeTheBridgeIsGoneDoNothing) {
  start();
  fake_.queueEvent(ParseJson(R"({"event": "login_required"})"));
  ASSERT_TRUE(fake_.fireCallback());
  dll_->waitForEventsQueue();
  // The handler already sits in the main queue here. The delegate is still alive, so the silence
  // checked below comes from the closure's weak hold on the bridge and not from a missing
  // delegate.
  dll_.reset();
  queue_.runPending();
  EXPECT_TRUE(delegate_->calls.empty());
}

TEST_F(NexalisDllTest, EventsThatArriveAfterTheBridgeIsGoneAreLeftInTheLibrary) {
  start();
  dll_.reset();
  fake_.queueEvent(ParseJson(R"({"event": "login_required"})"));
  // The library still has the callback after the bridge is destroyed and may run it at any time,
  // so the callback has to cope with there being no bridge. It then fetches nothing, and the event
  // stays queued.
  ASSERT_TRUE(fake_.fireCallback());
  EXPECT_TRUE(fake_.callsOf("NX_GetEvents").empty());
  EXPECT_EQ(fake_.queuedEvents(), 1u);
}

// Development replay.

// Blocks the serial queue in each pause until the test lets it go on.
class GatedSleeper {
 public:
  // The n-th pause ends once releaseOne has been called n times. Releases are counted, so one
  // given before its pause begins is not lost: with released_ at 1, the first pause returns at
  // once and the second blocks.
  void sleep(std::chrono::microseconds pause) {
    std::unique_lock<std::mutex> lock(mutex_);
    requested_.push_back(pause);
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_ >= requested_.size(); });
  }
  // Waits until the queue is in its n-th pause (from 1); returns its length.
  std::chrono::microseconds waitForPause(size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The time limit turns a pause that never comes into a failed expectation and a return of -1,
    // instead of a test that hangs.
    EXPECT_TRUE(changed_.wait_for(lock, std::chrono::seconds(20), [&] { return requested_.size() >= n; }));
    return requested_.size() >= n ? requested_[n - 1] : std::chrono::microseconds(-1);
  }
  // Every pause needs its own release. With one missing, the serial queue stays blocked and
  // waitForEventsQueue does not return.
  void releaseOne() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++released_;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::chrono::microseconds> requested_;
  size_t released_ = 0;
};

TEST_F(NexalisDllTest, AMockedBatchArrivesHalfASecondAfterStartAndIsPacedOnTheSerialQueue) {
  auto sleeper = std::make_shared<GatedSleeper>();
  // Replaces the fixture's bridge before anything is started, as the sleeper can be given only at
  // construction. The lambda shares ownership of the gate, because the bridge outlives this test's
  // local variables.
  dll_ = std::make_unique<NexalisDll>(fake_.api(), &queue_,
                                      [sleeper](std::chrono::microseconds pause) { sleeper->sleep(pause); });
  // Must be set before start(), which decides there between the replay and the library.
  NexalisDll::mockEvents(ParseJson(R"([
    {"event": "misc_info", "email": "a@example.test", "sleep_before": 1.5},
    {"event": "login_required", "sleep_after": 0.25}
  ])"));
  ASSERT_TRUE(NexalisDll::isMocking());
  start();
  EXPECT_TRUE(fake_.calls().empty()) << "a replay asks the library for no events";

  // One millisecond short of kMockStartDelay: the timer must still be waiting at 499 ms and fire
  // at 500.
  queue_.advance(std::chrono::milliseconds(499));
  EXPECT_EQ(queue_.timersWaiting(), 1u);
  queue_.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(queue_.timersWaiting(), 0u);

  // 1.5 seconds of "sleep_before" become 1500000 microseconds. The serial queue now stands in that
  // pause, so the first handler has not been queued yet.
  EXPECT_EQ(sleeper->waitForPause(1), std::chrono::microseconds(1500000));
  queue_.runPending();
  EXPECT_TRUE(delegate_->calls.empty()) << "the event waits out its pause first";
  sleeper->releaseOne();

  // The first event has no pause after it and the second none before it, so the next pause is the
  // 0.25 seconds after the second event. By then both handlers are in the main queue.
  EXPECT_EQ(sleeper->waitForPause(2), std::chrono::microseconds(250000));
  queue_.runPending();
  ASSERT_EQ(delegate_->calls.size(), 2u) << "an event is handed on before its pause after";
  EXPECT_EQ(delegate_->calls[0].method, "emailVersionNick");
  EXPECT_EQ(delegate_->calls[0].arguments,
            (std::vector<Json::Value>{Json::Value("a@example.test"), Json::Value(), Json::Value()}));
  EXPECT_EQ(delegate_->calls[1].method, "loginRequired");
  // Has to come before waitForEventsQueue, which would otherwise wait for a queue that is itself
  // waiting for this release.
  sleeper->releaseOne();
  dll_->waitForEventsQueue();
}

TEST_F(NexalisDllTest, AStreamRecordedFromRealDaemonsReplaysFromItsFileIntoTheDelegate) {
  // What computer b's bridge received with computer a's dongle shared, as
  // the control library delivered it.
  ASSERT_TRUE(NexalisDll::mockEventsFromFile(NX_GUI_STREAMS_DIR "/TwoComputersSharedDongle.json"));
  start();
  queue_.advance(NexalisDll::kMockStartDelay);
  dll_->waitForEventsQueue();
  queue_.runPending();

  std::vector<std::string> methods;
  for (const RecordingDelegate::Call& call : delegate_->calls) methods.push_back(call.method);
  // "team_info" has no handler, and the result of a command this bridge
  // never issued is dropped.
  EXPECT_EQ(methods, (std::vector<std::string>{"service", "service", "emailVersionNick", "bwList", "computer",
                                               "computer"}));
  ASSERT_EQ(delegate_->calls.size(), 6u);
  // The sixth call is the second "computer" one, the event describing the other machine, whose
  // device list holds the shared dongle.
  const Json::Value& other = delegate_->calls[5].arguments[0];
  EXPECT_EQ(other["comp_name"], "computer-a");
  ASSERT_EQ(other["devices"].size(), 1u);
  EXPECT_EQ(other["devices"][0]["usb_info"]["id_vendor"], 0x1209);
  EXPECT_TRUE(fake_.calls().empty()) << "a replay asks the library for no events";
}

TEST_F(NexalisDllTest, PausesOfNoUseOrBeyondTheBoundAreSkippedOrShortened) {
  start();
  // The name "x" has no handler, yet pacing still applies. Of the five pauses, -1, the text "2"
  // and 0 are skipped, 1e300 is cut to kMaxPacingSeconds, and 0.000001 seconds is kept as 1
  // microsecond. The bound has to apply before the conversion, as 1e300 seconds would not fit an
  // integer count of microseconds.
  deliver(ParseJson(R"([
    {"event": "x", "sleep_before": -1, "sleep_after": "2"},
    {"event": "x", "sleep_before": 0, "sleep_after": 1e300},
    {"event": "x", "sleep_before": 0.000001}
  ])"));
  EXPECT_EQ(pauses(),
            (std::vector<std::chrono::microseconds>{std::chrono::seconds(3600), std::chrono::microseconds(1)}));
}

TEST_F(NexalisDllTest, MockFilesMustHoldAnArrayOfEventObjects) {
  const std::string dir = ::testing::TempDir();
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nothing: no such file
    bool accepted;
  };
  // "mixed" shows that one entry that is not an object spoils the whole file, and "trailing" that
  // text after a complete array is refused too.
  const Case cases[] = {
      {"missing", std::nullopt, false},
      {"empty", "", false},
      {"broken", "[{\"event\": ", false},
      {"object", R"({"event": "misc_info"})", false},
      {"mixed", R"([{"event": "misc_info"}, 3])", false},
      {"trailing", R"([{"event": "misc_info"}] x)", false},
      {"good", R"([{"event": "misc_info", "email": "a@example.test", "sleep_before": 1.5}])", true},
  };
  for (const Case& c : cases) {
    const std::string path = dir + "/nexalis_mock_" + c.name + ".json";
    // Clears a file left by an earlier run; otherwise the "missing" case might find one.
    std::remove(path.c_str());
    // An empty string still creates a file, which keeps the "empty" case apart from "missing".
    if (c.content) {
      FILE* file = std::fopen(path.c_str(), "wb");
      ASSERT_NE(file, nullptr);
      std::fwrite(c.content->data(), 1, c.content->size(), file);
      std::fclose(file);
    }
    // Forgets what an earlier case stored, so isMocking() below answers for this file alone and
    // shows that a refused file stored nothing.
    NexalisDll::endMocking();
    EXPECT_EQ(NexalisDll::mockEventsFromFile(path), c.accepted) << c.name;
    EXPECT_EQ(NexalisDll::isMocking(), c.accepted) << c.name;
    std::remove(path.c_str());
  }
}

}  // namespace
}  // namespace nexalis::gui
