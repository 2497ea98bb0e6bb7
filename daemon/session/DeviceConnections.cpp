/*
 * Answers the session's calls on device connections without holding a row: links are refused,
 * starts return a status code, and lookups report that nothing was found. The state is one
 * launched flag and a delegate pointer, both atomics, so the methods run without a mutex. Launch
 * sets them and Terminate clears them. The flag decides what Add logs and which code the two start
 * methods return, while lookups and setters answer the same way in either state.
 */
#include "daemon/session/DeviceConnections.h"

#include "common/core/Logging.h"

namespace nexalis {

namespace {
constexpr int kLogChannel = 0;
}

Session::DeviceConnections::DeviceConnections() = default;

Session::DeviceConnections::~DeviceConnections() { Terminate(); }

bool Session::DeviceConnections::Launch(Delegate* delegate) {
  NX_LOGGER(kLogChannel);
  // exchange sets the flag and reads its old value in one step, so of two Launch calls at once one
  // wins; the loser returns before it can overwrite the delegate.
  if (launched_.exchange(true)) {
    logger.Error("Already launched");
    return false;
  }
  delegate_ = delegate;
  return true;
}

void Session::DeviceConnections::Terminate() {
  // Clearing the flag also lets a later Launch succeed.
  launched_ = false;
  delegate_ = nullptr;
}

bool Session::DeviceConnections::Add(const ConnectionId& cid, const Json::Value&, IO::Transport::Ptr) {
  NX_LOGGER(kLogChannel);
  // Both outcomes are false; the flag just picks the message, so the log tells a call made outside
  // Launch and Terminate from a refused link.
  if (!launched_) {
    logger.Error("DeviceConnections is dead.");
    return false;
  }
  logger.Error("Device connections are not available: #%s", cid.c_str());
  return false;
}

int Session::DeviceConnections::StartDeviceServer(const ConnectionId&, const std::string&, BaseDevice::Ptr, int,
                                                  const Json::Value&) {
  // A launched table answers 19 for any cid, as no row can match; before Launch or after Terminate
  // the answer is 89.
  return launched_ ? kNotRegistered : kTerminated;
}

int Session::DeviceConnections::StartDeviceClient(const ConnectionId&, const std::string&, int,
                                                  const Json::Value&) {
  return launched_ ? kNotRegistered : kTerminated;
}

bool Session::DeviceConnections::SetIoTransport(const ConnectionId&, IO::Transport::Ptr, const std::string&) {
  return false;
}

bool Session::DeviceConnections::Close(const ConnectionId& cid) {
  NX_LOGGER(kLogChannel);
  // Logged for any cid, including one passed to Add before, because Add keeps no row.
  logger.Error("Peer connection #%s was not registered", cid.c_str());
  return false;
}

void Session::DeviceConnections::CancelIncomplete() {}

// On false, info keeps whatever the caller passed in, so it must not be read as an answer.
bool Session::DeviceConnections::GetConnectionInfo(const ConnectionId&, Json::Value&) { return false; }
Json::Value Session::DeviceConnections::GetMasterInfo(const ConnectionId&) { return Json::Value(); }
bool Session::DeviceConnections::SetMasterInfo(const ConnectionId&, const Json::Value&) { return false; }
Session::DeviceConnections::ConnectionIds Session::DeviceConnections::GetConnectionIds() { return {}; }
Session::DeviceConnections::ConnectionIds Session::DeviceConnections::GetLiveConnectionIds() { return {}; }
bool Session::DeviceConnections::IsConnectionActive(const ConnectionId&) { return false; }
bool Session::DeviceConnections::FindDeviceConnection(const NodeId&, const std::string&, ConnectionId&) {
  return false;
}
Session::DeviceConnections::ConnectionIds Session::DeviceConnections::GetDeviceConnectionIds(const NodeId&,
                                                                                             const std::string&) {
  return {};
}
bool Session::DeviceConnections::GetDevConnectionsArray(const NodeId&, const std::string&, Json::Value& array) {
  // Written although the result is false: the caller gets an empty JSON array, neither null nor
  // its old contents.
  array = Json::Value(Json::arrayValue);
  return false;
}
std::map<std::string, Json::Value> Session::DeviceConnections::GetNodeConnectionsInfo(const NodeId&) { return {}; }
Session::DeviceConnections::NodeId Session::DeviceConnections::GetConnectionPeerNode(const ConnectionId&) {
  return {};
}
bool Session::DeviceConnections::GetConnectionStats(const ConnectionId&, Json::Value&) { return false; }
bool Session::DeviceConnections::IsWaitingReconnect(const ConnectionId&) { return false; }
bool Session::DeviceConnections::DisableKeepdev(const ConnectionId&) { return false; }
void Session::DeviceConnections::OnKeepdevReconnectAgain() {}
void Session::DeviceConnections::OnKeepdevReconnectToNode(const NodeId&) {}
bool Session::DeviceConnections::SetCompression(const ConnectionId&, const std::string&) { return false; }
bool Session::DeviceConnections::SetComportName(const NodeId&, const std::string&, const std::string&) {
  return false;
}
bool Session::DeviceConnections::GetTransportState(const ConnectionId&) { return false; }
void Session::DeviceConnections::SetConnectionAttributes(const ConnectionId&, const Json::Value&) {}
void Session::DeviceConnections::UpdateNodeDeviceInfo(const NodeId&, const std::map<std::string, Json::Value>&) {}

}  // namespace nexalis
