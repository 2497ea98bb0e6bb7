#include "daemon/account/NodesManager.h"

#include "common/core/Logging.h"
#include "common/json/Helpers.h"
#include "daemon/session/MasterWords.h"

namespace nexalis {

namespace {

// The client account's e-mail, which replaces "uid_client" in a stored
// connection entry.
constexpr const char* kEmailClient = "email_client";

}  // namespace

Session::NodesManager::NodesManager() = default;

Session::NodesManager::~NodesManager() { Terminate(); }

bool Session::NodesManager::Launch(Delegate* delegate) {
  NX_LOGGER(0);
  std::lock_guard<std::mutex> lock(mutex_);
  if (launched_ || delegate == nullptr) {
    logger.Error(launched_ ? "Already launched" : "Bad arguments");
    return false;
  }
  delegate_ = delegate;
  launched_ = true;
  return true;
}

void Session::NodesManager::Terminate() {
  std::lock_guard<std::mutex> lock(mutex_);
  launched_ = false;
  delegate_ = nullptr;
  accounts_.clear();
  invites_.clear();
  statuses_.clear();
  nodes_.clear();
  connections_.clear();
}

void Session::NodesManager::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  accounts_.clear();
  invites_.clear();
  statuses_.clear();
  nodes_.clear();
  connections_.clear();
}

bool Session::NodesManager::SetOfflineMode(std::set<NodeId>& changed) {
  changed.clear();
  return false;
}

bool Session::NodesManager::UpdateNode(const NodeId& nid, const std::string& ownerEmail, const Json::Value& entry,
                                       std::map<std::string, Json::Value>& changedDevices) {
  changedDevices.clear();
  const std::string status = JSON::MaybeGetStringFromJson(entry, master::kSt, "");
  Delegate* report = nullptr;
  Delegate* delegate = nullptr;
  std::map<std::string, bool> visibility;  // device id -> appeared
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!launched_) return false;
    delegate = delegate_;
    if (!status.empty()) {
      std::string& known = statuses_[nid];
      if (known != status) {
        known = status;
        report = delegate_;
      }
    }
    Json::Value& node = nodes_[nid];
    node[master::kEmail] = ownerEmail;
    if (entry.isObject() && entry[master::kName].isString()) node[master::kName] = entry[master::kName];
    if (!node[master::kDevs].isObject()) node[master::kDevs] = Json::Value(Json::objectValue);
    const Json::Value& devs = entry.isObject() ? entry[master::kDevs] : Json::Value::nullSingleton();
    if (devs.isObject()) {
      Json::Value& stored = node[master::kDevs];
      for (auto it = devs.begin(); it != devs.end(); ++it) {
        if (!it->isObject()) continue;
        const Json::Value& view = stored;  // reads add no member
        const bool wasOnline = JSON::MaybeGetStringFromJson(view[it.name()], master::kSt, "") == master::kOnl;
        if (JSON::MaybeGetStringFromJson(*it, master::kSt, "") == master::kDel) {
          stored.removeMember(it.name());
        } else {
          Json::Value& device = stored[it.name()];
          if (!device.isObject()) device = Json::Value(Json::objectValue);
          for (auto member = it->begin(); member != it->end(); ++member) device[member.name()] = *member;
        }
        const bool isOnline = JSON::MaybeGetStringFromJson(view[it.name()], master::kSt, "") == master::kOnl;
        if (wasOnline != isOnline) visibility[it.name()] = isOnline;
      }
    }
  }
  // Reported outside the lock: the delegate asks the table again.
  if (report != nullptr) report->NodesManagerUpdatedNodeStatus(nid, status);
  for (const auto& [devid, appeared] : visibility) delegate->NodesManagerUpdatedDeviceVisibility(nid, devid, appeared);
  return true;
}

void Session::NodesManager::ProcessNetworkInterfaces(const NodeId&, const Json::Value&) {}

void Session::NodesManager::UpdateInvites(const Json::Value& account) {
  const Json::Value& invites = account.isObject() ? account[master::kInvites] : Json::Value::nullSingleton();
  if (!invites.isObject()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = invites.begin(); it != invites.end(); ++it) {
    if (!it->isObject()) continue;
    Json::Value& stored = invites_[it.name()];
    if (!stored.isObject()) stored = Json::Value(Json::objectValue);
    for (auto member = it->begin(); member != it->end(); ++member) stored[member.name()] = *member;
  }
}

bool Session::NodesManager::UpdateConnections(const Json::Value& account) {
  Delegate* delegate = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!launched_) return false;
    delegate = delegate_;
  }
  const Json::Value& conns = account.isObject() ? account[master::kConns] : Json::Value::nullSingleton();
  if (!conns.isObject()) return true;
  const NodeId own = delegate->GetNodeId();
  // Devices whose connection ended, reported available again afterwards.
  std::set<std::pair<NodeId, std::string>> freed;
  for (auto it = conns.begin(); it != conns.end(); ++it) {
    const std::string cid = it.name();
    const Json::Value& reported = *it;
    if (!reported.isObject()) continue;
    std::string status = JSON::MaybeGetStringFromJson(reported, master::kSt, "");
    // The local view of a running connection wins over the master's word.
    if (status == master::kShared || status == master::kReconnecting) {
      status = delegate->NodesManagerChecksConnectionReconnecting(cid) ? master::kReconnecting : master::kShared;
    }
    NodeId server;
    std::string devid;
    bool restore = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!launched_) return false;
      auto known = connections_.find(cid);
      if (known != connections_.end()) {
        server = known->second.server;
        devid = known->second.devid;
      } else {
        server = JSON::MaybeGetStringFromJson(reported, master::kNidServer, "");
        devid = JSON::MaybeGetStringFromJson(reported, master::kDevid, "");
      }
      if (status == master::kDeleted) {
        if (known != connections_.end()) {
          const Json::Value& entry = known->second.entry;
          // This computer's own connection frees nothing for itself, unless
          // it ran over a remote-desktop channel.
          if (JSON::MaybeGetStringFromJson(entry, master::kNidClient, "") != own ||
              JSON::MaybeGetStringFromJson(entry, master::kLink, "") == master::kRdp) {
            freed.emplace(server, devid);
          }
          restore = entry[master::kRestore].isBool() && entry[master::kRestore].asBool();
          connections_.erase(known);
        } else {
          freed.emplace(server, devid);
        }
      } else {
        Json::Value* entry = nullptr;
        if (known != connections_.end()) {
          // A known connection keeps its members and takes the changing ones.
          entry = &known->second.entry;
          if (reported.isMember(master::kSt)) (*entry)[master::kSt] = status;
          for (const char* member : {master::kLink, master::kRedid, master::kZip, master::kKeepdev}) {
            if (reported.isMember(member)) (*entry)[member] = reported[member];
          }
        } else {
          Connection& added = connections_[cid];
          added.server = server;
          added.devid = devid;
          added.entry = reported;
          entry = &added.entry;
          (*entry)[master::kCid] = cid;
          if (!status.empty()) (*entry)[master::kSt] = status;
          std::string email;
          const std::string uidClient = JSON::MaybeGetStringFromJson(reported, master::kUidClient, "");
          if (!uidClient.empty()) {
            entry->removeMember(master::kUidClient);
            auto account = accounts_.find(uidClient);
            if (account != accounts_.end()) email = account->second;
          }
          if (!email.empty()) (*entry)[kEmailClient] = email;
        }
        const Json::Value& stored = *entry;
        status = JSON::MaybeGetStringFromJson(stored, master::kSt, "");
        restore = stored[master::kRestore].isBool() && stored[master::kRestore].asBool();
        // The connection table keeps its own copy; it does not come back
        // into this table.
        delegate->NodesManagerUpdatesConnectionMasterInfo(cid, stored);
      }
    }
    delegate->NodesManagerUpdatedConnectionStatus(cid, server, devid, status, restore);
  }
  for (const auto& [server, devid] : freed) {
    if (!devid.empty()) delegate->NodesManagerUpdatedDeviceVisibility(server, devid, true);
  }
  return true;
}

Json::Value Session::NodesManager::ApplyInvite(const std::string& invid, const Json::Value& entry,
                                               const char* member) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = invites_.find(invid);
  if (found == invites_.end()) {
    if (!entry.isObject()) return Json::Value();
    found = invites_.emplace(invid, entry).first;
  } else if (entry.isObject() && entry.isMember(member)) {
    found->second[member] = entry[member];
  }
  return found->second.isMember(member) ? found->second[member] : Json::Value();
}

void Session::NodesManager::UpdateConnectionState(const std::string&) {}

void Session::NodesManager::SetAccountEmail(const std::string& uid, const std::string& email) {
  std::lock_guard<std::mutex> lock(mutex_);
  accounts_[uid] = email;
}

std::string Session::NodesManager::GetAccountEmail(const std::string& uid) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = accounts_.find(uid);
  return found == accounts_.end() ? std::string() : found->second;
}

Session::NodesManager::NodeIDs Session::NodesManager::GetNodeIDs() { return {}; }
std::string Session::NodesManager::GetNodeStatus(const NodeId& nid) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = statuses_.find(nid);
  return found == statuses_.end() ? std::string() : found->second;
}
bool Session::NodesManager::IsNodeVisible(const NodeId&) { return false; }
bool Session::NodesManager::NodeEmailIsEmpty(const NodeId& nid) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = nodes_.find(nid);
  return found == nodes_.end() || JSON::MaybeGetStringFromJson(found->second, master::kEmail, "").empty();
}
Json::Value Session::NodesManager::GetNodeEndpoints(const NodeId&) { return Json::Value(Json::arrayValue); }
int Session::NodesManager::GetIdleTimeoutForDevice(const NodeId&, const std::string&) { return 0; }
bool Session::NodesManager::GetDeviceInfo(const NodeId& nid, const std::string& devid, Json::Value& info) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto node = nodes_.find(nid);
  if (node == nodes_.end()) return false;
  const Json::Value& devs = node->second[master::kDevs];
  if (!devs.isObject() || !devs.isMember(devid)) return false;
  info = devs[devid];
  return true;
}

bool Session::NodesManager::GetInviteInfo(const NodeId& nid, const std::string& devid, Json::Value& info) {
  std::lock_guard<std::mutex> lock(mutex_);
  Json::Value found(Json::objectValue);
  for (const auto& [invid, invite] : invites_) {
    if (JSON::MaybeGetStringFromJson(invite, master::kNid, "") == nid &&
        JSON::MaybeGetStringFromJson(invite, master::kDevid, "") == devid) {
      found[invid] = invite;
    }
  }
  if (found.empty()) return false;
  info = found;
  return true;
}

bool Session::NodesManager::GetDevConnectionsArray(const NodeId& nid, const std::string& devid, Json::Value& array) {
  std::lock_guard<std::mutex> lock(mutex_);
  array = Json::Value(Json::arrayValue);
  for (const auto& entry : connections_) {
    if (entry.second.server == nid && entry.second.devid == devid) array.append(entry.second.entry);
  }
  return !array.empty();
}

std::set<std::string> Session::NodesManager::GetConnectionIds() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::set<std::string> ids;
  for (const auto& entry : connections_) ids.insert(entry.first);
  return ids;
}

bool Session::NodesManager::GetOneConnectionInfo(const std::string& cid, Json::Value& info) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = connections_.find(cid);
  if (found == connections_.end()) return false;
  info = found->second.entry;
  return true;
}

bool Session::NodesManager::PrepareNodeInfo(const NodeId& nid, Json::Value& info) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = nodes_.find(nid);
  if (found == nodes_.end()) return false;
  const Json::Value& node = found->second;
  info = Json::Value(Json::objectValue);
  info[master::kNid] = nid;
  info[master::kName] = JSON::MaybeGetStringFromJson(node, master::kName, "");
  auto status = statuses_.find(nid);
  info[master::kSt] = status == statuses_.end() ? std::string() : status->second;
  const std::string email = JSON::MaybeGetStringFromJson(node, master::kEmail, "");
  if (!email.empty()) info[master::kEmail] = email;
  info[master::kDevs] = node[master::kDevs];
  return true;
}

}  // namespace nexalis
