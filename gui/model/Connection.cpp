/*
 * Keeps the state of one device connection, merged from two JSON reports that cover different
 * members. A "connect_info" entry replaces its members outright, so a missing one is blanked,
 * while a "connection_status" event must first match the device id and then changes only what it
 * carries. shouldLog compares whole events and touches none of the reported state. The text
 * methods build labels from that state, with computer names looked up in the model at the time of
 * the call.
 */
#include "gui/model/Connection.h"

#include "common/core/Logging.h"
#include "gui/model/JsonText.h"
#include "gui/model/Model.h"
#include "gui/model/Node.h"
#include "gui/rx/Clock.h"

namespace nexalis::gui {

namespace {

constexpr int kLogChannel = 0;

// "<name>[<id>]" of a computer, "nil" for a name the model does not know.
std::string NodeLabel(const std::string& nodeId) {
  const auto& nodes = Model::model().nodes;
  auto found = nodes.find(nodeId);
  // An entry that holds a null node counts as unknown too.
  std::string name = found != nodes.end() && found->second ? found->second->name.get() : std::string("nil");
  return name + "[" + nodeId + "]";
}

}  // namespace

Connection::Connection(std::string connId)
    : connId_(std::move(connId)), lastLogged_(rx::CurrentClock().now()) {}

std::optional<std::string> Connection::idFromJson(const Json::Value& json) {
  return JsonString(json, NexalisKey_Event_IdConnection);
}

void Connection::updateFromConnInfo(const Json::Value& entry) {
  status_ = JsonStringOrEmpty(entry, NexalisKey_ConnectInfo_ConnStatus);
  redirector_ = JsonStringOrEmpty(entry, NexalisKey_ConnectInfo_IdRedirector);
  udp_ = JsonStringOrEmpty(entry, NexalisKey_ConnectInfo_IsUdp) == NexalisStrBool_True;
  compression_ = Compression::fromJson(entry);
  if (!compression_) compression_ = Compression::none();
  client_ = JsonStringOrEmpty(entry, NexalisKey_ConnectInfo_IdCompClient);
  // A device report names only the client computer.
  server_ = client_;
  email_ = JsonStringOrEmpty(entry, NexalisKey_ConnectInfo_EmailClient);
}

void Connection::updateFromConnStatus(const Json::Value& event) {
  std::optional<std::string> deviceId = JsonString(event, NexalisKey_Event_IdDevice);
  if (!deviceId) return;
  if (device_.empty()) device_ = *deviceId;
  // A mismatch drops the whole event: with 'D' stored, an event for 'E' changes neither status nor
  // reconnect.
  if (*deviceId != device_) {
    NX_LOGGER(kLogChannel);
    logger.Error("Invalid connection: device mismatch. Expected '%s', got '%s'", device_.c_str(),
                 deviceId->c_str());
    return;
  }
  if (std::optional<std::string> status = JsonString(event, NexalisKey_Event_ConnectionStatus)) {
    status_ = *status;
  }
  if (const Json::Value* reconnect = JsonMember(event, NexalisKey_Event_Reconnect)) {
    if (std::optional<bool> flag = JsonFlag(*reconnect)) reconnect_ = *flag;
  }
}

bool Connection::shouldLog(const Json::Value& connStatus) {
  const auto now = rx::CurrentClock().now();
  if (prevStatus_ && *prevStatus_ == connStatus) {
    // Compared as seconds in floating point: the period has no upper bound.
    if (std::chrono::duration<double>(now - lastLogged_) > quietPeriod_) {
      lastLogged_ = now;
      quietPeriod_ *= 2;
      return true;
    }
    return false;
  }
  // The first event lands here too, because prevStatus_ starts empty.
  prevStatus_ = connStatus;
  lastLogged_ = now;
  quietPeriod_ = kInitialQuietPeriod;
  return true;
}

std::string Connection::netMode() const {
  std::string mode;
  if (!redirector_.empty()) mode += "[R]";
  if (udp_) mode += "[U]";
  // The trailing blank lets a caller append text directly; without a tag there is no blank.
  if (!mode.empty()) mode += " ";
  return mode;
}

std::string Connection::debugDescription() const {
  return "Conn #" + connId_ + " @ '" + device_ + "' @ " + email_ + "/ " + NodeLabel(client_) + " <> " +
         NodeLabel(server_) + " " + netMode() + " " + (reconnect_ ? "R" : ".");
}

}  // namespace nexalis::gui
