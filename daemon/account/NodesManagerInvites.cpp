// Invitations and connections in the node table: invitations are filed per
// device of the sharing node, connections per device of the serving node.
#include "daemon/account/NodesManager.h"

#include <string>
#include <tuple>
#include <utility>

#include "common/core/Logging.h"
#include "common/json/Helpers.h"
#include "daemon/session/MasterWords.h"

namespace nexalis {

namespace {

// Merges the master server's invitation and connection reports into the node table and tells the
// delegate what changed. An invitation lives in one map by id, with its id filed under the sharing
// node's device; a connection's entry lives under the serving node's device, with an index from
// connection id to that place. Both report handlers work entry by entry under the table's mutex,
// collect the devices and nodes affected, and announce those after the loop with the mutex
// released. The lookups take the same mutex and hand out copies, so callers on other threads never
// hold references into the table.
constexpr int kLogChannel = 0;

// The client account's e-mail, which replaces "uid_client" in a stored
// connection entry.
constexpr const char* kEmailClient = "email_client";

using JSON::TextOf;

// Any value that is not a string, null included, reads as empty text, which the callers treat as
// "not given".
std::string TextOf(const Json::Value& value) { return value.isString() ? value.asString() : std::string(); }

// The type check comes first because JsonCpp refuses a key lookup on a value that is neither an
// object nor null. The result refers into the object, or to the shared null value, so it must not
// outlive the object.
const Json::Value& MemberOf(const Json::Value& object, const char* key) {
  return object.isObject() ? object[key] : Json::Value::nullSingleton();
}

// A member that is present with a null value counts as present, so a report can overwrite a stored
// member with null.
bool HasMember(const Json::Value& object, const char* key) { return object.isObject() && object.isMember(key); }

// An output value the lookups may fill: null converts to an empty object or
// array, as the library does on the first member written.
bool Fillable(const Json::Value& value, Json::ValueType type) { return value.isNull() || value.type() == type; }

}  // namespace

// ---- Invitations

Json::Value Session::NodesManager::ApplyInvite(const std::string& invid, const Json::Value& entry,
                                               const char* member) {
  // Writers all run on the session's loop, but the lookups read the table
  // from other threads, so the merge takes the mutex too.
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = invites_.find(invid);
  // A report may carry only what changed. For a known invitation whose entry holds just a new
  // status, the status is merged and returned here, while the node, device and account ids come
  // from the stored entry further down.
  if (HasMember(entry, member)) {
    if (found != invites_.end() && found->second.isObject()) {
      found->second[member] = entry[member];
    } else {
      // The whole entry is stored at once, so the calls for the remaining members of a new
      // invitation find them already in place.
      invites_[invid] = entry;
    }
    return entry[member];
  }
  if (found == invites_.end()) return Json::Value();
  return MemberOf(found->second, member);
}

void Session::NodesManager::UpdateInvites(const Json::Value& account) {
  NX_LOGGER(kLogChannel);
  Delegate* delegate = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!launched_) return;
    delegate = delegate_;
  }
  const Json::Value& invites = MemberOf(account, master::kInvites);
  if (!invites.isObject()) return;
  // Asked before any entry takes the mutex: the session's answer includes
  // the table's node ids.
  const NodeId own = delegate->GetSessionInfo().nodeId;

  // One verdict per device for the whole report: a later entry for the same device overwrites an
  // earlier one, and the delegate hears about the device once, after the loop.
  std::map<std::pair<NodeId, std::string>, bool> devices;  // (node, device) -> usable again
  std::set<NodeId> unlinked;                               // nodes that lost their last invitation link
  for (auto it = invites.begin(); it != invites.end(); ++it) {
    const std::string invid = it.name();
    const Json::Value& entry = *it;
    // These merges take the mutex themselves, and it is not recursive, so all four must be done
    // before the lock below.
    const NodeId nid = TextOf(ApplyInvite(invid, entry, master::kNid));
    if (nid.empty()) continue;
    const std::string devid = TextOf(ApplyInvite(invid, entry, master::kDevid));
    const std::string status = TextOf(ApplyInvite(invid, entry, master::kSt));
    const std::string touid = TextOf(ApplyInvite(invid, entry, master::kTouid));

    // Held to the end of the loop body, so the accept call and the invite status call below both
    // run with the mutex held and must not re-enter the table.
    std::lock_guard<std::mutex> lock(mutex_);
    auto toAccount = accounts_.find(touid);
    const std::string email = toAccount == accounts_.end() ? std::string() : toAccount->second;
    Node& rec = NodeLocked(nid);
    // Whether an invitation from this computer to the account of that
    // e-mail remains.
    auto linked = [&](const std::string& to) {
      for (const auto& [id, invite] : invites_) {
        if (TextOf(invite, master::kNid) != own) continue;
        auto found = accounts_.find(TextOf(invite, master::kTouid));
        if (found != accounts_.end() && found->second == to) return true;
      }
      return false;
    };

    if (status == master::kDeleted) {
      invites_.erase(invid);
      auto listed = rec.invites.find(devid);
      if (listed != rec.invites.end()) {
        listed->second.erase(invid);
        if (listed->second.empty()) rec.invites.erase(listed);
      }
      // A filled e-mail marks a node of another account, so the device was shared with this
      // account and goes away with its invitation.
      if (!rec.email.empty()) {
        // Another account's device: no longer shown, nor its connections.
        auto conns = rec.conns.find(devid);
        if (conns != rec.conns.end()) {
          // The index entries go together with the records they point to; otherwise the ids would
          // still be listed as connections with nothing behind them.
          for (const auto& [cid, conn] : conns->second) connections_.erase(cid);
          rec.conns.erase(conns);
        }
        rec.devs.erase(devid);
        // The node stays reachable while a link remains in either direction: another invitation
        // from it, or one from this computer to its account. Only when both are gone are its
        // probed endpoints and direct flag dropped.
        if (rec.invites.empty() && !linked(rec.email)) {
          rec.endpoints.clear();
          rec.direct = false;
          unlinked.insert(nid);
        }
      } else if (nid == own && !email.empty() && !linked(email)) {
        // This computer no longer shares anything with that account: its
        // nodes that share nothing with this one are not reached any more.
        for (auto& [id, node] : nodes_) {
          // A node of that account that still shares a device with this one keeps its endpoints.
          // With two nodes under the e-mail, one of them still listing an invitation, only the
          // other is cut off.
          if (node.email != email || !node.invites.empty()) continue;
          node.endpoints.clear();
          node.direct = false;
          unlinked.insert(id);
        }
      }
      devices[{nid, devid}] = false;
    } else {
      // The ids form a set, so a repeated report of the same invitation adds nothing.
      rec.invites[devid].insert(invid);
      if (status == master::kAccepted) {
        devices[{nid, devid}] = true;
      } else if (!rec.email.empty()) {
        // This computer takes every invitation from another account.
        logger.Info("Accepting invitation %s to device '%s' at node #%s from %s", invid.c_str(), devid.c_str(),
                    nid.c_str(), rec.email.c_str());
        delegate->NodesManagerAcceptsInvite(invid);
      }
    }
    delegate->NodesManagerUpdatedInviteStatus(nid, devid, email, status);
  }

  std::set<NodeId> shown;
  for (const auto& [key, usable] : devices) {
    const auto& [nid, devid] = key;
    if (usable) {
      // The node's device list goes out once, before the first of its devices is announced
      // visible, however many of them became usable.
      if (shown.insert(nid).second) {
        Json::Value node;
        if (!PrepareNodeInfo(nid, node)) node = Json::Value(Json::objectValue);
        delegate->NodesManagerUpdatedNodeDevices(nid, node);
      }
      delegate->NodesManagerUpdatedDeviceVisibility(nid, devid, true);
    } else {
      delegate->NodesManagerDisablesDeviceReconnect(devid, nid);
    }
  }
  // Sent last, when the table already shows these nodes without endpoints.
  for (const NodeId& nid : unlinked) delegate->NodesManagerUpdatedNodeVisibility(nid, false, true);
}

bool Session::NodesManager::GetInviteInfo(const NodeId& nid, const std::string& devid, Json::Value& info) {
  NX_LOGGER(kLogChannel);
  std::lock_guard<std::mutex> lock(mutex_);
  if (!launched_) return false;
  // The output must be null or an object, and a wrong type is left untouched. Past this check it
  // is reset, so a failed lookup leaves an empty object, not old content.
  if (!Fillable(info, Json::objectValue)) {
    logger.Error("Bad argument");
    return false;
  }
  info = Json::Value(Json::objectValue);
  auto node = nodes_.find(nid);
  if (node == nodes_.end()) return false;
  auto listed = node->second.invites.find(devid);
  if (listed == node->second.invites.end()) return false;
  for (const std::string& invid : listed->second) {
    auto invite = invites_.find(invid);
    // Ids without a stored entry are skipped, so the result can be true with fewer invitations
    // than the device lists.
    if (invite != invites_.end()) info[invid] = invite->second;
  }
  return true;
}

// ---- Connections

bool Session::NodesManager::UpdateConnections(const Json::Value& account) {
  NX_LOGGER(kLogChannel);
  Delegate* delegate = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!launched_) return false;
    delegate = delegate_;
  }
  const Json::Value& conns = MemberOf(account, master::kConns);
  // A report without connections is a success that changes nothing; false is kept for a table that
  // is not launched.
  if (!conns.isObject()) return true;
  const NodeId own = delegate->GetSessionInfo().nodeId;

  std::set<std::pair<NodeId, std::string>> freed;  // devices whose connection ended
  for (auto it = conns.begin(); it != conns.end(); ++it) {
    const std::string cid = it.name();
    const Json::Value& entry = *it;
    if (!entry.isObject()) {
      logger.Warning("Connection %s: entry is not an object, ignored", cid.c_str());
      continue;
    }
    std::string status = TextOf(entry, master::kSt);
    // The local view of a running connection wins over the master's word.
    if (status == master::kShared || status == master::kReconnecting) {
      // The delegate decides between the two running states, so a report saying "shared" cannot
      // hide a reconnect in progress here. Other states pass unchanged.
      status = delegate->NodesManagerChecksConnectionReconnecting(cid) ? master::kReconnecting : master::kShared;
    }
    NodeId server;
    std::string devid;
    // The index wins over the entry: a known connection stays filed where it is, and its later
    // entries need not name the server or device. The call takes the mutex itself, so it has to
    // come before the lock below.
    if (!GetConnectionDevice(cid, server, devid)) {
      server = TextOf(entry, master::kNidServer);
      devid = TextOf(entry, master::kDevid);
    }
    bool restore = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (server.empty()) {
        // No node to file it under: the end of an unknown connection is
        // still reported, anything else is dropped.
        connections_.erase(cid);
        if (status != master::kDeleted) {
          logger.Warning("Connection %s names no server node, ignored", cid.c_str());
          continue;
        }
      } else {
        Node& rec = NodeLocked(server);
        auto& deviceConns = rec.conns[devid];
        // Must be read before the subscript on the next line, which creates an empty entry for an
        // unknown id and would make every connection look known.
        const bool known = deviceConns.count(cid) != 0;
        Json::Value& stored = deviceConns[cid];
        if (status == master::kDeleted) {
          // This computer's own connection frees nothing for itself, unless
          // it ran over a remote-desktop channel.
          if (TextOf(stored, master::kNidClient) != own || TextOf(stored, master::kLink) == master::kRdp) {
            freed.emplace(server, devid);
          }
          // Read before the erase below, which destroys the entry that the reference points to.
          restore = JSON::MaybeGetBoolFromJson(stored, master::kRestore, false);
          connections_.erase(cid);
          deviceConns.erase(cid);
          // Drops the empty map too, including one that the lookup above just created for a
          // connection never seen before.
          if (deviceConns.empty()) rec.conns.erase(devid);
        } else {
          connections_[cid] = {server, devid};
          if (known) {
            // A known connection keeps its members and takes the changing ones.
            if (entry.isMember(master::kSt)) stored[master::kSt] = status;
            for (const char* member : {master::kLink, master::kRedid, master::kZip, master::kKeepdev}) {
              if (entry.isMember(member)) stored[member] = entry[member];
            }
          } else {
            stored = entry;
            stored[master::kCid] = cid;
            if (!status.empty()) stored[master::kSt] = status;
            std::string email;
            const std::string uidClient = TextOf(entry, master::kUidClient);
            if (!uidClient.empty()) {
              // The account id is removed even when no e-mail is found for it. Only the stored
              // copy changes; the report's entry stays as it came.
              stored.removeMember(master::kUidClient);
              auto found = accounts_.find(uidClient);
              if (found != accounts_.end()) email = found->second;
            }
            // Falls back to the e-mail of the client's node record. That is empty for nodes of the
            // own account, and then no e-mail is stored.
            if (email.empty()) {
              auto client = nodes_.find(TextOf(entry, master::kNidClient));
              if (client != nodes_.end()) email = client->second.email;
            }
            if (!email.empty()) stored[kEmailClient] = email;
          }
          // Read back from the stored entry because a report may leave the status out: a known
          // connection whose entry only changes its link is then announced with the status it
          // already had.
          status = TextOf(stored, master::kSt);
          restore = JSON::MaybeGetBoolFromJson(stored, master::kRestore, false);
          auto device = rec.devs.find(devid);
          // Both with the mutex held: the session's answers do not come back
          // into the table.
          delegate->NodesManagerUpdatesConnectionMasterInfo(cid, stored);
          delegate->NodesManagerSetsConnectionAttributes(cid,
                                                         device == rec.devs.end() ? Json::Value() : device->second);
        }
      }
    }
    // Runs after the mutex is released, which is why the server, device, status and restore flag
    // were gathered into locals.
    delegate->NodesManagerUpdatedConnectionStatus(cid, server, devid, status, restore);
  }
  // A device whose connection ended can be used again.
  for (const auto& [server, devid] : freed) delegate->NodesManagerUpdatedDeviceVisibility(server, devid, true);
  return true;
}

// Brings the stored status of one connection in line with what the delegate says about
// reconnecting. Only a switch between shared and reconnecting is stored and announced, so repeated
// calls without a change are silent, as are calls for an unknown connection.
void Session::NodesManager::UpdateConnectionState(const std::string& cid) {
  Delegate* delegate = nullptr;
  NodeId server;
  std::string devid;
  std::string status;
  bool restore = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!launched_) return;
    delegate = delegate_;
    auto filed = connections_.find(cid);
    if (filed == connections_.end()) return;
    // Copied, not referenced, since both are used after the mutex is released and the index entry
    // may be gone by then.
    std::tie(server, devid) = filed->second;
    auto node = nodes_.find(server);
    if (node == nodes_.end()) return;
    auto conns = node->second.conns.find(devid);
    if (conns == node->second.conns.end()) return;
    auto conn = conns->second.find(cid);
    if (conn == conns->second.end()) return;
    Json::Value& stored = conn->second;
    if (!stored.isObject()) return;
    const std::string current = TextOf(stored, master::kSt);
    // Asked with the mutex held: the session's answer does not come back
    // into the table.
    if (current == master::kShared && delegate->NodesManagerChecksConnectionReconnecting(cid)) {
      status = master::kReconnecting;
    } else if (current == master::kReconnecting && !delegate->NodesManagerChecksConnectionReconnecting(cid)) {
      status = master::kShared;
    } else {
      return;
    }
    stored[master::kSt] = status;
    restore = JSON::MaybeGetBoolFromJson(stored, master::kRestore, false);
  }
  delegate->NodesManagerUpdatedConnectionStatus(cid, server, devid, status, restore);
}

std::set<std::string> Session::NodesManager::GetConnectionIds() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::set<std::string> ids;
  for (const auto& entry : connections_) ids.insert(entry.first);
  return ids;
}

// Takes the mutex, so code already holding it must not call this. On a miss both outputs keep
// their values, which lets UpdateConnections fill them from the report instead.
bool Session::NodesManager::GetConnectionDevice(const std::string& cid, NodeId& nidServer, std::string& devid) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = connections_.find(cid);
  if (found == connections_.end()) return false;
  nidServer = found->second.first;
  devid = found->second.second;
  return true;
}

// Goes from the index to the serving node, then the device, then the entry, and fails at the first
// step that finds nothing. From the reset on, a failure leaves an empty object in the output.
bool Session::NodesManager::GetOneConnectionInfo(const std::string& cid, Json::Value& info) {
  NX_LOGGER(kLogChannel);
  std::lock_guard<std::mutex> lock(mutex_);
  if (!Fillable(info, Json::objectValue)) {
    logger.Error("Json object expected");
    return false;
  }
  info = Json::Value(Json::objectValue);
  auto filed = connections_.find(cid);
  if (filed == connections_.end()) {
    logger.Debug("Connection %s not found", cid.c_str());
    return false;
  }
  const auto& [server, devid] = filed->second;
  auto node = nodes_.find(server);
  if (node == nodes_.end()) {
    logger.Verbose("there is no node #%s", server.c_str());
    return false;
  }
  auto conns = node->second.conns.find(devid);
  if (conns == node->second.conns.end()) {
    logger.Debug("No connections for device '%s' at node #%s", devid.c_str(), server.c_str());
    return false;
  }
  auto conn = conns->second.find(cid);
  if (conn == conns->second.end()) {
    logger.Debug("No such connection %s for device '%s' at node #%s", cid.c_str(), devid.c_str(), server.c_str());
    return false;
  }
  info = conn->second;
  return true;
}

bool Session::NodesManager::GetDevConnectionsArray(const NodeId& nid, const std::string& devid, Json::Value& array) {
  NX_LOGGER(kLogChannel);
  std::lock_guard<std::mutex> lock(mutex_);
  if (!Fillable(array, Json::arrayValue)) {
    logger.Error("Json array expected");
    return false;
  }
  array = Json::Value(Json::arrayValue);
  auto node = nodes_.find(nid);
  if (node == nodes_.end()) {
    logger.Verbose("there is no node #%s", nid.c_str());
    return false;
  }
  auto conns = node->second.conns.find(devid);
  if (conns == node->second.conns.end()) return false;
  // Entries come out in order of connection id, and each carries its id as a member since
  // UpdateConnections writes it when first filing the connection.
  for (const auto& [cid, conn] : conns->second) array.append(conn);
  return !array.empty();
}

}  // namespace nexalis
