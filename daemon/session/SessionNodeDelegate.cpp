// The session as delegate of the node table and the chat manager: node and
// device changes go on to the control clients, the connection table and the
// automatic reconnection, which learns here whether a device that reappeared
// on another node is reconnected at once or once the node is reachable; the
// invitation requests of this node go to the master server.
#include "common/core/Logging.h"
#include "common/core/Tools.h"
#include "common/json/Helpers.h"
#include "daemon/session/IdOrder.h"
#include "daemon/session/MasterWords.h"
#include "daemon/session/SessionImpl.h"

namespace nexalis {

namespace {

constexpr int kLogChannel = 0;

// The connection parameters the automatic reconnection remembers for a
// device (its "conn_params" object).
constexpr const char* kConnParams = "conn_params";

using JSON::TextOf;

// The device's first invitation (lowest invitation id) is accepted.
bool FirstInviteAccepted(const Json::Value& invites) {
  const std::vector<std::string> ids = KeysInIdOrder(invites);
  return !ids.empty() && TextOf(invites[ids.front()], master::kSt) == master::kAccepted;
}

}  // namespace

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

// ---- Node table delegate ---------------------------------------------------

void SessionImpl::NodesManagerUpdatedNodeStatus(const std::string& nid, const std::string& status) {
  chats_->UpdateNodeStatus(nid, status);
  if (status == master::kOnl) {
    // The connections kept for that node try again once it has settled.
    PostTask([nid](SessionImpl& session) { session.connections_->OnKeepdevReconnectToNode(nid); },
             options_.keepdev_retry_ms);
    // The node is back with the master server, which says nothing of the
    // link between the nodes: a device waiting after connections that
    // failed to link is asked for now only when its wait ran out while the
    // node was away. A probe that reaches the node asks for the others.
    PostDeferredTask([nid](SessionImpl& session) { session.ResumeAfterReturn(nid); });
  }
}

void SessionImpl::NodesManagerUpdatedNodeDevices(const std::string& nid, const Json::Value& node) {
  autoReconnect_->UpdateNodeDevicesJson(nid, node.isObject() ? node[master::kDevs] : Json::Value());
  // A device that left its node waits no longer.
  PostDeferredTask([nid](SessionImpl& session) { session.PruneLinkBackoffs(nid); });
}

void SessionImpl::NodesManagerUpdatedDeviceVisibility(const std::string& nid, const std::string& devid,
                                                      bool visible) {
  NX_LOGGER(kLogChannel);
  const bool local = nid == GetNodeId();
  logger.Debug("%s device %s: '%s' at Node#%s", local ? "Local" : "Remote", visible ? "Appeared" : "Disappeared",
               devid.c_str(), nid.c_str());
  if (local || !visible) return;
  ConsiderAutoReconnect(nid, devid, FreedBy::kReappeared);
}

void SessionImpl::ConsiderAutoReconnect(const std::string& nid, const std::string& devid, FreedBy cause) {
  NX_LOGGER(kLogChannel);
  if (!deferredLoop_) return;
  const AutoReconnect::DeviceIds waiting = autoReconnect_->GetWaitingDevices(nid);
  if (waiting.count(devid) == 0) {
    logger.Debug("#reconnect node %s device %s is not in candidates (%d)", nid.c_str(), devid.c_str(),
                 static_cast<int>(waiting.size()));
    return;
  }
  // A device that came back under another id is remembered under its old one.
  std::string remembered = devid;
  autoReconnect_->GetPendingId(nid, devid, remembered);
  Json::Value params;
  if (!autoReconnect_->GetDeviceParams(nid, remembered, params)) {
    logger.Debug("#reconnect no info for node %s device %s", nid.c_str(), devid.c_str());
    return;
  }
  const Json::Value connParams = params.isObject() ? params[kConnParams] : Json::Value();
  logger.Debug("#reconnect we have candidate and check whether we auto-reconnect node %s dev %s", nid.c_str(),
               devid.c_str());

  Json::Value device;
  if (!nodes_->GetDeviceInfo(nid, devid, device)) {
    logger.Debug("#reconnect NodesManager doesnot know about node %s device %s", nid.c_str(), devid.c_str());
    return;
  }
  const std::string status = TextOf(device, master::kSt);
  if (status != master::kOnl) {
    logger.Debug("#reconnect wrong status %s of node %s device %s", status.c_str(), nid.c_str(), devid.c_str());
    return;
  }
  // A device of another account is used only through an accepted invitation.
  if (!nodes_->NodeEmailIsEmpty(nid)) {
    Json::Value invites;
    if (!nodes_->GetInviteInfo(nid, devid, invites) || !FirstInviteAccepted(invites)) return;
  }
  logger.Info("Look like we should auto-reconnect device '%s' at Node#%s", devid.c_str(), nid.c_str());

  // A connection that never linked says the nodes cannot reach each other
  // now: asking again at once would start the next such connection at
  // once, and so on without end.
  if (cause == FreedBy::kEndedUnlinked) {
    logger.Info("Auto-reconnect of device '%s' at Node#%s will be backed off.", devid.c_str(), nid.c_str());
    PostDeferredTask([devid, nid](SessionImpl& session) { session.DoBackOffAutoReconnect(devid, nid); });
    return;
  }
  // At once when a link can be made now: the nodes were linked until just
  // now, this node is reachable from outside, the node is reachable
  // directly, or the connection runs through a redirector or a
  // remote-desktop channel. Otherwise once the node turns reachable, or
  // when the deferral ends. A device offered again while it waits after
  // connections that never linked (its node came back to the master
  // server, say) is asked for by its wait instead: its offer says nothing
  // of the link between the nodes, and a second request would compete
  // with the one its wait makes.
  const bool reappeared = cause == FreedBy::kReappeared;
  const bool now = cause == FreedBy::kEndedLinked || GetStatusFlag(EXTERNAL_IP) || nodes_->IsNodeVisible(nid) ||
                   !TextOf(connParams, master::kRedid).empty() || TextOf(connParams, master::kLink) == master::kRdp;
  if (now) {
    logger.Info("Auto-reconnect of device '%s' at Node#%s will be scheduled.", devid.c_str(), nid.c_str());
    PostDeferredTask([devid, nid, reappeared](SessionImpl& session) {
      if (!reappeared || !session.LinkWaitDecides(nid, devid)) session.DoAutoReconnect(devid, nid);
    });
  } else {
    logger.Info("Auto-reconnect of device '%s' at Node#%s will be deferred.", devid.c_str(), nid.c_str());
    PostDeferredTask([devid, nid, reappeared](SessionImpl& session) {
      if (!reappeared || !session.LinkWaitDecides(nid, devid)) session.DoDeferAutoReconnect(devid, nid);
    });
  }
}

void SessionImpl::NodesManagerUpdatedNodeVisibility(const std::string& nid, bool visible, bool report) {
  NX_LOGGER(kLogChannel);
  logger.Debug("Node#%s is %s", nid.c_str(), visible ? "visible" : "unvisible");
  if (report) SendInfoNodeVisible({{nid, visible}});
  if (visible) {
    // Deferred reconnections of that node can run now, and devices waiting
    // after connections that never linked are asked for again.
    PostDeferredTask([nid](SessionImpl& session) {
      session.DoUnDeferAutoReconnect(nid);
      session.ResumeBackedOff(nid);
    });
  }
  control_->SendNotifyListDevsToAll(nid);
}

void SessionImpl::NodesManagerUpdatedConnectionStatus(const std::string& cid, const std::string& nidServer,
                                                      const std::string& devid, const std::string& status,
                                                      bool restore) {
  // The master server ended the connection: a pending link is cancelled,
  // an established connection closed. Only a connection's ticket is
  // cancelled: a channel's may have an id of the same text. Nothing sets up
  // a deleted connection again.
  const bool remote = !nidServer.empty() && nidServer != GetNodeId() && !devid.empty();
  const int64_t now = Core::Tools::SteadyTime();
  bool held = false;
  if (status == master::kDeleted) {
    MarkConnectionEnded(cid, remote ? nidServer : std::string(), remote ? devid : std::string());
    std::string phase;
    const bool pending =
        connector_->GetTicketPhase(cid, Session::DeviceConnector::TicketKind::kConnection, phase) &&
        connector_->Cancel(cid);
    if (!pending) connections_->Close(cid);
    std::lock_guard<std::mutex> lock(connectionEndsMutex_);
    auto found = workedConnections_.find(cid);
    if (found != workedConnections_.end()) {
      const int64_t lasted = now - found->second;
      held = lasted >= options_.auto_reconnect_held_ms;
      workedConnections_.erase(found);
      if (!held && remote) {
        NX_LOGGER(kLogChannel);
        logger.Info("Connection %s to device '%s' at Node#%s ended %lld ms after it was shared: it waits as a "
                    "link that failed",
                    cid.c_str(), devid.c_str(), nidServer.c_str(), static_cast<long long>(lasted));
      }
    }
  } else if (status == master::kShared || status == master::kReconnecting) {
    EnableAutoReconnectOnShare(cid, nidServer, devid);
    if (remote) {
      {
        std::lock_guard<std::mutex> lock(connectionEndsMutex_);
        // Connections whose end never came are forgotten, the lowest ids first.
        if (workedConnections_.count(cid) == 0 && workedConnections_.size() >= kEndedConnectionsKept) {
          workedConnections_.erase(workedConnections_.begin());
        }
        // The first report counts: a connection holds from when it was shared.
        workedConnections_.emplace(cid, now);
      }
      // A connection to the device linked: its pending wait ends; the count
      // of failures stays until it has held.
      PostDeferredTask([nidServer, devid](SessionImpl& session) { session.PauseLinkBackoff(nidServer, devid); });
    }
  }
  // A connection made by automatic reconnection is one that reconnects.
  control_->SendConnectionStatusToAll(cid, nidServer, devid, status,
                                      restore || ReconnectsAutomatically(nidServer, devid));
  control_->SendNotifyListDevsToAll(nidServer);
  // A connection to another node's device ended without the user's word
  // (a user's disconnect forgets the device first), for instance when the
  // link between the nodes failed: the device, still offered by its node,
  // is free again. A device remembered for automatic reconnection is asked
  // for again at once when the connection had held for a while, since the
  // nodes were linked until now (a refusal retries after the usual delays),
  // its waits from zero; after a growing wait when it never linked or died
  // soon after it did: its link failed, or is flaky.
  if (status == master::kDeleted && remote) {
    if (held) {
      PostDeferredTask([nidServer, devid](SessionImpl& session) { session.ResetLinkBackoff(nidServer, devid); });
    }
    ConsiderAutoReconnect(nidServer, devid, held ? FreedBy::kEndedLinked : FreedBy::kEndedUnlinked);
  }
}

bool SessionImpl::NodesManagerUpdatesConnectionMasterInfo(const std::string& cid, const Json::Value& info) {
  return connections_->SetMasterInfo(cid, info);
}

void SessionImpl::NodesManagerUpdatedInviteStatus(const std::string& nid, const std::string& devid,
                                                  const std::string& email, const std::string& status) {
  // This user's invitation to the device is gone: so is its use of it.
  if (status != master::kDeleted || email != user_->GetEmail()) return;
  std::string cid;
  if (connections_->FindDeviceConnection(nid, devid, cid)) connections_->Close(cid);
}

void SessionImpl::NodesManagerDisablesDeviceReconnect(const std::string& devid, const std::string& nid) {
  NX_LOGGER(kLogChannel);
  ForgetReconnectOnShare(nid, devid);
  autoReconnect_->DisableDevice(nid, devid);
  PostDeferredTask([nid](SessionImpl& session) { session.PruneLinkBackoffs(nid); });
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
  Json::Value request(Json::objectValue);
  request[master::kCmd] = master::kInviteAccept;
  request[master::kInvid] = invid;
  // The answer is only logged: the node table keeps the invitation as it is.
  SendMasterRequest(
      request,
      [invid](const Json::Value&) {
        NX_LOGGER(kLogChannel);
        logger.Info("Invite '%s' was automatically accepted", invid.c_str());
      },
      [invid](const std::string& error, const Json::Value&) {
        NX_LOGGER(kLogChannel);
        logger.Error("Invite '%s' failed to be accepted: %s", invid.c_str(), error.c_str());
      });
}

void SessionImpl::SendInviteAdd(const std::string& devid, const std::string& email) {
  Json::Value request(Json::objectValue);
  request[master::kCmd] = master::kInviteAdd;
  Json::Value& invite = request[master::kInvite3];
  invite[master::kNid] = GetNodeId();
  invite[master::kDevid] = devid;
  invite[master::kTo] = email;
  // No handlers: the reply is only logged.
  SendMasterRequest(request, JSON::kLogOkResponse, JSON::kLogErrorResponse);
}

}  // namespace nexalis
