// The bridge over the real control library (libnx.so, through RealNxApi)
// against real daemons (testbed/daemons): two computers of one account with
// the test master server, everything on loopback.
//
//   NexalisDll (this process, main queue on a thread of its own)
//      --libnx.so, settings pointed at computer b--> daemon b
//   daemon b <--master, peer link--> daemon a (simulated dongle, shared)
//   raw control client (this process) --> daemon a: plugs and shares
//
// Computer a has a simulated dongle on its bus, shared with the account.
// Computer b's bridge is started with a recording delegate: on its main
// thread it receives "status_changed" with the pipe connected and a
// "computer_changed" whose computer object lists a's dongle, and a command
// issued through a command signal (disconnecting a connection that never
// was) finishes with the master's refusal as its value, its message handed
// to the delegate first.
#include <errno.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "gui/bridge/NexalisDll.h"
#include "gui/bridge/RealNxApi.h"
#include "gui/bridge/Vocabulary.h"
#include "gui/rx/ThreadMainQueue.h"
#include "gui/testing/SharedDongleDaemons.h"
#include "testbed/daemons/Daemons.h"

namespace nexalis::gui {
namespace {

using testbed::Daemons;
using testbed::ScopedDaemonEndpoint;
using Testing::kDaemonsBound;

constexpr char kUnknownConnection[] = "999999";  // a connection id that never was

// Whether a computer object of "computer_changed" lists the simulated
// dongle under that id.
bool ListsDongle(const Json::Value& compInfo, const std::string& devid) {
  if (!compInfo.isObject()) return false;
  const Json::Value& devices = compInfo[NexalisKey_CompInfo_Devices];
  if (!devices.isArray()) return false;
  for (const Json::Value& device : devices) {
    const Json::Value& usb = device[NexalisKey_Device_UsbInfo];
    if (device[NexalisKey_Device_IdDevice].asString() == devid &&
        usb[NexalisKey_Usb_IdVendor].asInt() == Daemons::kSimVendor &&
        usb[NexalisKey_Usb_IdProduct].asInt() == Daemons::kDongleProduct) {
      return true;
    }
  }
  return false;
}

// The delegate calls as they arrive, from the bridge's main thread.
class RecordingDelegate : public NexalisDllDelegate {
 public:
  explicit RecordingDelegate(const rx::MainQueue& queue) : queue_(queue) {}

  void nexalisLoginRequired(NexalisDll&, const Json::Value&) override { record("loginRequired", Json::Value()); }
  void nexalisService(NexalisDll&, const Json::Value& status) override { record("service", status); }
  void nexalisComputer(NexalisDll&, const Json::Value& compInfo) override { record("computer", compInfo); }
  void nexalisEmailVersionNick(NexalisDll&, const Json::Value& email, const Json::Value&, const Json::Value&) override {
    record("emailVersionNick", email);
  }
  void nexalisConnection(NexalisDll&, const Json::Value& event) override { record("connection", event); }
  void nexalisBanners(NexalisDll&, const Json::Value& banners) override { record("banners", banners); }
  void nexalisTeamInfo(NexalisDll&, const Json::Value& teamInfo) override { record("teamInfo", teamInfo); }
  void nexalisBwList(NexalisDll&, const Json::Value& multiconn) override { record("bwList", multiconn); }
  void nexalisCmdErrMsg(NexalisDll&, const std::string& message) override { record("cmdErrMsg", Json::Value(message)); }

  // Waits until a call of that method matches; false when none came within
  // the bound.
  bool WaitFor(const std::string& method, const std::function<bool(const Json::Value&)>& match) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kDaemonsBound, [&] {
      for (const auto& [name, argument] : calls_) {
        if (name == method && match(argument)) return true;
      }
      return false;
    });
  }
  bool AllOnMainThread() {
    std::lock_guard<std::mutex> lock(mutex_);
    return allOnMain_;
  }
  std::string All() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string text;
    for (const auto& [name, argument] : calls_) text += name + " " + argument.toStyledString();
    return text;
  }

 private:
  void record(const char* method, const Json::Value& argument) {
    std::lock_guard<std::mutex> lock(mutex_);
    allOnMain_ = allOnMain_ && queue_.isMainThread();
    calls_.emplace_back(method, argument);
    changed_.notify_all();
  }

  const rx::MainQueue& queue_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, Json::Value>> calls_;
  bool allOnMain_ = true;
};

class NexalisDllDaemonsTest : public Testing::SharedDongleDaemonsTest {};

TEST_F(NexalisDllDaemonsTest, TheBridgeOverTheRealLibraryShowsTheOtherComputersDongleAndFinishesACommand) {
  const Daemons::Computer& a = System().At(kA);
  const Daemons::Computer& b = System().At(kB);
  // The control library in libnx.so reads its settings in the domain named
  // after this program, as the test's own settings store does.
  ScopedDaemonEndpoint pointed(b, ScopedDaemonEndpoint::Scope::kAnyUser, program_invocation_short_name);
  ASSERT_EQ(pointed.Error(), "");

  rx::ThreadMainQueue mainQueue;
  auto delegate = std::make_shared<RecordingDelegate>(mainQueue);
  {
    // The bridge lives on its main thread: made and ended there, so no
    // handler it queued runs while it ends.
    std::optional<NexalisDll> made;
    mainQueue.sync([&] { made.emplace(RealNxApi(), &mainQueue); });
    NexalisDll& bridge = *made;
    RealNxApi().InitNexalisLib();
    // The library ends before the bridge, also when an assertion ends the test.
    struct End {
      std::optional<NexalisDll>& bridge;
      rx::ThreadMainQueue& mainQueue;
      ~End() {
        bridge->stop();
        mainQueue.sync([&] { bridge.reset(); });
      }
    } end{made, mainQueue};
    mainQueue.sync([&] { bridge.startWithDelegate(delegate); });

    EXPECT_TRUE(delegate->WaitFor("service", [](const Json::Value& status) {
      return status.isObject() && status[NexalisKey_Status_Pipe].asString() == NexalisValue_StatusPipe_Connected;
    })) << delegate->All();
    EXPECT_TRUE(delegate->WaitFor("computer",
                                  [&](const Json::Value& compInfo) {
                                    return compInfo["comp_name"].asString() == a.hostName &&
                                           ListsDongle(compInfo, Dongle());
                                  }))
        << "no computer_changed of " << a.hostName << " listing " << Dongle() << ":\n"
        << delegate->All();

    // A command through a command signal: issued on the main thread, finished
    // by the library's "command_result" with the daemon's result.
    std::shared_ptr<Testing::CommandOutcome> outcome;
    rx::Disposable subscription;
    mainQueue.sync([&] { outcome = Testing::CommandOutcome::Record(bridge.disconnect(kUnknownConnection), subscription); });
    {
      ASSERT_TRUE(outcome->Ended());
      std::unique_lock<std::mutex> lock(outcome->mutex);
      ASSERT_TRUE(outcome->errors.empty()) << outcome->errors[0].domain;
      ASSERT_EQ(outcome->values.size(), 1u);
      // The master's refusal carries a message: it went to the delegate, and
      // the signal's value has the bridge's word for such a failure.
      const Json::Value& result = outcome->values[0];
      EXPECT_EQ(result[NexalisKey_CmdResult_Error].asString(), NexalisError_Errmsg) << result.toStyledString();
      const std::string message = result[NexalisKey_Event_Errmsg].asString();
      EXPECT_NE(message.find("no_connection_id"), std::string::npos) << result.toStyledString();
      EXPECT_TRUE(delegate->WaitFor("cmdErrMsg", [&](const Json::Value& text) { return text == message; }))
          << delegate->All();
    }
    EXPECT_TRUE(delegate->AllOnMainThread());
    mainQueue.sync([&] { subscription.dispose(); });
  }
}

}  // namespace
}  // namespace nexalis::gui
