// Test support: a node-table delegate that writes down every report in call
// order, in a short text form, and answers the table's questions about
// local connections from sets the test fills.
#pragma once

#include <json/json.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/settings/UserImpl.h"
#include "daemon/account/NodesManager.h"

namespace nexalis::Testing {

class NodesDelegate : public Session::NodesManager::Delegate {
 public:
  explicit NodesDelegate(std::string ownNid) : ownNid_(std::move(ownNid)) {}
  // Waits for the questions of WatchLocks, so the watched table must still
  // exist: declare the delegate after the table.
  ~NodesDelegate() override {
    for (std::future<void>& asked : questions_) asked.wait();
  }

  // One-line JSON text, members in key order.
  static std::string Compact(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, value);
  }

  Session::InfoRecord GetSessionInfo() override {
    Session::InfoRecord info;
    info.nodeId = ownNid_;
    return info;
  }
  Core::WorkLoop::Ptr GetWorkLoop() override { return nullptr; }
  SSL::Context GetSSLContext() override { return {}; }
  std::string GetNodeId() override { return ownNid_; }
  std::string GetSessionName() override { return "nodes-test"; }
  Settings::User::Ptr GetUserSettings() override { return user; }

  void NodesManagerUpdatedNodeStatus(const std::string& nid, const std::string& status) override {
    Note("status " + nid + " " + status, false);
  }
  void NodesManagerUpdatedNodeDevices(const std::string& nid, const Json::Value& node) override {
    Note("devices " + nid + " " + Compact(node), false);
  }
  void NodesManagerUpdatedDeviceVisibility(const std::string& nid, const std::string& devid, bool visible) override {
    Note("device " + nid + " " + devid + (visible ? " visible" : " invisible"), false);
  }
  void NodesManagerUpdatedNodeVisibility(const std::string& nid, bool visible, bool report) override {
    Note("node " + nid + (visible ? " visible" : " invisible") + (report ? " report" : ""), false);
  }
  void NodesManagerUpdatedConnectionStatus(const std::string& cid, const std::string& nidServer,
                                           const std::string& devid, const std::string& status,
                                           bool restore) override {
    Note("conn " + cid + " " + nidServer + " " + devid + " " + status + (restore ? " restore" : ""), false);
  }
  bool NodesManagerUpdatesConnectionMasterInfo(const std::string& cid, const Json::Value& info) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      masterInfo[cid] = info;
    }
    Note("master " + cid, true);
    return true;
  }
  void NodesManagerUpdatedInviteStatus(const std::string& nid, const std::string& devid, const std::string& email,
                                       const std::string& status) override {
    Note("invite " + nid + " " + devid + " " + email + " " + status, true);
  }
  void NodesManagerDisablesDeviceReconnect(const std::string& devid, const std::string& nid) override {
    Note("disable " + nid + " " + devid, false);
  }
  bool NodesManagerChecksConnectionReconnecting(const std::string& cid) override {
    std::lock_guard<std::mutex> lock(mutex_);
    return reconnecting.count(cid) != 0;
  }
  bool NodesManagerChecksConnectionActive(const std::string& cid) override {
    std::lock_guard<std::mutex> lock(mutex_);
    return active.count(cid) != 0;
  }
  bool NodesManagerWantsConnectionTransportState(const std::string& cid) override {
    std::lock_guard<std::mutex> lock(mutex_);
    return reconnectEnabled.count(cid) != 0;
  }
  void NodesManagerSetsConnectionAttributes(const std::string& cid, const Json::Value& device) override {
    Note("attributes " + cid + " " + Compact(device), true);
  }
  void NodesManagerAcceptsInvite(const std::string& invid) override { Note("accept " + invid, true); }

  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  // The events noted so far, forgotten.
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::move(events_);
  }
  // Events whose text starts with the prefix, in order.
  std::vector<std::string> Of(const std::string& prefix) {
    std::vector<std::string> found;
    for (const std::string& event : Events()) {
      if (event.compare(0, prefix.size(), prefix) == 0) found.push_back(event);
    }
    return found;
  }

  // When set, every report checks whether the table's mutex is held while
  // it is made, asking the table from another thread: a report made
  // without the mutex must see that question answered; one made with it
  // must not see it answered while it runs. Violations are collected.
  void WatchLocks(Session::NodesManager* table) { watched_ = table; }
  std::vector<std::string> LockFaults() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lockFaults_;
  }

  Settings::User::Ptr user = std::make_shared<Settings::UserImpl>("nodes-test", "me@example.test", Json::Value());
  std::set<std::string> reconnecting;      // connections whose transport waits for a new link
  std::set<std::string> active;            // local connections that exist and are not being removed
  std::set<std::string> reconnectEnabled;  // connections whose transport has reconnection on
  Json::Value masterInfo{Json::objectValue};

 private:
  // A question from another thread answered within this bound means the
  // mutex was free; a question still waiting after the short bound means it
  // was held. Neither bound decides a pass on its own: a free mutex is
  // taken in far less than the long bound, and a held one is never taken.
  static constexpr auto kFreeBound = std::chrono::seconds(20);
  static constexpr auto kHeldBound = std::chrono::milliseconds(100);

  void Note(const std::string& event, bool expectLocked) {
    if (watched_ != nullptr) {
      Session::NodesManager* table = watched_;
      auto asked = std::async(std::launch::async, [table] { table->GetConnectionIds(); });
      const bool answered = asked.wait_for(expectLocked ? kHeldBound : kFreeBound) == std::future_status::ready;
      if (answered == expectLocked) {
        std::lock_guard<std::mutex> lock(mutex_);
        lockFaults_.push_back(event + (expectLocked ? ": made without the mutex" : ": made with the mutex held"));
      }
      // The question finishes once the table lets the mutex go: it is kept
      // until then (waiting for it here would wait for this very call).
      std::lock_guard<std::mutex> lock(mutex_);
      questions_.push_back(std::move(asked));
    }
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(event);
  }

  const std::string ownNid_;
  Session::NodesManager* watched_ = nullptr;
  std::mutex mutex_;
  std::vector<std::string> events_;
  std::vector<std::string> lockFaults_;
  std::vector<std::future<void>> questions_;
};

}  // namespace nexalis::Testing
