// Inside of the device-connection table (daemon/connections/DeviceConnections.h):
// one row, and the delegate object its USB transports report to.
#pragma once

#include <json/value.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "daemon/connections/DeviceConnections.h"

namespace nexalis {

class Session::DeviceConnections::Row {
 public:
  // Set by Add, then only read.
  std::string id;
  uint32_t number = 0;
  std::string devid;
  NodeId peerNodeId;
  bool sharing = false;   // this computer shares the device (it is "nid_server")
  int64_t startedMs = 0;  // monotonic
  USB::Transport::Ptr transport;

  // Termination started, or the transport closed; cleared when it launched.
  std::atomic<bool> closing{false};

  std::mutex mutex;  // the members below (the session loop and transport loops touch them)
  Json::Value parameters;
  Json::Value startCommand;
  Json::Value masterInfo;
  Json::Value attributes;
};

// What the USB transports of a table call. A transport holds its delegate by
// reference until it has ended, which may be after the table is gone (a row
// that did not end within Terminate's limit): the sink forwards to the table
// while it lives and does nothing afterwards, and it is kept for the rest of
// the process when a transport of the table has not ended.
class Session::DeviceConnections::Sink : public USB::Transport::Delegate {
 public:
  explicit Sink(DeviceConnections* table) : table_(table) {}

  // No call reaches the table after this returns (it waits for calls in
  // progress).
  void Detach();
  // Counts the table's transports that have not reported their end.
  void Created() { ++live_; }
  // Keeps the sink for good when a transport may still call it.
  static void RetireIfNeeded(const std::shared_ptr<Sink>& sink);

  void UTLaunched(uint32_t connectionId, bool server, int status) override;
  void UTUpdated(uint32_t connectionId, const Json::Value& parameters) override;
  void UTClosed(uint32_t connectionId, int status) override;
  void UTTerminated(uint32_t connectionId, bool server, int error) override;
  bool UTReconnect(uint32_t connectionId) override;
  void UTDisconnect(uint32_t connectionId) override;

 private:
  // The table for one call, or null after Detach.
  DeviceConnections* Enter();
  void Leave();

  std::mutex mutex_;
  std::condition_variable idle_;
  DeviceConnections* table_;
  int active_ = 0;
  std::atomic<int> live_{0};
};

}  // namespace nexalis
