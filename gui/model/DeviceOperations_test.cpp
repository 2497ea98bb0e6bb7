// The device operations over a started bridge on a fake library: this
// computer is "L" (desk), the account's other computer "N" (laptop), a
// computer "H" of another account (owner o@example.com); the signed-in
// address is me@example.com. Commands get ids from 100 on and are answered
// with "command_result" events.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "gui/base/Localizer.h"
#include "gui/model/Device.h"
#include "gui/model/DeviceChild.h"
#include "gui/model/Model.h"
#include "gui/testing/ScopedTextTable.h"
#include "gui/testing/ModelTesting.h"
#include "gui/testing/RecordingUserAlerts.h"
#include "tests/support/LogCapture.h"

namespace nexalis::gui {
namespace {

using Testing::ModelHarness;
using Testing::RecordingUserAlerts;
using Testing::ScopedRecordingUserAlerts;
using Strings = std::vector<std::string>;

// The operations' English texts, installed for a test.
constexpr const char* kOperationTexts = R"json({
      "connect-error": "Cannot connect",
      "disconnect-error": "Cannot disconnect",
      "device/no-answer-error": "No answer",
      "device/status:available": "Available",
      "device/invite-error": "Cannot invite",
      "invite/banner:sent": "{dev} goes to {email} ({email})",
      "invite/banner:deleted": "{email} is out",
      "invite/banner:declined": "Declined what {email} offered"})json";

// Drives devices end to end: a JSON report creates or updates the device, an operation queues
// commands, issue() hands them to the fake library, and answer() ends one by its id. The checks
// then read the device, the recorded alerts and the library's calls. A command has to be issued
// before it is answered.
class DeviceOperationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    harness.replayText(R"([{"event": "misc_info", "email": "me@example.com"}])");
    harness.report(R"({"id_comp": "L", "comp_name": "desk", "status": "online", "local": true, "devices": []})");
    // Set after the reports, so a test's first command gets 100, the next 101, and so on.
    harness.fake.setNextCommandId(100);
  }

  // Reports a computer with one device and returns that device. The pieces are pasted into the
  // JSON as they are: compMembers has to end with a comma, and deviceMembers must hold at least
  // one member and no trailing comma. Reporting the same ids again brings the device new state,
  // which the tests use for later reports.
  std::shared_ptr<Device> device(const std::string& nodeId, const std::string& compMembers,
                                 const std::string& deviceMembers, const std::string& deviceId = "d") {
    harness.report(R"({"id_comp": ")" + nodeId + R"(", "status": "online", )" + compMembers +
                   R"( "devices": [{"id_device": ")" + deviceId +
                   R"(", "kind": "usbdevice", "usb_info": {"class": 255}, )" + deviceMembers + "}]}");
    return harness.device(nodeId, deviceId);
  }
  std::shared_ptr<Device> local(const std::string& members) { return device("L", R"("local": true,)", members); }
  std::shared_ptr<Device> remote(const std::string& members) {
    return device("N", R"("comp_name": "laptop",)", members);
  }
  // The email member makes the computer one of another account; the decline banner takes its
  // address from there.
  std::shared_ptr<Device> owned(const std::string& members) {
    return device("H", R"("email": "o@example.com", "comp_name": "their pc",)", members);
  }

  // Lets the bridge issue the commands started so far.
  void issue() { harness.queue.runPending(); }
  // The command with this id ends with the status and result.
  void answer(int commandId, const std::string& result, const std::string& status = "finished") {
    // The result is pasted in as raw JSON, so "null" arrives as a null value and not as text.
    harness.replayText(R"([{"event": "command_result", "id_cmd": )" + std::to_string(commandId) + R"(, "status": ")" +
                       status + R"(", "parameters": {}, "result": )" + result + "}]");
  }

  // The command calls so far as "<function>(<arguments but language and
  // time-out>)".
  Strings commands() {
    Strings out;
    // The list holds the calls since the test began. Tests that loop over cases therefore note its
    // size first and cut off the earlier part.
    for (const auto& call : harness.fake.commandCalls()) {
      std::string line = call.function + "(";
      for (size_t i = 0; i < call.arguments.size(); ++i) {
        const std::string& argument = call.arguments[i];
        // For example, a connect reads "NX_ConnectDeviceLangAsync(N,d,{})". The last argument is
        // always dropped, and so is any argument equal to "en".
        if (argument == "en" || i + 1 == call.arguments.size()) continue;  // language, time-out
        if (line.back() != '(') line += ",";
        line += argument;
      }
      out.push_back(line + ")");
    }
    return out;
  }

  ModelHarness harness;
  Testing::ScopedTextTable texts{kOperationTexts};
  ScopedRecordingUserAlerts recorder;
  // Refers into recorder and so must stay declared after it, because members are built in the
  // order of their declaration.
  RecordingUserAlerts& alerts = recorder.alerts;
};

// Passes one command through begin for each kind of outcome. The error starts as "earlier", so an
// expected "earlier" means the frame left it alone, while "unknown" and "No answer" mean it was
// replaced.
TEST_F(DeviceOperationsTest, FrameJudgesTheResultWord) {
  struct Case {
    const char* what;
    const char* status;  // of the command's result; "" for a command the library refused
    const char* result;
    const char* error;   // afterwards; "-" for none
    int successes;
    int handled;
    const char* notice;  // the page notice, "" for none
  };
  const Case cases[] = {
      {"done", "finished", R"({"error": "OK"})", "earlier", 1, 0, ""},
      {"a word of the table", "finished", R"({"error": "busy"})", "earlier", 0, 1, ""},
      {"refused with the daemon's message", "finished", R"({"error": "busy", "errmsg": "in use"})", "earlier", 0, 0,
       "in use"},
      {"an unknown word", "finished", R"({"error": "weird"})", "unknown", 0, 0, ""},
      {"no word", "finished", R"({"errno": 3})", "unknown", 0, 0, ""},
      {"a word that is no text", "finished", R"({"error": 7})", "unknown", 0, 0, ""},
      // The service did not answer: the operation is not known to have failed.
      {"timed out", "timeout", R"({"error": "timeout"})", "No answer", 0, 0, ""},
      {"timed out with the link", "timeout", R"({"error": "service_gone"})", "No answer", 0, 0, ""},
      {"cancelled with the server link", "offline", "null", "unknown", 0, 0, ""},
      {"refused by the library", "", "", "unknown", 0, 0, ""},
  };
  // One device serves every case, so each case must leave it enabled with no command running.
  auto d = remote(R"("status": "onl")");
  ASSERT_TRUE(d);
  int id = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    harness.pages.notices.clear();
    d->error.set(std::string("earlier"));
    const bool refused = std::string(c.status).empty();
    // An id of 0 makes the fake library refuse the command. Such a command gets no answer, so the
    // signal's failure has to end the frame.
    harness.fake.setNextCommandId(refused ? 0 : id);
    harness.fake.setRefusalReason(refused ? c.result : "");
    int successes = 0;
    int handled = 0;
    // The connection id is arbitrary, as no report mentions "c9". The table knows only "busy",
    // which makes every other failure word an unknown one.
    d->begin([](NexalisDll& bridge) { return bridge.disconnect("c9"); }, [&](Device&) { ++successes; },
             {{"busy", [&](Device&) { ++handled; }}}, std::string("unknown"));
    // The device is disabled as soon as begin returns, before the queue has handed the command to
    // the library.
    EXPECT_FALSE(d->enabled.get());
    issue();
    // The id moves on only for a command the library accepted, so the ids of the later cases still
    // match.
    if (!refused) answer(id++, c.result, c.status);

    EXPECT_TRUE(d->enabled.get());
    EXPECT_EQ(d->runningOperations(), 0);
    EXPECT_EQ(d->error.get().value_or("-"), c.error);
    EXPECT_EQ(successes, c.successes);
    EXPECT_EQ(handled, c.handled);
    EXPECT_EQ(harness.pages.notices, std::string(c.notice).empty() ? Strings{} : Strings{c.notice});
  }
}

// Two of the three connections belong to this computer, so one disconnect() opens two frames. The
// first answer lowers the count from 2 to 1 and the second to 0, which enables the device. The
// connection c3 of "N" is left alone.
TEST_F(DeviceOperationsTest, DeviceStaysDisabledWhileAnyOfItsCommandsRuns) {
  auto d = local(R"("status": "onl", "connect_info": [
      {"id_connection": "c1", "id_comp_client": "L", "status": "done"},
      {"id_connection": "c2", "id_comp_client": "L", "status": "done"},
      {"id_connection": "c3", "id_comp_client": "N", "status": "done"}])");
  ASSERT_TRUE(d);
  d->disconnect();
  issue();
  EXPECT_EQ(commands(), (Strings{"NX_DisconnectByConnIdLangAsync(c1)", "NX_DisconnectByConnIdLangAsync(c2)"}));
  EXPECT_EQ(d->runningOperations(), 2);

  // The first to end does not enable the device: the other still runs.
  answer(100, R"({"error": "OK"})");
  EXPECT_FALSE(d->enabled.get());
  // A successful disconnect lists the device before the daemon reports it.
  EXPECT_EQ(d->status.get(), Device::listed);

  // A time-out ends its frame just as an answer does, and its error shows although the other
  // disconnect succeeded.
  answer(101, R"({"error": "timeout"})", "timeout");
  EXPECT_TRUE(d->enabled.get());
  EXPECT_EQ(d->error.get(), "No answer");
}

// An error without an answer must survive a report that shows no effect and go with the first one
// that does. The reports differ in who is connected: this computer (mine), computer "X" (others)
// or nobody (none). For a disconnect both others and none show the effect, as "L" is missing from
// each; for a connect only mine does.
TEST_F(DeviceOperationsTest, AnErrorWithoutAnAnswerGoesOnceAReportShowsTheCommandCarriedOut) {
  const std::string mine =
      R"("status": "onl", "connect_info": {"id_connection": "c1", "id_comp_client": "L", "status": "done"})";
  const std::string others =
      R"("status": "onl", "connect_info": {"id_connection": "c2", "id_comp_client": "X", "status": "done"})";
  const std::string none = R"("status": "onl")";
  struct Case {
    const char* what;
    DeviceAction action;
    std::string before;   // the device's report when the command starts
    const char* status;   // how the command ends
    const char* result;
    const char* error;    // the error it leaves
    std::string still;    // a report in which the command has not taken effect
    std::string done;     // a report that shows the effect
    const char* settled;  // the error after that report; "-" for none
  };
  const Case cases[] = {
      {"disconnect timed out with the link", DeviceAction::disconnect, mine, "timeout", R"({"error": "service_gone"})",
       "No answer", mine, none, "-"},
      {"disconnect timed out, another computer stays", DeviceAction::disconnect, mine, "timeout",
       R"({"error": "timeout"})", "No answer", mine, others, "-"},
      {"disconnect cancelled with the server link", DeviceAction::disconnect, mine, "offline", "null",
       "Cannot disconnect", mine, none, "-"},
      {"connect timed out", DeviceAction::connect, none, "timeout", R"({"error": "timeout"})", "No answer", others,
       mine, "-"},
      // The daemon answered that it failed: nothing more is to come of it.
      {"disconnect refused", DeviceAction::disconnect, mine, "finished", R"({"error": "weird"})",
       "Cannot disconnect", mine, none, "Cannot disconnect"},
  };
  int id = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto d = remote(c.before);
    ASSERT_TRUE(d);
    // Clears what the previous case left, since the last case ends with its error still showing.
    d->closeError();
    harness.fake.setNextCommandId(id);
    d->start(c.action);
    issue();
    // The offline case shows the operation's own text and not "No answer", yet it is settled by a
    // report too, because the command was never answered.
    answer(id++, c.result, c.status);
    EXPECT_EQ(d->error.get().value_or("-"), c.error);
    // The same device is reported again without the effect, so the check says no and the error has
    // to stay.
    remote(c.still);
    EXPECT_EQ(d->error.get().value_or("-"), c.error);
    remote(c.done);
    EXPECT_EQ(d->error.get().value_or("-"), c.settled);
  }

  // An error the person closed, or one another failure replaced, is not
  // taken away by the late effect of the earlier command.
  auto d = remote(mine);
  harness.fake.setNextCommandId(id);
  d->disconnect();
  issue();
  answer(id++, R"({"error": "timeout"})", "timeout");
  // The text now differs from the one kept with the unanswered command. The report that follows
  // drops that record and leaves this message in place.
  d->error.set(std::string("a later failure"));
  remote(none);
  EXPECT_EQ(d->error.get().value_or("-"), "a later failure");

  // Nor is the same text a later answered refusal set.
  d = remote(mine);
  d->closeError();
  harness.fake.setNextCommandId(id);
  d->disconnect();
  issue();
  // Leaves "Cannot disconnect" together with a record, as the command was cancelled without an
  // answer.
  answer(id++, "null", "offline");
  EXPECT_EQ(d->error.get().value_or("-"), "Cannot disconnect");
  harness.fake.setNextCommandId(id);
  d->disconnect();
  issue();
  // This refusal sets the very same text, so comparing texts could not tell the two errors apart.
  // The message survives the next report only because an answered failure drops the record.
  answer(id++, R"({"error": "weird"})");
  remote(none);
  EXPECT_EQ(d->error.get().value_or("-"), "Cannot disconnect");
}

// Checks the level and exact text of the frame's log lines, one for a success and one for a
// failure. Both commands go through start(), which supplies the name "connect" at the head of the
// line.
TEST_F(DeviceOperationsTest, SuccessIsLoggedAsInformationAndFailureAsError) {
  // Channel 0 is the one the operations log to.
  nexalis::Testing::LogCapture& log = nexalis::Testing::LogCapture::Get(0);
  auto d = remote(R"("status": "onl")");
  ASSERT_TRUE(d);
  // Drops what the set-up and the report logged, so that only the two commands are left to find.
  log.Clear();
  d->start(DeviceAction::connect);
  issue();
  answer(100, R"({"error": "OK"})");
  d->start(DeviceAction::connect);
  issue();
  answer(101, R"({"error": "weird"})");
  std::vector<std::pair<int, std::string>> lines;
  // The frame's own lines (the bridge logs the events it passes on too).
  for (const auto& line : log.Find("device=")) lines.emplace_back(line.level, line.text);
  const std::string device = d->description();
  EXPECT_EQ(lines, (std::vector<std::pair<int, std::string>>{
                       {Core::Logging::kInfo, "connect done: device=" + device},
                       {Core::Logging::kError, "connect failed: device=" + device + R"(; json={"error":"weird"})"}}));
}

// Both driver words open the alert and leave the error empty. With this computer's driver in order
// the alert names the sharing computer, "laptop"; without it the name is nil. A word outside the
// table, such as "device_busy", shows the connect error and no alert.
TEST_F(DeviceOperationsTest, ConnectSendsTheDeviceAndShowsTheDriverAlert) {
  struct Case {
    const char* word;
    bool usbDriverOk;
    Strings shown;
    const char* error;  // afterwards; "-" for none
  };
  const Case cases[] = {
      {"OK", true, {}, "-"},
      {"no_driver", true, {"noDriver:usb=1,computer=laptop"}, "-"},
      {"driver_error", true, {"noDriver:usb=1,computer=laptop"}, "-"},
      {"driver_error", false, {"noDriver:usb=1,computer=nil"}, "-"},
      {"device_busy", true, {}, "Cannot connect"},
  };
  int id = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.word) + (c.usbDriverOk ? " driver ok" : " no driver"));
    alerts.shown.clear();
    auto d = remote(R"("status": "onl")");
    ASSERT_TRUE(d);
    d->closeError();
    // Set before the answer, which is when the handler reads it.
    harness.model().usbDriverOk = c.usbDriverOk;
    d->connect();
    issue();
    answer(id++, std::string(R"({"error": ")") + c.word + R"("})");
    EXPECT_EQ(alerts.shown, c.shown);
    EXPECT_EQ(d->error.get().value_or("-"), c.error);
    EXPECT_TRUE(d->enabled.get());
  }
  const auto calls = harness.fake.commandCalls();
  ASSERT_FALSE(calls.empty());
  // The first case's call stands for all of them: the computer's id comes first, then the
  // device's.
  const auto& call = calls.front();
  EXPECT_EQ(call.function, "NX_ConnectDeviceLangAsync");
  EXPECT_EQ(call.arguments[0], "N");
  EXPECT_EQ(call.arguments[1], "d");
}

// Pairs each action with the exact command it sends. The rows that send nothing cover the two idle
// actions, unsharing another computer's device and declining without an invitation. The commands
// are never answered, which does not matter here because a running command does not block the
// next.
TEST_F(DeviceOperationsTest, StartRunsTheOperationOfTheAction) {
  struct Case {
    DeviceAction action;
    const char* owner;  // "L", "N" or "H"
    const char* members;
    Strings sent;
  };
  const Case cases[] = {
      {DeviceAction::none, "N", R"("status": "onl")", {}},
      {DeviceAction::connectBusy, "N", R"("status": "onl")", {}},
      {DeviceAction::connect, "N", R"("status": "onl")", {"NX_ConnectDeviceLangAsync(N,d,{})"}},
      {DeviceAction::disconnect, "N",
       R"("status": "onl", "connect_info": {"id_connection": "c1", "id_comp_client": "L", "status": "done"})",
       {"NX_DisconnectByConnIdLangAsync(c1)"}},
      {DeviceAction::share, "L", R"("status": "lst", "multiconnect": true)", {"NX_SetDeviceStatusExAsync(L,d,onl,1)"}},
      {DeviceAction::unshare, "L", R"("status": "onl")", {"NX_SetDeviceStatusAsync(L,d,lst)"}},
      {DeviceAction::unshare, "N", R"("status": "onl")", {}},
      {DeviceAction::remove, "L", R"("status": "lst")", {"NX_LockDeviceAsync(L,d,1)"}},
      {DeviceAction::decline, "H",
       R"("status": "onl", "invites": [{"id_invite": "i7", "email": "me@example.com", "status": "created"}])",
       {"NX_DeleteInviteLangAsync(i7)"}},
      {DeviceAction::decline, "H", R"("status": "onl")", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(DeviceActionName(c.action)) + " on " + c.owner);
    const std::string owner = c.owner;
    // The owner decides which computer reports the device, and with it whether the device counts
    // as this computer's own.
    auto d = owner == "L" ? local(c.members) : owner == "N" ? remote(c.members) : owned(c.members);
    ASSERT_TRUE(d);
    const size_t before = commands().size();
    d->start(c.action);
    issue();
    Strings sent = commands();
    // Keeps only what this case sent.
    sent.erase(sent.begin(), sent.begin() + static_cast<long>(before));
    EXPECT_EQ(sent, c.sent);
    // The action's name must not outlast start(), or a later operation called directly would log
    // it.
    EXPECT_EQ(d->currentAction, DeviceAction::none);
  }
  // A value outside the enumeration starts nothing.
  auto d = remote(R"("status": "onl")");
  const size_t before = commands().size();
  d->start(static_cast<DeviceAction>(42));
  issue();
  EXPECT_EQ(commands().size(), before);
}

// Every invitation is deleted whatever its status, "deleted" included, and the lock follows once.
TEST_F(DeviceOperationsTest, RemoveDeletesEveryInvitationThenLocksOnce) {
  auto d = local(R"("status": "lst", "invites": [
      {"id_invite": "i1", "email": "a@example.com", "status": "accepted"},
      {"id_invite": "i2", "email": "b@example.com", "status": "created"},
      {"id_invite": "i3", "email": "c@example.com", "status": "deleted"}])");
  ASSERT_TRUE(d);
  d->remove();
  issue();
  EXPECT_EQ(commands(), (Strings{"NX_DeleteInviteLangAsync(i1)", "NX_DeleteInviteLangAsync(i2)",
                                 "NX_DeleteInviteLangAsync(i3)", "NX_LockDeviceAsync(L,d,1)"}));
  // Only the lock holds the device: the deletions are not waited for.
  EXPECT_EQ(d->runningOperations(), 1);
  // The three deletions took the ids 100 to 102, so the lock is 103. It is answered first to show
  // that the device is enabled while the deletions are still open.
  answer(103, R"({"error": "OK"})");
  EXPECT_TRUE(d->enabled.get());
  // A failed deletion touches neither the device's state nor its error.
  answer(100, R"({"error": "timeout"})", "timeout");
  EXPECT_TRUE(d->enabled.get());
  EXPECT_FALSE(d->error.get());
}

// share() passes no error text, so a refusal sets the error to nothing and "earlier" disappears.
TEST_F(DeviceOperationsTest, FailuresWithoutAnErrorTextClearTheEarlierOne) {
  auto d = local(R"("status": "lst")");
  ASSERT_TRUE(d);
  d->error.set(std::string("earlier"));
  d->share();
  issue();
  answer(100, R"({"error": "denied"})");
  EXPECT_FALSE(d->error.get());
}

// The name "Key" replaces the description "Office", and false arrives as the final 0 of the share
// command. The answers come in reverse order to show that the two commands are independent.
TEST_F(DeviceOperationsTest, MakeAccessableResetsTheNameAndSharesThenCallsBack) {
  auto d = local(R"("status": "lst", "name": "Key", "description": "Office")");
  ASSERT_TRUE(d);
  int called = 0;
  d->makeAccessable(false, [&](Device& shared) {
    EXPECT_EQ(&shared, d.get());
    ++called;
  });
  issue();
  EXPECT_EQ(commands(), (Strings{"NX_SetDeviceDescriptionAsync(L,d,Key)", "NX_SetDeviceStatusExAsync(L,d,onl,0)"}));
  // Answers the share first: the callback runs at once, though the description command keeps the
  // device disabled.
  answer(101, R"({"error": "OK"})");
  EXPECT_EQ(called, 1);
  EXPECT_FALSE(d->enabled.get());
  answer(100, R"({"error": "OK"})");
  EXPECT_TRUE(d->enabled.get());
  // The answer to the description command must not run the callback a second time.
  EXPECT_EQ(called, 1);
}

TEST_F(DeviceOperationsTest, DeclineTellsTheDevicesPage) {
  auto d = owned(R"("status": "onl", "invites": [{"id_invite": "i7", "email": "me@example.com", "status": "created"}])");
  ASSERT_TRUE(d);
  d->decline();
  issue();
  answer(100, R"({"error": "OK"})");
  EXPECT_EQ(alerts.shown, (Strings{"info:Declined what o@example.com offered"}));
}

// The second subscription is ignored while the first is held, so every entry begins with "1:".
TEST_F(DeviceOperationsTest, ErrorsReachTheFirstObserverWhileItLives) {
  auto d = remote(R"("status": "onl")");
  ASSERT_TRUE(d);
  auto first = std::make_shared<int>(0);
  auto second = std::make_shared<int>(0);
  Strings seen;
  d->subscribeForErrors(first, [&](const std::optional<std::string>& e) { seen.push_back("1:" + e.value_or("-")); });
  d->subscribeForErrors(second, [&](const std::optional<std::string>& e) { seen.push_back("2:" + e.value_or("-")); });
  d->error.set(std::string("broken"));
  d->closeError();
  // The subscription holds its observer weakly, so this reset really ends it and "again" is
  // recorded by no one.
  first.reset();
  d->error.set(std::string("again"));
  EXPECT_EQ(seen, (Strings{"1:broken", "1:-"}));
}

// Each bulk command has its own reach. Disconnecting ends c2, where this computer is the client,
// and leaves c1, where "N" uses this computer's device. Unsharing and removing touch only the
// device of "L".
TEST_F(DeviceOperationsTest, ModelBulkCommandsReachThisComputersDevices) {
  local(R"("status": "onl", "connect_info": {"id_connection": "c1", "id_comp_client": "N", "status": "done"})");
  remote(R"("status": "onl", "connect_info": {"id_connection": "c2", "id_comp_client": "L", "status": "done"})");
  harness.model().disconnectAll();
  harness.model().unshareAll();
  harness.model().removeAll();
  issue();
  EXPECT_EQ(commands(), (Strings{"NX_DisconnectByConnIdLangAsync(c2)", "NX_SetDeviceStatusAsync(L,d,lst)",
                                 "NX_LockDeviceAsync(L,d,1)"}));
}

TEST_F(DeviceOperationsTest, ModelWithoutThisComputerDisconnectsNothing) {
  ScopedModel fresh;
  // The new model gets a working bridge, so the only thing it lacks is this computer. That makes
  // the missing computer the reason why nothing is sent.
  fresh.get().setBridge(&harness.bridge);
  fresh.get().disconnectAll();
  issue();
  EXPECT_TRUE(commands().empty());
}

// ---- Invitations of this computer's device "d".

TEST_F(DeviceOperationsTest, AddingAnInvitationChecksTheAddressFirst) {
  struct Case {
    const char* email;
    Strings shown;
    bool sent;
  };
  const Case cases[] = {
      {"me@example.com", {"cantInviteSelf"}, false},
      {"Me@example.com", {}, true},
      {"a@example.com", {"alreadyAdded:a@example.com,accepted=1"}, false},
      {"b@example.com", {"alreadyAdded:b@example.com,accepted=0"}, false},
      {"c@example.com", {"alreadyAdded:c@example.com,accepted=0"}, false},
      {"C@example.com", {}, true},
      {"new@example.com", {}, true},
  };
  auto d = local(R"("status": "onl", "invites": [
      {"id_invite": "i1", "email": "a@example.com", "status": "accepted"},
      {"id_invite": "i2", "email": "b@example.com", "status": "created"},
      {"id_invite": "i3", "email": "c@example.com", "status": "deleted"}])");
  ASSERT_TRUE(d);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.email);
    alerts.shown.clear();
    const size_t before = commands().size();
    d->addInvite(c.email);
    issue();
    // A rejected address gives an alert and no command; an accepted one gives a command and no
    // alert.
    EXPECT_EQ(alerts.shown, c.shown);
    Strings sent = commands();
    sent.erase(sent.begin(), sent.begin() + static_cast<long>(before));
    EXPECT_EQ(sent, c.sent ? Strings{"NX_MakeInviteLangAsync(L,d," + std::string(c.email) + ")"} : Strings{});
  }
}

// Success shows the banner and empties the invite field; every failure keeps what was typed so
// that it can be tried again. An unknown user gets an alert instead of an error. A time-out shows
// "Cannot invite" here and not the no-answer text.
TEST_F(DeviceOperationsTest, SendingAnInvitationShowsTheAnswer) {
  struct Case {
    const char* what;
    const char* status;  // "" for a command the library refused
    const char* result;
    Strings shown;
    const char* error;  // afterwards; "-" for none
    const char* field;  // the invite field afterwards
  };
  const Case cases[] = {
      // The banner names the address the invitation went to, whatever the
      // field holds by then.
      {"sent", "finished", R"({"error": "OK"})", {"info:Key goes to x@example.com (x@example.com)"}, "-", ""},
      {"no such user", "finished", R"({"error": "user_not_found"})", {"unknownUser:x@example.com"}, "-",
       "typed@example.com"},
      {"refused", "finished", R"({"error": "limit_reached"})", {}, "Cannot invite", "typed@example.com"},
      {"no word", "finished", R"({})", {}, "Cannot invite", "typed@example.com"},
      {"timed out", "timeout", R"({"error": "timeout"})", {}, "Cannot invite", "typed@example.com"},
      {"refused by the library", "", "", {}, "Cannot invite", "typed@example.com"},
      // The library's reason is shown rather than the generic text.
      {"refused by the library with a reason", "", "error: email is too long.", {}, "error: email is too long.",
       "typed@example.com"},
  };
  auto d = local(R"("status": "onl", "name": "Key")");
  ASSERT_TRUE(d);
  // The invite child with its email field is expected once the children have been rebuilt; the
  // cases below write to it.
  d->rebuildChildren();
  ASSERT_TRUE(d->invite);
  int id = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    alerts.shown.clear();
    d->closeError();
    // Differs from the address being sent, so the banner can be seen to use the sent address and
    // not the field.
    d->invite->email.set("typed@example.com");
    const bool refused = std::string(c.status).empty();
    harness.fake.setNextCommandId(refused ? 0 : id);
    // Only a refused case passes a reason. When it is empty the generic text is expected.
    harness.fake.setRefusalReason(refused ? c.result : "");
    d->sendInvite("x@example.com");
    // The device stays usable while the invitation is on its way.
    EXPECT_TRUE(d->enabled.get());
    issue();
    if (!refused) answer(id++, c.result, c.status);
    EXPECT_EQ(alerts.shown, c.shown);
    EXPECT_EQ(d->error.get().value_or("-"), c.error);
    EXPECT_EQ(d->invite->email.get(), c.field);
  }
}

TEST_F(DeviceOperationsTest, RemovingAnInvitationEndsTheAcceptedUsersConnectionsFirst) {
  struct Case {
    const char* email;
    Strings sent;
  };
  const Case cases[] = {
      {"a@example.com",
       {"NX_DisconnectByConnIdLangAsync(c1)", "NX_DisconnectByConnIdLangAsync(c2)", "NX_DeleteInviteLangAsync(i1)"}},
      {"b@example.com", {"NX_DeleteInviteLangAsync(i2)"}},
      {"nobody@example.com", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.email);
    // Reported afresh for each case, so that every removal starts from the same invitations and
    // connections.
    auto d = local(R"("status": "onl", "invites": [
        {"id_invite": "i1", "email": "a@example.com", "status": "accepted"},
        {"id_invite": "i2", "email": "b@example.com", "status": "created"}],
        "connect_info": [{"id_connection": "c1", "id_comp_client": "X", "email_client": "a@example.com", "status": "done"},
                         {"id_connection": "c2", "id_comp_client": "Y", "email_client": "a@example.com", "status": "done"},
                         {"id_connection": "c3", "id_comp_client": "Z", "email_client": "b@example.com", "status": "done"}])");
    ASSERT_TRUE(d);
    const size_t before = commands().size();
    d->removeInvite(c.email);
    issue();
    Strings sent = commands();
    sent.erase(sent.begin(), sent.begin() + static_cast<long>(before));
    EXPECT_EQ(sent, c.sent);
  }
}

// The banner comes with the answer "OK" to the deletion and names the address removed.
TEST_F(DeviceOperationsTest, RemovedInvitationIsAnnounced) {
  auto d = local(R"("status": "onl", "invites": [{"id_invite": "i2", "email": "b@example.com", "status": "created"}])");
  ASSERT_TRUE(d);
  d->removeInvite("b@example.com");
  issue();
  answer(100, R"({"error": "OK"})");
  EXPECT_EQ(alerts.shown, (Strings{"info:b@example.com is out"}));
}

TEST_F(DeviceOperationsTest, DisconnectingAnInviteeEndsOnlyTheirConnections) {
  auto d = local(R"("status": "onl", "connect_info": [
      {"id_connection": "c1", "id_comp_client": "X", "email_client": "a@example.com", "status": "done"},
      {"id_connection": "c3", "id_comp_client": "Z", "email_client": "b@example.com", "status": "done"}])");
  ASSERT_TRUE(d);
  d->disconnectInvite("b@example.com");
  d->disconnectInvite("nobody@example.com");
  issue();
  EXPECT_EQ(commands(), (Strings{"NX_DisconnectByConnIdLangAsync(c3)"}));
}

}  // namespace
}  // namespace nexalis::gui
