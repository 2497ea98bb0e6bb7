// The session as delegate of its local control server: forwarding client
// commands to the master server, the service status, the local device list
// and the node information the clients display, connection lists and
// statistics, chat forwarding, the getters of banners, multi-connection
// lists and team, the deletion of a stored invite, closing connections and
// "disconnect all". The device settings are in SessionDeviceSettings.cpp;
// the admission of RDP channel-control connections in SessionRdp.cpp.
//
// Every operation runs on the session work loop, where the control server
// handles its clients' commands.
#include "common/core/Logging.h"
#include "common/devid/DevId.h"
#include "common/json/Helpers.h"
#include "daemon/session/MasterWords.h"
#include "daemon/session/SessionImpl.h"

namespace nexalis {

namespace {

constexpr int kLogChannel = 0;

// Members of the node information that only control clients see.
constexpr const char* kCom = "com";
constexpr const char* kOriginalName = "original_name";
constexpr const char* kDevInfo = "dev_info";
constexpr const char* kMid = "mid";
constexpr const char* kText = "text";
constexpr const char* kStatus = "status";
// A connection record's flag for a new control client: the connection comes back by itself.
constexpr const char* kAutoConnect = "auto_connect";

using JSON::TextOf;

}  // namespace

bool SessionImpl::ControlRequestsMaster(const Json::Value& request, JSON::Connection::OnAck onAck,
                                        JSON::Connection::OnResponse onResponse, JSON::Connection::OnError onError) {
  NX_LOGGER(kLogChannel);
  logger.Info("Control want's to forward '%s {%s}' command to Master Server.",
              Core::Logging::Excerpt(TextOf(request, master::kCmd)).c_str(),
              Core::Logging::Excerpt(TextOf(request, master::kTag), Core::Logging::kTagExcerptChars).c_str());
  JSON::Connection::Ptr master = GetMasterConnection();
  if (!active_ || !master) {
    logger.Warning("There is no connection to Master or we're inactive.");
    return false;
  }
  master->Request(request, std::move(onAck), std::move(onResponse), std::move(onError));
  return true;
}

bool SessionImpl::ControlClosesConnection(const std::string& cid) { return connections_->Close(cid); }

bool SessionImpl::ControlWantsDisconnectAll() {
  NX_LOGGER(kLogChannel);
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (active_) {
      logger.Info("disconnect all supported only in offline mode");
      return false;
    }
  }
  // Activation runs on this same work loop, so it cannot start before the
  // components are terminated. The state lock is not held meanwhile: the
  // ends of the connections report through delegate calls that read the
  // node id under it, and the table waits for those ends.
  logger.Debug("Terminating Nodes Manager...");
  {
    std::lock_guard<std::mutex> nodes(nodesMutex_);
    nodes_->Terminate();
  }
  logger.Debug("Nodes Manager terminated.");
  logger.Debug("Terminating Device Connections...");
  connections_->Terminate();
  logger.Debug("Device Connections terminated.");
  return true;
}

bool SessionImpl::ControlClosesLocalDeviceConnection(const std::string& devid) {
  NX_LOGGER(kLogChannel);
  logger.Info("Control closes connection(s) of device '%s'", Core::Logging::Excerpt(devid).c_str());
  bool closed = false;
  for (const std::string& cid : connections_->GetDeviceConnectionIds(GetNodeId(), devid)) {
    logger.Info("We'll close connection with id #%s.", cid.c_str());
    if (connections_->Close(cid)) closed = true;
  }
  return closed;
}

bool SessionImpl::ControlWantsServerLoginStatus() {
  NX_LOGGER(kLogChannel);
  logger.Debug("Returning Control server login status...");
  return GetStatusFlag(SERVER_LOGGED);
}

bool SessionImpl::ControlWantsServiceStatus(Json::Value& status) {
  NX_LOGGER(kLogChannel);
  logger.Debug("Returning Control service status...");
  // One lock for the whole object: a push shows one consistent set of bits.
  std::lock_guard<std::recursive_mutex> lock(statusMutex_);
  auto bit = [this](StatusFlag flag) { return (statusFlags_ & (1ull << flag)) != 0; };
  status = Json::Value(Json::objectValue);
  status["ssl"]["crt_exists"] = bit(SSL_CRT_EXISTS);
  status["ssl"]["crt_valid"] = bit(SSL_CRT_VALID);
  status["server"]["connected"] = bit(SERVER_CONNECTED);
  status["server"]["logged"] = bit(SERVER_LOGGED);
  status["pipe"]["created"] = true;
  status["pipe"]["connected"] = true;
  status["usb"]["listen_port"] = bit(LISTEN_PORT);
  status["usb"]["external_ip"] = bit(EXTERNAL_IP);
  status["usb"]["driver_usb_ok"] = bit(USB_DRIVER_OK);
  status["usb"]["driver_serial_ok"] = bit(COM_DRIVER_OK);
  return true;
}

bool SessionImpl::ControlWantsLocalDevices(std::string& nid, std::string& name, Json::Value& devices) {
  NX_LOGGER(kLogChannel);
  nid = GetNodeId();
  name = user_->GetLocalNodeName();
  logger.Debug("Control wants local device of node #%s (%s)", nid.c_str(), name.c_str());
  const Devices local = GetLocalDevices();
  devices = MakeDevlistInfo(&local, nullptr, true);
  logger.Debug("Returning Control list of %d devices of local node '%s (%s)'", static_cast<int>(devices.size()),
               name.c_str(), nid.c_str());
  return true;
}

bool SessionImpl::ControlWantsNodeInfo(const std::string& nid, Json::Value& node) {
  NX_LOGGER(kLogChannel);
  logger.Debug("Control wants info about node #%s", nid.c_str());
  if (!nodes_->PrepareNodeInfo(nid, node)) return false;
  // A non-empty e-mail marks a node of another account.
  const std::string email = TextOf(node, master::kEmail);
  if (!node[master::kDevs].isObject()) node[master::kDevs] = Json::Value(Json::objectValue);
  Json::Value& devs = node[master::kDevs];

  // Devices the user asked to reconnect that the node does not offer now
  // (no present device stands for them) show as off and shared, so clients
  // keep them listed until they come back. A remembered device that is
  // present keeps the node table's entry: it may well be connected.
  for (const std::string& devid : autoReconnect_->GetMissingDevices(nid)) {
    Json::Value params;
    if (!autoReconnect_->GetDeviceParams(nid, devid, params)) continue;
    Json::Value device(Json::objectValue);
    device[master::kSt] = master::kOff;
    device[master::kInfo] = params.isObject() ? params[kDevInfo] : Json::Value();
    Json::Value shared(Json::objectValue);
    shared[master::kSt] = master::kShared;
    device[master::kConns] = Json::Value(Json::arrayValue);
    device[master::kConns].append(shared);
    devs[devid] = device;
  }

  if (active_) {
    for (const auto& entry : connections_->GetNodeConnectionsInfo(nid)) {
      if (!devs.isMember(entry.first)) devs[entry.first] = entry.second;
    }
  }

  for (const std::string& devid : devs.getMemberNames()) {
    Json::Value& device = devs[devid];
    if (!device.isObject()) continue;
    Json::Value& info = device[master::kInfo];
    if (info.isObject() && TextOf(info, master::kKind) == master::kSer) {
      const std::string virtualName = user_->GetComPortName(devid, nid);
      if (!virtualName.empty() && virtualName != DevId::MakeComId(devid)) {
        info[kCom][kOriginalName] = info[master::kName];
        info[master::kName] = virtualName;
      }
    }
    Json::Value invites;
    if (nodes_->GetInviteInfo(nid, devid, invites) && invites.isObject()) {
      Json::Value& list = device[master::kInvites];
      if (!list.isArray()) list = Json::Value(Json::arrayValue);
      for (const std::string& invid : invites.getMemberNames()) {
        const Json::Value& invite = invites[invid];
        Json::Value shown(Json::objectValue);
        shown[master::kInvid] = invid;
        shown[master::kTo] = nodes_->GetAccountEmail(TextOf(invite, master::kTouid));
        shown[master::kSt] = TextOf(invite, master::kSt);
        list.append(shown);
      }
    }
    Json::Value conns;
    if (nodes_->GetDevConnectionsArray(nid, devid, conns)) device[master::kConns] = conns;
  }

  // The clients drop a node of another account that shares nothing any more.
  if (!email.empty() && devs.empty()) node[master::kSt] = master::kDel;
  return true;
}

bool SessionImpl::ControlWantsConnectionsInfo(Json::Value& connections) {
  const std::set<std::string> ids = nodes_->GetConnectionIds();
  if (ids.empty()) return false;
  connections = Json::Value(Json::arrayValue);
  for (const std::string& cid : ids) {
    Json::Value record;
    if (!nodes_->GetOneConnectionInfo(cid, record)) continue;
    // What "connection_status" reports as "auto_connect" to a new client.
    record[kAutoConnect] = JSON::MaybeGetBoolFromJson(record, master::kRestore, false) ||
                           ReconnectsAutomatically(TextOf(record, master::kNidServer), TextOf(record, master::kDevid));
    connections.append(record);
  }
  return true;
}

bool SessionImpl::ControlWantsConnectionStats(const std::string& cid, Json::Value& stats) {
  if (!connections_->IsConnectionActive(cid)) return false;
  return connections_->GetConnectionStats(cid, stats);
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
  return chats_->Gui_SendMsg(nid, TextOf(command, kMid), TextOf(command, kText));
}

bool SessionImpl::ControlAcknowledgesChatMessage(const Json::Value& command) {
  const std::string nid = TextOf(command, master::kNid);
  const std::string mid = TextOf(command, kMid);
  const std::string status = TextOf(command, kStatus);
  if (nid.empty() || mid.empty() || status.empty()) return false;
  return chats_->Gui_SetMsgStatus(nid, mid, status);
}

bool SessionImpl::ControlWantsChatHistory(const std::string& nid, std::string& status, Json::Value& history) {
  return chats_->Gui_GetChatHistory(nid, status, history);
}

void SessionImpl::ControlDeletesInvite(const std::string& invid) {
  user_->RemoveInviteById(invid);
  user_->Save();
  control_->SendNotifyListDevsToAll(GetNodeId());
}

bool SessionImpl::ControlWantsMulticonnBwlist(Json::Value& lists) {
  bwlist_.ToJson(lists);
  return true;
}

bool SessionImpl::ControlWantsTeamInfo(Json::Value& team) { return team_.ToJson(team); }

int SessionImpl::ControlWantsProtocolVersion() { return protocolVersion_; }

}  // namespace nexalis
