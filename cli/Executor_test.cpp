/*
 * Drives the readiness check, the event callback, the result wait and the command skeleton against
 * a fake library, comparing return codes and printed lines. A test scripts the fake with status
 * texts or result events, calls one executor function and reads the text from a CapturedOutput.
 * Readiness tests run on a clock that moves only when a pause is asked for or a status read is
 * given a length, so they take no real time; the result waits run on the steady clock. The result
 * slot belongs to the process, so the fixture joins the fake's deliveries and clears the slot
 * around each test.
 */
#include "cli/Executor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <json/value.h>

#include "cli/Library.h"
#include "cli/Output.h"
#include "cli/testing/FakeLibrary.h"

namespace nexalis::cli {
namespace {

using std::chrono::milliseconds;
using testing::FakeLibrary;

// "server" is "waiting" here, which with a connected pipe gives kStatusUnknown. With the pipe
// disconnected the poll counts as kNoService instead, so the pipe is judged before the server.
const char* kPipeDown = R"({"pipe":"disconnected","server":"waiting","usb_driver":"OK","serial_driver":"OK"})";
const char* kServerDown = R"({"pipe":"connected","server":"disconnected","usb_driver":"OK","serial_driver":"OK"})";
const char* kLoginStatus = R"({"pipe":"connected","server":"login_required","usb_driver":"OK","serial_driver":"OK"})";
const char* kServerUp = R"({"pipe":"connected","server":"connected","usb_driver":"OK","serial_driver":"OK"})";

// Installs the double with the readiness pauses recorded instead of made,
// on a test clock that each pause moves on.
class ExecutorTest : public ::testing::Test {
 protected:
  // The slot outlives a fixture, so it is cleared here too: a stored result would otherwise answer
  // this test's first wait.
  ExecutorTest() : scoped_(library_), timing_(RecordingTiming()) { ClearResultSlot(); }
  ~ExecutorTest() override {
    // The join comes first: a delivery still running after the clear could fill the slot again,
    // and it uses library_, which is destroyed after this body.
    library_.JoinDeliveries();
    ClearResultSlot();
  }

  Timing RecordingTiming() {
    Timing timing;
    // Both lambdas reach into the fixture through this, so the Timing must not be used after the
    // fixture is gone; timing_, declared last, is destroyed first and puts the previous one back.
    timing.pause = [this](std::chrono::duration<double, std::milli> pause) {
      pauses_.push_back(pause.count());
      // Without this step the schedule would see no time pass between polls.
      clock_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(pause);
    };
    timing.now = [this] { return clock_; };
    return timing;
  }

  // The test clock's time since its start, in ms.
  double Elapsed() const { return std::chrono::duration<double, std::milli>(clock_ - kClockStart).count(); }

  static constexpr std::chrono::steady_clock::time_point kClockStart{};
  std::chrono::steady_clock::time_point clock_ = kClockStart;

  // The order of these members matters: scoped_ takes a reference to library_, and timing_
  // installs lambdas that use clock_ and pauses_, so each is declared after what it needs and
  // destroyed before it.
  FakeLibrary library_;
  ScopedLibrary scoped_;
  std::vector<double> pauses_;
  ScopedTiming timing_;
};

// The expected numbers follow one rule: time_ms / 100 whole intervals, at least one, all of equal
// length, with a poll at both ends. So 250 gives two intervals of 125 and three polls, 199 gives
// one of 199 and two polls, and 0 still polls twice with a pause of 0 between.
TEST_F(ExecutorTest, ReadinessPollsOnItsSchedule) {
  struct Case {
    int time_ms;
    int polls;
    double pause;
  };
  // The pipe stays disconnected, so every poll is made.
  for (const Case& c : std::vector<Case>{{500, 6, 100}, {300, 4, 100}, {100, 2, 100}, {5000, 51, 100},
                                         {250, 3, 125}, {50, 2, 50}, {199, 2, 199}, {0, 2, 0}}) {
    SCOPED_TRACE(c.time_ms);
    library_.statuses = {kPipeDown};
    library_.status_reads = 0;
    pauses_.clear();
    EXPECT_EQ(WaitServiceReady(c.time_ms), kNoService);
    EXPECT_EQ(library_.status_reads, c.polls);
    // There is one pause fewer than there are polls, because the wait ends with a read and not
    // with a pause.
    EXPECT_EQ(pauses_, std::vector<double>(c.polls - 1, c.pause));
  }
}

// A status read that takes its own time (the library waits for the
// daemon's data in each) comes off the pauses: the whole wait stays within
// its length and one read, whatever the reads take, and no read starts
// after the last poll's time.
TEST_F(ExecutorTest, ReadinessWaitKeepsItsLengthWhenReadsTakeTime) {
  // Two bounds are checked. For 500 ms with reads of 150 the wait may last 650 at most. For 100 ms
  // with reads of 250 the first read already ends past the last poll's time, so a second read
  // would start at 250 and break the bound of 100.
  struct Case {
    int time_ms;
    double read_ms;  // each status read
  };
  for (const Case& c : std::vector<Case>{{5000, 150}, {500, 150}, {300, 150}, {500, 40}, {100, 250}, {500, 0}}) {
    SCOPED_TRACE(std::to_string(c.time_ms) + " ms, reads of " + std::to_string(c.read_ms) + " ms");
    for (const char* status : {kPipeDown, kServerDown}) {
      SCOPED_TRACE(status);
      library_.statuses = {status};
      library_.status_reads = 0;
      double last_read_at = -1;
      library_.on_status_read = [&] {
        // Taken before the clock moves, so it is the time the read starts and not the time it
        // ends.
        last_read_at = Elapsed();
        clock_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double, std::milli>(c.read_ms));
      };
      // The clock runs on from case to case, so times are measured from here and not from
      // kClockStart.
      const double started = Elapsed();
      EXPECT_EQ(WaitServiceReady(c.time_ms), status == kPipeDown ? kNoService : kNoServer);
      EXPECT_LE(Elapsed() - started, c.time_ms + c.read_ms);
      EXPECT_LE(last_read_at - started, c.time_ms);
      // The hook holds references to last_read_at and to the loop's case, so it is removed before
      // they go out of scope.
      library_.on_status_read = nullptr;
    }
  }
}

// Only a disconnected pipe or a disconnected server keeps the polling going; another answer ends
// it at that read. When the time runs out, one disconnected pipe among the polls is enough for
// kNoService, even if the later ones saw only the server missing.
TEST_F(ExecutorTest, ReadinessAnswersByWhatThePollsSee) {
  struct Case {
    const char* title;
    // Handed out one per read, the last one repeating: a single kServerDown serves the six reads
    // of a 500 ms wait.
    std::deque<std::string> statuses;
    int code;
    int reads;
  };
  const std::vector<Case> cases = {
      {"unreadable", {}, kStatusUnknown, 1},
      {"not JSON", {"{"}, kStatusUnknown, 1},
      {"not an object", {"[1]"}, kStatusUnknown, 1},
      {"pipe not a text", {R"({"pipe":1})"}, kStatusUnknown, 1},
      {"busy", {R"({"pipe":"busy","server":"connected"})"}, kServiceBusy, 1},
      {"broken", {R"({"pipe":"broken","server":"connected"})"}, kStatusUnknown, 1},
      {"server waiting", {R"({"pipe":"connected","server":"waiting"})"}, kStatusUnknown, 1},
      {"server upgrade", {R"({"pipe":"connected","server":"server_upgrade_required"})"}, kStatusUnknown, 1},
      {"server not a text", {R"({"pipe":"connected","server":[]})"}, kStatusUnknown, 1},
      {"login required", {kLoginStatus}, kLoginRequired, 1},
      {"ready at the third poll", {kPipeDown, kServerDown, kServerUp}, kReady, 3},
      {"no server throughout", {kServerDown}, kNoServer, 6},
      {"disconnected once, then no server", {kPipeDown, kServerDown}, kNoService, 6},
      {"a late unreadable status", {kServerDown, kServerDown, "x"}, kStatusUnknown, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    library_.statuses = c.statuses;
    library_.status_reads = 0;
    EXPECT_EQ(WaitServiceReady(500), c.code);
    EXPECT_EQ(library_.status_reads, c.reads);
  }
}

// The login question comes before the first status read, so a logged-in computer answers at once
// even with a wait of 5000 ms.
TEST_F(ExecutorTest, LoggedInIsReadyWithoutReadingTheStatus) {
  library_.logged_in = true;
  EXPECT_EQ(WaitServiceReady(5000), kReady);
  EXPECT_EQ(library_.status_reads, 0);
  EXPECT_TRUE(pauses_.empty());
}

// The -1 row lies outside ReadyCode and shares the line of kStatusUnknown.
TEST_F(ExecutorTest, EachReadinessCodeHasItsMessage) {
  const std::vector<std::pair<int, const char*>> cases = {
      {0, "ERROR: computer is logged in to central server\n"},
      {1, "ERROR: can't connect to local service\n"},
      {2, "ERROR: local service is busy: taken by some other application\n"},
      {3, "ERROR: need to login to central server\n"},
      {4, "ERROR: no connection to central server\n"},
      {5, "ERROR: internal error: can't get status from library\n"},
      {-1, "ERROR: internal error: can't get status from library\n"},
  };
  for (const auto& [code, message] : cases) {
    CapturedOutput output;
    PrintServiceState(code);
    EXPECT_EQ(output.Text(), message);
  }
}

TEST_F(ExecutorTest, ParsesJsonTextOnly) {
  Json::Value value;
  EXPECT_FALSE(ParseJsonText(nullptr, &value));
  EXPECT_FALSE(ParseJsonText("", &value));
  EXPECT_FALSE(ParseJsonText("{\"a\":", &value));
  // Balanced brackets, but nested deeper than JsonCpp's reader accepts. The answer must be false,
  // with no exception reaching the caller.
  EXPECT_FALSE(ParseJsonText((std::string(5000, '[') + std::string(5000, ']')).c_str(), &value));
  EXPECT_TRUE(ParseJsonText("{\"a\":1}", &value));
  EXPECT_EQ(value["a"].asInt(), 1);
}

// Takes JSON values for id and status so that a test can give them a wrong type. A null id is
// stored as a null member; it does not remove "id_cmd".
Json::Value Event(const Json::Value& id, const Json::Value& status) {
  Json::Value event = FakeLibrary::Result(0, "OK");
  event["id_cmd"] = id;
  event["status"] = status;
  return event;
}

TEST_F(ExecutorTest, JudgesTheResultEvent) {
  struct Case {
    const char* title;
    Json::Value event;
    bool failed;
    std::string output;
    Json::Value result;
  };
  Json::Value ok(Json::objectValue);
  ok["error"] = "OK";
  Json::Value no_result = Event(7, "finished");
  no_result.removeMember("result");
  Json::Value text_result = Event(7, "finished");
  text_result["result"] = "OK";
  // The library ended the command when its pipe dropped.
  Json::Value service_gone = Event(7, "timeout");
  // The status stays "timeout"; only this error word turns the time-out line into the one about
  // the local service.
  service_gone["result"]["error"] = "service_gone";
  const std::vector<Case> cases = {
      {"finished", Event(7, "finished"), false, "", ok},
      {"wrong id", Event(8, "finished"), true, "ERROR: answer on wrong command received.\n", Json::Value()},
      {"id as text", Event("7", "finished"), true, "ERROR: answer on wrong command received.\n", Json::Value()},
      {"id missing", Event(Json::Value(), "finished"), true, "ERROR: answer on wrong command received.\n",
       Json::Value()},
      {"no result", no_result, true, "ERROR: invalid answer on command.\n", Json::Value()},
      {"result not an object", text_result, true, "ERROR: invalid answer on command.\n", Json::Value()},
      {"library time-out", Event(7, "timeout"), true, "ERROR: operation timeout\n", Json::Value()},
      {"local service gone", service_gone, true, "ERROR: local service went away before the command finished\n",
       Json::Value()},
      {"unexpected status", Event(7, "odd"), false, "", Json::Value()},
      {"status not a text", Event(7, 3), false, "", Json::Value()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    // This also clears the slot, so a case cannot be answered by the result of the one before it.
    ASSERT_TRUE(EnableDevKitEvents());
    library_.Deliver(c.event);
    CapturedOutput output;
    Json::Value result;
    // True means failure. An unexpected status is no failure here: it prints nothing and leaves a
    // null result for the caller to judge. The 20 seconds are only an upper limit, since the wait
    // ends when the event is in the slot.
    EXPECT_EQ(WaitCommandResult(7, milliseconds(20000), &result, LibraryTimeout::kDefault), c.failed);
    EXPECT_EQ(output.Text(), c.output);
    EXPECT_EQ(result, c.result);
    library_.JoinDeliveries();
  }
}

TEST_F(ExecutorTest, IgnoresEventsThatAreNotCommandResults) {
  ASSERT_TRUE(EnableDevKitEvents());
  Json::Value other(Json::objectValue);
  other["event"] = "status_changed";
  Json::Value unnamed(Json::objectValue);
  unnamed["event"] = 5;
  library_.Deliver(other);
  library_.Deliver(unnamed);
  library_.Deliver("command_result");
  library_.Deliver(Json::Value(Json::arrayValue));
  // The four events must have passed through the callback before the wait starts; a wait of 1 ms
  // could otherwise end before they arrive and the test would prove nothing.
  library_.JoinDeliveries();
  CapturedOutput output;
  Json::Value result;
  // The wait equals the library's time-out and is not shorter, so the line about a command that
  // may still complete is not expected.
  EXPECT_TRUE(WaitCommandResult(7, milliseconds(1), &result, milliseconds(1)));
  EXPECT_EQ(output.Text(), "ERROR: command is not responding.\n");
}

TEST_F(ExecutorTest, AWaitShorterThanTheLibrarysSaysTheCommandMayStillComplete) {
  ASSERT_TRUE(EnableDevKitEvents());
  CapturedOutput output;
  Json::Value result;
  // 30 ms against the library's 120000: the command outlives the wait, so the second line is
  // printed.
  EXPECT_TRUE(WaitCommandResult(7, milliseconds(30), &result, LibraryTimeout::kLong));
  EXPECT_EQ(output.Text(), "ERROR: command is not responding.\nThe command may still complete.\n");
  CapturedOutput unknown;
  // Without a fourth argument the time-out is kUnknown, the largest value there is, so a wait of 1
  // ms counts as shorter.
  EXPECT_TRUE(WaitCommandResult(7, milliseconds(1), &result));
  EXPECT_EQ(unknown.Text(), "ERROR: command is not responding.\nThe command may still complete.\n");
}

// Hands out one text that is not JSON before the queued events.
class GarbledEvents : public FakeLibrary {
 public:
  // Cleared by the first GetEvents call, so later calls reach the queued events.
  bool garbled = true;
  bool GetEvents(int count, std::string* out) override {
    if (garbled) {
      garbled = false;
      *out = "[{\"event\":";
      // The read itself succeeds, so the message under test comes from parsing and not from a
      // failed read.
      return true;
    }
    return FakeLibrary::GetEvents(count, out);
  }
};

TEST_F(ExecutorTest, AnEventTextThatIsNotJsonIsReported) {
  GarbledEvents garbled;
  // Nests inside the fixture's ScopedLibrary and hands back to library_ at the end of the test.
  ScopedLibrary scoped(garbled);
  CapturedOutput output;
  OnDevKitEvent();
  EXPECT_EQ(output.Text(), "ERROR: Can't parse json event\n");
  // The fixture's destructor joins library_ only, so this second fake is joined here.
  garbled.JoinDeliveries();
}

TEST_F(ExecutorTest, RunCommandJudgesTheErrorWord) {
  struct Case {
    const char* title;
    Json::Value event;
    bool refuse;
    int status;
    std::string output;
    std::string reason = "";  // the library's reason for a refusal
  };
  // Carries id 7, which next_id below gives to the started command, so the wait accepts the event
  // as its answer.
  auto with_error = [](const Json::Value& error) {
    Json::Value event = FakeLibrary::Result(7, "");
    event["result"]["error"] = error;
    return event;
  };
  const std::vector<Case> cases = {
      {"OK", with_error("OK"), false, 0, "Success\n"},
      {"lower-case ok is not success", with_error("ok"), false, 1, "ERROR: command finished with error: ok\n"},
      {"an error word", with_error("no_driver"), false, 1, "ERROR: command finished with error: no_driver\n"},
      {"error not a text", with_error(1), false, 1, "ERROR: command finished with error: \n"},
      {"unexpected status", Event(7, "pending"), false, 1, "ERROR: command finished with error: \n"},
      {"refused", Json::Value(), true, 1, "ERROR: Can't execute command.\n"},
      {"refused with the library's reason", Json::Value(), true, 1,
       "ERROR: Can't execute command.\nerror: device is not connected\n", "error: device is not connected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    library_.next_id = 7;
    library_.refuse_commands = c.refuse;
    library_.refusal_reason = c.reason;
    // Holds c by reference; the join at the end of the loop body finishes the deliveries before
    // the next case begins.
    library_.answer = [&c](int, const FakeLibrary::Call&) { return c.event; };
    ASSERT_TRUE(EnableDevKitEvents());
    CapturedOutput output;
    // The choice of command does not matter, as the answer comes from the table. A result without
    // a usable error text, whether from a number or from an unexpected status, ends in the error
    // line with nothing after the colon and in 1.
    EXPECT_EQ(RunCommand([this] { return library_.LogoutComputerAsync("local", -1); }, milliseconds(20000)),
              c.status);
    EXPECT_EQ(output.Text(), c.output);
    library_.JoinDeliveries();
  }
}

TEST_F(ExecutorTest, EventsCannotBeEnabledWhenTheLibraryRefuses) {
  // A refusal by the library must come back as false, so that the caller does not wait for events
  // that cannot arrive.
  library_.refuse_events = true;
  EXPECT_FALSE(EnableDevKitEvents());
}

}  // namespace
}  // namespace nexalis::cli
