#include "testbed/master/Directory.h"

#include <strings.h>

namespace nexalis::testbed {

std::string Directory::AddAccount(const std::string& email, const std::string& uid, int level) {
  std::lock_guard<std::mutex> lock(mutex_);
  Account account;
  // A new id skips those given explicitly before.
  while (uid.empty() && accounts_.count(std::to_string(nextUserId_)) != 0) ++nextUserId_;
  account.uid = uid.empty() ? std::to_string(nextUserId_++) : uid;
  account.email = email;
  account.level = level;
  accounts_[account.uid] = account;
  return account.uid;
}

std::string Directory::AddNode(const std::string& uid, const std::string& name, const std::string& nid) {
  std::lock_guard<std::mutex> lock(mutex_);
  Node node;
  while (nid.empty() && nodes_.count(std::to_string(nextNodeId_)) != 0) ++nextNodeId_;
  node.nid = nid.empty() ? std::to_string(nextNodeId_++) : nid;
  node.uid = uid;
  node.name = name.empty() ? "computer-" + node.nid : name;
  nodes_[node.nid] = node;
  return node.nid;
}

std::optional<Account> Directory::GetAccount(const std::string& uid) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = accounts_.find(uid);
  if (found == accounts_.end()) return std::nullopt;
  return found->second;
}

std::optional<Account> Directory::FindAccountByEmail(const std::string& email) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& entry : accounts_) {
    if (strcasecmp(entry.second.email.c_str(), email.c_str()) == 0) return entry.second;
  }
  return std::nullopt;
}

std::optional<Node> Directory::GetNode(const std::string& nid) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = nodes_.find(nid);
  if (found == nodes_.end()) return std::nullopt;
  return found->second;
}

std::vector<Node> Directory::NodesOfAccount(const std::string& uid) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Node> nodes;
  for (const auto& entry : nodes_) {
    if (entry.second.uid == uid) nodes.push_back(entry.second);
  }
  return nodes;
}

void Directory::SetAccountMulticonn(const std::string& uid, const Json::Value& lists) {
  std::lock_guard<std::mutex> lock(mutex_);
  Account& account = accounts_[uid];
  account.multiconn = lists;
  ++account.rev;
}

void Directory::SetAccountTeam(const std::string& uid, const Json::Value& team) {
  std::lock_guard<std::mutex> lock(mutex_);
  Account& account = accounts_[uid];
  account.team = team;
  ++account.rev;
}

void Directory::SetNodeSerial(const std::string& nid, const std::string& serialHex) {
  UpdateNode(nid, [&](Node& node) { node.serialHex = serialHex; });
}

void Directory::SetNodeStatus(const std::string& nid, const std::string& status) {
  UpdateNode(nid, [&](Node& node) { node.status = status; });
}

void Directory::SetNodeEip(const std::string& nid, bool eip) {
  UpdateNode(nid, [&](Node& node) { node.eip = eip; });
}

void Directory::Revoke(const std::string& serialHex) {
  std::lock_guard<std::mutex> lock(mutex_);
  revoked_.insert(serialHex);
}

bool Directory::IsRevoked(const std::string& serialHex) {
  std::lock_guard<std::mutex> lock(mutex_);
  return revoked_.count(serialHex) != 0;
}

std::string Directory::NextId() {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::to_string(nextId_++);
}

}  // namespace nexalis::testbed
