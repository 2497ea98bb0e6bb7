#include "daemon/session/SessionImpl.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/support/LogLines.h"
#include "tests/support/ScriptedServer.h"
#include "tests/support/SessionTestbed.h"

namespace nexalis {
namespace {

using Testing::LogCapture;
using Testing::Logged;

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

// A session whose master server cannot be reached: only the test drives it.
class SessionLifeTest : public Testing::SessionTestbed {
 protected:
  void SetUp() override {
    SessionTestbed::SetUp();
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
  session->GetWorkLoop()->PerformSync([&] {
    session->NotifyLogout("first");
    session->NotifyLogout("second");
  });
  ASSERT_TRUE(logouts_.Wait(1));
  Testing::MainLoopThread::Drain();
  EXPECT_EQ(logouts_.Reasons(), std::vector<std::string>{"first"});
  // The second logout only logs, at once (the first logs once its callback
  // ran on "main"; later connection attempts, without identity, log out again).
  std::vector<std::string> texts;
  for (const LogCapture::Line& line : LogCapture::Get().Lines()) texts.push_back(line.text);
  auto second = std::find(texts.begin(), texts.end(), "Session 'alice@example.test' is logging out due to 'second'...");
  ASSERT_NE(second, texts.end());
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
  EXPECT_FALSE(session->ConnectToMasterAsync(0));
  session->GetWorkLoop()->PerformSync([&] { EXPECT_FALSE(session->ConnectToMaster()); });
  EXPECT_TRUE(Logged("Won't perform connect to Master Server because we're terminating."));
}

}  // namespace
}  // namespace nexalis
