/*
 * Drives an OperationRunner step by step and compares the order in which the page is told things.
 * The host records its calls as strings, the command's signal delivers when the test makes it, and
 * the main queue runs posted handlers when the test calls runPending(). The usual course is run(),
 * then a result or an error through the command's subscriber, then runPending(), then a look at
 * the events and the captured warnings. Because these steps are separate, a test can check the
 * state between delivery and handler, or destroy the runner there.
 */
#include "gui/app/OperationRunner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gui/testing/ManualMainQueue.h"
#include "tests/support/Json.h"
#include "tests/support/LogCapture.h"

namespace nexalis::gui {
namespace {

using nexalis::Testing::LogCapture;
using nexalis::Testing::ParseJson;

// Records the page's side of an operation, in order.
class RecordingHost : public OperationHost {
 public:
  void operationDidStart() override { events.push_back("start"); }
  void operationDidStop() override { events.push_back("stop"); }
  void notifyError(const std::string& text) override { events.push_back("notice:" + text); }
  std::vector<std::string> events;
};

// A command signal the test finishes by hand.
struct ManualCommand {
  // Set when the signal is subscribed to and replaced by the next subscription, so a command can
  // be finished only after it was run.
  rx::SubscriberPtr<Json::Value> subscriber;
  rx::Signal<Json::Value> signal() {
    // The signal captures this object, so the command must stay alive and in place while its
    // signal is in use.
    return rx::Signal<Json::Value>::create([this](rx::SubscriberPtr<Json::Value> s) {
      subscriber = s;
      return rx::Disposable();
    });
  }
  // The value goes before the completion, so the runner dispatches the result while the operation
  // is still running; the event orders expected below rest on this.
  void finish(const char* resultJson) {
    subscriber->sendNext(ParseJson(resultJson));
    subscriber->sendCompleted();
  }
};

class OperationRunnerTest : public ::testing::Test {
 protected:
  OperationRunnerTest() : installQueue_(queue), runner(host, &queue) { LogCapture::Get(); }

  std::vector<std::string> Warnings() {
    std::vector<std::string> texts;
    for (const auto& line : LogCapture::Get().Lines()) {
      if (line.level == Core::Logging::kWarning) texts.push_back(line.text);
    }
    return texts;
  }

  // The runner takes references to the host and the queue, so both are declared before it and, as
  // members are destroyed in reverse, outlive it.
  Testing::ManualMainQueue queue;
  rx::ScopedMainQueue installQueue_;
  RecordingHost host;
  OperationRunner runner;
  ManualCommand command;
};

TEST_F(OperationRunnerTest, StartAndStopBracketTheOperation) {
  EXPECT_FALSE(runner.isRunning());
  runner.start("login");
  EXPECT_EQ(runner.operation(), "login");
  // A second start replaces the name without stopping the first.
  runner.start("token");
  EXPECT_EQ(runner.operation(), "token");
  // Starts do not nest: after two of them a single stop() makes the runner idle.
  runner.stop();
  EXPECT_FALSE(runner.operation().has_value());
  EXPECT_EQ(host.events, (std::vector<std::string>{"start", "start", "stop"}));
}

TEST_F(OperationRunnerTest, CallerHandlerRunsOnceAfterTheOperationStopped) {
  int ran = 0;
  runner.run("rename", command.signal(), {{"OK", [&](const Json::Value& result) {
                                            ++ran;
                                            // Checked inside the handler, where a busy runner
                                            // would show that the handler came before the
                                            // completion.
                                            EXPECT_FALSE(runner.isRunning());
                                            EXPECT_EQ(result["id"].asString(), "c1");
                                            host.events.push_back("handler");
                                          }}});
  EXPECT_EQ(runner.operation(), "rename");
  command.finish(R"({"error": "OK", "id": "c1"})");
  EXPECT_EQ(ran, 0);  // queued, not run inside the signal's delivery
  EXPECT_FALSE(runner.isRunning());
  queue.runPending();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(host.events, (std::vector<std::string>{"start", "stop", "handler"}));
  EXPECT_TRUE(Warnings().empty());
}

TEST_F(OperationRunnerTest, BuiltInHandlersAndCallerOverrides) {
  // The expected order tells the two paths apart. A handled code acts from the queue, after
  // "stop"; an unhandled one gives its notice during the value's delivery, before the completion
  // adds "stop".
  struct Case {
    const char* name;
    const char* result;
    bool callerTimeout;  // the caller brings its own "timeout" handler
    std::vector<std::string> events;
    std::vector<std::string> warnings;
  } cases[] = {
      {"login", R"({"error": "timeout"})", false,
       {"start", "stop", "notice:https-connection-timeout"}, {"`login` timout"}},
      {"login", R"({"error": "timeout"})", true, {"start", "stop", "caller timeout"}, {}},
      {"token", R"({"error": "http_connection_error"})", false,
       {"start", "stop", "notice:https-connection-error"}, {"`token` connection error"}},
      // The bridge already handed the message to its delegate: a warning only.
      {"share", R"({"error": "__errmsg", "errmsg": "No such device"})", false,
       {"start", "stop"}, {"`share` already processed"}},
      {"share", R"({"error": "busy"})", false, {"start", "notice:https-operation-error", "stop"},
       {R"(nexalis operation `share` response is not handled: {"error":"busy"})"}},
      // No code, or a code that is not a text: no handler.
      {"share", R"({"id": 3})", false, {"start", "notice:https-operation-error", "stop"},
       {R"(nexalis operation `share` response is not handled: {"id":3})"}},
      {"share", R"({"error": 7})", false, {"start", "notice:https-operation-error", "stop"},
       {R"(nexalis operation `share` response is not handled: {"error":7})"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.result);
    // The host, the runner and the log capture serve all the cases, so the traces of the case
    // before have to go first.
    host.events.clear();
    LogCapture::Get().Clear();
    OperationHandlers handlers;
    // The case with this entry expects no warning, which shows that the built-in handler did not
    // run as well.
    if (c.callerTimeout) handlers["timeout"] = [&](const Json::Value&) { host.events.push_back("caller timeout"); };
    runner.run(c.name, command.signal(), handlers);
    command.finish(c.result);
    queue.runPending();
    EXPECT_EQ(host.events, c.events);
    EXPECT_EQ(Warnings(), c.warnings);
    EXPECT_FALSE(runner.isRunning());
  }
}

TEST_F(OperationRunnerTest, CommandErrorsUseTheirDomainAsTheCode) {
  // "offline" (the bridge cancelled its commands) has no built-in handler.
  runner.run("connect", command.signal(), OperationHandlers{});
  command.subscriber->sendError(rx::Error{"offline", -1, Json::Value()});
  queue.runPending();
  // Here "stop" precedes the notice, unlike for an unhandled result value: an error stops the
  // operation before the table is consulted.
  EXPECT_EQ(host.events, (std::vector<std::string>{"start", "stop", "notice:https-operation-error"}));
  EXPECT_EQ(Warnings(), std::vector<std::string>{"nexalis operation `connect` response is not handled: (null)"});

  // A command status with its result as the user information.
  host.events.clear();
  Json::Value seen;
  runner.run("connect", command.signal(), {{"offline", [&](const Json::Value& result) { seen = result; }}});
  command.subscriber->sendError(rx::Error{"offline", -1, ParseJson(R"({"error": "offline", "x": 1})")});
  queue.runPending();
  // The handler receives the error's user information, not its domain or code; "x" is found only
  // there.
  EXPECT_EQ(seen["x"].asInt(), 1);
  EXPECT_EQ(host.events, (std::vector<std::string>{"start", "stop"}));
}

TEST_F(OperationRunnerTest, OtherErrorsOnlyStopTheOperation) {
  // The domain matches an entry, but the code is 5 and not -1, so the table is not consulted: no
  // handler, no notice and no warning.
  runner.run("connect", command.signal(), {{"boom", [&](const Json::Value&) { host.events.push_back("boom"); }}});
  command.subscriber->sendError(rx::Error{"boom", 5, Json::Value()});
  queue.runPending();
  EXPECT_EQ(host.events, (std::vector<std::string>{"start", "stop"}));
  EXPECT_TRUE(Warnings().empty());
}

TEST_F(OperationRunnerTest, PlainSignalWithAndWithoutAnErrorHandler) {
  std::vector<std::string> seen;
  runner.run("values", command.signal(), [&](const Json::Value& v) { seen.push_back(v.asString()); },
             [&](const rx::Error& e) { seen.push_back("error " + e.domain); });
  command.subscriber->sendNext(Json::Value("a"));
  command.subscriber->sendError(rx::Error{"x", 1, Json::Value()});
  // No runPending() comes before this check, because the plain form calls its handlers straight
  // from the signal.
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "error x"}));
  EXPECT_EQ(host.events, (std::vector<std::string>{"start", "stop"}));

  // Without an error handler an error leaves the operation running.
  host.events.clear();
  runner.run("values", command.signal(), [](const Json::Value&) {});
  command.subscriber->sendError(rx::Error{"x", 1, Json::Value()});
  EXPECT_TRUE(runner.isRunning());
  EXPECT_EQ(host.events, std::vector<std::string>{"start"});
  runner.stop();
}

TEST_F(OperationRunnerTest, HandlersQueuedBeforeTheRunnerEndsDoNotRun) {
  bool ran = false;
  RecordingHost otherHost;
  {
    OperationRunner shortLived(otherHost, &queue);
    shortLived.run("rename", command.signal(), {{"OK", [&](const Json::Value&) { ran = true; }}});
    // The result arrives while the runner lives, so its handler is on the queue when the block
    // ends. By the time runPending() reaches it, the weak pointer in the queued closure has
    // expired.
    command.finish(R"({"error": "OK"})");
  }
  queue.runPending();
  EXPECT_FALSE(ran);
}

TEST_F(OperationRunnerTest, AHandlerMayStartTheNextOperation) {
  ManualCommand second;
  // The handler starts "second" from the queue, after the completion of "first" has made its stop.
  // If it ran during the value's delivery, that completion would come later and end "second"
  // instead.
  runner.run("first", command.signal(), {{"OK", [&](const Json::Value&) {
                                            runner.run("second", second.signal(), OperationHandlers{});
                                          }}});
  command.finish(R"({"error": "OK"})");
  queue.runPending();
  EXPECT_EQ(runner.operation(), "second");
  second.finish(R"({"error": "__errmsg"})");
  queue.runPending();
  EXPECT_FALSE(runner.isRunning());
  // The "__errmsg" code brings a warning but no notice, so the list holds just the two start and
  // stop pairs.
  EXPECT_EQ(host.events, (std::vector<std::string>{"start", "stop", "start", "stop"}));
}

}  // namespace
}  // namespace nexalis::gui
