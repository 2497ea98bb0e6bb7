// One gateway's state machine on a clock the test sets, with a scripted
// engine: the re-check backoff, the end of re-checks, and the switch to a
// new engine.
#include "common/natt/Gateway.h"

#include <gtest/gtest.h>

#include <map>

#include "tests/support/LogLines.h"

namespace nexalis::Net::NATT {
namespace {

using Testing::LogCapture;

// Stands in for a router: answers decides what CheckStatus returns, and resets counts how often
// the engine was retired.
class ScriptedEngine : public GatewayEngine {
 public:
  ScriptedEngine() : GatewayEngine(EngineOptions{}) { ready = true; }
  std::string Name() override { return "scripted"; }
  void Reset() override {
    ready = false;
    ++resets;
  }
  bool CheckStatus() override { return answers; }
  bool UpdateMapping(const std::string&, const uint16_t, uint16_t&, int, time_t&) override { return false; }
  void ListMappings() override {}

  bool answers = false;
  int resets = 0;
};

// Supplies the clock and the settings through callbacks that read the fixture's members at each
// call, so a test can change either one after the gateway has been built.
class GatewayTest : public ::testing::Test {
 protected:
  // Captured lines are cleared so that the log checks and counts cover the current test alone.
  void SetUp() override { LogCapture::Get().Clear(); }

  GatewayContext Context() {
    return GatewayContext{mutex_, engines_, [this] { return now_; }, [this](const char* key, int fallback) {
                            auto found = settings_.find(key);
                            return found == settings_.end() ? fallback : found->second;
                          }};
  }

  std::mutex mutex_;
  EngineOptions engines_;
  time_t now_ = 1000000;
  std::map<std::string, int> settings_{{kUpnpFlagsSetting, 0}};  // searches find nothing, without traffic
};

TEST_F(GatewayTest, LostGatewayBacksOffUntilItsRechecksAreUsedUp) {
  settings_[kUpnpRechecksSetting] = 8;
  Gateway gateway({0x0A000002, 0x0A000001}, Context());
  EXPECT_EQ(gateway.Describe(), "10.0.0.1 (local IP: 10.0.0.2)");
  auto engine = std::make_shared<ScriptedEngine>();
  gateway.Attach(engine);
  EXPECT_EQ(gateway.state, Gateway::kOK);

  // The engine stops answering: lost, first re-check one second later.
  EXPECT_FALSE(gateway.CheckStatus());
  EXPECT_EQ(gateway.state, Gateway::kLost);
  EXPECT_EQ(gateway.next_check, now_ + 1);

  // Attempts 1 to 5 give 2 to 32 s by doubling; attempts 6 and 7 hit the cap of 60 s.
  for (time_t delay : {2, 4, 8, 16, 32, 60, 60}) {
    // Recheck does not compare the clock with next_check; keeping to the schedule is up to its
    // caller, here the test.
    now_ = gateway.next_check;
    EXPECT_FALSE(gateway.Recheck());
    EXPECT_EQ(gateway.state, Gateway::kLost);
    EXPECT_EQ(gateway.next_check - now_, delay);
  }
  // With 8 re-checks allowed, attempt 8 is no longer below the limit, so failure now means dead.
  EXPECT_FALSE(gateway.Recheck());  // the eighth
  EXPECT_EQ(gateway.state, Gateway::kDead);
  EXPECT_EQ(gateway.next_check, 0);
  EXPECT_TRUE(Testing::Logged("#upnp failed after 8 attempts"));
  // The last attempt asks the engine too, because the limit is looked at only after the tries have
  // failed.
  EXPECT_EQ(Testing::LoggedCount("#upnp trying fast check"), 8u);
}

TEST_F(GatewayTest, RecheckOfAnEngineThatAnswersAgain) {
  Gateway gateway({0x0A000002, 0x0A000001}, Context());
  auto engine = std::make_shared<ScriptedEngine>();
  gateway.Attach(engine);
  gateway.CheckStatus();
  now_ = gateway.next_check;
  // One failed re-check first, so that attempts is 1 and its return to 0 can be seen.
  gateway.Recheck();
  // Attach had set the flag; clearing it shows that the recovery sets it again.
  gateway.refresh = false;
  engine->answers = true;
  now_ = gateway.next_check;
  EXPECT_TRUE(gateway.Recheck());
  EXPECT_EQ(gateway.state, Gateway::kOK);
  EXPECT_TRUE(gateway.refresh);
  EXPECT_EQ(gateway.attempts, 0);
  EXPECT_EQ(gateway.next_check, 0);
  EXPECT_TRUE(Testing::Logged("is responding again"));

  // A new engine replaces the old one, which is reset.
  gateway.Attach(std::make_shared<ScriptedEngine>());
  // Exactly one reset: neither the first Attach, which had no predecessor, nor the recovery
  // through the fast check touched the old engine.
  EXPECT_EQ(engine->resets, 1);
}

TEST_F(GatewayTest, RechecksDisabledMeansDeadAtOnce) {
  settings_[kUpnpRechecksSetting] = 0;
  Gateway gateway({0x0A000002, 0x0A000001}, Context());
  EXPECT_FALSE(gateway.CheckStatus());  // no engine: no answer, no change
  EXPECT_EQ(gateway.state, Gateway::kNone);
  gateway.Attach(std::make_shared<ScriptedEngine>());
  // With re-checks set to 0 the first missed answer skips the lost state and schedules nothing.
  EXPECT_FALSE(gateway.CheckStatus());
  EXPECT_EQ(gateway.state, Gateway::kDead);
  EXPECT_TRUE(Testing::Logged("#upnp recheck disabled"));
}

TEST_F(GatewayTest, SearchFollowsTheFlags) {
  Gateway gateway({0, 0}, Context());
  EXPECT_EQ(gateway.Describe(), "\?\?\? (local IP: \?\?\?)");
  // With both flag bits clear no engine factory is called, so the search ends without network
  // traffic.
  EXPECT_FALSE(gateway.Search());
  EXPECT_TRUE(Testing::Logged("#upnp flags 0x00"));
  EXPECT_TRUE(Testing::Logged("#upnp skip searching for UPnP device for gateway"));
  EXPECT_TRUE(Testing::Logged("#upnp skip searching for NAT-PMP device for gateway"));
}

}  // namespace
}  // namespace nexalis::Net::NATT
