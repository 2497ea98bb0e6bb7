// The test master server's directory: accounts (user id, e-mail, level,
// multi-connection lists, team), nodes (node id, account, name, current
// certificate serial, status, and what the node reported: devices,
// endpoints, UDP flag, direct reachability, RDP channels; whether a test
// marked it unable to chat), invitations and the id counters. The account web service double shares it. Thread-safe; every
// accessor copies.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <json/value.h>

namespace nexalis::testbed {

struct Account {
  std::string uid;
  std::string email;
  int level = 1;
  int rev = 1;
  Json::Value multiconn;  // null: none
  Json::Value team;       // null: none
};

struct Node {
  std::string nid;
  std::string uid;         // owning account
  std::string name;
  std::string serialHex;   // current certificate serial
  std::string status = "off";  // "onl", "off", "del"
  Json::Value devs{Json::objectValue};
  Json::Value addr{Json::objectValue};
  Json::Value direct{Json::objectValue};
  Json::Value rdp{Json::objectValue};
  Json::Value conns{Json::objectValue};
  bool udp = false;
  bool eip = false;
  bool cannotChat = false;  // "chat_open" to it is answered "node_cant_chat"
};

// One account lets another use a device of one of its nodes.
struct Invite {
  std::string invid;
  std::string nid;    // the sharing node
  std::string devid;
  std::string touid;  // the invited account
  std::string st = "created";  // "created", "accepted", "deleted"
};

class Directory {
 public:
  static constexpr uint32_t kFirstNodeId = 100001;
  static constexpr uint32_t kFirstUserId = 5001;
  static constexpr uint32_t kFirstObjectId = 1001;

  // The account's user id (a new one from the counter when uid is empty,
  // never one in use).
  std::string AddAccount(const std::string& email, const std::string& uid = std::string(), int level = 1);
  // The node's id (a new one when nid is empty, never one in use); name
  // "computer-" + id when empty.
  std::string AddNode(const std::string& uid, const std::string& name = std::string(),
                      const std::string& nid = std::string());

  std::optional<Account> GetAccount(const std::string& uid);
  // The account with that e-mail, ignoring letter case.
  std::optional<Account> FindAccountByEmail(const std::string& email);
  std::optional<Node> GetNode(const std::string& nid);
  std::vector<Node> NodesOfAccount(const std::string& uid);

  void SetAccountMulticonn(const std::string& uid, const Json::Value& lists);
  void SetAccountTeam(const std::string& uid, const Json::Value& team);
  void SetNodeSerial(const std::string& nid, const std::string& serialHex);
  void SetNodeStatus(const std::string& nid, const std::string& status);
  void SetNodeEip(const std::string& nid, bool eip);
  // Applies a change to a node record under the directory's lock.
  template <typename Change>
  bool UpdateNode(const std::string& nid, Change change) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = nodes_.find(nid);
    if (found == nodes_.end()) return false;
    change(found->second);
    ++accounts_[found->second.uid].rev;
    return true;
  }

  // A new invitation ("created") under a new id; its id.
  std::string AddInvite(const std::string& nid, const std::string& devid, const std::string& touid);
  std::optional<Invite> GetInvite(const std::string& invid);
  // Sets the status word; false for an unknown invitation.
  bool SetInviteStatus(const std::string& invid, const std::string& st);
  // Every invitation ever made, "deleted" ones included, in id order.
  std::vector<Invite> Invites();
  // Whether two nodes may see each other: the same account, or a
  // non-deleted invitation from either account to the other.
  bool Linked(const std::string& nidA, const std::string& nidB);
  void SetCannotChat(const std::string& nid, bool cannot);

  // A new "cid", "chid" or "invid": one counter for the three, from 1001,
  // never reused.
  std::string NextId();

  void Revoke(const std::string& serialHex);
  bool IsRevoked(const std::string& serialHex);

 private:
  std::mutex mutex_;
  std::map<std::string, Account> accounts_;
  std::map<std::string, Node> nodes_;
  std::map<std::string, Invite> invites_;
  std::set<std::string> revoked_;
  uint32_t nextNodeId_ = kFirstNodeId;
  uint32_t nextUserId_ = kFirstUserId;
  uint32_t nextId_ = kFirstObjectId;
};

}  // namespace nexalis::testbed
