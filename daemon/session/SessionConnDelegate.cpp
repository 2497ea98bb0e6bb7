// The session as delegate of the peer connector and the connection table:
// established links move into the table, the master server hears how
// connections and channels go, "conn_share" / "conn_add_remote" are answered
// once the USB side is up, and the sharing side's claim on a device is
// released when its connection ends.
//
// "Direction" is the link transport's: 1 (Incoming) on the node that took
// the server side of the link's TLS session, 2 on the other. The server side
// of a link without redirector and RDP address leaves the reports to its
// peer, so the master server hears each link once.
#include "common/core/Logging.h"
#include "common/json/Helpers.h"
#include "daemon/session/MasterCommands.h"
#include "daemon/session/MasterWords.h"
#include "daemon/session/SessionImpl.h"

namespace nexalis {

namespace {

constexpr int kLogChannel = 0;

using JSON::TextOf;

// A null transport counts as the client side, so the callers below report such a link instead of
// leaving it to a peer.
bool IsServerSide(const IO::Transport::Ptr& transport) {
  return transport && transport->GetDirection() == IO::Transport::Direction::Incoming;
}

}  // namespace

// The reply word of a USB side's start-up result.
const char* LaunchResultWord(int status) {
  // The sign matters: 16 means the device is busy here, -16 that it is busy at the remote end, and
  // the two have different reply words. A value without a case, such as 5 or -19, becomes the
  // general error word.
  switch (status) {
    case 0: return master::kOK;
    case 2: return master::kNoDriver;
    case 16: return master::kDeviceBusy;
    case 19: return master::kNoDeviceId;
    case 89: return master::kCanceled;
    case -16: return master::kRemoteDeviceBusy;
    default: return master::kError;
  }
}

// ---- Peer connector delegate -----------------------------------------------

void SessionImpl::DeviceConnectorEstablishedChannel(const std::string& chid, const Json::Value& parameters,
                                                    IO::Transport::Ptr transport) {
  NX_LOGGER(kLogChannel);
  const std::string phase = TextOf(parameters, master::kPhase);
  const std::string redid = TextOf(parameters, master::kRedid);
  const std::string rdpAddress = TextOf(parameters, master::kRdpAddr);
  const bool server = IsServerSide(transport);
  logger.Info("P2P: Channel #%s established (node is %s).", chid.c_str(), server ? "Server" : "Client");
  // With redid and RDP address both empty, only the client side passes this test. Either one being
  // set makes the server side report as well.
  if (!server || !redid.empty() || !rdpAddress.empty()) {
    // The transport's description travels as the notice's TCP address; for a null transport it is
    // empty and SendChannelInfo leaves the member out.
    SendChannelInfo(chid, phase, master::kConnected, transport ? transport->GetDescription() : std::string());
  }
}

// Takes over a link the connector has finished. It ends in one of three ways: the id was stopped
// meanwhile, the table accepts the link, or the table refuses it. In the first and last case the
// link is shut down here, because no table row will do it later.
void SessionImpl::DeviceConnectorEstablishedConnection(const std::string& cid, const Json::Value& parameters,
                                                       IO::Transport::Ptr transport) {
  NX_LOGGER(kLogChannel);
  const std::string phase = TextOf(parameters, master::kPhase);
  const std::string devid = TextOf(parameters, master::kDevid);
  const std::string redid = TextOf(parameters, master::kRedid);
  const bool server = IsServerSide(transport);
  // Unlike for channels, an RDP address plays no part here: a server side without redid stays
  // silent in all three outcomes, failures included.
  const bool reports = !server || !redid.empty();
  logger.Info("P2P: Device connector established %s connection #%s of device '%s'.", server ? "Server" : "Client",
              cid.c_str(), devid.c_str());
  // The master server stopped the connection while its link was being made.
  if (IsConnectionEnded(cid)) {
    // This must come before Add: a row made for a stopped id would bring back a connection that is
    // over for good.
    logger.Warning("P2P: Connection #%s was stopped: its link is closed", cid.c_str());
    if (transport) transport->Shutdown();
    if (reports) SendConnectionInfo(cid, phase, master::kDisconnected, master::kTcpError, 0);
    return;
  }
  // The row has to exist before the connected notice goes out, since "conn_share" and
  // "conn_add_remote" look the id up in the table and answer "no_connection_id" without it.
  if (connections_->Add(cid, parameters, transport)) {
    logger.Debug("P2P: Connection #%s of device '%s' moved to 'device connections'.", cid.c_str(), devid.c_str());
    if (reports) SendConnectionInfo(cid, phase, master::kConnected, master::kOK, 0);
    // This computer dialled the peer directly: where it reached the peer is
    // where a reachability check finds it again, whatever it announces.
    if (!server && redid.empty()) {
      const std::string nidServer = TextOf(parameters, master::kNidServer);
      // The same choice of peer as do_connect makes when it gathers addresses to dial. On node A
      // with nidServer A, the peer is nidClient; with nidServer B, it is B.
      const std::string peer = nidServer == GetNodeId() ? TextOf(parameters, master::kNidClient) : nidServer;
      nodes_->SetDialledEndpoints(peer, parameters[master::kTcpAddr]);
    }
    return;
  }
  logger.Error("P2P: Connection #%s was established but not saved, so terminating...", cid.c_str());
  if (transport) transport->Shutdown();
  if (reports) SendConnectionInfo(cid, phase, master::kDisconnected, master::kTcpError, 0);
  logger.Info("P2P: Connection #%s was terminated.", cid.c_str());
}

// There is no transport to take a direction from, so the failure is reported whichever side this
// node would have had. The error number reaches only the log.
void SessionImpl::DeviceConnectorFailedToEstablishChannel(const std::string& chid, const std::string& phase,
                                                          int error) {
  NX_LOGGER(kLogChannel);
  logger.Error("P2P: Device connector failed to establish channel #%s: %d", chid.c_str(), error);
  SendChannelInfo(chid, phase, master::kDisconnected, "");
}

// Every failure goes out with the same TCP error reason, whatever the error number and whether the
// attempt used TCP or UDP.
void SessionImpl::DeviceConnectorFailedToEstablishConnection(const std::string& cid, const std::string&,
                                                             const std::string& phase, int error) {
  NX_LOGGER(kLogChannel);
  logger.Error("P2P: Device connector faied to establish connection #%s: %d", cid.c_str(), error);
  SendConnectionInfo(cid, phase, master::kDisconnected, master::kTcpError, 0);
}

void SessionImpl::DeviceConnectorBoundUDPEndpoint2(const std::string& id, const DeviceConnector::IPv4& address,
                                                   uint16_t port, bool isConnection) {
  NX_LOGGER(kLogChannel);
  const std::string text = std::to_string(address[0]) + "." + std::to_string(address[1]) + "." +
                           std::to_string(address[2]) + "." + std::to_string(address[3]);
  logger.Info("P2P: Notifying Master Server about our UDP endpoint: %s:%d", text.c_str(), port);
  SendUDPAddr2(id, text, port, isConnection);
}

void SessionImpl::DeviceConnectorEstablishedChatChannel(const std::string& peerNodeId,
                                                        IO::Transport::Ptr transport) {
  chats_->Channel_HasEstablished(peerNodeId, transport);
}

void SessionImpl::DeviceConnectorReconnectingOK(const std::string& cid, IO::Transport::Ptr transport,
                                                const std::string& symmetricKey) {
  NX_LOGGER(kLogChannel);
  // The ended check comes first, so a stopped id never gets a new transport. Neither outcome sends
  // the master server a notice from here.
  if (!IsConnectionEnded(cid) && connections_->SetIoTransport(cid, transport, symmetricKey)) {
    logger.Debug("P2P: Connection #%s updated with new transport.", cid.c_str());
  } else {
    logger.Debug("P2P: Failed to update connection #%s with new transport.", cid.c_str());
    // A link nobody takes must not keep its socket and threads.
    if (transport) transport->Shutdown();
  }
}

// ---- Connection table delegate ---------------------------------------------

void SessionImpl::DeviceConnectionParametersUpdated(const std::string& cid, const std::string&, const std::string&,
                                                    const Json::Value&) {
  NX_LOGGER(kLogChannel);
  logger.Debug("P2P: Some parameters of connection #%s were updated", cid.c_str());
}

// Gives the late answer to "conn_share" or "conn_add_remote", whose handlers return nullptr once
// the start is under way. startCommand must be that original command, because the reply is made
// from it.
void SessionImpl::DeviceConnectionWasLaunched(const std::string& cid, const Json::Value& startCommand, int status) {
  NX_LOGGER(kLogChannel);
  logger.Debug("USB Device Server for connection #%s %s", cid.c_str(), status == 0 ? "started" : "failed to start");
  SendMasterReply(startCommand, LaunchResultWord(status));
}

// Callers must not hold the state lock, because GetNodeId takes it. An end without error sends no
// reason, and one under a second no duration: error 0 after 0 seconds gives a bare disconnected
// notice.
void SessionImpl::DeviceConnectionWasTerminated(const std::string& cid, const std::string& devid,
                                                const std::string& nidServer, const std::string& phase, int error,
                                                time_t seconds) {
  NX_LOGGER(kLogChannel);
  std::string reason;
  if (error != 0) {
    logger.Error("P2P: Connection #%s finished with error: %d", cid.c_str(), error);
    reason = master::kTcpError;
  } else {
    logger.Debug("P2P: Connection #%s finished after %ld seconds", cid.c_str(), static_cast<long>(seconds));
  }
  SendConnectionInfo(cid, phase, master::kDisconnected, reason, seconds);
  // Only the sharing node took a claim in "conn_share", under its own node id, so the using node
  // has nothing to release.
  if (nidServer == GetNodeId()) UnregisterConnection(devid, nidServer, cid);
  control_->SendConnectionStatusToAll(cid, nidServer, devid, master::kDeleted,
                                      ReconnectsAutomatically(nidServer, devid));
  // While the session is inactive this runs at the end of each connection, including those that
  // "disconnect all" terminates.
  if (!active_) SwitchNodesToOfflineMode();
}

void SessionImpl::DeviceConnectionIsReconnecting(const std::string& cid) { nodes_->UpdateConnectionState(cid); }

void SessionImpl::DeviceConnectionWantsDisconnect(const std::string& cid) {
  NX_LOGGER(kLogChannel);
  // Both ways of coming back are switched off before Close, so that the end is final and not
  // treated as a loss to recover from.
  connections_->DisableKeepdev(cid);
  ControlDisablesConnectionReconnect(cid);
  JSON::Connection::Ptr master = GetMasterConnection();
  if (master) {
    logger.Debug("Sending 'disconnect_remote_dev' to server...");
    Json::Value request(Json::objectValue);
    request[master::kCmd] = master::kDisconnectRemoteDev;
    request[master::kCid] = cid;
    // No handlers are given: the local close below neither waits for the master server's answer
    // nor depends on it, and it also happens without a master connection.
    master->Request(request, nullptr, nullptr, nullptr);
  } else {
    logger.Warning("No connection to Master: 'disconnect_remote_dev' of #%s dropped", cid.c_str());
  }
  connections_->Close(cid);
}

bool SessionImpl::DeviceConnectionWantsComportName(const std::string& devid, const std::string& nidServer,
                                                   std::string& name) {
  // The name is overwritten even when the answer is false; it is then empty, meaning no COM port
  // name is stored for this device and node.
  name = user_->GetComPortName(devid, nidServer);
  return !name.empty();
}

bool SessionImpl::DeviceConnectionWantsReconnect(const std::string& cid) { return SendReconnectDev(cid); }

}  // namespace nexalis
