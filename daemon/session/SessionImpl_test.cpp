/*
 * Checks the session's settings and lifetime rules without a working master server. Two
 * table-driven tests pin the renewal lead time and the parsing of the reconnect backoff setting;
 * the remaining tests start sessions against closed ports, so no login can succeed while logouts,
 * destruction and termination are exercised. Much of the evidence is the captured log: texts,
 * counts and order are compared exactly, so rewording a message in the session code breaks these
 * tests. Session work runs on the session's own loop and logout callbacks arrive on the main loop,
 * so results are awaited before they are judged.
 */
#include "daemon/session/SessionImpl.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "common/settings/Global.h"
#include "platform/prefs/Preferences.h"
#include "tests/support/LogLines.h"
#include "tests/support/ScriptedServer.h"
#include "tests/support/SessionTestbed.h"

namespace nexalis {
namespace {

using Testing::LogCapture;
using Testing::Logged;

// The expected advance is a third of the whole days of validity, rounded down, once these reach
// eight: 365 / 3 gives 121 and 8 / 3 gives 2. One second less than eight days counts as seven and
// yields 1, as do zero, negative and unreadable validity.
TEST(RenewalAdvanceTest, DaysBeforeExpiry) {
  constexpr time_t kDay = 86400;
  struct Case {
    bool readable;
    time_t validity;
    int advance;
  } const cases[] = {
      {true, 7 * kDay, 1},     {true, 30 * kDay, 10},       {true, 365 * kDay, 121},
      {true, 8 * kDay, 2},     {true, 8 * kDay - 1, 1},     {true, 3 * kDay, 1},
      {true, 0, 1},            {true, -5 * kDay, 1},        {false, 365 * kDay, 1},
  };
  for (const Case& c : cases) {
    const time_t notBefore = 1700000000;
    EXPECT_EQ(SessionImpl::RenewalAdvanceDays(c.readable, notBefore, notBefore + c.validity), c.advance)
        << c.validity;
  }
}

// "auto_reconnect_backoff_ms" sets the waits of automatic reconnection
// only as a whole number of ms from 100 to 600000; any other value is named
// in a warning, with the default that is used instead.
class BackoffSettingTest : public Settings::Testing::TestRoot {};

// Whole reals such as 1500.0 pass while 2.5 does not, and blanks around a text number are ignored.
// 99999999999 fits 64 bits and so fails on range, whereas 99999999999999999999 does not fit and is
// reported as no whole number.
TEST_F(BackoffSettingTest, OnlyAWholeNumberInRangeSetsTheWaitsAndAnyOtherIsNamed) {
  using Options = SessionImpl::Options;
  const std::string key = SessionImpl::kAutoReconnectBackoffSetting;
  const std::string defaults = "the default 10000 ms is used";
  const struct {
    Json::Value stored;  // null: none
    int64_t backoff;     // the first wait then
    std::string warning;  // "" none
  } cases[] = {
      {Json::Value(), 10000, ""},
      {"500", 500, ""},
      {" 600000 ", 600000, ""},
      {"100", 100, ""},
      {Json::Value(2000), 2000, ""},
      {Json::Value(1500.0), 1500, ""},
      {"abc", 10000, "Setting '" + key + "' holds \"abc\", not a whole number of ms: " + defaults},
      {"1e3", 10000, "Setting '" + key + "' holds \"1e3\", not a whole number of ms: " + defaults},
      {"500ms", 10000, "Setting '" + key + "' holds \"500ms\", not a whole number of ms: " + defaults},
      {"", 10000, "Setting '" + key + "' holds \"\", not a whole number of ms: " + defaults},
      {Json::Value(true), 10000, "Setting '" + key + "' holds true, not a whole number of ms: " + defaults},
      {Json::Value(2.5), 10000, "Setting '" + key + "' holds 2.5, not a whole number of ms: " + defaults},
      {"0", 10000, "Setting '" + key + "' holds \"0\", not from 100 to 600000 ms: " + defaults},
      {"99", 10000, "Setting '" + key + "' holds \"99\", not from 100 to 600000 ms: " + defaults},
      {"-500", 10000, "Setting '" + key + "' holds \"-500\", not from 100 to 600000 ms: " + defaults},
      {"99999999999", 10000,
       "Setting '" + key + "' holds \"99999999999\", not from 100 to 600000 ms: " + defaults},
      {"99999999999999999999", 10000,
       "Setting '" + key + "' holds \"99999999999999999999\", not a whole number of ms: " + defaults},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored.toStyledString());
    // A null value removes the key.
    ASSERT_TRUE(nxplatform::Preferences::SetValue(key, c.stored, Settings::Global::GetDomain(),
                                                  nxplatform::Preferences::Scope::kAnyUser));
    // The captured log may already hold this text, so the count is taken first and must then grow
    // by exactly one.
    const size_t warned = c.warning.empty() ? 0 : Testing::LoggedCount(c.warning);
    Options options;
    SessionImpl::ReadBackoffSetting(options);
    EXPECT_EQ(options.auto_reconnect_backoff_ms, c.backoff);
    // The other waits follow the first: 500 gives 3000, 3000 and a check after 500, while 10000
    // gives 60000, 60000 and a check capped at 3000.
    EXPECT_EQ(options.auto_reconnect_backoff_max_ms, 6 * c.backoff);
    EXPECT_EQ(options.auto_reconnect_held_ms, 6 * c.backoff);
    EXPECT_EQ(options.auto_reconnect_check_ms, std::min<int64_t>(3000, c.backoff));
    if (!c.warning.empty()) {
      EXPECT_EQ(Testing::LoggedCount(c.warning), warned + 1);
    }
  }
}

// A session whose master server cannot be reached: only the test drives it.
class SessionLifeTest : public Testing::SessionTestbed {
 protected:
  void SetUp() override {
    SessionTestbed::SetUp();
    // Neither the main nor the alternative port accepts, so connection attempts fail and the
    // session stays without a login.
    PointSettingsAt(Testing::ClosedPort(), Testing::ClosedPort());
  }
};

TEST_F(SessionLifeTest, NodeIdIsZeroBeforeTheFirstLogin) {
  Computer alice = AddComputer("alice@example.test");
  auto session = StartSession(alice);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->GetNodeId(), "0");
  EXPECT_EQ(session->GetSessionInfo().nodeId, "0");
  EXPECT_EQ(session->GetSessionName(), alice.user->GetKey());
  EXPECT_EQ(session->GetWorkLoop()->GetName(), "session:" + alice.user->GetKey());
  EXPECT_TRUE(session->GetSSLContext());
}

TEST_F(SessionLifeTest, SecondLogoutOnlyLogsAndTheCallbackRunsOnce) {
  Computer alice = AddComputer("alice@example.test");
  auto session = StartSession(alice);
  ASSERT_TRUE(session);
  // Both logouts run in one loop task, so no other task of the loop comes between them.
  session->GetWorkLoop()->PerformSync([&] {
    session->NotifyLogout("first");
    session->NotifyLogout("second");
  });
  ASSERT_TRUE(logouts_.Wait(1));
  // Emptying the main loop lets a wrongly repeated callback arrive before the reasons are
  // compared.
  Testing::MainLoopThread::Drain();
  EXPECT_EQ(logouts_.Reasons(), std::vector<std::string>{"first"});
  // The second logout only logs, at once (the first logs once its callback
  // ran on "main"; later connection attempts, without identity, log out again).
  std::vector<std::string> texts;
  for (const LogCapture::Line& line : LogCapture::Get().Lines()) texts.push_back(line.text);
  auto second = std::find(texts.begin(), texts.end(), "Session 'alice@example.test' is logging out due to 'second'...");
  ASSERT_NE(second, texts.end());
  // The search starts at the second logout's own line, so an earlier "logged out" line is not
  // mistaken for its result.
  auto next = std::find_if(second, texts.end(), [](const std::string& text) { return text.find("logged out") != std::string::npos; });
  ASSERT_NE(next, texts.end());
  EXPECT_EQ(*next, "Session 'alice@example.test' logged out.");
  EXPECT_GE(Testing::LoggedCount("Session 'alice@example.test' logged out."), 2u);
}

TEST_F(SessionLifeTest, DestroyingAnUnterminatedSessionEndsEverythingInOrder) {
  Computer alice = AddComputer("alice@example.test");
  {
    auto session = SessionImpl::Create(alice.user, logouts_.Callback(), FastOptions());
    ASSERT_TRUE(session);
    // Dropping the start-up lines leaves the order below to cover the destruction alone.
    LogCapture::Get().Clear();
  }
  // The last reference may be a task of the session's own loop.
  ASSERT_TRUE(LogCapture::Get().WaitFor("Session 'alice@example.test' destructed."));
  const char* order[] = {
      "Session 'alice@example.test' is not yet terminated, forcing...",
      "Terminating Session 'alice@example.test'...",
      "Terminating Loopback Connections...",
      "Terminating Device Connector...",
      "Terminating Device Connections...",
      "Terminating Chats...",
      "Terminating Nodes Manager...",
      "Deactivating Session 'alice@example.test'...",
      "Continuing Session 'alice@example.test' destruction after termination...",
      "Terminating Control...",
      "Terminating Defered WorkLoop...",
      "Terminating WorkLoop...",
      "Session 'alice@example.test' destructed.",
  };
  // Other lines may come between the listed ones, but a missing, repeated or swapped one makes the
  // vectors differ.
  std::vector<std::string> seen;
  for (const LogCapture::Line& line : LogCapture::Get().Lines()) {
    for (const char* text : order) {
      if (line.text == text) seen.push_back(text);
    }
  }
  EXPECT_EQ(seen, std::vector<std::string>(std::begin(order), std::end(order)));
}

TEST_F(SessionLifeTest, TerminatedSessionQueuesNoConnection) {
  Computer alice = AddComputer("alice@example.test");
  auto session = StartSession(alice);
  ASSERT_TRUE(session);
  session->Terminate();
  // The queueing call refuses without logging; the warning checked below comes from the direct
  // attempt, made on the loop.
  EXPECT_FALSE(session->ConnectToMasterAsync(0));
  session->GetWorkLoop()->PerformSync([&] { EXPECT_FALSE(session->ConnectToMaster()); });
  EXPECT_TRUE(Logged("Won't perform connect to Master Server because we're terminating."));
}

}  // namespace
}  // namespace nexalis
