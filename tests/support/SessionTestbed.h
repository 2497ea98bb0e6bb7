// Test fixture: sessions of stored users against the test master server over
// loopback TLS, with a test certificate authority made for each test.
//
//   session (SessionImpl) --TCP 127.0.0.1, TLS--> test master (primary or
//   alternate port), server certificate for "localhost"
//
// Each test gets a fresh system root (settings, user store), the authority
// as the built-in root CA (restored afterwards), the loop "main" running on
// a thread of its own (logout callbacks arrive there), and the session
// delays shortened.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/core/WorkLoop.h"
#include "common/natt/Tools.h"
#include "common/natt/UDPHolePuncher.h"
#include "common/settings/Global.h"
#include "common/settings/UserImpl.h"
#include "common/ssl/SSL.h"
#include "daemon/session/SessionHost.h"
#include "daemon/session/SessionImpl.h"
#include "testbed/master/Authority.h"
#include "testbed/master/Directory.h"
#include "testbed/master/MasterServer.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestRoot.h"

namespace nexalis::Testing {

constexpr auto kWait = std::chrono::seconds(20);

// Runs the loop "main" on a thread for the fixture's lifetime.
class MainLoopThread {
 public:
  // Returns once "main" takes tasks again. The previous fixture's StopMain
  // left it inactive, and a task posted before RunMain reactivates it (a
  // session's logout, or StopMain itself) would be dropped.
  MainLoopThread() : thread_([] { Core::WorkLoop::RunMain(); }) {
    while (!Core::WorkLoop::GetMain()->IsActive()) std::this_thread::yield();
  }
  ~MainLoopThread() {
    Core::WorkLoop::StopMain(0);
    thread_.join();
  }
  // Returns once every task queued on "main" before the call has run.
  static void Drain() { Core::WorkLoop::GetMain()->PerformSync([] {}); }

 private:
  std::thread thread_;
};

// The logouts sessions reported, as the daemon receives them; like the
// daemon it clears the user's identity.
class LogoutRecorder {
 public:
  Session::OnLogout Callback() {
    return [this](Settings::User::Ptr user, const std::string& reason, const Session::RdpConnections&) {
      user->SetIdent("");
      user->Save();
      std::lock_guard<std::mutex> lock(mutex_);
      reasons_.push_back(reason);
      changed_.notify_all();
    };
  }
  bool Wait(size_t count = 1, std::chrono::milliseconds limit = kWait) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return reasons_.size() >= count; });
  }
  std::vector<std::string> Reasons() {
    std::lock_guard<std::mutex> lock(mutex_);
    return reasons_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> reasons_;
};

class SessionTestbed : public Settings::Testing::TestRoot {
 protected:
  // One simulated computer's user: its account, node and stored identity.
  struct Computer {
    std::string uid;
    std::string nid;
    std::string hid;
    testbed::Authority::Issued identity;
    Settings::User::Ptr user;
  };

  static constexpr int64_t kSecondMs = 20;  // the session's second
  // One second of a ping period: real seconds by default, so that a busy
  // machine never fails a link by missed pongs; ping tests shorten it.
  static constexpr int64_t kPingUnitMs = 1000;
  static constexpr int64_t kFastPingUnitMs = 50;

  void SetUp() override {
    TestRoot::SetUp();
    LogCapture::Get().Clear();
    rootCA_ = SSL::GetRootCA();
    authority_ = std::make_unique<testbed::Authority>();
    SSL::SetRootCA(authority_->Pem());
    Session::Host::Get()->SetUpgradeRequired(false);
    main_ = std::make_unique<MainLoopThread>();
    master_ = std::make_unique<testbed::MasterServer>(*authority_, directory_, MasterOptions());
    ASSERT_TRUE(master_->Start());
    PointSettingsAt(master_->Port(), master_->PortAlt());
  }

  void TearDown() override {
    for (auto& session : sessions_) session->Terminate();
    // Every session is destroyed before the test ends: the last reference
    // may be a task on the session's own loop or a connection attempt.
    const size_t count = sessions_.size();
    const size_t destructed = LogCapture::Get().Find("' destructed.").size();
    sessions_.clear();
    EXPECT_TRUE(LogCapture::Get().WaitFor("' destructed.", destructed + count, kWait));
    if (master_) master_->Stop();
    main_.reset();
    SSL::SetRootCA(rootCA_);
    Session::Host::Set(nullptr);
    Session::Host::Get()->SetUpgradeRequired(false);
    TestRoot::TearDown();
  }

  // Replaces the test master (same directory and authority) by one with
  // other options.
  void RestartMaster(testbed::MasterServer::Options options) {
    master_->Stop();
    master_ = std::make_unique<testbed::MasterServer>(*authority_, directory_, options);
    ASSERT_TRUE(master_->Start());
    PointSettingsAt(master_->Port(), master_->PortAlt());
  }

  static void PointSettingsAt(int port, int portAlt) {
    Settings::Global::Set("server_host", "localhost", true);
    Settings::Global::Set("server_port", std::to_string(port), true);
    Settings::Global::Set("server_port_alt", std::to_string(portAlt), true);
    // The UDP path's probe server and decoy stay on loopback.
    Settings::Global::Set(Net::NATT::kProbeHostSetting, "127.0.0.1", true);
    Settings::Global::Set(Net::NATT::kDecoySetting, "127.0.0.3", true);
  }

  // The test master's options with the fixture's ping unit.
  static testbed::MasterServer::Options MasterOptions() {
    testbed::MasterServer::Options options;
    options.pingUnitMs = kPingUnitMs;
    return options;
  }

  static SessionImpl::Options FastOptions() {
    SessionImpl::Options options;
    options.second_ms = kSecondMs;
    options.login_watchdog_ms = 60000;
    options.renewal_request_delay_ms = 10;
    options.renewal_recheck_ms = 100;
    options.channel.ping_unit_ms = kPingUnitMs;
    // Peer links only on loopback.
    options.connector.ipv4Host = "127.0.0.1";
    options.connector.ipv6Host = "::1";
    options.connector.puncher.probe.host = "127.0.0.1";
    options.connector.puncher.decoy = "127.0.0.3";
    // Not the process's interface monitor and port mapper: they would read
    // this machine's interfaces and search its gateways.
    options.network = Session::Network::None();
    return options;
  }

  Computer AddComputer(const std::string& email, const testbed::Authority::NodeProfile& profile = {},
                       const std::string& kind = std::string()) {
    Computer computer;
    std::optional<testbed::Account> account = directory_.FindAccountByEmail(email);
    computer.uid = account ? account->uid : directory_.AddAccount(email);
    computer.nid = directory_.AddNode(computer.uid);
    computer.hid = "5C2D7A3E-0000-4000-8000-000000" + computer.nid;
    computer.identity = master_->IssueNodeIdentity(computer.nid, computer.hid, profile);
    computer.user = std::make_shared<Settings::UserImpl>(TestName() + "-" + computer.nid, email);
    computer.user->SetIdent(computer.identity.identity);
    computer.user->SetKind(kind);
    computer.user->Save();
    return computer;
  }

  std::shared_ptr<SessionImpl> StartSession(const Computer& computer, const SessionImpl::Options& options) {
    auto session = SessionImpl::Create(computer.user, logouts_.Callback(), options);
    if (session) sessions_.push_back(session);
    return session;
  }
  std::shared_ptr<SessionImpl> StartSession(const Computer& computer) { return StartSession(computer, FastOptions()); }

  // Waits until sessions of that e-mail were activated `count` times in all.
  static bool WaitActivated(const std::string& email, size_t count = 1) {
    return LogCapture::Get().WaitFor("Session '" + email + "' activated.", count, kWait);
  }

  // The session's loop has run everything queued before the call.
  static void Settle(const std::shared_ptr<SessionImpl>& session) {
    session->GetWorkLoop()->PerformSync([] {});
  }

  std::unique_ptr<testbed::Authority> authority_;
  testbed::Directory directory_;
  std::unique_ptr<testbed::MasterServer> master_;
  LogoutRecorder logouts_;
  std::vector<std::shared_ptr<SessionImpl>> sessions_;
  std::unique_ptr<MainLoopThread> main_;
  std::string rootCA_;
};

}  // namespace nexalis::Testing
