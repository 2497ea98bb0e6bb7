/*
 * Keeps tickets for peer links, keyed by connection or channel id in one map, so an id in use for
 * one kind is refused for the other. RegisterConnection and RegisterChannel file a ticket from a
 * JSON command, GetTicketPhase reads it, and Cancel removes it and reports the failure to the
 * delegate. The connect methods return false and leave the tickets alone. One mutex covers the
 * tickets, the delegate, the launched flag and the SSL context, and failures are reported to the
 * delegate outside it.
 */
#include "daemon/session/DeviceConnector.h"

#include <cstdlib>
#include <vector>

#include "common/core/Logging.h"
#include "common/json/Helpers.h"

namespace nexalis {

namespace {

constexpr int kLogChannel = 0;
constexpr int kCancelled = 0;  // failure code of a cancelled ticket

// Reads the text as hexadecimal and gives 0 when it is empty or has a character left over: "1A"
// gives 26, while "1G" stops at the G and gives 0.
int64_t ParseSerial(const std::string& text) {
  if (text.empty()) return 0;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text.c_str(), &end, 16);
  return (end != nullptr && *end == '\0') ? static_cast<int64_t>(value) : 0;
}

}  // namespace

Session::DeviceConnector::DeviceConnector() = default;

Session::DeviceConnector::~DeviceConnector() { Terminate(); }

bool Session::DeviceConnector::Launch(Delegate* delegate, uint16_t& port) {
  NX_LOGGER(kLogChannel);
  std::lock_guard<std::mutex> lock(mutex_);
  if (launched_ || delegate == nullptr) {
    logger.Error(launched_ ? "Already launched" : "Bad arguments");
    return false;
  }
  // port is both input and output: a 0 becomes kDefaultPort in the caller's variable, another
  // value stays.
  if (port == 0) port = kDefaultPort;
  delegate_ = delegate;
  launched_ = true;
  return true;
}

void Session::DeviceConnector::Terminate() {
  std::lock_guard<std::mutex> lock(mutex_);
  launched_ = false;
  delegate_ = nullptr;
  context_.reset();
  // Tickets are dropped here without a delegate call; to have them reported as cancelled, run
  // CancelAll first, while the delegate is still set.
  tickets_.clear();
}

bool Session::DeviceConnector::SetSSLContext(SSL::Context context) {
  // Accepted before Launch as well. Terminate drops the context, so it has to be set again for a
  // new launch.
  std::lock_guard<std::mutex> lock(mutex_);
  context_ = std::move(context);
  return true;
}

bool Session::DeviceConnector::RegisterConnection(const std::string& cid, const Json::Value& command) {
  NX_LOGGER(kLogChannel);
  std::lock_guard<std::mutex> lock(mutex_);
  if (tickets_.count(cid) != 0) {
    logger.Error("Connection %s is already registered", cid.c_str());
    return false;
  }
  // GetNodeId runs under mutex_, which is not recursive, so it must not call back into a method
  // here that locks.
  const std::string myNode = delegate_ ? delegate_->GetNodeId() : std::string();
  const std::string client = JSON::MaybeGetStringFromJson(command, "nid_client", "");
  const std::string server = JSON::MaybeGetStringFromJson(command, "nid_server", "");
  if (myNode != client && myNode != server) {
    logger.Error("Connection %s is not related to my node", cid.c_str());
    return false;
  }
  Ticket ticket;
  ticket.id = cid;
  // The peer is the other side of the link: on node A, a command with client A and server B gives
  // peer B.
  ticket.peerNodeId = myNode == server ? client : server;
  ticket.peerSerialText = JSON::MaybeGetStringFromJson(command, "ssl_crt_other", "");
  ticket.peerSerial = ParseSerial(ticket.peerSerialText);
  ticket.phase = JSON::MaybeGetStringFromJson(command, "phase", "");
  ticket.parameters = command;
  tickets_[cid] = std::move(ticket);
  return true;
}

bool Session::DeviceConnector::RegisterChannel(const std::string& chid, const Json::Value& command) {
  NX_LOGGER(kLogChannel);
  std::lock_guard<std::mutex> lock(mutex_);
  if (tickets_.count(chid) != 0) {
    logger.Error("Channel %s is already registered", chid.c_str());
    return false;
  }
  Ticket ticket;
  ticket.isChannel = true;
  ticket.id = chid;
  // Unlike RegisterConnection, this takes the peer straight from the command and does not compare
  // it with this node's id.
  ticket.peerNodeId = JSON::MaybeGetStringFromJson(command, "peer_nid", "");
  ticket.peerSerialText = JSON::MaybeGetStringFromJson(command, "peer_crt", "");
  ticket.peerSerial = ParseSerial(ticket.peerSerialText);
  ticket.phase = JSON::MaybeGetStringFromJson(command, "phase", "");
  ticket.parameters = command;
  tickets_[chid] = std::move(ticket);
  return true;
}

bool Session::DeviceConnector::ConnectWithTCP(const std::string& id, const Json::Value& addresses,
                                              const std::string&) {
  NX_LOGGER(kLogChannel);
  if (!addresses.isArray()) {
    logger.Error("Bad argument: addresses is not array");
    return false;
  }
  if (addresses.empty()) {
    logger.Error("Bad argument: addresses is empty");
    return false;
  }
  logger.Error("Peer links are not available: #%s", id.c_str());
  return false;
}

bool Session::DeviceConnector::PrepareUDP2(const std::string& id, const IPv4&, bool) {
  NX_LOGGER(kLogChannel);
  logger.Error("Peer links are not available: #%s", id.c_str());
  return false;
}

bool Session::DeviceConnector::ConnectWithUDP(const std::string& id, const IPv4&, uint16_t) {
  NX_LOGGER(kLogChannel);
  logger.Error("No puncher for UDP #%s", id.c_str());
  return false;
}

bool Session::DeviceConnector::ConnectWithRDP(const std::string& chid, const std::string&, bool) {
  NX_LOGGER(kLogChannel);
  logger.Error("Peer links are not available: #%s", chid.c_str());
  return false;
}

bool Session::DeviceConnector::UseChannel(const Json::Value&) { return false; }

bool Session::DeviceConnector::GetTicketPhase(const std::string& id, std::string& phase) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = tickets_.find(id);
  // For an unknown id, phase stays as the caller passed it.
  if (found == tickets_.end()) return false;
  phase = found->second.phase;
  return true;
}

bool Session::DeviceConnector::Cancel(const std::string& id) {
  Ticket ticket;
  Delegate* delegate = nullptr;
  {
    // The ticket is moved out and erased under the lock but reported after its release, so the
    // delegate can call back into this class without deadlock. Of two cancels at once, one finds
    // the ticket, so the failure is reported once.
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = tickets_.find(id);
    if (found == tickets_.end()) return false;
    ticket = std::move(found->second);
    tickets_.erase(found);
    delegate = delegate_;
  }
  if (delegate != nullptr) {
    if (ticket.isChannel) {
      delegate->DeviceConnectorFailedToEstablishChannel(ticket.id, ticket.phase, kCancelled);
    } else {
      delegate->DeviceConnectorFailedToEstablishConnection(
          ticket.id, JSON::MaybeGetStringFromJson(ticket.parameters, "devid", ""), ticket.phase, kCancelled);
    }
  }
  return true;
}

void Session::DeviceConnector::CancelAll() {
  std::vector<std::string> ids;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The ids are copied first because Cancel locks mutex_ itself and erases from this map. A
    // ticket registered after the copy stays; an id removed in the meantime just makes Cancel
    // return false.
    for (const auto& entry : tickets_) ids.push_back(entry.first);
  }
  for (const std::string& id : ids) Cancel(id);
}

}  // namespace nexalis
