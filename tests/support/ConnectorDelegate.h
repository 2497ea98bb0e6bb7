// Test helper: the session's side of a peer connector, as a recorder. It
// answers the connector's questions (node id, work loop, RDP connections)
// and records every report with its thread; tests wait for reports and
// keep the transports handed over.
#pragma once

#include <json/value.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/core/WorkLoop.h"
#include "daemon/connections/DeviceConnector.h"

namespace nexalis::Testing {

// Each connector callback builds an Event with Make, fills in the arguments of that report and
// hands it to Record, which appends it to one list, wakes waiting tests and then runs the hook.
// Reports may arrive on any thread, so the list, the hook and the RDP table share one mutex. Tests
// look reports up by kind and id through WaitFor, Count or Events, while the connector's questions
// are answered from values set beforehand.
class ConnectorDelegate : public Session::DeviceConnector::Delegate {
 public:
  // Fields that a kind does not use keep their defaults: a "channel_failed" event has phase and
  // error set but a null transport, and a "udp" event has only address, port and isConnection.
  struct Event {
    std::string kind;  // "channel", "connection", "channel_failed", "connection_failed", "udp", "chat", "reconnect"
    std::string id;
    std::string phase;
    std::string devid;
    std::string key;
    int error = 0;
    Json::Value parameters;
    IO::Transport::Ptr transport;
    Session::DeviceConnector::IPv4 address{};
    uint16_t port = 0;
    bool isConnection = false;
    bool onLoop = false;  // reported on the session loop
  };

  explicit ConnectorDelegate(std::string nodeId)
      : nodeId_(std::move(nodeId)), loop_(Core::WorkLoop::Create(("session:" + nodeId_).c_str())) {
    loop_->Launch(1);
  }
  ~ConnectorDelegate() override {
    // The loop goes first: a report made on it after the events were copied would leave its
    // transport without a Shutdown.
    loop_->Terminate(true);
    // Events returns a copy, so the mutex is not held while the transports shut down. This also
    // covers transports that a test took out of an event, since both point to the same object.
    for (Event& event : Events()) {
      if (event.transport) event.transport->Shutdown();
    }
  }

  // Called for each report on the thread that made it (after it is
  // recorded): tests chain the next step of a path here.
  void OnEvent(std::function<void(const Event&)> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Replaces the earlier hook. Reports recorded before this call are not replayed to it.
    hook_ = std::move(hook);
  }
  void SetRdp(const std::string& peer, const std::string& address, Session::RdpConnection connection) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A second call for the same peer and address replaces the connection.
    rdp_[{peer, address}] = std::move(connection);
  }

  std::vector<Event> Events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  // Waits for the nth report of a kind for the id.
  bool WaitFor(const std::string& kind, const std::string& id, Event* found = nullptr,
               std::chrono::milliseconds limit = std::chrono::seconds(30), size_t nth = 1) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate runs before the first wait, so a report that came earlier counts and returns
    // at once. On a timeout the result is false and *found is left untouched.
    return changed_.wait_for(lock, limit, [&] {
      // Counting restarts from the first event on each wake-up. With nth = 2 the first match makes
      // count 1 and is passed over, the second makes it 2 and is returned; nth = 0 can never
      // match.
      size_t count = 0;
      for (const Event& event : events_) {
        if (event.kind == kind && event.id == id && ++count == nth) {
          if (found != nullptr) *found = event;
          return true;
        }
      }
      return false;
    });
  }
  size_t Count(const std::string& kind, const std::string& id) {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t count = 0;
    for (const Event& event : events_) count += event.kind == kind && event.id == id;
    return count;
  }
  // Every task queued on the session loop so far has run.
  void Settle() {
    loop_->PerformSync([] {});
  }

  // ---- Session::Info
  Session::InfoRecord GetSessionInfo() override {
    Session::InfoRecord record;
    record.nodeId = nodeId_;
    return record;
  }
  Core::WorkLoop::Ptr GetWorkLoop() override { return loop_; }
  SSL::Context GetSSLContext() override { return nullptr; }
  std::string GetNodeId() override { return nodeId_; }
  std::string GetSessionName() override { return nodeId_; }
  Settings::User::Ptr GetUserSettings() override { return nullptr; }

  // ---- Session::DeviceConnector::Delegate
  void DeviceConnectorEstablishedChannel(const std::string& chid, const Json::Value& parameters,
                                         IO::Transport::Ptr transport) override {
    Event event = Make("channel", chid);
    event.parameters = parameters;
    event.transport = transport;
    Record(event);
  }
  void DeviceConnectorEstablishedConnection(const std::string& cid, const Json::Value& parameters,
                                            IO::Transport::Ptr transport) override {
    Event event = Make("connection", cid);
    event.parameters = parameters;
    event.transport = transport;
    Record(event);
  }
  void DeviceConnectorFailedToEstablishChannel(const std::string& chid, const std::string& phase, int error) override {
    Event event = Make("channel_failed", chid);
    event.phase = phase;
    event.error = error;
    Record(event);
  }
  void DeviceConnectorFailedToEstablishConnection(const std::string& cid, const std::string& devid,
                                                  const std::string& phase, int error) override {
    Event event = Make("connection_failed", cid);
    event.devid = devid;
    event.phase = phase;
    event.error = error;
    Record(event);
  }
  void DeviceConnectorBoundUDPEndpoint2(const std::string& id, const Session::DeviceConnector::IPv4& address,
                                        uint16_t port, bool isConnection) override {
    // Channels and connections share the kind "udp", so a test must read isConnection to tell them
    // apart.
    Event event = Make("udp", id);
    event.address = address;
    event.port = port;
    event.isConnection = isConnection;
    Record(event);
  }
  void DeviceConnectorEstablishedChatChannel(const std::string& peerNodeId, IO::Transport::Ptr transport) override {
    // The id here is the peer's node id, which is what WaitFor has to be given.
    Event event = Make("chat", peerNodeId);
    event.transport = transport;
    Record(event);
  }
  void DeviceConnectorReconnectingOK(const std::string& cid, IO::Transport::Ptr transport,
                                     const std::string& symmetricKey) override {
    Event event = Make("reconnect", cid);
    event.transport = transport;
    event.key = symmetricKey;
    Record(event);
  }
  Session::RdpConnection DeviceConnectorWantsRdpConnection(const std::string& peerNodeId,
                                                           const std::string& rdpAddress) override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = rdp_.find({peerNodeId, rdpAddress});
    // A pair that was not set with SetRdp gets null. The question itself is not recorded, so
    // WaitFor cannot see it.
    return found == rdp_.end() ? nullptr : found->second;
  }

 private:
  Event Make(const std::string& kind, const std::string& id) {
    Event event;
    event.kind = kind;
    event.id = id;
    // Must be asked on the reporting thread itself, which holds because the callbacks call Make
    // directly.
    event.onLoop = loop_->IsInWorkerThread();
    return event;
  }
  void Record(const Event& event) {
    std::function<void(const Event&)> hook;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      events_.push_back(event);
      // The hook is copied under the lock but called after its release, because a hook may call
      // Events, SetRdp or OnEvent, and these lock the same non-recursive mutex. A test woken by
      // the notification can therefore run before the hook has finished.
      hook = hook_;
      changed_.notify_all();
    }
    if (hook) hook(event);
  }

  // Declared before loop_ because members are initialized in this order and the loop's name is
  // built from it.
  const std::string nodeId_;
  Core::WorkLoop::Ptr loop_;
  // Guards events_, hook_ and rdp_. nodeId_ and loop_ are set only in the constructor and are read
  // without it.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
  std::function<void(const Event&)> hook_;
  std::map<std::pair<std::string, std::string>, Session::RdpConnection> rdp_;
};

}  // namespace nexalis::Testing
