// The session's link to the master server: ports, TLS with the server's name
// checked, loss and reconnection, pings, and the failures that retry.
//
//   session --TCP 127.0.0.1:primary, else :alternate, TLS--> test master
#include "tests/support/SessionTestbed.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <vector>

#include "common/core/Tools.h"
#include "common/net/TCPConnector.h"
#include "tests/support/Json.h"
#include "tests/support/LogLines.h"
#include "tests/support/ScriptedServer.h"

namespace nexalis::Testing {
namespace {

using testbed::MasterServer;
using testbed::Record;

constexpr const char* kAlice = "alice@example.test";

class SessionMasterLinkTest : public SessionTestbed {
 protected:
  size_t Attempts() { return LoggedCount("Connecting Session 'alice@example.test' to Master Server..."); }
};

TEST_F(SessionMasterLinkTest, PrimaryPortRefusedAlternateTakenInTheSameAttempt) {
  Computer alice = AddComputer(kAlice);
  ASSERT_TRUE(master_->SetAcceptPrimary(false));
  auto session = StartSession(alice);
  ASSERT_TRUE(session);
  ASSERT_TRUE(WaitActivated(kAlice));
  EXPECT_EQ(Attempts(), 1u);
}

TEST_F(SessionMasterLinkTest, UnreachableServerIsTriedAgainWithoutLimitUntilItAnswers) {
  Computer alice = AddComputer(kAlice);
  PointSettingsAt(ClosedPort(), ClosedPort());
  auto session = StartSession(alice);
  ASSERT_TRUE(session);
  ASSERT_TRUE(LogCapture::Get().WaitFor("Connecting Session 'alice@example.test' to Master Server...", 4));
  EXPECT_GE(LoggedCount("We'll retry connecting Session to Master Server in couple seconds."), 3u);
  EXPECT_FALSE(session->GetStatusFlag(SessionImpl::SERVER_CONNECTED));
  PointSettingsAt(master_->Port(), master_->PortAlt());
  ASSERT_TRUE(WaitActivated(kAlice));
}

// A stored user's session logs in, stays logged in across cut links, and
// logs out cleanly.
TEST_F(SessionMasterLinkTest, StaysLoggedInAcrossCutLinksAndLogsOutCleanly) {
  Computer alice = AddComputer(kAlice);
  auto session = StartSession(alice);
  ASSERT_TRUE(session);
  ASSERT_TRUE(WaitActivated(kAlice, 1));
  const MasterServer::DropMode cuts[] = {MasterServer::DropMode::kClose, MasterServer::DropMode::kReset,
                                         MasterServer::DropMode::kClose};
  size_t logins = 1;
  for (MasterServer::DropMode cut : cuts) {
    ASSERT_TRUE(master_->DropLink(alice.nid, cut));
    ASSERT_TRUE(master_->WaitForLinkDown(alice.nid, kWait, logins));
    ++logins;
    ASSERT_TRUE(master_->WaitForLogin(alice.nid, kWait, logins));
    ASSERT_TRUE(WaitActivated(kAlice, logins));
    EXPECT_TRUE(session->GetStatusFlag(SessionImpl::SERVER_LOGGED));
  }
  EXPECT_TRUE(Logged("Master Server connection of Session 'alice@example.test' closed with"));
  EXPECT_EQ(alice.user->GetIdent(), alice.identity.identity);
  EXPECT_TRUE(logouts_.Reasons().empty());

  ASSERT_TRUE(master_->SendGoodbye(alice.nid, "node_logout"));
  ASSERT_TRUE(logouts_.Wait(1));
  session->Terminate();
  ASSERT_TRUE(master_->WaitForLinkDown(alice.nid, kWait, logins));
  MainLoopThread::Drain();
  EXPECT_EQ(logouts_.Reasons(), std::vector<std::string>{"node_logout"});
  EXPECT_EQ(master_->LoginCount(alice.nid), logins);
  EXPECT_FALSE(session->IsActive());
  EXPECT_FALSE(master_->IsOnline(alice.nid));
}

TEST_F(SessionMasterLinkTest, LostLinkCancelsTheSessionsTimersButNotOtherWorkOnItsLoop) {
  Computer alice = AddComputer(kAlice);
  auto session = StartSession(alice);
  ASSERT_TRUE(session);
  ASSERT_TRUE(WaitActivated(kAlice));
  // A component's timer on the session loop (a channel's ping, a queued
  // message) must survive the session's deactivation.
  auto ran = std::make_shared<std::promise<void>>();
  std::future<void> done = ran->get_future();
  ASSERT_NE(session->GetWorkLoop()->PerformAfter(1500, [ran] { ran->set_value(); }), 0u);
  ASSERT_TRUE(master_->DropLink(alice.nid));
  ASSERT_TRUE(LogCapture::Get().WaitFor("Session 'alice@example.test' deactivated."));
  ASSERT_TRUE(WaitActivated(kAlice, 2));
  EXPECT_EQ(done.wait_for(kWait), std::future_status::ready);
}

TEST_F(SessionMasterLinkTest, HelloPingStartsPingsAndMissingPongsFailTheLinkWith60) {
  MasterServer::Options fast = MasterOptions();
  fast.pingUnitMs = kFastPingUnitMs;
  RestartMaster(fast);
  Computer alice = AddComputer(kAlice);
  MasterServer::Hello hello;
  hello.ping = 2;  // two ping units
  master_->SetHello(hello);
  SessionImpl::Options options = FastOptions();
  options.channel.ping_unit_ms = kFastPingUnitMs;
  auto session = StartSession(alice, options);
  ASSERT_TRUE(session);
  ASSERT_TRUE(WaitActivated(kAlice));
  // The first ping follows the "hello" at once.
  ASSERT_TRUE(master_->WaitFor([&](const Record& r) { return r.kind == Record::Kind::kPing && r.nodeId == alice.nid; },
                               kWait));
  master_->SetWatchPings(false);
  master_->SetAnswerPings(false);
  ASSERT_TRUE(LogCapture::Get().WaitFor("Master Server connection of Session 'alice@example.test' closed with 60"));
  master_->SetAnswerPings(true);
  ASSERT_TRUE(WaitActivated(kAlice, 2));
  EXPECT_TRUE(logouts_.Reasons().empty());
}

TEST_F(SessionMasterLinkTest, MissingTcpConnectorIsRetriedLikeOtherFailures) {
  Computer alice = AddComputer(kAlice);
  SessionImpl::Options options = FastOptions();
  auto refusals = std::make_shared<std::atomic<int>>(2);
  options.create_connector = [refusals]() -> Net::TCPConnector::Ptr {
    if (refusals->fetch_sub(1) > 0) return nullptr;
    return Net::TCPConnector::Create(Net::TCPConnector::ProxyIfEnabled);
  };
  auto session = StartSession(alice, options);
  ASSERT_TRUE(session);
  ASSERT_TRUE(WaitActivated(kAlice));
  EXPECT_EQ(LoggedCount("Failed to create TCPConnector. So we're unable to connect to Master Server."), 2u);
  EXPECT_EQ(Attempts(), 3u);
}

TEST_F(SessionMasterLinkTest, ServerWhoseCertificateNamesAnotherHostIsRefused) {
  Computer alice = AddComputer(kAlice);
  MasterServer::Options wrongName = MasterOptions();
  wrongName.serverHost = "intruder.example";
  RestartMaster(wrongName);
  auto session = StartSession(alice);
  ASSERT_TRUE(session);
  ASSERT_TRUE(LogCapture::Get().WaitFor("Failed to create SSL Transport to Master Server.", 2));
  EXPECT_EQ(master_->LoginCount(alice.nid), 0u);
  EXPECT_FALSE(session->GetStatusFlag(SessionImpl::SERVER_CONNECTED));

  // The session keeps trying and logs in once the right server answers.
  RestartMaster(MasterOptions());
  ASSERT_TRUE(WaitActivated(kAlice));
}

// Mended: a "server_host" written as an address was checked as a host name,
// so the session was refused ("hostname mismatch") and retried for ever. The
// test master's certificate lists 127.0.0.1 among its IP addresses.
TEST_F(SessionMasterLinkTest, ServerHostWrittenAsAnAddressLogsIn) {
  Computer alice = AddComputer(kAlice);
  Settings::Global::Set("server_host", "127.0.0.1", true);
  auto session = StartSession(alice);
  ASSERT_TRUE(session);
  ASSERT_TRUE(WaitActivated(kAlice));
  EXPECT_TRUE(Logged("[0]: X509_check_ip_asc result = 1"));
  EXPECT_EQ(Attempts(), 1u);
}

TEST_F(SessionMasterLinkTest, AnotherNodesCertificateCannotStandInForTheServer) {
  Computer alice = AddComputer(kAlice);
  Computer mallory = AddComputer("mallory@example.test");
  MasterServer::Options impostor = MasterOptions();
  impostor.serverIdentity = mallory.identity.identity;
  RestartMaster(impostor);
  auto session = StartSession(alice);
  ASSERT_TRUE(session);
  ASSERT_TRUE(LogCapture::Get().WaitFor("Failed to create SSL Transport to Master Server.", 2));
  EXPECT_EQ(master_->LoginCount(alice.nid), 0u);
  EXPECT_FALSE(master_->WaitFor([](const Record& r) { return r.kind == Record::Kind::kFrame; },
                                std::chrono::milliseconds(0)));
}

TEST_F(SessionMasterLinkTest, IdentityFailingVerificationAtConnectLogsOutWithBadCertificate) {
  Computer alice = AddComputer(kAlice);
  master_->SetRefuseTls(true);
  auto session = StartSession(alice);
  ASSERT_TRUE(session);
  ASSERT_TRUE(LogCapture::Get().WaitFor("We'll retry connecting Session to Master Server in couple seconds."));
  // An identity that no longer verifies (a certificate of another authority).
  testbed::Authority other;
  alice.user->SetIdent(other.IssueNode(alice.nid, alice.hid).identity);
  ASSERT_TRUE(logouts_.Wait(1));
  session->Terminate();
  MainLoopThread::Drain();
  EXPECT_EQ(logouts_.Reasons(), std::vector<std::string>{"bad_certificate"});
  EXPECT_TRUE(Logged("Identity of 'alice@example.test' verification failed."));
}

TEST_F(SessionMasterLinkTest, SessionWithUnusableIdentityIsNotCreated) {
  Computer alice = AddComputer(kAlice);
  testbed::Authority other;
  alice.user->SetIdent(other.IssueNode(alice.nid, alice.hid).identity);
  EXPECT_FALSE(StartSession(alice));
  EXPECT_TRUE(Logged("Failed to setup Identity or connect to Master Server."));
  EXPECT_TRUE(Logged("Session 'alice@example.test' is not yet terminated, forcing..."));
  EXPECT_EQ(master_->RecordCount(), 0u);
}

// A link that ends while the test master stops, after its loop has ended
// and before Stop ends the links itself, is still joined by Stop: its
// thread must not be left to destroy its own joinable std::thread.
TEST_F(SessionMasterLinkTest, ALinkEndingWhileTheMasterStopsIsJoinedByStop) {
  auto nid = std::make_shared<std::string>();
  auto dropped = std::make_shared<std::atomic<int>>(-1);
  MasterServer::Options options = MasterOptions();
  options.onLoopStopped = [nid, dropped](MasterServer& server) {
    int unset = -1;
    if (!dropped->compare_exchange_strong(unset, 0)) return;  // once: TearDown stops the server again
    // The link's thread reads the end of the stream with no loop to tell.
    *dropped = server.DropLink(*nid) && server.WaitForLinkDown(*nid, kWait) ? 1 : 0;
  };
  RestartMaster(options);
  Computer alice = AddComputer(kAlice);
  *nid = alice.nid;
  auto session = StartSession(alice);
  ASSERT_TRUE(session);
  ASSERT_TRUE(WaitActivated(kAlice));
  master_->Stop();
  EXPECT_EQ(dropped->load(), 1);
}

// The session's connection attempts as its TCP connectors are made (one
// per attempt), on the master server's clock.
class AttemptClock {
 public:
  // A connector factory that notes each attempt; the first `refusals`
  // attempts get no connector.
  std::function<Net::TCPConnector::Ptr()> Factory(int refusals = 0) {
    return [this, refusals]() -> Net::TCPConnector::Ptr {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        times_.push_back(Core::Tools::SteadyTime());
        changed_.notify_all();
        if (static_cast<int>(times_.size()) <= refusals) return nullptr;
      }
      return Net::TCPConnector::Create(Net::TCPConnector::ProxyIfEnabled);
    };
  }
  bool Wait(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kWait, [&] { return times_.size() >= count; });
  }
  std::vector<int64_t> Times() {
    std::lock_guard<std::mutex> lock(mutex_);
    return times_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<int64_t> times_;
};

enum class LinkFailure { kUnreachable, kNoConnector, kTlsRefused, kCut };

struct RetryCase {
  const char* name;
  LinkFailure failure;
};

void PrintTo(const RetryCase& c, std::ostream* os) { *os << c.name; }

class SessionRetryTest : public SessionMasterLinkTest, public ::testing::WithParamInterface<RetryCase> {};

// Every failed or lost master link is tried again three of the session's
// seconds later (a second of kSecondMs): never sooner, and not much later.
// The upper bound leaves a loaded machine's lateness (kLateMs: a busy
// machine's timers and threads), and still catches a retry without its delay
// or with a delay of real seconds (kRealRetryMs).
TEST_P(SessionRetryTest, EachRetryComesThreeSecondsAfterTheFailure) {
  constexpr int64_t kSecondMs = 150;
  constexpr int64_t kRetryMs = 3 * kSecondMs;  // the session's 3 s
  constexpr int64_t kLateMs = 2000;
  constexpr int64_t kRealRetryMs = 3000;
  static_assert(kRetryMs + kLateMs < kRealRetryMs, "a retry after 3 real seconds must fail the upper bound");
  constexpr size_t kRetries = 3;
  const LinkFailure failure = GetParam().failure;
  Computer alice = AddComputer(kAlice);
  AttemptClock attempts;
  SessionImpl::Options options = FastOptions();
  options.second_ms = kSecondMs;
  options.create_connector = attempts.Factory(failure == LinkFailure::kNoConnector ? kRetries : 0);
  if (failure == LinkFailure::kUnreachable) PointSettingsAt(ClosedPort(), ClosedPort());
  if (failure == LinkFailure::kTlsRefused) master_->SetRefuseTls(true);
  auto session = StartSession(alice, options);
  ASSERT_TRUE(session);

  // A time no later than the session's noticing each failure, on the same
  // millisecond clock as its timers (a task due in d ms runs once that clock
  // reads d more than when it was posted): the attempt itself for failed
  // attempts (each fails at once), the moment before the cut for cut links.
  // The master's record of the link's end is no such time: the session may
  // see the end, and start its delay, before the master's loop records it.
  std::vector<int64_t> failed;
  if (failure == LinkFailure::kCut) {
    for (size_t cut = 1; cut <= kRetries; ++cut) {
      ASSERT_TRUE(WaitActivated(kAlice, cut));
      failed.push_back(Core::Tools::SteadyTime());
      ASSERT_TRUE(master_->DropLink(alice.nid));
      std::string cause;
      ASSERT_TRUE(master_->WaitForLinkDown(alice.nid, kWait, cut, &cause));
      ASSERT_TRUE(attempts.Wait(cut + 1));
    }
  } else {
    ASSERT_TRUE(attempts.Wait(kRetries + 1));
    failed = attempts.Times();
  }
  // Failure n (from 0) is followed by attempt n + 1.
  const std::vector<int64_t> tried = attempts.Times();
  ASSERT_GE(failed.size(), kRetries);
  ASSERT_GT(tried.size(), kRetries);
  for (size_t n = 0; n < kRetries; ++n) {
    const int64_t delay = tried[n + 1] - failed[n];
    EXPECT_GE(delay, kRetryMs) << "retry " << n + 1;
    EXPECT_LT(delay, kRetryMs + kLateMs) << "retry " << n + 1;
  }

  // The session logs in once the server answers again.
  PointSettingsAt(master_->Port(), master_->PortAlt());
  master_->SetRefuseTls(false);
  ASSERT_TRUE(WaitActivated(kAlice, failure == LinkFailure::kCut ? kRetries + 1 : 1));
}

INSTANTIATE_TEST_SUITE_P(Failures, SessionRetryTest,
                         ::testing::Values(RetryCase{"UnreachableServer", LinkFailure::kUnreachable},
                                           RetryCase{"NoConnector", LinkFailure::kNoConnector},
                                           RetryCase{"TlsRefused", LinkFailure::kTlsRefused},
                                           RetryCase{"CutLink", LinkFailure::kCut}),
                         [](const ::testing::TestParamInfo<RetryCase>& info) { return std::string(info.param.name); });

struct EncodingCase {
  const char* name;
  MasterServer::Encoding encoding;
};

void PrintTo(const EncodingCase& c, std::ostream* os) { *os << c.name; }

class SessionEncodingTest : public SessionTestbed, public ::testing::WithParamInterface<EncodingCase> {};

TEST_P(SessionEncodingTest, ServerFramesOfEveryKindAreRead) {
  MasterServer::Options options = MasterOptions();
  options.encoding = GetParam().encoding;
  RestartMaster(options);
  Computer alice = AddComputer(kAlice);
  auto session = StartSession(alice);
  ASSERT_TRUE(session);
  ASSERT_TRUE(WaitActivated(kAlice));
  ASSERT_TRUE(master_->Send(alice.nid, ParseJson(R"({"cmd": "ping", "tag": "p1"})")));
  Json::Value reply;
  ASSERT_TRUE(master_->WaitFor(
      [&](const Record& r) { return r.kind == Record::Kind::kFrame && r.tag == "p1" && !r.err.empty(); }, kWait));
  // Every frame of the session is CBOR (3), compressed (4) from 2054 bytes.
  for (const Record& r : master_->Records()) {
    if (r.kind == Record::Kind::kFrame && r.direction == testbed::Direction::kIn) {
      EXPECT_TRUE(r.type == 3 || r.type == 4) << r.type;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Frames, SessionEncodingTest,
                         ::testing::Values(EncodingCase{"Cbor", MasterServer::Encoding::kCbor},
                                           EncodingCase{"JsonText", MasterServer::Encoding::kJsonText},
                                           EncodingCase{"ZlibAlways", MasterServer::Encoding::kForceZlib}),
                         [](const ::testing::TestParamInfo<EncodingCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nexalis::Testing
