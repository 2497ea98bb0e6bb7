// The master server's channel commands ("chan_*"): peer links between two
// nodes with no device connection behind them yet, put to a use (chat, a
// device connection, the new link of a reconnecting connection) by a later
// "chan_use". Every handler runs on the session loop.
#include "common/core/Logging.h"
#include "common/json/Helpers.h"
#include "daemon/session/MasterCommands.h"
#include "daemon/session/MasterWords.h"
#include "daemon/session/SessionImpl.h"

namespace nexalis {

namespace {

constexpr int kLogChannel = 0;

using JSON::TextOf;

// Saves at once. The handlers that call this do so before their checks, so a command that is then
// refused also marks the user active.
void MarkActive(SessionImpl& session) {
  Settings::User::Ptr user = session.GetUser();
  user->SetActivity(true);
  user->Save();
}

}  // namespace

// Shared by "chan_accept", which only registers the channel and leaves the link to the peer, and
// "chan_tcp", which also dials. Returns the word for the master server's reply.
const char* do_connect_channel(SessionImpl& session, const Json::Value& command, bool dial) {
  NX_LOGGER(kLogChannel);
  const std::string chid = TextOf(command, master::kChid);
  const std::string peer = TextOf(command, master::kPeerNid);
  MarkActive(session);
  // Refused before the registration, so there is no ticket to take back.
  if (peer == session.GetNodeId()) return master::kBadNode;
  if (!session.Connector().RegisterChannel(chid, command)) {
    logger.Error("Unable to register channel '%s'", chid.c_str());
    return master::kError;
  }
  if (!dial) return master::kOK;
  const std::string redid = TextOf(command, master::kRedid);
  Json::Value addresses(Json::arrayValue);
  // Keeps the first occurrence of each address and the order: known A, B and given B, C make the
  // list A, B, C.
  std::set<std::string> seen;
  auto add = [&](const Json::Value& endpoint) {
    if (!endpoint.isString()) return;
    if (seen.insert(endpoint.asString()).second) addresses.append(endpoint);
  };
  // With a "redid" the endpoints stored for the peer are left out and only the addresses in the
  // command count.
  if (redid.empty()) {
    const Json::Value known = session.Nodes().GetNodeEndpoints(peer);
    if (known.isArray()) {
      for (const Json::Value& endpoint : known) add(endpoint);
    }
  }
  const Json::Value& given = command[master::kTcpAddr];
  if (given.isArray()) {
    for (const Json::Value& endpoint : given) add(endpoint);
  }
  if (session.Connector().ConnectWithTCP(chid, addresses, redid)) return master::kOK;
  // No link will ever complete the ticket: it goes with the refusal.
  session.Connector().Unregister(chid);
  return master::kTcpError;
}

const char* OnMaster_chan_accept(SessionImpl& session, const Json::Value& command) {
  return do_connect_channel(session, command, false);
}

const char* OnMaster_chan_tcp(SessionImpl& session, const Json::Value& command) {
  return do_connect_channel(session, command, true);
}

const char* OnMaster_chan_udp_start(SessionImpl& session, const Json::Value& command) {
  NX_LOGGER(kLogChannel);
  const std::string chid = TextOf(command, master::kChid);
  const std::string peer = TextOf(command, master::kPeerNid);
  MarkActive(session);
  if (peer == session.GetNodeId()) return master::kBadNode;
  const Session::DeviceConnector::IPv4 local = session.GetLocalUdpAddress();
  // Checked before the channel is registered, so this failure leaves no ticket behind.
  if (local == Session::DeviceConnector::IPv4{}) {
    logger.Warning("Unable to start UDP connections: no local UDP address is known yet.");
    return master::kError;
  }
  if (!session.Connector().RegisterChannel(chid, command)) {
    logger.Error("Unable to register channel '%s' (UDP)", chid.c_str());
    return master::kError;
  }
  // The reply goes out before the preparation starts. A later failure can therefore not be
  // returned as a status and is sent as channel information instead; the null result at the end
  // avoids a second reply.
  session.SendMasterReply(command, master::kOK);
  logger.Debug("Starting new UDP channel %s ...", chid.c_str());
  if (!session.Connector().PrepareUDP2(chid, local, false)) {
    logger.Error("Failed to prepare UDP for channel '%s'", chid.c_str());
    session.SendChannelInfo(chid, TextOf(command, master::kPhase), master::kDisconnected, "");
  }
  return nullptr;
}

// Registers no channel, unlike the other connecting handlers, and so removes no ticket when it
// fails.
const char* OnMaster_chan_udp(SessionImpl& session, const Json::Value& command) {
  NX_LOGGER(kLogChannel);
  const std::string chid = TextOf(command, master::kChid);
  Session::DeviceConnector::IPv4 address{};
  uint16_t port = 0;
  if (!ParseUdpAddress(TextOf(command, master::kUdpAddr), address, port)) {
    // The command may carry passwords, so a masked copy is logged in its place.
    Json::Value masked = command;
    JSON::MaskPasswords(masked);
    logger.Warning("Bad UDP address in cmd: '%s'", masked.toStyledString().c_str());
    return master::kError;
  }
  if (session.Connector().ConnectWithUDP(chid, address, port)) return master::kOK;
  logger.Error("Connect via UPD cannot be started");
  return master::kError;
}

const char* OnMaster_chan_rdp(SessionImpl& session, const Json::Value& command) {
  NX_LOGGER(kLogChannel);
  const std::string chid = TextOf(command, master::kChid);
  const std::string peer = TextOf(command, master::kPeerNid);
  const std::string rdpAddress = TextOf(command, master::kRdpAddr);
  const std::string role = TextOf(command, master::kRole);
  MarkActive(session);
  if (peer == session.GetNodeId()) return master::kBadNode;
  if (!session.Connector().RegisterChannel(chid, command)) {
    logger.Error("Unable to register channel '%s'", chid.c_str());
    return master::kError;
  }
  // Only the exact role "accept" selects the accepting side; a missing or different role gives
  // false.
  if (session.Connector().ConnectWithRDP(chid, rdpAddress, role == "accept")) return master::kOK;
  logger.Error("Connect via RDP cannot be started");
  // The ticket registered above is taken back, as after a failed TCP dial.
  session.Connector().Unregister(chid);
  return master::kError;
}

const char* OnMaster_chan_stop(SessionImpl& session, const Json::Value& command) {
  NX_LOGGER(kLogChannel);
  const std::string chid = TextOf(command, master::kChid);
  const std::string phase = TextOf(command, master::kPhase);
  // Only a channel ticket: a connection ticket of the same id is not this
  // command's to end.
  std::string ticketPhase;
  // A channel that is already gone is reported as aborted and answered with success, so repeating
  // the command does no harm.
  if (!session.Connector().GetTicketPhase(chid, Session::DeviceConnector::TicketKind::kChannel, ticketPhase)) {
    session.SendChannelInfo(chid, phase, master::kAborted, "");
    return master::kOK;
  }
  // A differing phase is only logged; the channel is cancelled all the same.
  if (phase != ticketPhase) {
    logger.Warning("bad channel phase (expected '%s', got '%s')", ticketPhase.c_str(), phase.c_str());
  }
  session.Connector().Cancel(chid);
  return master::kOK;
}

const char* OnMaster_chan_use(SessionImpl& session, const Json::Value& command) {
  NX_LOGGER(kLogChannel);
  // A channel meant for a connection that was stopped goes with it.
  const Json::Value& params = command[master::kParams];
  // Without a connection id the check below is skipped, and UseChannel decides alone.
  const std::string cid = TextOf(params, master::kCid);
  const std::string use = TextOf(command, master::kUse);
  // Only the two uses that serve a device connection are checked; any other use, such as chat,
  // goes straight to UseChannel.
  if ((use == master::kDev || use == master::kReconnectDev) && !cid.empty() && session.IsConnectionEnded(cid)) {
    const std::string chid = TextOf(command, master::kChid);
    logger.Warning("Connection %s was stopped: '%s' of its channel refused", cid.c_str(), master::kChanUse);
    std::string phase;
    // The phase itself is not needed: the call tests that a channel ticket with this id exists, so
    // that a connection ticket of the same id is not cancelled by mistake.
    if (session.Connector().GetTicketPhase(chid, Session::DeviceConnector::TicketKind::kChannel, phase)) {
      session.Connector().Cancel(chid);
    }
    return master::kNoConnectionId;
  }
  return session.Connector().UseChannel(command) ? master::kOK : master::kError;
}

}  // namespace nexalis
