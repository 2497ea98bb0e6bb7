// Test support for the application's core against the real system: two
// computers of one account (testbed/daemons: the test master server and two
// daemons, everything on loopback), and on computer a's bus a simulated
// dongle that a raw control client shared with the account:
//
//   daemon b <--master, peer link--> daemon a (simulated dongle, shared)
//   raw control client (this process) --> daemon a: lists and shares
//
// A test suite derives its fixture from SharedDongleDaemonsTest: the
// daemons start once for the suite and end with it; each test is skipped
// where the daemon cannot run (not built in this tree, not root). Programs
// using it link testbed_daemons.
#pragma once

#include <gtest/gtest.h>
#include <json/value.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gui/rx/Signal.h"
#include "testbed/control/RawControlClient.h"
#include "testbed/daemons/Daemons.h"
#include "tests/support/Eventually.h"

namespace nexalis::gui::Testing {

// A wait that fails the test, not a timing.
constexpr std::chrono::milliseconds kDaemonsBound = std::chrono::seconds(60);
// Between looks at state that no event announces.
constexpr std::chrono::milliseconds kDaemonsRecheck = std::chrono::milliseconds(20);

// The simulated dongle's id in a daemon's "devs" (the answer of
// "get_local_list_dev"); empty when none.
inline std::string DongleOf(const Json::Value& node) { return testbed::Daemons::DongleOf(node); }

// What a command signal delivered, filled on the thread that delivers it;
// a test waits for its end.
struct CommandOutcome {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Json::Value> values;
  std::vector<rx::Error> errors;
  bool completed = false;

  // Subscribes a new outcome to the signal (on the caller's thread).
  static std::shared_ptr<CommandOutcome> Record(const rx::Signal<Json::Value>& signal, rx::Disposable& subscription) {
    auto outcome = std::make_shared<CommandOutcome>();
    subscription = signal.subscribe(
        [outcome](const Json::Value& value) {
          std::lock_guard<std::mutex> lock(outcome->mutex);
          outcome->values.push_back(value);
        },
        [outcome](const rx::Error& error) {
          std::lock_guard<std::mutex> lock(outcome->mutex);
          outcome->errors.push_back(error);
          outcome->changed.notify_all();
        },
        [outcome] {
          std::lock_guard<std::mutex> lock(outcome->mutex);
          outcome->completed = true;
          outcome->changed.notify_all();
        });
    return outcome;
  }

  // Whether the signal completed or failed within the bound.
  bool Ended() {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, kDaemonsBound, [&] { return completed || !errors.empty(); });
  }
};

class SharedDongleDaemonsTest : public ::testing::Test {
 protected:
  static constexpr size_t kA = 0;        // the computer with the dongle
  static constexpr size_t kB = 1;        // the other computer of the account
  static constexpr int kDonglePort = 1;  // a bus port of computer a

  static void SetUpTestSuite() {
    if (geteuid() != 0 || !testbed::Daemons::DaemonBuilt()) return;
    startError_.clear();
    testbed::Daemons::Options options;
    options.computers = 2;
    options.bound = kDaemonsBound;
    daemons_ = testbed::Daemons::Start(options, &startError_).release();
    if (daemons_ != nullptr && !PlugAndShareADongle()) {
      std::string ignored;
      daemons_->Stop(&ignored);
      delete daemons_;
      daemons_ = nullptr;
    }
  }

  static void TearDownTestSuite() {
    if (daemons_ == nullptr) return;
    std::string error;
    EXPECT_TRUE(daemons_->Unplug(kA, kDonglePort, &error)) << error;
    EXPECT_TRUE(daemons_->Stop(&error)) << error;
    delete daemons_;
    daemons_ = nullptr;
    dongle_.clear();
    dongleEntry_ = Json::Value();
  }

  void SetUp() override {
    if (!testbed::Daemons::DaemonBuilt()) GTEST_SKIP() << "the daemon program is not built in this tree";
    if (geteuid() != 0) GTEST_SKIP() << "the daemon runs only as root";
    ASSERT_NE(daemons_, nullptr) << startError_;
  }

  static testbed::Daemons& System() { return *daemons_; }
  // The dongle's id, and its entry in computer a's "devs" once shared.
  static const std::string& Dongle() { return dongle_; }
  static const Json::Value& DongleEntry() { return dongleEntry_; }

  // A raw control client of that computer's daemon; null with the reason.
  static std::unique_ptr<testbed::RawControlClient> RawClient(size_t computer, std::string* error) {
    testbed::RawControlClient::Options options;
    options.port = std::to_string(daemons_->At(computer).guiPort);
    options.bound = kDaemonsBound;
    return testbed::RawControlClient::Connect(options, error);
  }

 private:
  // A dongle on computer a's bus, once a's daemon lists it, shared with the
  // account.
  static bool PlugAndShareADongle() {
    dongle_ = daemons_->PlugAndShareDongle(kA, kDonglePort, &startError_);
    if (dongle_.empty()) return false;
    std::unique_ptr<testbed::RawControlClient> raw = RawClient(kA, &startError_);
    if (!raw) return false;
    Json::Value list;
    list["cmd"] = "get_local_list_dev";
    std::string error;
    dongleEntry_ = raw->Ask(list, &error)["devs"][dongle_];
    if (!dongleEntry_.isObject()) {
      startError_ = "computer a's daemon no longer lists the dongle " + dongle_ + ": " + error;
      return false;
    }
    return true;
  }

  static inline testbed::Daemons* daemons_ = nullptr;
  static inline std::string startError_;
  static inline std::string dongle_;
  static inline Json::Value dongleEntry_;
};

}  // namespace nexalis::gui::Testing
