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

constexpr int kLogChannel = 0;

std::string TextOf(const Json::Value& object, const char* key) {
  return JSON::MaybeGetStringFromJson(object, key, "");
}

}  // namespace

// The control server's delegate operations are in SessionControl.cpp and
// SessionDeviceSettings.cpp.

// ---- Chat manager delegate -------------------------------------------------

void SessionImpl::ChatUpdatedStatus(const std::string& nid, const std::string& status) {
  control_->SendChatStatusToAll(nid, status);
}

void SessionImpl::ChatReceivedMessage(const std::string& nid, const Json::Value& entry) {
  control_->SendChatMessageToAll(nid, entry);
}

void SessionImpl::ChatUpdatedMessageStatus(const std::string& nid, const std::string& status,
                                           const Json::Value& history) {
  control_->SendChatStatusWithMessageToAll(nid, status, history);
}

bool SessionImpl::ChatRequestsMaster(const Json::Value& request, JSON::Connection::OnAck onAck,
                                     JSON::Connection::OnResponse onResponse, JSON::Connection::OnError onError) {
  NX_LOGGER(kLogChannel);
  logger.Info("#chat sends '%s {%s}' command to Master Server.", TextOf(request, master::kCmd).c_str(),
              TextOf(request, master::kTag).c_str());
  JSON::Connection::Ptr master = GetMasterConnection();
  if (!master || !active_) {
    logger.Warning("#chat There is no connection to Master or we're inactive.");
    return false;
  }
  master->Request(request, std::move(onAck), std::move(onResponse), std::move(onError));
  return true;
}

std::string SessionImpl::ChatWantsNodeStatus(const std::string& nid) {
  NX_LOGGER(kLogChannel);
  logger.Debug("#chat wants status of node #%s", nid.c_str());
  Json::Value node;
  if (!nodes_->PrepareNodeInfo(nid, node)) return {};
  const Json::Value& devs = node[master::kDevs];
  if (!TextOf(node, master::kEmail).empty() && (!devs.isObject() || devs.empty())) return master::kDel;
  return TextOf(node, master::kSt);
}

bool SessionImpl::ChatWantsSessionActive() { return activationComplete_; }

// The peer connector's and the connection table's delegate operations are
// in SessionConnDelegate.cpp.

// ---- Node table delegate ---------------------------------------------------

void SessionImpl::NodesManagerUpdatedNodeStatus(const std::string& nid, const std::string& status) {
  chats_->UpdateNodeStatus(nid, status);
  if (status == master::kOnl) {
    PostTask([nid](SessionImpl& session) { session.connections_->OnKeepdevReconnectToNode(nid); },
             options_.keepdev_retry_ms);
  }
}

void SessionImpl::NodesManagerUpdatedNodeDevices(const std::string& nid, const Json::Value& node) {
  autoReconnect_->UpdateNodeDevicesJson(nid, node.isObject() ? node[master::kDevs] : Json::Value());
}

void SessionImpl::NodesManagerUpdatedDeviceVisibility(const std::string& nid, const std::string& devid,
                                                      bool visible) {
  NX_LOGGER(kLogChannel);
  logger.Debug("%s device %s: '%s' at Node#%s", nid == GetNodeId() ? "local" : "remote",
               visible ? "visible" : "invisible", devid.c_str(), nid.c_str());
}

void SessionImpl::NodesManagerUpdatedNodeVisibility(const std::string& nid, bool visible, bool) {
  NX_LOGGER(kLogChannel);
  logger.Debug("Node#%s is %s", nid.c_str(), visible ? "visible" : "invisible");
}

void SessionImpl::NodesManagerUpdatedConnectionStatus(const std::string& cid, const std::string& nidServer,
                                                      const std::string& devid, const std::string& status,
                                                      bool restore) {
  // The master server ended the connection: a pending link is cancelled,
  // an established connection closed. Only a connection's ticket is
  // cancelled: a channel's may have an id of the same text.
  if (status == master::kDeleted) {
    std::string phase;
    const bool pending =
        connector_->GetTicketPhase(cid, Session::DeviceConnector::TicketKind::kConnection, phase) &&
        connector_->Cancel(cid);
    if (!pending) connections_->Close(cid);
  }
  control_->SendConnectionStatusToAll(cid, nidServer, devid, status, restore);
  control_->SendNotifyListDevsToAll(nidServer);
}

bool SessionImpl::NodesManagerUpdatesConnectionMasterInfo(const std::string& cid, const Json::Value& info) {
  return connections_->SetMasterInfo(cid, info);
}

void SessionImpl::NodesManagerUpdatedInviteStatus(const std::string&, const std::string&, const std::string&,
                                                  const std::string&) {}

void SessionImpl::NodesManagerDisablesDeviceReconnect(const std::string& devid, const std::string& nid) {
  NX_LOGGER(kLogChannel);
  autoReconnect_->DisableDevice(nid, devid);
  logger.Debug("Disabled auto reconnect of device '%s' at node #%s", devid.c_str(), nid.c_str());
}

bool SessionImpl::NodesManagerChecksConnectionReconnecting(const std::string& cid) {
  return connections_->IsWaitingReconnect(cid);
}

bool SessionImpl::NodesManagerChecksConnectionActive(const std::string& cid) {
  return connections_->IsConnectionActive(cid);
}

bool SessionImpl::NodesManagerWantsConnectionTransportState(const std::string& cid) {
  return connections_->GetTransportState(cid);
}

void SessionImpl::NodesManagerSetsConnectionAttributes(const std::string& cid, const Json::Value& device) {
  connections_->SetConnectionAttributes(cid, device);
}

void SessionImpl::NodesManagerAcceptsInvite(const std::string& invid) {
  Json::Value request;
  request[master::kCmd] = master::kInviteAccept;
  request[master::kInvid] = invid;
  SendMasterRequest(request, JSON::kLogOkResponse, JSON::kLogErrorResponse);
}

}  // namespace nexalis
