// The application's model fed by the bridge over the real control library
// (libnx.so, through RealNxApi) against real daemons (testbed/daemons): two
// computers of one account with the test master server, on loopback.
//
//   Model <-- ModelEventFeed <-- NexalisDll (this process, main queue on a
//      thread of its own) --libnx.so, settings pointed at computer b--> daemon b
//   daemon b <--master, peer link--> daemon a (simulated dongle, shared)
//
// Computer a shares a simulated dongle with the account. What computer b's
// devices page would show is read from b's model: a's computer with the
// dongle, the dongle in the shared list as a's daemon reports it, available
// and offered for connecting; once connected through the bridge, its
// connection with b on its status line and the offer to disconnect; once
// disconnected, offered again. Everything touching the model runs on the
// main queue's thread.
#include <errno.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "gui/bridge/NexalisDll.h"
#include "gui/bridge/RealNxApi.h"
#include "gui/model/Connection.h"
#include "gui/model/Device.h"
#include "gui/model/Model.h"
#include "gui/model/ModelEventFeed.h"
#include "gui/model/Node.h"
#include "gui/rx/ThreadMainQueue.h"
#include "gui/testing/DeviceRowsText.h"
#include "gui/testing/ModelTesting.h"
#include "gui/testing/SharedDongleDaemons.h"
#include "testbed/daemons/Daemons.h"
#include "tests/support/Eventually.h"

namespace nexalis::gui {
namespace {

using testbed::Daemons;
using testbed::ScopedDaemonEndpoint;
using Testing::CommandOutcome;
using Testing::kDaemonsBound;
using Testing::kDaemonsRecheck;
using Testing::RowTexts;

// What one device row shows: the status line and the child rows.
struct DeviceLook {
  std::optional<std::string> image;
  std::string text;
  std::optional<uint32_t> colour;
  std::vector<std::string> rows;

  bool operator==(const DeviceLook& other) const {
    return image == other.image && text == other.text && colour == other.colour && rows == other.rows;
  }
};

std::ostream& operator<<(std::ostream& out, const DeviceLook& look) {
  out << "{image " << look.image.value_or("<none>") << ", text \"" << look.text << "\", colour ";
  if (look.colour) {
    out << std::hex << "0x" << *look.colour << std::dec;
  } else {
    out << "<none>";
  }
  out << ", rows";
  for (const std::string& row : look.rows) out << " [" << row << "]";
  return out << "}";
}

DeviceLook LookOf(const Device& device) {
  return {device.statusImage.get(), device.statusText.get(), device.statusColor.get(), RowTexts(device)};
}

class ModelDaemonsTest : public Testing::SharedDongleDaemonsTest {
 protected:
  // Computer b's core: a fresh model installed for the test, its event feed
  // the delegate of a bridge over libnx.so pointed at b's daemon; made,
  // started and ended on the main queue's thread.
  void SetUp() override {
    SharedDongleDaemonsTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The control library in libnx.so reads its settings in the domain named
    // after this program.
    pointed_.emplace(System().At(kB), ScopedDaemonEndpoint::Scope::kAnyUser, program_invocation_short_name);
    ASSERT_EQ(pointed_->Error(), "");
    mainQueue_.sync([&] {
      model_.emplace();
      feed_ = std::make_shared<ModelEventFeed>(&pages_);
      bridge_.emplace(RealNxApi(), &mainQueue_);
      model_->get().setBridge(&*bridge_);
    });
    RealNxApi().InitNexalisLib();
    mainQueue_.sync([&] { bridge_->startWithDelegate(feed_); });
  }

  void TearDown() override {
    // The library ends first, so no event is on its way; then the bridge,
    // the feed and the model end on the main thread, where they live.
    if (bridge_) bridge_->stop();
    mainQueue_.sync([&] {
      subscriptions_.clear();
      if (model_) model_->get().setBridge(nullptr);
      bridge_.reset();
      feed_.reset();
      model_.reset();
    });
    pointed_.reset();
  }

  Model& model() { return model_->get(); }

  // Waits until the model, read on the main thread, satisfies the condition.
  bool ModelShows(const std::function<bool(Model&)>& condition) {
    return nexalis::Testing::Eventually(
        [&] {
          bool holds = false;
          mainQueue_.sync([&] { holds = condition(model()); });
          return holds;
        },
        kDaemonsBound, kDaemonsRecheck);
  }

  // The shared devices as "<node id>/<device id>", read on the main thread.
  std::vector<std::string> Shared() {
    std::vector<std::string> ids;
    mainQueue_.sync([&] {
      for (const auto& device : model().sharedDevices.get()) {
        std::shared_ptr<Node> node = device->node.lock();
        ids.push_back((node ? node->id() : std::string("<nil>")) + "/" + device->id);
      }
    });
    return ids;
  }

  // The listed device with that id of the node with that id, or none.
  static std::shared_ptr<Device> ListedDevice(Model& model, const std::string& nodeId, const std::string& deviceId) {
    for (const auto& device : model.sharedDevices.get()) {
      std::shared_ptr<Node> node = device->node.lock();
      if (node && node->id() == nodeId && device->id == deviceId) return device;
    }
    return nullptr;
  }

  // The look of a's dongle in the shared list (empty when not listed).
  DeviceLook DongleLook() {
    DeviceLook look;
    mainQueue_.sync([&] {
      if (auto dongle = ListedDevice(model(), System().At(kA).nid, Dongle())) look = LookOf(*dongle);
    });
    return look;
  }

  // Subscribes to a command signal of b's bridge on the main thread and
  // waits for its end.
  std::shared_ptr<CommandOutcome> Run(const std::function<NexalisDll::CommandSignal(NexalisDll&)>& command) {
    std::shared_ptr<CommandOutcome> outcome;
    mainQueue_.sync([&] {
      rx::Disposable subscription;
      outcome = CommandOutcome::Record(command(*model().bridge()), subscription);
      subscriptions_.push_back(std::move(subscription));
    });
    EXPECT_TRUE(outcome->Ended()) << "the command did not end";
    return outcome;
  }

  // The simulated operating system of computer b: waits until it has
  // enumerated the dongle (its host id) or until that device is gone.
  int AwaitEnumerated() {
    Json::Value wait;
    wait["op"] = "wait";
    wait["vendor"] = Daemons::kSimVendor;
    wait["product"] = Daemons::kDongleProduct;
    wait["timeout_ms"] = static_cast<Json::Int64>(kDaemonsBound.count());
    std::string error;
    const Json::Value enumerated = System().Hardware(kB, wait, &error);
    EXPECT_TRUE(enumerated.isObject()) << error;
    return enumerated["device"]["id"].asInt();
  }
  bool AwaitGone(int hostId) {
    Json::Value gone;
    gone["op"] = "wait_gone";
    gone["id"] = hostId;
    gone["timeout_ms"] = static_cast<Json::Int64>(kDaemonsBound.count());
    std::string error;
    const bool ended = System().Hardware(kB, gone, &error).isObject();
    EXPECT_TRUE(ended) << error;
    return ended;
  }

  // What a's shared, unconnected dongle shows on b: available, offered for
  // connecting, with its computer as its one user row.
  DeviceLook Available() const {
    return {std::nullopt,
            "device/status:available",
            0x7F7F7F,
            {"user:" + System().At(kA).hostName + "|userIcon|-|nomenu", "BigButtonsCell:connect,none"}};
  }

  rx::ThreadMainQueue mainQueue_;
  std::optional<ScopedDaemonEndpoint> pointed_;
  std::optional<ScopedModel> model_;
  Testing::RecordingPageChooser pages_;
  std::shared_ptr<ModelEventFeed> feed_;
  std::optional<NexalisDll> bridge_;
  std::vector<rx::ScopedDisposable> subscriptions_;
};

TEST_F(ModelDaemonsTest, TheOtherComputersSharedDongleIsListedAvailableAndOfferedForConnecting) {
  const Daemons::Computer& a = System().At(kA);
  const Daemons::Computer& b = System().At(kB);
  ASSERT_TRUE(ModelShows([&](Model& model) { return ListedDevice(model, a.nid, Dongle()) != nullptr; }))
      << "computer b's model never listed " << Dongle() << " of " << a.nid;

  mainQueue_.sync([&] {
    Model& m = model();
    // The links and the account.
    EXPECT_TRUE(m.daemonConnected);
    EXPECT_EQ(m.serverLoggedIn(), std::optional<bool>(true));
    EXPECT_EQ(m.email.get(), std::optional<std::string>(System().Email()));
    EXPECT_TRUE(m.loggedIn());

    // Both computers, b as this one.
    ASSERT_TRUE(m.localNode.get());
    EXPECT_EQ(m.localNode.get()->id(), b.nid);
    ASSERT_EQ(m.nodes.count(a.nid), 1u);
    const std::shared_ptr<Node> nodeA = m.nodes.at(a.nid);
    EXPECT_EQ(nodeA->name.get(), a.hostName);
    EXPECT_FALSE(nodeA->local());
    EXPECT_EQ(nodeA->host.get(), std::nullopt) << "a computer of this account has no owner address";

    // a's dongle: one of a's devices, the one the shared list holds, as a's
    // daemon reports it.
    const std::shared_ptr<Device> dongle = ListedDevice(m, a.nid, Dongle());
    ASSERT_TRUE(dongle);
    EXPECT_EQ(dongle->node.lock(), nodeA);
    const std::vector<std::shared_ptr<Device>>& ofA = nodeA->devices.get();
    EXPECT_NE(std::find(ofA.begin(), ofA.end(), dongle), ofA.end());
    EXPECT_EQ(dongle->status.get(), Device::online);
    EXPECT_TRUE(dongle->isShared());
    EXPECT_FALSE(dongle->multiconnect.get());
    EXPECT_TRUE(dongle->connections.empty());
    const Json::Value& info = DongleEntry()["info"];
    EXPECT_EQ(dongle->deviceName.get(), info["name"].asString()) << DongleEntry().toStyledString();
    // a gave it no name of its own: the row shows the device's.
    EXPECT_EQ(info["nick"].asString(), "") << DongleEntry().toStyledString();
    EXPECT_EQ(dongle->name(), info["name"].asString()) << DongleEntry().toStyledString();
    EXPECT_EQ(DongleEntry()["st"].asString(), Device::online);

    // Nothing of b is shared; nothing is connected.
    EXPECT_FALSE(m.canUnshareAny());
    EXPECT_FALSE(m.canDisconnectAny());
    EXPECT_TRUE(m.connections.empty());
  });
  EXPECT_EQ(Shared(), std::vector<std::string>{a.nid + "/" + Dongle()});
  EXPECT_EQ(DongleLook(), Available());
  mainQueue_.sync([&] { EXPECT_TRUE(pages_.notices.empty()); });
}

TEST_F(ModelDaemonsTest, ConnectingTheDongleShowsItsConnectionAndDisconnectingOffersItAgain) {
  const Daemons::Computer& a = System().At(kA);
  const Daemons::Computer& b = System().At(kB);
  ASSERT_TRUE(ModelShows([&](Model& model) { return ListedDevice(model, a.nid, Dongle()) != nullptr; }))
      << "computer b's model never listed " << Dongle() << " of " << a.nid;
  ASSERT_EQ(DongleLook(), Available());

  // Connect, with the stored default parameters, as the row's connect button
  // does.
  const std::shared_ptr<CommandOutcome> connected =
      Run([&](NexalisDll& bridge) { return bridge.connectDevice(Dongle(), a.nid, Json::Value(Json::objectValue)); });
  {
    std::lock_guard<std::mutex> lock(connected->mutex);
    ASSERT_TRUE(connected->errors.empty()) << connected->errors[0].domain;
    ASSERT_EQ(connected->values.size(), 1u);
    EXPECT_EQ(connected->values[0][NexalisKey_CmdResult_Error].asString(), "OK")
        << connected->values[0].toStyledString();
  }
  const int hostId = AwaitEnumerated();

  // The dongle's connection is b's, and the row says so.
  auto connectedLook = [&](const Device& dongle) {
    const auto ofB = dongle.filterConnections(Device::takesPart(b.nid));
    return !ofB.empty() && dongle.statusText.get() == Device::getConnectionStatus(*ofB[0]) &&
           dongle.statusText.get().find("device/status:connected") != std::string::npos;
  };
  ASSERT_TRUE(ModelShows([&](Model& model) {
    auto dongle = ListedDevice(model, a.nid, Dongle());
    return dongle && connectedLook(*dongle);
  })) << DongleLook();
  mainQueue_.sync([&] {
    Model& m = model();
    auto dongle = ListedDevice(m, a.nid, Dongle());
    ASSERT_TRUE(dongle);
    ASSERT_EQ(dongle->connections.size(), 1u);
    ASSERT_EQ(m.connections.count(dongle->connections[0]), 1u);
    const Connection& connection = *m.connections.at(dongle->connections[0]);
    EXPECT_EQ(connection.client(), b.nid) << connection.debugDescription();
    EXPECT_EQ(connection.status(), NexalisValue_ConnectInfoConnStatus_Done) << connection.debugDescription();
    EXPECT_EQ(connection.email(), System().Email()) << connection.debugDescription();
    EXPECT_EQ(dongle->statusText.get(), connection.netMode() + "device/status:connected");
    EXPECT_EQ(dongle->status.get(), Device::online);
    EXPECT_TRUE(m.canDisconnectAny());
  });
  const DeviceLook look = DongleLook();
  EXPECT_EQ(look, (DeviceLook{"dongle_status_connected",
                              look.text,
                              0x751DDF,
                              {"user:" + a.hostName + "|userIcon|-|nomenu", "SmallButtonsCell:disconnect,none"}}));

  // Disconnect that connection, as the row's disconnect button does.
  std::string connectionId;
  mainQueue_.sync([&] { connectionId = ListedDevice(model(), a.nid, Dongle())->connections.at(0); });
  const std::shared_ptr<CommandOutcome> disconnected =
      Run([&](NexalisDll& bridge) { return bridge.disconnect(connectionId); });
  {
    std::lock_guard<std::mutex> lock(disconnected->mutex);
    ASSERT_TRUE(disconnected->errors.empty()) << disconnected->errors[0].domain;
    ASSERT_EQ(disconnected->values.size(), 1u);
    EXPECT_EQ(disconnected->values[0][NexalisKey_CmdResult_Error].asString(), "OK")
        << disconnected->values[0].toStyledString();
  }
  AwaitGone(hostId);
  EXPECT_TRUE(ModelShows([&](Model& model) {
    auto dongle = ListedDevice(model, a.nid, Dongle());
    return dongle && LookOf(*dongle) == Available();
  })) << DongleLook();
  mainQueue_.sync([&] {
    EXPECT_FALSE(model().canDisconnectAny());
    EXPECT_TRUE(pages_.notices.empty());
  });
}

}  // namespace
}  // namespace nexalis::gui
