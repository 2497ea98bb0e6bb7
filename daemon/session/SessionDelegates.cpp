// The session as delegate of its components: the control server's, the chat
// manager's, the node table's, the peer connector's and the connection
// table's questions and reports. Most forward to another component; what
// needs the device list, the connection commands or the device settings
// answers "not done" in this build.
#include "common/core/Logging.h"
#include "common/json/Helpers.h"
#include "daemon/session/MasterWords.h"
#include "daemon/session/SessionImpl.h"

namespace nexalis {

namespace {

// Answers the control server's requests by calling the component that holds the state: the node
// table, connection table, chat manager, user record or auto-reconnect. Data comes back through
// reference parameters and the return value tells whether there is an answer. A command for the
// master server is the exception: it is only handed over here, and its outcome arrives later
// through the callbacks. Operations that alter what a device list shows end with a
// "notify_list_devs", sent after the change is made.
constexpr int kLogChannel = 0;

std::string TextOf(const Json::Value& object, const char* key) {
  return JSON::MaybeGetStringFromJson(object, key, "");
}

}  // namespace

// ---- Control delegate ------------------------------------------------------

bool SessionImpl::ControlRequestsMaster(const Json::Value& request, JSON::Connection::OnAck onAck,
                                        JSON::Connection::OnResponse onResponse, JSON::Connection::OnError onError) {
  NX_LOGGER(kLogChannel);
  logger.Info("Control want's to forward '%s {%s}' command to Master Server.", TextOf(request, master::kCmd).c_str(),
              TextOf(request, master::kTag).c_str());
  // The pointer is fetched once, so the check and the request below concern the same connection
  // even if the session changes it in between.
  JSON::Connection::Ptr master = GetMasterConnection();
  if (!active_ || !master) {
    // The three callbacks are dropped uncalled on this path, so false is the only answer the
    // caller gets.
    logger.Warning("There is no connection to Master or we're inactive.");
    return false;
  }
  master->Request(request, std::move(onAck), std::move(onResponse), std::move(onError));
  // True means the request was handed over, not that the master server accepted it.
  return true;
}

bool SessionImpl::ControlUpdatesDeviceDescription(const std::string&, const std::string&) { return false; }
bool SessionImpl::ControlUpdatesDeviceStatusEx(const std::string&, bool, bool, bool) { return false; }
bool SessionImpl::ControlUpdatesDisconnectTimeout(const std::string&, int32_t) { return false; }

int SessionImpl::ControlUpdatesComportVirtualName(const std::string&, const std::string&, const std::string&) {
  return Session::DeviceConnections::kRefused;
}

bool SessionImpl::ControlUpdatesConnectionParameters(const std::string&, const std::string&) { return false; }
bool SessionImpl::ControlEnablesDeviceReconnect(const std::string&, const std::string&, const std::string&) {
  return false;
}

bool SessionImpl::ControlDisablesDeviceReconnect(const std::string& devid, const std::string& nidServer) {
  NX_LOGGER(kLogChannel);
  logger.Info("Disable auto-reconnect to device '%s' at node #%s", devid.c_str(), nidServer.c_str());
  // DisableDevice takes the node before the device, the reverse of this method's own parameters.
  // Both are strings, so the compiler would not notice a swap.
  autoReconnect_->DisableDevice(nidServer, devid);
  logger.Debug("Disabled auto reconnect of device '%s' at node #%s", devid.c_str(), nidServer.c_str());
  // The notification names the node that serves the device, not this one.
  control_->SendNotifyListDevsToAll(nidServer);
  return true;
}

bool SessionImpl::ControlDisablesConnectionReconnect(const std::string&) { return false; }

bool SessionImpl::ControlClosesConnection(const std::string& cid) { return connections_->Close(cid); }

bool SessionImpl::ControlWantsDisconnectAll() {
  NX_LOGGER(kLogChannel);
  {
    // The mutex covers the test alone and is released before anything is terminated. It is a plain
    // std::mutex, so shutdown code that took it on this thread would otherwise deadlock.
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (active_) {
      logger.Info("disconnect all supported only in offline mode");
      return false;
    }
  }
  logger.Debug("Terminating Nodes Manager...");
  {
    // Released at the end of this block, so the connection table is terminated without nodesMutex_
    // held.
    std::lock_guard<std::mutex> lock(nodesMutex_);
    nodes_->Terminate();
  }
  logger.Debug("Nodes Manager terminated.");
  logger.Debug("Terminating Device Connections...");
  connections_->Terminate();
  logger.Debug("Device Connections terminated.");
  return true;
}

bool SessionImpl::ControlClosesLocalDeviceConnection(const std::string&) { return false; }

bool SessionImpl::ControlWantsServerLoginStatus() {
  NX_LOGGER(kLogChannel);
  logger.Debug("Returning Control server login status...");
  return GetStatusFlag(SERVER_LOGGED);
}

bool SessionImpl::ControlWantsServiceStatus(Json::Value& status) {
  NX_LOGGER(kLogChannel);
  logger.Debug("Returning Control service status...");
  // Held across all the reads, so the reply is one snapshot and never mixes flags from before and
  // after a change.
  std::lock_guard<std::recursive_mutex> lock(statusMutex_);
  // A StatusFlag is a bit position, not a mask: a flag of value 3 tests 1 << 3 = 8. The ull suffix
  // makes the shift 64 bits wide, so positions above 31 work too.
  auto bit = [this](StatusFlag flag) { return (statusFlags_ & (1ull << flag)) != 0; };
  status = Json::Value(Json::objectValue);
  status["ssl"]["crt_exists"] = bit(SSL_CRT_EXISTS);
  status["ssl"]["crt_valid"] = bit(SSL_CRT_VALID);
  status["server"]["connected"] = bit(SERVER_CONNECTED);
  status["server"]["logged"] = bit(SERVER_LOGGED);
  // Both pipe entries are constants; the entries around them follow a status bit.
  status["pipe"]["created"] = true;
  status["pipe"]["connected"] = true;
  status["usb"]["listen_port"] = bit(LISTEN_PORT);
  status["usb"]["external_ip"] = bit(EXTERNAL_IP);
  status["usb"]["driver_usb_ok"] = bit(USB_DRIVER_OK);
  status["usb"]["driver_serial_ok"] = bit(COM_DRIVER_OK);
  return true;
}

bool SessionImpl::ControlWantsLocalDevices(std::string& nid, std::string& name, Json::Value& devices) {
  nid = GetNodeId();
  name = user_->GetLocalNodeName();
  // The full form is asked for, so locked devices are listed too, together with their connections
  // and invites.
  devices = MakeDevlistInfo(&localDevices_, nullptr, true);
  return true;
}

bool SessionImpl::ControlWantsNodeInfo(const std::string& nid, Json::Value& node) {
  NX_LOGGER(kLogChannel);
  logger.Debug("Control wants info about node #%s", nid.c_str());
  return nodes_->PrepareNodeInfo(nid, node);
}

bool SessionImpl::ControlWantsConnectionsInfo(Json::Value& connections) {
  connections = Json::Value(Json::arrayValue);
  const auto ids = nodes_->GetConnectionIds();
  for (const std::string& cid : ids) {
    Json::Value record;
    // A connection can end after its id was collected; it then yields no record and is left out.
    // The result depends on the ids, not on the records: with three ids of which one has gone, two
    // records and true are returned, and if all have gone, an empty array and true.
    if (nodes_->GetOneConnectionInfo(cid, record)) connections.append(record);
  }
  return !ids.empty();
}

bool SessionImpl::ControlWantsConnectionStats(const std::string& cid, Json::Value& stats) {
  // Statistics are requested only for an active connection; otherwise `stats` stays as the caller
  // passed it.
  return connections_->IsConnectionActive(cid) && connections_->GetConnectionStats(cid, stats);
}

bool SessionImpl::ControlWantsBanners(Json::Value& banners) {
  NX_LOGGER(kLogChannel);
  logger.Debug("Control wants banners");
  banners = banners_.Get();
  return true;
}

bool SessionImpl::ControlWantsToChat(const Json::Value& command) {
  NX_LOGGER(kLogChannel);
  const std::string nid = TextOf(command, master::kNid);
  logger.Debug("GUI needs chat channel with node %s", nid.c_str());
  return chats_->Gui_OpenChat(nid);
}

bool SessionImpl::ControlSendsChatMessage(const Json::Value& command) {
  NX_LOGGER(kLogChannel);
  const std::string nid = TextOf(command, master::kNid);
  logger.Debug("GUI sends a chat message to node %s", nid.c_str());
  return chats_->Gui_SendMsg(nid, TextOf(command, "mid"), TextOf(command, "text"));
}

bool SessionImpl::ControlAcknowledgesChatMessage(const Json::Value& command) {
  const std::string nid = TextOf(command, master::kNid);
  const std::string mid = TextOf(command, "mid");
  const std::string status = TextOf(command, "status");
  // A missing key reads as "" and is refused like an empty value, so an incomplete acknowledgement
  // never reaches the chat manager.
  if (nid.empty() || mid.empty() || status.empty()) return false;
  return chats_->Gui_SetMsgStatus(nid, mid, status);
}

bool SessionImpl::ControlWantsChatHistory(const std::string& nid, std::string& status, Json::Value& history) {
  return chats_->Gui_GetChatHistory(nid, status, history);
}

void SessionImpl::ControlDeletesInvite(const std::string& invid) {
  user_->RemoveInviteById(invid);
  // Saved before the clients are notified, so a list fetched in response already lacks the invite.
  user_->Save();
  control_->SendNotifyListDevsToAll(GetNodeId());
}

bool SessionImpl::ControlWantsMulticonnBwlist(Json::Value& lists) {
  bwlist_.ToJson(lists);
  return true;
}

bool SessionImpl::ControlWantsTeamInfo(Json::Value& team) { return team_.ToJson(team); }

int SessionImpl::ControlWantsProtocolVersion() { return protocolVersion_; }

// The node table's and the chat manager's delegate operations are in
// SessionNodeDelegate.cpp.

// The peer connector's and the connection table's delegate operations are
// in SessionConnDelegate.cpp.

}  // namespace nexalis
