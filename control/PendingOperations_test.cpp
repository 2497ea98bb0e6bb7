// Pending operations with the events queue and the event records, as the
// controller wires them: ids, results and time-outs becoming one
// "command_result" each, the follow-ups of successful operations, and the
// records of a host that never fetches.
#include "control/PendingOperations.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/EventsQueueDoubles.h"
#include "tests/support/Json.h"

namespace nexalis::control {
namespace {

using Testing::FakeEventSource;
using Testing::ManualTimer;
using Testing::ParseJson;

// Keeps what each follow-up was given. It only appends to its own vectors, so it respects the rule
// that a delegate must not call back into the table while the guard is held.
class RecordingDelegate : public PendingOperations::Delegate {
 public:
  void OnProxySettingsAnswer(const Json::Value& parameters) override { proxy_answers.push_back(parameters); }
  void OnLogoutNode(const std::string& node_id) override { logged_out.push_back(node_id); }
  void OnConnectAnswer(const std::string& node_id, const std::string& device_id,
                       const std::string& connection_id) override {
    connected.push_back(node_id + "/" + device_id + "/" + connection_id);
  }
  void OnDisconnectAnswer(const std::string& connection_id) override { disconnected.push_back(connection_id); }
  std::vector<Json::Value> proxy_answers;
  std::vector<std::string> logged_out;
  std::vector<std::string> connected;
  std::vector<std::string> disconnected;
};

class PendingOperationsTest : public ::testing::Test {
 protected:
  // Builds the queue from the fake source and the manual timer, then the table on top of that
  // queue. max_events lets a derived fixture shrink the queue.
  explicit PendingOperationsTest(size_t max_events = EventsQueue::kDefaultMaxEvents)
      : queue_(EventsQueue::Create(source_, timer_, max_events)), pending_(delegate_, *queue_) {
    // Closes the loop between the two objects: when the queue turns a queued id into an event, it
    // takes the record out of pending_ through this function.
    source_.pop_cmd_result = [this](uint32_t id) { return pending_.PopCmdResult(id); };
    queue_->SetEventCallback([this] { ++firings_; });
  }

  // Creates an operation and confirms it as sent, so its record stays in the table and the
  // returned id is ready to be completed.
  uint32_t Start(const char* name, int timeout, const char* parameters = "{}") {
    return pending_.ConfirmAsyncCommandStarted(pending_.CreateAsyncCommand(name, timeout, ParseJson(parameters)),
                                               true);
  }

  // The order of these members matters: they are initialised from top to bottom, and queue_ needs
  // source_ and timer_, while pending_ needs delegate_ and queue_.
  FakeEventSource source_;
  std::shared_ptr<ManualTimer> timer_ = std::make_shared<ManualTimer>();
  RecordingDelegate delegate_;
  EventsQueue::Ptr queue_;
  PendingOperations pending_;
  int firings_ = 0;
};

// The second table starts one below the limit, so three calls show the last two ids and the step
// back to 1.
TEST_F(PendingOperationsTest, IdsRunFromOneAndWrapBeforeTheSignBit) {
  EXPECT_EQ(pending_.GetNextCmdId(), 1u);
  EXPECT_EQ(pending_.GetNextCmdId(), 2u);
  PendingOperations wrapping(delegate_, *queue_, PendingOperations::kMaxCmdId - 1);
  EXPECT_EQ(wrapping.GetNextCmdId(), 2147483646u);
  EXPECT_EQ(wrapping.GetNextCmdId(), 2147483647u);
  EXPECT_EQ(wrapping.GetNextCmdId(), 1u);
}

// Follows one operation through its whole life. The expected text has its members in alphabetical
// order, as jsoncpp stores objects sorted by key, and the fetch itself empties the table.
TEST_F(PendingOperationsTest, ResultBecomesOneFetchedEvent) {
  const uint32_t id = Start("DisconnectDevice", -1, R"({"id_device": "d1"})");
  ASSERT_EQ(id, 1u);
  pending_.SetCmdResult(id, ParseJson(R"({"error": "OK"})"));
  timer_->Advance(EventsQueue::kDebounceMs);
  EXPECT_EQ(firings_, 1);
  EXPECT_EQ(queue_->GetEvents(-1),
            R"([{"event":"command_result","id_cmd":1,"parameters":{"command":"DisconnectDevice",)"
            R"("id_device":"d1","timeout":-1},"result":{"error":"OK"},"status":"finished"}])");
  EXPECT_EQ(pending_.GetPendingCount(), 0u);
}

// The time-out finds "finished" already in the record and returns before announcing, so neither a
// second event nor a changed status appears.
TEST_F(PendingOperationsTest, ResultThenTimeoutGivesOneFinishedEvent) {
  const uint32_t id = Start("ConnectDevice", 30);
  pending_.SetCmdResult(id, ParseJson(R"({"error": "device_busy"})"));
  pending_.SetCmdTimeout(id);
  Json::Value events = ParseJson(queue_->GetEvents(-1));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["status"], "finished");
  EXPECT_EQ(events[0]["result"]["error"], "device_busy");
}

// No result is passed, so the record itself gets no "result" member; the event nevertheless
// carries an empty object.
TEST_F(PendingOperationsTest, TimeoutAlone) {
  const uint32_t id = Start("ConnectDevice", 30);
  pending_.SetCmdTimeout(id);
  EXPECT_EQ(queue_->GetEvents(-1),
            R"([{"event":"command_result","id_cmd":1,"parameters":{"command":"ConnectDevice","timeout":30},)"
            R"("result":{},"status":"timeout"}])");
}

// Null parameters are accepted here as well. Once the start is refused the id is unknown to the
// table, and both completions return before they reach the queue.
TEST_F(PendingOperationsTest, FailedSendLeavesNoRecord) {
  const uint32_t id = pending_.CreateAsyncCommand("ConnectDevice", 0, Json::Value());
  EXPECT_EQ(pending_.ConfirmAsyncCommandStarted(id, false), 0u);
  EXPECT_EQ(pending_.GetPendingCount(), 0u);
  // A late completion of that id is ignored.
  pending_.SetCmdResult(id, ParseJson(R"({"error": "OK"})"));
  pending_.SetCmdTimeout(id);
  EXPECT_EQ(queue_->GetEvents(-1), "");
}

// Covers both ways of completing: the disabled queue refuses each event, and AnnounceCompletion
// then erases the record that no fetch would ever remove.
TEST_F(PendingOperationsTest, CompletionWithTheQueueDisabledDropsTheRecord) {
  queue_->EnableEventsQueue(false);
  const uint32_t done = Start("ConnectDevice", 30);
  const uint32_t late = Start("ConnectDevice", 30);
  pending_.SetCmdResult(done, ParseJson(R"({"error": "OK"})"));
  pending_.SetCmdTimeout(late);
  EXPECT_EQ(pending_.GetPendingCount(), 0u);
  timer_->Advance(EventsQueue::kDebounceMs);
  EXPECT_EQ(firings_, 1);  // the callback still signals the burst
  EXPECT_EQ(queue_->GetEvents(-1), "");
}

// Each row gives a command, its parameters and its answer, then the expected count of proxy
// answers and the node ids logged out. The rows with "ok", ["OK"] and a bare "OK" string show that
// only an object whose "error" is exactly "OK" counts as success.
TEST_F(PendingOperationsTest, FollowUpsOfSuccessfulOperations) {
  struct Case {
    const char* command;
    const char* parameters;
    const char* result;
    size_t proxy_answers;
    std::vector<std::string> logged_out;
  };
  const Case cases[] = {
      {"SetProxySettings", R"({"proxy": {"host": "p"}})", R"({"error": "OK"})", 1, {}},
      {"SetProxySettings", "{}", R"({"error": "invalid"})", 0, {}},
      {"SetProxySettings", "{}", R"({"error": "ok"})", 0, {}},
      {"LogoutComputer", R"({"id_comp": "12"})", R"({"error": "OK"})", 0, {"12"}},
      {"LogoutComputer", R"({"id_comp": "12"})", R"({"error": ["OK"]})", 0, {}},
      {"LogoutComputer", R"({"id_comp": "12"})", R"("OK")", 0, {}},
      {"DisconnectDevice", "{}", R"({"error": "OK"})", 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.result);
    // Assigns into the same object, because pending_ holds a reference to delegate_; this clears
    // what the previous row recorded.
    delegate_ = RecordingDelegate();
    pending_.SetCmdResult(Start(c.command, -1, c.parameters), ParseJson(c.result));
    // Stops the test on a mismatch, so that indexing element 0 below is valid.
    ASSERT_EQ(delegate_.proxy_answers.size(), c.proxy_answers);
    if (c.proxy_answers > 0) {
      EXPECT_EQ(delegate_.proxy_answers[0]["proxy"]["host"], "p");
      EXPECT_EQ(delegate_.proxy_answers[0]["command"], "SetProxySettings");
    }
    EXPECT_EQ(delegate_.logged_out, c.logged_out);
  }
}

// The same wiring with room for only three events.
class SmallQueuePendingOperationsTest : public PendingOperationsTest {
 protected:
  SmallQueuePendingOperationsTest() : PendingOperationsTest(3) {}
};

// Ids 1 to 10 finish, but only the newest three events fit, so 8, 9 and 10 remain. The records of
// the dropped events 1 to 7 must leave the table too, hence a pending count of 3 before the fetch
// and 0 after it.
TEST_F(SmallQueuePendingOperationsTest, AHostThatNeverFetchesKeepsNoRecordsOfDroppedResults) {
  for (int i = 0; i < 10; ++i) pending_.SetCmdResult(Start("ConnectDevice", 30), ParseJson(R"({"error": "OK"})"));
  timer_->Advance(EventsQueue::kDebounceMs);
  EXPECT_EQ(queue_->GetQueuedCount(), 3u);
  EXPECT_EQ(pending_.GetPendingCount(), 3u);
  Json::Value events = ParseJson(queue_->GetEvents(-1));
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0]["id_cmd"], 8);
  EXPECT_EQ(events[2]["status"], "finished");
  EXPECT_EQ(pending_.GetPendingCount(), 0u);
}

}  // namespace
}  // namespace nexalis::control
