// The controller and its model against the real daemons (testbed/daemons):
// two computers of one account with the test master server, each daemon on
// its own system root, everything on loopback.
//
//   controller (this process, settings pointed at computer x)
//      --TCP 127.0.0.1, TLS (ADH)--> daemon x <--master, peer link--> daemon y
//   raw control client (this process) --> daemon x: what the daemon says
//
// Computer a has a simulated dongle on its bus, shared with the account, so
// that both trees hold a device. For each computer: the pipe reaches
// "connected"; the model's own tree is
// what the daemon's "get_local_list_dev" answer gives (OldFormatNodeInfo,
// with the local computer's marks); the other computer's tree arrives as the
// daemon notifies it; and a command sent by the library is answered under
// its tag. The daemon's state may change meanwhile (its external address
// is confirmed after the start), so each comparison is made again with the
// daemon's latest word until both agree or the bound passes.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "control/CommandManager.h"
#include "control/Converters.h"
#include "control/DllController.h"
#include "control/DllModel.h"
#include "control/JsonValueText.h"
#include "testbed/control/RawControlClient.h"
#include "testbed/daemons/Daemons.h"
#include "tests/support/Eventually.h"

namespace nexalis::control {
namespace {

using testbed::Daemons;
using testbed::RawControlClient;
using testbed::ScopedDaemonEndpoint;

constexpr auto kBound = std::chrono::seconds(30);        // a wait that fails the test, not a timing
constexpr auto kRecheck = std::chrono::milliseconds(20);  // between comparisons with the daemon's latest word
constexpr int kDonglePort = 1;                            // a bus port of computer a

// The members the model adds to this computer's tree.
constexpr const char* kLocalMarks[] = {"local", "status", "external_ip"};

bool Eventually(const std::function<bool()>& condition) { return Testing::Eventually(condition, kBound, kRecheck); }

// A tree as the model keeps it: the outward form without "tag". Trees are
// compared as texts: the library and the raw client read numbers into
// different JSON types (signed and unsigned) of the same value.
Json::Value Stored(const Json::Value& daemonNode) {
  Json::Value tree = OldFormatNodeInfo(daemonNode);
  tree.removeMember("tag");
  return tree;
}

Json::Value LocalList(RawControlClient& raw) {
  Json::Value list;
  list["cmd"] = "get_local_list_dev";
  std::string error;
  return raw.Ask(list, &error);
}

// "get_local_list_dev" sent by the library under the manager's tag; keeps
// the tag it was composed with and the answer.
class ListProbe : public CCommandWithManager {
 public:
  using CCommandWithManager::CCommandWithManager;
  Json::Value ComposeCommand(const std::string& tag) override {
    std::lock_guard<std::mutex> lock(mutex_);
    tag_ = tag;
    Json::Value message(Json::objectValue);
    message["cmd"] = "get_local_list_dev";
    message["tag"] = tag;
    return message;
  }
  void OnAnswer(const JSON::Connection::Ptr&, const Json::Value& message) override {
    std::lock_guard<std::mutex> lock(mutex_);
    answer_ = message;
  }
  std::string Tag() {
    std::lock_guard<std::mutex> lock(mutex_);
    return tag_;
  }
  Json::Value Answer() {
    std::lock_guard<std::mutex> lock(mutex_);
    return answer_;
  }

 private:
  std::mutex mutex_;
  std::string tag_;
  Json::Value answer_;
};

class DllControllerDaemonsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (geteuid() != 0 || !Daemons::DaemonBuilt()) return;
    Daemons::Options options;
    options.computers = 2;
    daemons_ = Daemons::Start(options, &startError_).release();
    if (daemons_ != nullptr && !PlugAndShareADongle()) {
      delete daemons_;
      daemons_ = nullptr;
    }
  }

  // A dongle on computer a's bus, once a's daemon lists it, shared with
  // the account.
  static bool PlugAndShareADongle() { return !daemons_->PlugAndShareDongle(0, kDonglePort, &startError_).empty(); }

  static void TearDownTestSuite() {
    if (daemons_ == nullptr) return;
    std::string error;
    EXPECT_TRUE(daemons_->Unplug(0, kDonglePort, &error)) << error;
    EXPECT_TRUE(daemons_->Stop(&error)) << error;
    delete daemons_;
    daemons_ = nullptr;
  }

  void SetUp() override {
    if (!Daemons::DaemonBuilt()) GTEST_SKIP() << "the daemon program is not built in this tree";
    if (geteuid() != 0) GTEST_SKIP() << "the daemon runs only as root";
    ASSERT_NE(daemons_, nullptr) << startError_;
  }

  static std::unique_ptr<RawControlClient> RawClient(const Daemons::Computer& computer) {
    RawControlClient::Options options;
    options.port = std::to_string(computer.guiPort);
    options.bound = kBound;
    std::string error;
    std::unique_ptr<RawControlClient> client = RawControlClient::Connect(options, &error);
    EXPECT_NE(client, nullptr) << computer.hostName << ": " << error;
    return client;
  }

  static Daemons* daemons_;
  static std::string startError_;
};

Daemons* DllControllerDaemonsTest::daemons_ = nullptr;
std::string DllControllerDaemonsTest::startError_;

TEST_F(DllControllerDaemonsTest, TheModelHoldsWhatEachDaemonSaysAndACommandIsAnsweredUnderItsTag) {
  for (const auto& [self, other] : {std::pair{0, 1}, std::pair{1, 0}}) {
    const Daemons::Computer& computer = daemons_->At(self);
    const Daemons::Computer& remote = daemons_->At(other);
    SCOPED_TRACE(computer.hostName);
    std::unique_ptr<RawControlClient> raw = RawClient(computer);
    ASSERT_NE(raw, nullptr);

    ScopedDaemonEndpoint pointed(computer, ScopedDaemonEndpoint::Scope::kAnyUser);
    ASSERT_EQ(pointed.Error(), "");
    CDllController::Ptr controller = CDllController::Create();
    CDllModel::Ptr model = CDllModel::Create();
    controller->SetModel(model);
    controller->Start();

    EXPECT_TRUE(Eventually([&] {
      return controller->GetPipeState() == CDllController::EPS_connected &&
             model->GetDaemonStatusAsJsonValue()["pipe"].asString() == "connected";
    })) << "pipe state " << controller->GetPipeState() << ", status "
        << JSON::ValueToString(model->GetDaemonStatusAsJsonValue());

    // This computer's tree: the daemon's answer in the outward form, with
    // the local computer's marks.
    Json::Value expected;
    Json::Value local;
    const bool same = Eventually([&] {
      const Json::Value answer = LocalList(*raw);
      if (answer["err"].asString() != "OK") return false;
      expected = Stored(answer);
      local = model->GetNodeTreeAsJsonValue(computer.nid);
      Json::Value unmarked = local;
      for (const char* mark : kLocalMarks) unmarked.removeMember(mark);
      return JSON::ValueToString(unmarked) == JSON::ValueToString(expected);
    });
    EXPECT_TRUE(same) << "model:\n" << local.toStyledString() << "daemon:\n" << expected.toStyledString();
    EXPECT_EQ(model->GetLocalNodeId(), computer.nid);
    EXPECT_EQ(local["local"], true);
    EXPECT_EQ(local["status"], "online");
    EXPECT_EQ(local["id_comp"], computer.nid) << local.toStyledString();
    // a's tree holds the dongle, b's none.
    EXPECT_EQ(local["devices"].size(), self == 0 ? 1u : 0u) << local.toStyledString();

    // The other computer's tree, as the daemon last notified it.
    Json::Value notified;
    Json::Value held;
    const bool arrived = Eventually([&] {
      for (const Json::Value& push : raw->Pushes()) {
        if (push["cmd"].asString() == "notify_list_devs" && push["nid"].asString() == remote.nid) notified = push;
      }
      held = model->GetNodeTreeAsJsonValue(remote.nid);
      return notified.isObject() && JSON::ValueToString(held) == JSON::ValueToString(Stored(notified));
    });
    EXPECT_TRUE(arrived) << "model:\n" << held.toStyledString() << "daemon:\n" << Stored(notified).toStyledString();
    EXPECT_EQ(held["id_comp"], remote.nid) << held.toStyledString();
    // a's shared dongle reaches b's model.
    EXPECT_EQ(held["devices"].size(), other == 0 ? 1u : 0u) << held.toStyledString();

    // A command of the library's, under the manager's tag for this node.
    CCommandManager::Ptr manager = controller->GetCommandManager();
    ASSERT_NE(manager, nullptr);
    auto probe = std::make_shared<ListProbe>(manager.get());
    manager->SendCommand(controller->GetPipe(), probe, 0);
    EXPECT_TRUE(Eventually([&] { return probe->Answer().isObject(); })) << "tag " << probe->Tag();
    const Json::Value answer = probe->Answer();
    EXPECT_EQ(probe->Tag().rfind("gui-" + computer.nid + "-", 0), 0u) << probe->Tag();
    EXPECT_EQ(answer["tag"].asString(), probe->Tag());
    EXPECT_EQ(answer["err"].asString(), "OK");
    EXPECT_EQ(answer["nid"].asString(), computer.nid);
    EXPECT_FALSE(manager->IsWaiting(probe->Tag()));

    controller->Stop();
  }
}

}  // namespace
}  // namespace nexalis::control
