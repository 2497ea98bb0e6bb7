/*
 * Runs LoginPageLogic against a fake view, a hand-driven main queue and command signals that the
 * test answers itself. A test sets the view's fields, tells the logic about the change or calls
 * login(), then answers with JSON or advances the time. The outcome is read from two ordered
 * records: view.events for what the page showed and calls for the services used. Alerts, opened
 * addresses and log lines are caught by recorders installed for the life of the fixture, so
 * nothing reaches the desktop.
 */
#include "gui/app/LoginPageLogic.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gui/app/Alert.h"
#include "gui/app/AppLogTesting.h"
#include "gui/app/Workspace.h"
#include "gui/model/Model.h"
#include "gui/testing/ManualMainQueue.h"
#include "gui/testing/RecordingAlertPresenter.h"
#include "gui/testing/RecordingWorkspace.h"
#include "tests/support/Json.h"

namespace nexalis::gui {
namespace {

using nexalis::Testing::ParseJson;

const std::string kToken32(32, 'a');
// Its first 32 characters are a valid token too, which the test of key-by-key typing depends on.
const std::string kToken40 = "0123456789abcdefghijABCDEFGHIJ0123456789";

TEST(LoginInputTest, ButtonEnablementTable) {
  struct Case {
    std::string email;
    std::string password;
    bool enabled;
    bool passwordShown;
  };
  // The token rows sit around the accepted length: 31 and 33 characters fail where 32 passes, and
  // the row ending in "-" has the right length but a character that isn't allowed.
  const std::vector<Case> cases = {
      {"ann@example.com", "abc", false, true},         // 3 characters
      {"ann@example.com", "abcd", true, true},         // 4 characters
      {"ann@example.com", "ab cd", false, true},       // 5 with a space
      {"ann@example.com", "", false, true},
      {"ann@localhost", "abcdef", false, false},       // bare host
      {"ann@example.c0m", "abcdef", false, false},     // top level not letters
      // Persian, a zero-width non-joiner between joining letters.
      {"\xD9\x86\xD8\xA7\xD9\x85\xD9\x87\xE2\x80\x8C\xD9\x86\xDA\xAF\xD8\xA7\xD8\xB1@example.ir", "abcdef", true,
       true},
      {"ann@mail\xDB\xB0" "example.com", "abcdef", false, false},  // an Arabic-Indic zero drawn as a dot
      {kToken32, "", true, false},                     // a token needs no password
      {kToken40, "x", true, false},
      {std::string(33, 'a'), "abcdef", false, false},  // neither
      {std::string(31, 'a'), "abcdef", false, false},
      {kToken32.substr(0, 31) + "-", "", false, false},
      {"", "abcdef", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.email + " / " + c.password);
    EXPECT_EQ(LoginButtonEnabled(c.email, c.password), c.enabled);
    // The password row follows from the kind of input alone, so no view is needed here.
    EXPECT_EQ(ClassifyLoginInput(c.email) == LoginInput::email, c.passwordShown);
  }
}

// A command signal the test finishes by hand, recording what it was asked.
struct ManualCommand {
  rx::SubscriberPtr<Json::Value> subscriber;
  int subscriptions = 0;
  rx::Signal<Json::Value> signal() {
    // The count rises on subscription, not when the signal is built. That tells a command that was
    // merely prepared from one that was sent. The signal keeps a pointer to this object, which
    // must outlive it.
    return rx::Signal<Json::Value>::create([this](rx::SubscriberPtr<Json::Value> s) {
      subscriber = s;
      ++subscriptions;
      return rx::Disposable();
    });
  }
  void finish(const Json::Value& result) {
    // The member is emptied before anything is sent, so a subscription begun by a result handler
    // isn't wiped out afterwards. There must be a subscriber: call this once for each
    // subscription.
    auto s = subscriber;
    subscriber.reset();
    s->sendNext(result);
    s->sendCompleted();
  }
};

// The page as plain fields, with a real OperationRunner behind runOperation(). Notices and the
// start and stop of the operation go into the same list, so a test can check their order. Setting
// a text doesn't tell the logic; the tests call emailChanged() or passwordChanged() themselves.
class FakeLoginView : public LoginPageView, public OperationHost {
 public:
  explicit FakeLoginView(rx::MainQueue& queue) : runner(*this, &queue) {}

  std::string emailText() const override { return email; }
  std::string passwordText() const override { return password; }
  void setEmailText(const std::string& text) override { email = text; }
  void setPasswordText(const std::string& text) override { password = text; }
  void setLoginEnabled(bool enabled) override { loginEnabled = enabled; }
  void setPasswordRowShown(bool shown) override { passwordShown = shown; }
  void notifyError(const std::string& text) override { events.push_back("error:" + text); }
  void notifyInfo(const std::string& text) override { events.push_back("info:" + text); }
  void hideNotificationArea() override { events.push_back("hide"); }
  void indicatePasswordError() override { events.push_back("focus-password"); }
  rx::Disposable runOperation(const std::string& name, const rx::Signal<Json::Value>& command,
                              OperationHandlers handlers) override {
    return runner.run(name, command, std::move(handlers));
  }
  bool operationRunning() const override { return runner.isRunning(); }
  void operationDidStart() override { events.push_back("start"); }
  void operationDidStop() override { events.push_back("stop"); }

  std::string email;
  std::string password;
  bool loginEnabled = false;
  bool passwordShown = false;
  std::vector<std::string> events;
  // Declared last: the runner gets this object as its host, and the event list it reports to is
  // built before it and destroyed after it.
  OperationRunner runner;
};

// Wires the logic to recording services. Recorders are declared before the scoped objects that
// install them, so they are removed from use before they are destroyed.
class LoginPageLogicTest : public ::testing::Test {
 protected:
  LoginPageLogicTest() : installQueue_(queue), installAlerts_(alerts), installWorkspace_(workspace) {
    // Lets the levels of the eight low bits through, so that the INFO lines of a log-in reach the
    // recording sink.
    AppLog::setMask(0xFF);
    LoginPageLogic::Services services;
    // Read at each call, so a test can change "started" after the logic has been built.
    services.bridgeStarted = [this] { return started; };
    services.loginWithEmail = [this](const std::string& email, const std::string& password) {
      calls.push_back("email:" + email + "/" + password);
      return command.signal();
    };
    services.loginWithToken = [this](const std::string& token) {
      calls.push_back("token:" + token);
      return command.signal();
    };
    services.installDaemon = [this] { calls.push_back("installDaemon"); };
    services.activateUpgrade = [this] { calls.push_back("activateUpgrade"); };
    services.showConnecting = [this] { calls.push_back("showConnecting"); };
    // The token test's steps of 699 and 1 milliseconds rely on this value.
    services.tokenTypingPause = std::chrono::milliseconds(700);
    services.mainQueue = &queue;
    logic = std::make_unique<LoginPageLogic>(view, std::move(services));
  }
  ~LoginPageLogicTest() override {
    // The logic goes first and the queue is run afterwards, while the view and the command still
    // exist. Callbacks left in the queue must cope with the logic being gone.
    logic.reset();
    queue.runPending();
  }

  // A person types the text one key at a time (no pause between keys).
  void type(const std::string& text) {
    // Adds to the text already in the field, so two calls in a row can build one token.
    for (char c : text) {
      view.email += c;
      logic->emailChanged(LoginTextChange::typed);
    }
  }
  void answer(const char* json) {
    command.finish(ParseJson(json));
    // The runner was given this queue, so it is run here before the caller looks at the outcome.
    queue.runPending();
  }

  Testing::ManualMainQueue queue;
  rx::ScopedMainQueue installQueue_;
  ScopedModel model_;
  Testing::RecordingAlertPresenter alerts;
  ScopedAlertPresenter installAlerts_;
  Testing::RecordingWorkspace workspace;
  ScopedWorkspace installWorkspace_;
  std::shared_ptr<Testing::RecordingSink> logSink = std::make_shared<Testing::RecordingSink>();
  ScopedAppLogSink installSink_{logSink};
  FakeLoginView view{queue};
  ManualCommand command;
  bool started = true;
  std::vector<std::string> calls;
  std::unique_ptr<LoginPageLogic> logic;
};

TEST_F(LoginPageLogicTest, FieldsDriveTheButtonAndThePasswordRow) {
  type("ann@example.com");
  // An address without a password shows the row but leaves the button off.
  EXPECT_TRUE(view.passwordShown);
  EXPECT_FALSE(view.loginEnabled);
  view.password = "abc";
  logic->passwordChanged();
  EXPECT_FALSE(view.loginEnabled);
  view.password = "abcd";
  logic->passwordChanged();
  EXPECT_TRUE(view.loginEnabled);
  // The password is still the valid "abcd", so it is the bare host alone that turns the button
  // off.
  view.email = "ann@localhost";
  logic->emailChanged(LoginTextChange::typed);
  EXPECT_FALSE(view.passwordShown);
  EXPECT_FALSE(view.loginEnabled);
  // Far longer than the 700 millisecond pause: input that is no token isn't sent by itself.
  queue.advance(std::chrono::seconds(5));
  EXPECT_TRUE(calls.empty());
}

TEST_F(LoginPageLogicTest, TokenAutoSubmit) {
  {
    SCOPED_TRACE("pasted token: sent at once");
    view.email = kToken40;
    logic->emailChanged(LoginTextChange::pasted);
    // Checked before the queue has moved at all, so the send can't have come from the timer.
    EXPECT_EQ(calls, std::vector<std::string>{"token:" + kToken40});
    EXPECT_EQ(command.subscriptions, 1);
    // Ends the operation. While it was running, emailChanged() would return early and the next
    // block could send nothing.
    answer(R"({"error": "KEY_UNKNOWN"})");
  }
  {
    SCOPED_TRACE("a token typed key by key: only the whole one, after the pause");
    calls.clear();
    view.email.clear();
    logic->emailChanged(LoginTextChange::byCode);
    // These 32 characters are a token already and start a pause, of which only 300 milliseconds
    // pass.
    type(kToken40.substr(0, 32));
    queue.advance(std::chrono::milliseconds(300));  // a pause shorter than the rule
    EXPECT_TRUE(calls.empty());
    type(kToken40.substr(32));
    // Since the 32nd character 999 milliseconds have gone by, so the first pause would have fired
    // had the next key not cancelled it. The last key began a new one, which ends at 700.
    queue.advance(std::chrono::milliseconds(699));
    EXPECT_TRUE(calls.empty());
    queue.advance(std::chrono::milliseconds(1));
    EXPECT_EQ(calls, std::vector<std::string>{"token:" + kToken40});
    answer(R"({"error": "KEY_UNKNOWN"})");
    // Unchanged text: no second attempt.
    queue.advance(std::chrono::seconds(5));
    EXPECT_EQ(calls.size(), 1U);
  }
  {
    SCOPED_TRACE("33 characters: nothing");
    calls.clear();
    view.email.clear();
    // The 32nd key makes a valid token and starts the pause; the 33rd must cancel it.
    type(std::string(33, 'b'));
    queue.advance(std::chrono::seconds(5));
    EXPECT_TRUE(calls.empty());
    EXPECT_FALSE(view.loginEnabled);
  }
  {
    SCOPED_TRACE("a pasted e-mail address: nothing");
    view.email = "ann@example.com";
    // Pasting sends a token at once, but an address still needs its password and the button.
    logic->emailChanged(LoginTextChange::pasted);
    queue.advance(std::chrono::seconds(5));
    EXPECT_TRUE(calls.empty());
  }
}

TEST_F(LoginPageLogicTest, PendingTokenIsDroppedWhenThePageHides) {
  // Leaves a send waiting, which hiding the page has to cancel.
  type(kToken32);
  logic->pageWillHide();
  queue.advance(std::chrono::seconds(5));
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(view.email, "");
  // A token is never kept as the account's address.
  EXPECT_FALSE(Model::model().email.get().has_value());
}

TEST_F(LoginPageLogicTest, PageWillHideKeepsOnlyAnAddress) {
  view.email = "ann@example.com";
  logic->pageWillHide();
  EXPECT_EQ(Model::model().email.get(), "ann@example.com");
  EXPECT_EQ(view.email, "");
  view.email = "not an address";
  logic->pageWillHide();
  // The second text was no address, so the one stored by the first call remains.
  EXPECT_EQ(Model::model().email.get(), "ann@example.com");
}

TEST_F(LoginPageLogicTest, InvalidInputGivesTheInformationNotice) {
  logic->login();
  // An empty field counts as neither address nor token. "hide" comes first because login() clears
  // the old notice before it looks at the input.
  EXPECT_EQ(view.events, (std::vector<std::string>{"hide", "info:invalid-email-token-error"}));
  EXPECT_TRUE(calls.empty());
}

TEST_F(LoginPageLogicTest, BridgeNotStartedRunsTheSetupAndSendsNothing) {
  started = false;
  view.email = "ann@example.com";
  view.password = "secret";
  logic->login();
  // The command is built before the bridge is checked, so its call is recorded. The subscription
  // count of 0 is what proves that nothing was sent.
  EXPECT_EQ(calls, (std::vector<std::string>{"email:ann@example.com/secret", "installDaemon"}));
  EXPECT_EQ(command.subscriptions, 0);
  EXPECT_EQ(view.email, "ann@example.com");
  EXPECT_EQ(view.password, "secret");
}

TEST_F(LoginPageLogicTest, ResultCodeTable) {
  struct Case {
    std::string code;
    std::vector<std::string> events;  // after "hide", "start", "stop"
    std::vector<std::string> calls;   // after the command
    std::vector<std::string> alerts;  // title|text|buttons
  };
  // One row for each result code. The "timeout" and "http_connection_error" notices aren't in the
  // table of LoginPageLogic::handlers(): they come from the operation itself, and "__errmsg" gives
  // no notice at all.
  const std::vector<Case> cases = {
      {"NODE_EXISTS", {"error:login-error-node-exists"}, {}, {}},
      {"unsupported_protocol", {}, {"activateUpgrade"}, {}},
      {"WRONG_VERSION", {}, {"activateUpgrade"}, {}},
      {"NOT_REGISTERED", {"error:unknown-user-error"}, {}, {}},
      {"WRONG_PASSWORD", {"error:wrong-password-error", "focus-password"}, {}, {}},
      {"CONFIRM_REQUIRED", {"info:confirm-required"}, {}, {}},
      {"PERMISSION_DENIED", {"error:login-failed"}, {}, {"login-failed-title|login-failed-text|ok-button,contact-support-button"}},
      {"bad_certificate", {"error:ssl-error"}, {}, {}},
      {"wrong_local_time", {"error:ssl-time-error"}, {}, {}},
      {"KEY_UNKNOWN", {"error:token-error-invalid"}, {}, {}},
      {"KEY_REVOKED", {"error:token-error-invalid"}, {}, {}},
      {"KEY_DISABLED", {"error:token-error-disabled"}, {}, {}},
      {"KEY_USED", {"error:token-error-used"}, {}, {}},
      {"wrong_platform", {"error:login-wrong-platform"}, {}, {}},
      {"only_token_allowed", {"error:login-failed"}, {},
       {"login-subacc-failed-pwd-title|login-subacc-failed-pwd-text|close-button"}},
      {"disabled", {"error:login-failed"}, {},
       {"login-subacc-failed-pwd-title|login-subacc-failed-disabled-text|close-button"}},
      {"master_cant_login", {"error:login-failed"}, {},
       {"login-subacc-failed-pwd-title|login-subacc-failed-master-cant-login-text|website-button,close-button"}},
      {"node_blocked", {"error:login-failed"}, {}, {"login-failed-title|login-node-blocked-text|ok-button,contact-support-button"}},
      {"timeout", {"error:https-connection-timeout"}, {}, {}},
      {"http_connection_error", {"error:https-connection-error"}, {}, {}},
      {"__errmsg", {}, {}, {}},
  };
  view.email = "ann@example.com";
  view.password = "secret";
  // The same logic and view serve all rows, so each failure must also leave the page ready for the
  // next log-in.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    view.events.clear();
    calls.clear();
    alerts.shown.clear();
    logic->login();
    answer(("{\"error\": \"" + c.code + "\"}").c_str());
    // For these codes the operation has stopped before the handler shows anything, so the row's
    // own events follow "stop".
    std::vector<std::string> events = {"hide", "start", "stop"};
    events.insert(events.end(), c.events.begin(), c.events.end());
    EXPECT_EQ(view.events, events);
    std::vector<std::string> expectedCalls = {"email:ann@example.com/secret"};
    expectedCalls.insert(expectedCalls.end(), c.calls.begin(), c.calls.end());
    EXPECT_EQ(calls, expectedCalls);
    std::vector<std::string> shown;
    for (const Alert& alert : alerts.shown) {
      std::string buttons;
      // Joins the titles with commas, in button order, to compare an alert as one string.
      for (const std::string& b : alert.buttons) buttons += (buttons.empty() ? "" : ",") + b;
      shown.push_back(alert.messageText + "|" + alert.informativeText + "|" + buttons);
    }
    EXPECT_EQ(shown, c.alerts);
    // The page stays: the password too, and the model is not logged in.
    EXPECT_EQ(view.password, "secret");
    EXPECT_FALSE(Model::model().loggedIn());
  }
}

TEST_F(LoginPageLogicTest, UnknownCodeGivesTheOperationNotice) {
  view.email = "ann@example.com";
  view.password = "secret";
  logic->login();
  answer(R"({"error": "something_new"})");
  // For a code without a handler the notice comes before "stop", the reverse of the order in the
  // result table.
  EXPECT_EQ(view.events, (std::vector<std::string>{"hide", "start", "error:https-operation-error", "stop"}));
  EXPECT_FALSE(Model::model().loggedIn());
}

TEST_F(LoginPageLogicTest, MasterCantLoginOpensTheSiteWithTheModelsAddress) {
  Model::model().email.set(std::string("ann@example.com"));
  // Answers the alert with its first button, the one for the website.
  alerts.answers = {kAlertFirstButtonReturn};
  // The field holds a token while the model holds the address, so the opened URL shows which of
  // the two was used.
  view.email = kToken32;
  logic->login();
  answer(R"({"error": "master_cant_login"})");
  ASSERT_EQ(workspace.opened.size(), 1U);
  // The address is percent-encoded in the URL: "@" appears as "%40".
  EXPECT_NE(workspace.opened[0].find("ann%40example.com"), std::string::npos) << workspace.opened[0];
  EXPECT_EQ(workspace.opened[0].find(kToken32), std::string::npos);
}

TEST_F(LoginPageLogicTest, SuccessPath) {
  struct Case {
    const char* what;
    std::string typed;
    std::string result;
    std::optional<std::string> email;
    std::string logLine;  // "" : none
  };
  // The log line is expected exactly where the answer carries "user_email". The last row has
  // neither a typed nor an answered address, so the model must stay without one.
  const std::vector<Case> cases = {
      {"typed address", "ann@example.com", R"({"error": "OK"})", "ann@example.com", ""},
      {"answer corrects the case", "Ann@Example.com", R"({"error": "OK", "user_email": "ann@example.com"})",
       "ann@example.com", "INFO `login:`: correcting email: <> => <ann@example.com>"},
      {"token with the account's address", kToken40, R"({"error": "OK", "user_email": "bob@example.com"})",
       "bob@example.com", "INFO `login:`: correcting email: <> => <bob@example.com>"},
      {"token without an address", kToken40, R"({"error": "OK"})", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new model for each case: an address left from the case before would show up between the
    // first "<>" of the log line and hide the missing one in the last row.
    ScopedModel fresh;
    calls.clear();
    // A new recorder as well, so that the lines read below belong to this case alone.
    logSink = std::make_shared<Testing::RecordingSink>();
    ScopedAppLogSink sink(logSink);
    view.email = c.typed;
    view.password = "secret";
    logic->login();
    answer(c.result.c_str());
    // The command itself and showConnecting; the latter must be the last service used.
    ASSERT_GE(calls.size(), 2U);
    EXPECT_EQ(calls.back(), "showConnecting");
    EXPECT_EQ(Model::model().email.get(), c.email);
    EXPECT_TRUE(Model::model().loggedIn());
    EXPECT_EQ(view.password, "");
    std::vector<std::string> correcting;
    for (const std::string& line : logSink->lines()) {
      // Checked on every recorded line, not just the ones about the address: the token must not
      // appear in the log.
      EXPECT_EQ(line.find(kToken40), std::string::npos) << line;
      if (line.find("correcting email") != std::string::npos) correcting.push_back(line);
    }
    // Compares the whole filtered list, so a line that is missing, repeated or not expected fails.
    EXPECT_EQ(correcting, c.logLine.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.logLine});
  }
}

}  // namespace
}  // namespace nexalis::gui
