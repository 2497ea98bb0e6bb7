// Test support for the application model: a fresh model, a bridge over a
// fake library and a hand-driven main queue, with the model's event feed as
// the bridge's delegate. Recorded event streams (JSON arrays of events as the
// control library delivers them) go through the bridge's own handler table
// into the feed, then into the model, as in the application.
#pragma once

#include <gtest/gtest.h>
#include <json/value.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "gui/bridge/NexalisDll.h"
#include "gui/model/Device.h"
#include "gui/model/Model.h"
#include "gui/model/ModelEventFeed.h"
#include "gui/model/Node.h"
#include "gui/rx/MainQueue.h"
#include "gui/testing/FakeNxApi.h"
#include "gui/testing/ManualMainQueue.h"
#include "gui/testing/TestClock.h"
#include "tests/support/Json.h"

namespace nexalis::gui::Testing {

// Records what the feed asks of the page side.
class RecordingPageChooser : public PageChooser {
 public:
  void showPageAfterSplash() override { calls.push_back("showPageAfterSplash"); }
  void activateSplash() override { calls.push_back("activateSplash"); }
  void activateUpgrade() override { calls.push_back("activateUpgrade"); }
  void activateNoDaemon() override { calls.push_back("activateNoDaemon"); }
  bool isSplashPageSelected() const override { return splashSelected; }
  void updateBanners(const Json::Value* banners) override {
    calls.push_back("updateBanners");
    lastBanners = banners != nullptr ? *banners : Json::Value();
  }
  void notifyCommandError(const std::string& message) override { notices.push_back(message); }

  std::vector<std::string> calls;
  std::vector<std::string> notices;
  Json::Value lastBanners;
  bool splashSelected = false;
};

// A fresh model on a hand-driven main queue and a test clock, fed by a
// started bridge over a fake library.
class ModelHarness {
 public:
  ModelHarness()
      : installQueue_(queue),
        installClock_(clock),
        feed(std::make_shared<ModelEventFeed>(&pages)),
        bridge(fake.api(), &queue) {
    bridge.startWithDelegate(feed);
    model().setBridge(&bridge);
  }
  ~ModelHarness() { queue.runPending(); }

  Model& model() { return scoped_.get(); }

  // Hands the events to the bridge as one batch and runs their handlers.
  void replay(const Json::Value& events) {
    bridge.handleEvents(events.isArray() ? events : ArrayOf(events));
    bridge.waitForEventsQueue();
    queue.runPending();
  }
  void replayText(const std::string& json) { replay(nexalis::Testing::ParseJson(json)); }

  // A "computer_changed" event with this "comp_info".
  void report(const std::string& compInfoJson) {
    Json::Value event(Json::objectValue);
    event["event"] = "computer_changed";
    event["comp_info"] = nexalis::Testing::ParseJson(compInfoJson);
    replay(event);
  }

  // The listed devices as "<node id>/<device id>".
  std::vector<std::string> shared() {
    std::vector<std::string> ids;
    for (const auto& device : model().sharedDevices.get()) {
      std::shared_ptr<Node> node = device->node.lock();
      ids.push_back((node ? node->id() : std::string("<nil>")) + "/" + device->id);
    }
    return ids;
  }

  // The listed device of that node and id, or none.
  std::shared_ptr<Device> device(const std::string& nodeId, const std::string& deviceId) {
    auto stored = model().nodes.find(nodeId);
    if (stored == model().nodes.end()) return nullptr;
    for (const auto& device : stored->second->devices.get()) {
      if (device->id == deviceId) return device;
    }
    return nullptr;
  }

  ManualMainQueue queue;
  TestClock clock;

 private:
  static Json::Value ArrayOf(const Json::Value& event) {
    Json::Value array(Json::arrayValue);
    array.append(event);
    return array;
  }

  rx::ScopedMainQueue installQueue_;
  rx::ScopedClock installClock_;
  ScopedModel scoped_;

 public:
  FakeNxApi fake;
  RecordingPageChooser pages;
  std::shared_ptr<ModelEventFeed> feed;
  NexalisDll bridge;
};

// The JSON array of a recorded event stream file.
inline Json::Value LoadEventStream(const std::string& path) {
  std::ifstream file(path);
  EXPECT_TRUE(file.good()) << path;
  std::stringstream text;
  text << file.rdbuf();
  return nexalis::Testing::ParseJson(text.str());
}

}  // namespace nexalis::gui::Testing
