/*
 * Keeps the test master's accounts, nodes, device invites and revoked certificate serials in
 * memory, and answers from them whether two nodes may deal with each other. Nodes point to their
 * account by uid, and invites point to a node by nid and to the receiving account by uid; none of
 * these references is checked when an entry is added. Lookups return copies, so a caller's changes
 * reach the directory only through the setters. An account's rev rises when its lists, its team or
 * the invites of its nodes change.
 */
#include "testbed/master/Directory.h"

#include <strings.h>

#include <algorithm>

namespace nexalis::testbed {

std::string Directory::AddAccount(const std::string& email, const std::string& uid, int level) {
  std::lock_guard<std::mutex> lock(mutex_);
  Account account;
  // A new id skips those given explicitly before.
  while (uid.empty() && accounts_.count(std::to_string(nextUserId_)) != 0) ++nextUserId_;
  // The loop above runs only for an empty uid: with the counter at 5 and "5" taken, the account
  // gets "6" and the counter ends at 7.
  account.uid = uid.empty() ? std::to_string(nextUserId_++) : uid;
  account.email = email;
  account.level = level;
  // An explicit uid that already exists is replaced whole, including its lists, team and rev.
  accounts_[account.uid] = account;
  return account.uid;
}

std::string Directory::AddNode(const std::string& uid, const std::string& name, const std::string& nid) {
  std::lock_guard<std::mutex> lock(mutex_);
  Node node;
  while (nid.empty() && nodes_.count(std::to_string(nextNodeId_)) != 0) ++nextNodeId_;
  node.nid = nid.empty() ? std::to_string(nextNodeId_++) : nid;
  node.uid = uid;
  // Needs the nid set above: node "7" without a name becomes "computer-7".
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
    // The comparison ignores ASCII case, and the first match wins, since AddAccount accepts the
    // same email twice.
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

std::string Directory::AddInvite(const std::string& nid, const std::string& devid, const std::string& touid) {
  std::lock_guard<std::mutex> lock(mutex_);
  Invite invite;
  // Draws from the same counter as NextId, so the two never hand out the same id and invite
  // numbers can have gaps.
  invite.invid = std::to_string(nextId_++);
  invite.nid = nid;
  invite.devid = devid;
  invite.touid = touid;
  auto node = nodes_.find(nid);
  // Only the sharing node's account gets a new rev, not the invited one; an unknown nid raises
  // none, yet the invite is stored.
  if (node != nodes_.end()) ++accounts_[node->second.uid].rev;
  invites_[invite.invid] = invite;
  return invite.invid;
}

std::optional<Invite> Directory::GetInvite(const std::string& invid) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = invites_.find(invid);
  if (found == invites_.end()) return std::nullopt;
  return found->second;
}

bool Directory::SetInviteStatus(const std::string& invid, const std::string& st) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = invites_.find(invid);
  if (found == invites_.end()) return false;
  // A "deleted" invite stays in the map: GetInvite and Invites still return it, and only Linked
  // passes over it.
  found->second.st = st;
  auto node = nodes_.find(found->second.nid);
  if (node != nodes_.end()) ++accounts_[node->second.uid].rev;
  return true;
}

std::vector<Invite> Directory::Invites() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Invite> invites;
  // Ids are decimal counters: order by length, then text.
  for (const auto& entry : invites_) invites.push_back(entry.second);
  std::sort(invites.begin(), invites.end(), [](const Invite& a, const Invite& b) {
    // Plain text order would put "10" before "9"; comparing lengths first gives numeric order, as
    // the ids have no leading zeros.
    return a.invid.size() != b.invid.size() ? a.invid.size() < b.invid.size() : a.invid < b.invid;
  });
  return invites;
}

bool Directory::Linked(const std::string& nidA, const std::string& nidB) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto a = nodes_.find(nidA);
  auto b = nodes_.find(nidB);
  if (a == nodes_.end() || b == nodes_.end()) return false;
  const std::string& uidA = a->second.uid;
  const std::string& uidB = b->second.uid;
  // Nodes of one account need no invite, and a known node counts as linked to itself.
  if (uidA == uidB) return true;
  for (const auto& entry : invites_) {
    const Invite& invite = entry.second;
    if (invite.st == "deleted") continue;
    auto sharer = nodes_.find(invite.nid);
    if (sharer == nodes_.end()) continue;
    const std::string& from = sharer->second.uid;
    // The link holds between accounts, in both directions and whatever the devid: if a node of
    // account 1 is shared with account 2, every node of 1 is linked to every node of 2. Any status
    // but "deleted" is enough, so an invite counts before it is answered.
    if ((from == uidA && invite.touid == uidB) || (from == uidB && invite.touid == uidA)) return true;
  }
  return false;
}

void Directory::SetCannotChat(const std::string& nid, bool cannot) {
  UpdateNode(nid, [&](Node& node) { node.cannotChat = cannot; });
}

std::string Directory::NextId() {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::to_string(nextId_++);
}

}  // namespace nexalis::testbed
