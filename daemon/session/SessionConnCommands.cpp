// The master server's connection commands ("conn_*") and the notices that
// tell it how each connection goes ("conn_info", "conn_udp_addr",
// "chan_udp_addr", "chan_info").
//
// A connection id lives first as a ticket of the peer connector (from
// "conn_accept", "conn_tcp" or the first "conn_udp" until its link stands
// or fails), then as a row of the connection table (until its USB transport
// ended) and, on the sharing node, as a claim on the device (from
// "conn_share" until the row ends). Every handler runs on the session loop.
//
// A connection id the master server stopped ("conn_stop" for another reason
// than a failed attempt, "error") or deleted is over for good: a later
// command that would set it up, link it or start its USB side is refused
// with "no_connection_id", however it comes.
#include <arpa/inet.h>

#include <cstdlib>

#include "common/core/Logging.h"
#include "common/json/Helpers.h"
#include "daemon/session/MasterCommands.h"
#include "daemon/session/MasterWords.h"
#include "daemon/session/SessionImpl.h"

namespace nexalis {

namespace {

constexpr int kLogChannel = 0;

using JSON::TextOf;

// The command as styled JSON with its secrets masked, for warnings about it.
std::string MaskedCommand(const Json::Value& command) {
  Json::Value masked = command;
  JSON::MaskPasswords(masked);
  return masked.toStyledString();
}

void MarkActive(SessionImpl& session) {
  Settings::User::Ptr user = session.GetUser();
  user->SetActivity(true);
  user->Save();
}

bool IsLockedHere(SessionImpl& session, const std::string& nidServer, const std::string& devid) {
  return nidServer == session.GetNodeId() && session.GetUser()->IsDeviceLocked(devid);
}

// A command about a connection the table holds: its id and phase from the
// command, its device and sharing node from the table's row.
struct TableConnection {
  std::string cid;
  std::string phase;
  std::string devid;
  std::string nidServer;
};

// The connection id was stopped or deleted before: the command is logged
// and refused.
bool RefusedAsEnded(SessionImpl& session, const std::string& cid, const char* cmd) {
  NX_LOGGER(kLogChannel);
  if (!session.IsConnectionEnded(cid)) return false;
  logger.Warning("Connection %s was stopped: '%s' refused", cid.c_str(), cmd);
  return true;
}

// What "conn_share" and "conn_add_remote" start with: marks the user active
// and reads the command's connection; false when the table has no row for it.
bool ReadTableConnection(SessionImpl& session, const Json::Value& command, TableConnection& connection) {
  connection.cid = TextOf(command, master::kCid);
  connection.phase = TextOf(command, master::kPhase);
  MarkActive(session);
  Json::Value info;
  if (!session.Connections().GetConnectionInfo(connection.cid, info)) return false;
  connection.devid = TextOf(info, master::kDevid);
  connection.nidServer = TextOf(info, master::kNidServer);
  return true;
}

}  // namespace

bool ParseUdpAddress(const std::string& text, Session::DeviceConnector::IPv4& address, uint16_t& port) {
  const size_t colon = text.find(':');
  if (colon == std::string::npos || colon == 0) return false;
  std::string host = text.substr(0, colon);
  std::string portText = text.substr(colon + 1);
  if (host.front() == '[') {
    // "[host]:port": the first ':' may sit inside the brackets.
    const size_t close = text.find("]:");
    if (close == std::string::npos) return false;
    host = text.substr(1, close - 1);
    portText = text.substr(close + 2);
  }
  if (portText.empty() || portText.size() > 5) return false;
  for (char c : portText) {
    if (c < '0' || c > '9') return false;
  }
  const unsigned long number = std::strtoul(portText.c_str(), nullptr, 10);
  if (number > 65535) return false;
  in_addr parsed{};
  if (inet_pton(AF_INET, host.c_str(), &parsed) != 1) return false;
  const auto* bytes = reinterpret_cast<const uint8_t*>(&parsed.s_addr);
  address = {bytes[0], bytes[1], bytes[2], bytes[3]};
  port = static_cast<uint16_t>(number);
  return true;
}

// ---- "conn_accept", "conn_tcp" -------------------------------------------------

const char* do_connect(SessionImpl& session, const Json::Value& command, bool dial) {
  NX_LOGGER(kLogChannel);
  const std::string cid = TextOf(command, master::kCid);
  const std::string devid = TextOf(command, master::kDevid);
  const std::string nidClient = TextOf(command, master::kNidClient);
  const std::string nidServer = TextOf(command, master::kNidServer);
  const std::string redid = TextOf(command, master::kRedid);
  MarkActive(session);
  if (IsLockedHere(session, nidServer, devid)) {
    logger.Error("Can't connect: device is locked '%s'", devid.c_str());
    return master::kAccessDenied;
  }
  if (RefusedAsEnded(session, cid, dial ? master::kConnTcp : master::kConnAccept)) return master::kNoConnectionId;
  if (!session.Connector().RegisterConnection(cid, command)) {
    logger.Error("Unable to register connection '%s'", cid.c_str());
    return master::kError;
  }
  if (!dial) return master::kOK;
  Json::Value addresses(Json::arrayValue);
  if (redid.empty()) {
    const std::string peer = nidServer == session.GetNodeId() ? nidClient : nidServer;
    const Json::Value known = session.Nodes().GetNodeEndpoints(peer);
    if (known.isArray()) {
      for (const Json::Value& endpoint : known) addresses.append(endpoint);
    }
  }
  const Json::Value& given = command[master::kTcpAddr];
  if (given.isArray()) {
    for (const Json::Value& endpoint : given) addresses.append(endpoint);
  }
  if (session.Connector().ConnectWithTCP(cid, addresses, redid)) return master::kOK;
  // No link will ever complete the ticket: it goes with the refusal.
  session.Connector().Unregister(cid);
  return master::kTcpError;
}

const char* OnMaster_conn_accept(SessionImpl& session, const Json::Value& command) {
  return do_connect(session, command, false);
}

const char* OnMaster_conn_tcp(SessionImpl& session, const Json::Value& command) {
  return do_connect(session, command, true);
}

// ---- "conn_udp" ----------------------------------------------------------------

const char* OnMaster_conn_udp(SessionImpl& session, const Json::Value& command) {
  NX_LOGGER(kLogChannel);
  const std::string cid = TextOf(command, master::kCid);
  const std::string devid = TextOf(command, master::kDevid);
  const std::string nidServer = TextOf(command, master::kNidServer);
  const std::string phase = TextOf(command, master::kPhase);
  const bool second = command.isMember(master::kUdpAddr);
  if (IsLockedHere(session, nidServer, devid)) {
    logger.Error("Can't connect: device is locked '%s'", devid.c_str());
    return master::kAccessDenied;
  }
  if (RefusedAsEnded(session, cid, master::kConnUdp)) return master::kNoConnectionId;
  if (second) {
    Session::DeviceConnector::IPv4 address{};
    uint16_t port = 0;
    if (!ParseUdpAddress(TextOf(command, master::kUdpAddr), address, port)) {
      logger.Error("Bad addresses in packet: '%s'", MaskedCommand(command).c_str());
      return master::kError;
    }
    if (session.Connector().ConnectWithUDP(cid, address, port)) return master::kOK;
    logger.Error("Connector's ConnectWithUDP failed");
    return master::kError;
  }
  const Session::DeviceConnector::IPv4 local = session.GetLocalUdpAddress();
  if (local == Session::DeviceConnector::IPv4{}) {
    logger.Warning("Won't perform any UDP connections until local UDP address will be defined by Net::Info.");
    return master::kError;
  }
  if (!session.Connector().RegisterConnection(cid, command)) {
    logger.Error("Unable to register connection '%s'", cid.c_str());
    return master::kError;
  }
  logger.Debug("Performing connect with peer connection '%s' with UDP", cid.c_str());
  session.SendMasterReply(command, master::kOK);
  if (!session.Connector().PrepareUDP2(cid, local, true)) {
    logger.Error("Failed to prepare UDP for connection '%s'", cid.c_str());
    session.SendConnectionInfo(cid, phase, master::kDisconnected, master::kTcpError, 0);
  }
  return nullptr;
}

// ---- "conn_share", "conn_add_remote" ----------------------------------------------

const char* OnMaster_conn_share(SessionImpl& session, const Json::Value& command) {
  NX_LOGGER(kLogChannel);
  TableConnection connection;
  if (!ReadTableConnection(session, command, connection)) return master::kNoConnectionId;
  const auto& [cid, phase, devid, nidServer] = connection;
  if (RefusedAsEnded(session, cid, master::kConnShare)) return master::kNoConnectionId;
  const std::string self = session.GetNodeId();
  if (IsLockedHere(session, nidServer, devid)) {
    logger.Debug("Can't share: device is locked '%s'", devid.c_str());
    return master::kAccessDenied;
  }
  BaseDevice::Ptr device = session.FindLocalDevice(devid);
  if (!device) return master::kNoDeviceId;
  if (!session.RegisterConnection(devid, self, cid)) {
    logger.Error("Failed to claim device '%s'", devid.c_str());
    return master::kNoDeviceId;
  }
  const int timeout = session.GetUser()->GetDisconnectTimeout(devid);
  if (session.Connections().StartDeviceServer(cid, phase, device, timeout, command) != 0) {
    session.UnregisterConnection(devid, self, cid);
    return master::kInternalError;
  }
  logger.Debug("USB Device Server for connection #%s started", cid.c_str());
  return nullptr;
}

const char* OnMaster_conn_add_remote(SessionImpl& session, const Json::Value& command) {
  NX_LOGGER(kLogChannel);
  TableConnection connection;
  if (!ReadTableConnection(session, command, connection)) return master::kNoConnectionId;
  const auto& [cid, phase, devid, nidServer] = connection;
  if (RefusedAsEnded(session, cid, master::kConnAddRemote)) return master::kNoConnectionId;
  if (IsLockedHere(session, nidServer, devid)) {
    logger.Error("Device is locked '%s'", devid.c_str());
    return master::kAccessDenied;
  }
  const int timeout = session.Nodes().GetIdleTimeoutForDevice(nidServer, devid);
  const int result = session.Connections().StartDeviceClient(cid, phase, timeout, command);
  if (result == 0) {
    logger.Debug("USB Device Client for connection #%s started", cid.c_str());
    return nullptr;
  }
  return result == Session::DeviceConnections::kBusy ? master::kDeviceBusy : master::kNoConnectionId;
}

// ---- "conn_stop" -----------------------------------------------------------------

const char* OnMaster_conn_stop(SessionImpl& session, const Json::Value& command) {
  NX_LOGGER(kLogChannel);
  const std::string self = session.GetNodeId();
  const std::string cid = TextOf(command, master::kCid);
  const std::string reason = TextOf(command, master::kReason);
  const std::string phase = TextOf(command, master::kPhase);
  // A failed attempt is stopped before the master server tries the next
  // path under the same id; any other reason ends the connection for good.
  if (reason != master::kError) session.MarkConnectionEnded(cid);
  Json::Value info;
  if (session.Connections().GetConnectionInfo(cid, info)) {
    const std::string devid = TextOf(info, master::kDevid);
    const std::string nidServer = TextOf(info, master::kNidServer);
    const std::string kept = TextOf(info, master::kPhase);
    if (!phase.empty() && phase != kept) {
      logger.Warning("bad connection phase (expected %s, got %s)", kept.c_str(), phase.c_str());
    }
    if (reason == master::kDisconnect) session.DisableAutoReconnect(devid, nidServer);
    if (self != nidServer) {
      session.Connections().Close(cid);
    } else if (!session.GetUser()->GetComPortName(devid, nidServer).empty()) {
      session.Connections().Close(cid);
    } else if (session.Connections().IsWaitingReconnect(cid)) {
      session.Connections().DisableKeepdev(cid);
      session.Connections().Close(cid);
    } else {
      // The using side ends first, so its last transfers are not cut off.
      std::weak_ptr<SessionImpl> weak = session.shared_from_this();
      session.GetWorkLoop()->PerformAfter(session.GetOptions().conn_stop_close_ms, [weak, cid] {
        if (auto self = weak.lock()) self->Connections().Close(cid);
      });
    }
    return master::kOK;
  }
  // Only a connection ticket: a channel ticket of the same id is not this
  // command's to end.
  std::string ticketPhase;
  if (session.Connector().GetTicketPhase(cid, Session::DeviceConnector::TicketKind::kConnection, ticketPhase)) {
    if (!phase.empty() && phase != ticketPhase) {
      logger.Warning("bad connection phase (expected %s, got %s)", ticketPhase.c_str(), phase.c_str());
    }
    session.Connector().Cancel(cid);
    return master::kOK;
  }
  session.SendConnectionInfo(cid, phase, master::kAborted, reason, 0);
  return master::kOK;
}

// ---- Notices -----------------------------------------------------------------------

void SessionImpl::SendConnectionInfo(const std::string& cid, const std::string& phase, const std::string& st,
                                     const std::string& reason, time_t duration) {
  NX_LOGGER(kLogChannel);
  JSON::Connection::Ptr master = GetMasterConnection();
  if (!master) {
    logger.Warning("No connection to Master: 'conn_info' of #%s (%s) dropped", cid.c_str(), st.c_str());
    return;
  }
  Json::Value notice(Json::objectValue);
  notice[master::kCmd] = master::kConnInfo;
  notice[master::kCid] = cid;
  notice[master::kSt] = st;
  notice[master::kPhase] = phase;
  if (!reason.empty()) notice[master::kReason] = reason;
  if (duration >= 1) notice[master::kDuration] = static_cast<Json::UInt>(duration);
  master->Request(
      notice, [](const Json::Value&) {},
      [](const std::string& error, const Json::Value&) {
        NX_LOGGER(kLogChannel);
        logger.Error("Failed to 'connection_info': %s", error.c_str());
      });
}

void SessionImpl::SendUDPAddr2(const std::string& id, const std::string& address, uint16_t port, bool isConnection) {
  NX_LOGGER(kLogChannel);
  const char* cmd = isConnection ? master::kConnUdpAddr : master::kChanUdpAddr;
  JSON::Connection::Ptr master = GetMasterConnection();
  if (!master) {
    logger.Warning("No connection to Master: '%s' of #%s dropped", cmd, id.c_str());
    return;
  }
  Json::Value notice(Json::objectValue);
  notice[master::kCmd] = cmd;
  notice[isConnection ? master::kCid : master::kChid] = id;
  notice[master::kUdpAddr] = address + ":" + std::to_string(port);
  master->Request(
      notice, [](const Json::Value&) {},
      [](const std::string& error, const Json::Value&) {
        NX_LOGGER(kLogChannel);
        logger.Warning("Failed to send 'udp_addr': %s", error.c_str());
      });
}

void SessionImpl::SendChannelInfo(const std::string& chid, const std::string& phase, const std::string& st,
                                  const std::string& tcpAddr) {
  NX_LOGGER(kLogChannel);
  JSON::Connection::Ptr master = GetMasterConnection();
  if (!master) {
    logger.Warning("No connection to Master: 'chan_info' of #%s (%s) dropped", chid.c_str(), st.c_str());
    return;
  }
  Json::Value notice(Json::objectValue);
  notice[master::kCmd] = master::kChanInfo;
  notice[master::kChid] = chid;
  notice[master::kSt] = st;
  notice[master::kPhase] = phase;
  if (!tcpAddr.empty()) notice[master::kTcpAddr] = tcpAddr;
  master->Request(
      notice, [](const Json::Value&) {},
      [](const std::string& error, const Json::Value&) {
        NX_LOGGER(kLogChannel);
        logger.Error("Failed to 'connection_info': %s", error.c_str());
      });
}

BaseDevice::Ptr SessionImpl::FindLocalDevice(const std::string& devid) {
  std::lock_guard<std::mutex> lock(ownershipMutex_);
  return FindLocalDeviceLocked(devid);
}

Session::DeviceConnector::IPv4 SessionImpl::GetLocalUdpAddress() {
  std::lock_guard<std::mutex> lock(udpMutex_);
  return localUdpAddress_;
}

void SessionImpl::SetLocalUdpAddress(const Session::DeviceConnector::IPv4& address) {
  std::lock_guard<std::mutex> lock(udpMutex_);
  localUdpAddress_ = address;
}

}  // namespace nexalis
