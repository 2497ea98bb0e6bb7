/*
 * Holds what a session knows of its account's nodes: the last status of each reported node, the
 * e-mail address per account id and the merged invitations, all under one mutex. Launch supplies
 * the delegate that hears of status changes, and UpdateNode refuses to work before it. The address
 * and invitation tables can be used without a launch. Clear empties the tables for a fresh full
 * copy, while Terminate also ends the launch.
 */
#include "daemon/session/NodesManager.h"

#include "common/core/Logging.h"
#include "common/json/Helpers.h"
#include "daemon/session/MasterWords.h"

namespace nexalis {

Session::NodesManager::NodesManager() = default;

Session::NodesManager::~NodesManager() { Terminate(); }

// Refuses a null delegate and a second launch until Terminate has run. The pointer is not owned,
// so the delegate has to outlive its use here, including a report that UpdateNode is just making.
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
}

// Unlike Terminate, this keeps the delegate and the launched state, so the tables can be refilled
// at once.
void Session::NodesManager::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  accounts_.clear();
  invites_.clear();
  statuses_.clear();
}

bool Session::NodesManager::SetOfflineMode(std::set<NodeId>& changed) {
  changed.clear();
  return false;
}

bool Session::NodesManager::UpdateNode(const NodeId& nid, const std::string&, const Json::Value& entry,
                                       std::map<std::string, Json::Value>& changedDevices) {
  changedDevices.clear();
  const std::string status = JSON::MaybeGetStringFromJson(entry, master::kSt, "");
  Delegate* report = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!launched_) return false;
    // An entry without a status leaves the last known one in place.
    if (!status.empty()) {
      // For a new node this creates an empty status, which differs from the non-empty one given,
      // so the first status is reported too. The sequence "on", "on", "off" gives two reports.
      std::string& known = statuses_[nid];
      if (known != status) {
        known = status;
        report = delegate_;
      }
    }
  }
  // Reported outside the lock: the delegate asks the table again.
  if (report != nullptr) report->NodesManagerUpdatedNodeStatus(nid, status);
  return true;
}

void Session::NodesManager::ProcessNetworkInterfaces(const NodeId&, const Json::Value&) {}

void Session::NodesManager::UpdateInvites(const Json::Value&) {}

bool Session::NodesManager::UpdateConnections(const Json::Value&) {
  std::lock_guard<std::mutex> lock(mutex_);
  return launched_;
}

// Merges one member of an invitation and returns its stored value, or null when there is none. An
// unknown invitation is stored whole; for a known one only the named member is taken over, so the
// caller must ask for each member it wants updated. With "st" stored as "new", an entry {"st":
// "ok"} returns "ok", and an entry without "st" returns "new".
Json::Value Session::NodesManager::ApplyInvite(const std::string& invid, const Json::Value& entry,
                                               const char* member) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = invites_.find(invid);
  if (found == invites_.end()) {
    // Only objects enter the table, which the member access below relies on.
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

// An empty result means either an unknown account or one stored with an empty address.
std::string Session::NodesManager::GetAccountEmail(const std::string& uid) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = accounts_.find(uid);
  return found == accounts_.end() ? std::string() : found->second;
}

Session::NodesManager::NodeIDs Session::NodesManager::GetNodeIDs() { return {}; }
// Empty until a first status has arrived, and again after Clear or Terminate.
std::string Session::NodesManager::GetNodeStatus(const NodeId& nid) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = statuses_.find(nid);
  return found == statuses_.end() ? std::string() : found->second;
}
bool Session::NodesManager::IsNodeVisible(const NodeId&) { return false; }
bool Session::NodesManager::NodeEmailIsEmpty(const NodeId&) { return true; }
Json::Value Session::NodesManager::GetNodeEndpoints(const NodeId&) { return Json::Value(Json::arrayValue); }
int Session::NodesManager::GetIdleTimeoutForDevice(const NodeId&, const std::string&) { return 0; }
bool Session::NodesManager::GetDeviceInfo(const NodeId&, const std::string&, Json::Value&) { return false; }
bool Session::NodesManager::GetInviteInfo(const NodeId&, const std::string&, Json::Value&) { return false; }
bool Session::NodesManager::GetDevConnectionsArray(const NodeId&, const std::string&, Json::Value& array) {
  array = Json::Value(Json::arrayValue);
  return false;
}
std::set<std::string> Session::NodesManager::GetConnectionIds() { return {}; }
bool Session::NodesManager::GetOneConnectionInfo(const std::string&, Json::Value&) { return false; }
bool Session::NodesManager::PrepareNodeInfo(const NodeId&, Json::Value&) { return false; }

}  // namespace nexalis
