/*
 * Keeps a table of the account's nodes, with the devices, connections, invites and endpoints known
 * for each, and answers questions about it. UpdateNode merges one master server entry into a
 * node's record, SetOfflineMode prunes the table down to what is still in use, and the getters
 * hand out copies. Launch must come before either update or a node info query, and Terminate ends
 * that period and empties the node table. One mutex guards the records. The delegate is called
 * only while that mutex is free, so the updates collect their results under the lock and report
 * them after releasing it.
 */
#include "daemon/account/NodesManager.h"

#include <iterator>
#include <string>
#include <vector>

#include "common/core/Logging.h"
#include "common/json/Helpers.h"
#include "daemon/session/MasterWords.h"

namespace nexalis {

namespace {

constexpr int kLogChannel = 0;

using JSON::TextOf;

// A member of an object; null for anything else, so malformed entries read
// as empty instead of tripping the library's type checks.
const Json::Value& MemberOf(const Json::Value& object, const char* key) {
  // The const operator[] gives a null value for an absent key and does not insert it. The result
  // is a reference into the object passed in, or to a static null, so calls can be nested but the
  // object must outlive the result.
  return object.isObject() ? object[key] : Json::Value::nullSingleton();
}

// An output value the lookups may fill: null converts to an empty object or
// array, as the library does on the first member written.
bool Fillable(const Json::Value& value, Json::ValueType type) { return value.isNull() || value.type() == type; }

}  // namespace

Session::NodesManager::NodesManager() : NodesManager(ProbeTiming()) {}

Session::NodesManager::NodesManager(ProbeTiming timing)
    : timing_(timing),
      droppedProbes_(0, Core::Logging::kWarning, "Session::NodesManager::QueueProbeLocked",
                     "Probes dropped as the queue was full", timing.dropQuietMs),
      ignoredEndpoints_(0, Core::Logging::kWarning, "Session::NodesManager::ProcessNetworkInterfaces",
                        "Endpoints ignored in interface reports", timing.dropQuietMs) {}

// Does nothing more if Terminate already ran, since that call left launched_ false.
Session::NodesManager::~NodesManager() { Terminate(); }

// Keeps the raw pointer, so the delegate must stay alive until Terminate. A second call fails and
// leaves the first delegate in place.
bool Session::NodesManager::Launch(Delegate* delegate) {
  NX_LOGGER(0);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (launched_) {
      logger.Error("Already launched");
      return false;
    }
    if (delegate == nullptr) {
      logger.Error("Bad arguments");
      return false;
    }
    delegate_ = delegate;
    launched_ = true;
  }
  // Started after the lock is released, as the session name comes from the delegate and the probes
  // take the mutex themselves.
  StartProber(delegate->GetSessionName());
  logger.Debug("Launched.");
  return true;
}

// Clearing launched_ first, under the lock, makes the methods that check it refuse work while the
// prober is still stopping. It also lets a repeated call return at once.
void Session::NodesManager::Terminate() {
  NX_LOGGER(0);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!launched_) return;
    launched_ = false;
    delegate_ = nullptr;
    logger.Debug("Terminating...");
    nodes_.clear();
    accounts_.clear();
  }
  // Waits for running probes outside the lock: they take it to finish.
  StopProber();
  logger.Debug("Terminated.");
}

// The caller holds mutex_. A node not seen before gets a new record whose status is still empty,
// which keeps it out of PrepareNodeInfo until a report sets one.
Session::NodesManager::Node& Session::NodesManager::NodeLocked(const NodeId& nid) {
  Node& node = nodes_[nid];
  node.nid = nid;
  return node;
}

// ---- Updates from the master server's account data

void Session::NodesManager::Clear() {
  // Account e-mails, the delegate and the launched state stay, so updates can refill the table
  // straight away.
  std::lock_guard<std::mutex> lock(mutex_);
  nodes_.clear();
  connections_.clear();
}

// Merges an entry that may be partial: a status or name it lacks keeps its earlier value. The lock
// is taken once to fetch the delegate, dropped to ask it for this computer's id and settings, and
// taken again for the merge. changedDevices is emptied even when the call fails, and afterwards
// holds the info of those devices whose entry carried one.
bool Session::NodesManager::UpdateNode(const NodeId& nid, const std::string& ownerEmail, const Json::Value& entry,
                                       std::map<std::string, Json::Value>& changedDevices) {
  changedDevices.clear();
  Delegate* delegate = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!launched_) return false;
    delegate = delegate_;
  }
  const NodeId self = delegate->GetNodeId();
  const bool own = nid == self;
  Settings::User::Ptr user = delegate->GetUserSettings();

  bool statusChanged = false;
  std::string status;
  // Later writes replace earlier ones, so each device is reported once with its final value. If a
  // node with an owner e-mail goes to kOff holding d1 and d2, both start as false; if the entry
  // lists only d1, as kOff, then d1 ends as true and d2 stays false.
  std::map<std::string, bool> visibility;      // device id -> visible
  // Keyed by connection id, so a connection filed under both nodes is reported once.
  std::map<std::string, Json::Value> deleted;  // connection id -> entry
  Json::Value node;
  bool built = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Node& rec = NodeLocked(nid);
    rec.email = ownerEmail;
    const Json::Value& st = MemberOf(entry, master::kSt);
    if (!st.isNull()) {
      const std::string word = TextOf(entry, master::kSt);
      if (word != rec.st) {
        rec.st = word;
        statusChanged = true;
      }
    }
    if (!MemberOf(entry, master::kName).isNull()) {
      rec.name = TextOf(entry, master::kName);
      // Runs with mutex_ held, so SetNodeName must not come back into this table: the mutex is not
      // recursive.
      if (user) user->SetNodeName(nid, rec.name);
    }

    // Anything but kOnl counts as away, including the empty status of a record just created by an
    // entry without one.
    if (rec.st != master::kOnl) {
      if (rec.st == master::kDel) {
        // Every connection between this computer and the deleted node ends,
        // whichever side serves the device.
        auto selfRec = nodes_.find(self);
        // Searched in both directions: this computer's record has the connections where the
        // deleted node is the client, and the deleted node's record has those where this computer
        // is. They are copied now because the node's own list is cleared further down.
        if (selfRec != nodes_.end()) {
          for (const auto& [devid, conns] : selfRec->second.conns) {
            for (const auto& [cid, conn] : conns) {
              if (TextOf(conn, master::kNidClient) == nid) deleted[cid] = conn;
            }
          }
        }
        for (const auto& [devid, conns] : rec.conns) {
          for (const auto& [cid, conn] : conns) {
            if (TextOf(conn, master::kNidClient) == self) deleted[cid] = conn;
          }
        }
      }
      // The ids must be noted before the device list is cleared below, or the devices would vanish
      // without a visibility report.
      for (auto& [devid, device] : rec.devs) {
        if (device.isObject()) device[master::kSt] = master::kOff;
        visibility[devid] = false;
      }
      rec.eip = false;
      rec.endpoints.clear();
      if (rec.st == master::kDel) {
        rec.conns.clear();
      } else {
        // Away: the master server keeps its connections and reports their
        // end. This computer's own are kept until then, so that a request
        // still being set up is known across the node's absence and no
        // second one competes with it; the others are dropped.
        for (auto devIt = rec.conns.begin(); devIt != rec.conns.end();) {
          auto& conns = devIt->second;
          for (auto it = conns.begin(); it != conns.end();) {
            // With c1 opened by this computer and c2 by another client, c1 stays and c2 goes.
            // erase returns the next element, so the iterator stays valid, and a device left with
            // no connections loses its entry too.
            it = TextOf(it->second, master::kNidClient) == self ? std::next(it) : conns.erase(it);
          }
          devIt = conns.empty() ? rec.conns.erase(devIt) : std::next(devIt);
        }
      }
      // Invites outlast a plain absence, so another account's node is still listed by GetNodeIDs
      // while it is off.
      if (rec.st == master::kDel) rec.invites.clear();
      rec.udp = false;
      rec.direct = false;
    }

    // Back online: where this computer last dialled it is probed as its
    // announced endpoints are, so a node that announces none is found
    // reachable there again.
    if (statusChanged && rec.st == master::kOnl) {
      for (const Endpoint& endpoint : rec.dialled) QueueProbeLocked(nid, endpoint);
    }

    // Another account's node keeps its device list while off. A node without an owner e-mail keeps
    // it only while online, and in all other cases the list is cleared.
    if (rec.st == master::kOnl || (rec.st == master::kOff && !rec.email.empty())) {
      const Json::Value& devs = MemberOf(entry, master::kDevs);
      if (devs.isObject()) {
        for (auto it = devs.begin(); it != devs.end(); ++it) {
          const std::string devid = it.name();
          const std::string word = TextOf(*it, master::kSt);
          if (word == master::kOnl || word == master::kOff) {
            // An entry with info replaces the stored device whole. One with only a status patches
            // a device already known and creates none, as there would be no info to store.
            if (it->isObject() && it->isMember(master::kInfo)) {
              rec.devs[devid] = *it;
              changedDevices[devid] = (*it)[master::kInfo];
            } else {
              auto known = rec.devs.find(devid);
              if (known != rec.devs.end() && known->second.isObject()) {
                known->second[master::kSt] = word;
              }
            }
            visibility[devid] = true;
          } else if (word == master::kDel) {
            rec.devs.erase(devid);
            visibility[devid] = false;
          }
        }
      }
      DumpNodeInfo(rec);
    } else {
      rec.devs.clear();
    }
    // Copied while the lock is held, since rec must not be read once it is released.
    status = rec.st;
    built = PrepareNodeInfoLocked(nid, own, node);
  }

  // Reported without the mutex: the session asks the table again.
  if (built) delegate->NodesManagerUpdatedNodeDevices(nid, node);
  // The reports go out in a fixed order: node info, ended connections, device visibility, then the
  // node's status. A connection entry without a restore flag is reported with false.
  for (const auto& [cid, conn] : deleted) {
    delegate->NodesManagerUpdatedConnectionStatus(cid, TextOf(conn, master::kNidServer), TextOf(conn, master::kDevid),
                                                  master::kDeleted,
                                                  JSON::MaybeGetBoolFromJson(conn, master::kRestore, false));
  }
  for (const auto& [devid, visible] : visibility) delegate->NodesManagerUpdatedDeviceVisibility(nid, devid, visible);
  if (statusChanged) delegate->NodesManagerUpdatedNodeStatus(nid, status);
  return true;
}

// Works in three steps: collect connection ids under the lock, ask the delegate about each without
// it, then lock again and prune. A device stays only if a connection of its own remains. Returns
// true if any node changed, and changed names those nodes.
bool Session::NodesManager::SetOfflineMode(std::set<NodeId>& changed) {
  NX_LOGGER(kLogChannel);
  changed.clear();
  Delegate* delegate = nullptr;
  std::set<std::string> cids;  // every connection filed in a node record
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!launched_) return false;
    delegate = delegate_;
    for (const auto& [nid, rec] : nodes_) {
      for (const auto& [devid, conns] : rec.conns) {
        for (const auto& [key, conn] : conns) {
          if (!MemberOf(conn, master::kCid).isNull()) cids.insert(TextOf(conn, master::kCid));
        }
      }
    }
  }
  logger.Debug("switch to offline mode");
  // Asked without the mutex: the answers come from the device-connection
  // table, which may itself be reporting into this table.
  std::set<std::string> surviving;
  for (const std::string& cid : cids) {
    // Both answers must be yes for a connection to survive; the second question is asked only if
    // the first one was.
    if (delegate->NodesManagerChecksConnectionActive(cid) && delegate->NodesManagerWantsConnectionTransportState(cid)) {
      surviving.insert(cid);
    }
  }

  std::vector<NodeId> offline;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [nid, rec] : nodes_) {
      logger.Debug("node %s had %d devices and %d connections", nid.c_str(), static_cast<int>(rec.devs.size()),
                   static_cast<int>(rec.conns.size()));
      // Devices are noted here and erased after the loop, because erasing from rec.devs while
      // iterating over it would invalidate the iterator. Say d1 has no connections and d2 has c1,
      // which survives, and c2, which does not: d1 is removed, and d2 stays with c1 alone.
      std::vector<std::string> marked;
      for (const auto& [devid, device] : rec.devs) {
        auto conns = rec.conns.find(devid);
        if (conns == rec.conns.end()) {
          marked.push_back(devid);
          continue;
        }
        const std::string name = TextOf(MemberOf(device, master::kInfo), master::kName);
        for (auto it = conns->second.begin(); it != conns->second.end();) {
          const Json::Value& conn = it->second;
          // An entry without a connection id could not be asked about, so it is kept, and its
          // device with it.
          if (MemberOf(conn, master::kCid).isNull()) {
            ++it;
            continue;
          }
          const std::string cid = TextOf(conn, master::kCid);
          if (surviving.count(cid) != 0) {
            logger.Debug("node %s dev %s (%s) still has valid connection %s", nid.c_str(), devid.c_str(), name.c_str(),
                         cid.c_str());
            ++it;
          } else {
            logger.Debug("remove connection %s from node %s dev %s (%s)", cid.c_str(), nid.c_str(), devid.c_str(),
                         name.c_str());
            it = conns->second.erase(it);
          }
        }
        if (conns->second.empty()) marked.push_back(devid);
      }
      for (const std::string& devid : marked) {
        logger.Debug("remove dev %s from node %s", devid.c_str(), nid.c_str());
        rec.devs.erase(devid);
        rec.conns.erase(devid);
        rec.invites.erase(devid);
      }
      logger.Debug("node %s now has %d devices and %d connections", nid.c_str(), static_cast<int>(rec.devs.size()),
                   static_cast<int>(rec.conns.size()));
      // Only kOnl turns into kOff; other statuses stay. A node that was already off still counts
      // as changed if it lost a device here.
      const bool wasOnline = rec.st == master::kOnl;
      if (wasOnline) rec.st = master::kOff;
      if (wasOnline || !marked.empty()) {
        changed.insert(nid);
        logger.Debug("changed nodes: + %s", nid.c_str());
        offline.push_back(nid);
      }
    }
  }
  // Reported without the mutex: the chat manager asks for the node's status.
  for (const NodeId& nid : offline) delegate->NodesManagerUpdatedNodeStatus(nid, master::kOff);
  return !changed.empty();
}

// ---- Account e-mails

void Session::NodesManager::SetAccountEmail(const std::string& uid, const std::string& email) {
  std::lock_guard<std::mutex> lock(mutex_);
  accounts_[uid] = email;
}

// An unknown uid gives an empty string, the same as a stored empty e-mail.
std::string Session::NodesManager::GetAccountEmail(const std::string& uid) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = accounts_.find(uid);
  return found == accounts_.end() ? std::string() : found->second;
}

// ---- Queries

Session::NodesManager::NodeIDs Session::NodesManager::GetNodeIDs() {
  std::lock_guard<std::mutex> lock(mutex_);
  NodeIDs ids;
  for (const auto& [nid, rec] : nodes_) {
    // Nodes without an owner e-mail are always listed, those of other accounts only while they
    // hold an invite entry.
    if (rec.email.empty() || !rec.invites.empty()) ids.insert(nid);
  }
  return ids;
}

// Empty when not launched, when the node is unknown, and when no report has given it a status yet.
std::string Session::NodesManager::GetNodeStatus(const NodeId& nid) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!launched_) return {};
  auto found = nodes_.find(nid);
  return found == nodes_.end() ? std::string() : found->second.st;
}

// False for an unknown node as well, so false alone does not prove that the node has an owner
// e-mail.
bool Session::NodesManager::NodeEmailIsEmpty(const NodeId& nid) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = nodes_.find(nid);
  return found != nodes_.end() && found->second.email.empty();
}

// Gives an array in every case; an unknown node yields an empty one, not null.
Json::Value Session::NodesManager::GetNodeEndpoints(const NodeId& nid) {
  std::lock_guard<std::mutex> lock(mutex_);
  Json::Value texts(Json::arrayValue);
  auto found = nodes_.find(nid);
  if (found == nodes_.end()) return texts;
  for (const Endpoint& endpoint : found->second.endpoints) texts.append(EndpointText(endpoint));
  return texts;
}

std::string Session::NodesManager::EndpointText(const Endpoint& endpoint) {
  const std::string address = endpoint.first.to_string();
  const std::string port = std::to_string(endpoint.second);
  // IPv6 text contains colons itself, so the brackets keep the port distinguishable.
  return endpoint.first.is_v6() ? "[" + address + "]:" + port : address + ":" + port;
}

// Zero stands for an unknown node, an unknown device and a missing setting alike; the log tells
// them apart. A stored number 30 gives 30, while the string "30" gives 0.
int Session::NodesManager::GetIdleTimeoutForDevice(const NodeId& nid, const std::string& devid) {
  NX_LOGGER(kLogChannel);
  std::lock_guard<std::mutex> lock(mutex_);
  auto node = nodes_.find(nid);
  if (node == nodes_.end()) {
    logger.Debug("Unable to find node #%s", nid.c_str());
    return 0;
  }
  auto device = node->second.devs.find(devid);
  if (device == node->second.devs.end()) {
    logger.Debug("Unable to find device %s @ node #%s", devid.c_str(), nid.c_str());
    return 0;
  }
  // Whole seconds; a value that is not one reads as no setting.
  const Json::Value& timeout = MemberOf(MemberOf(device->second, master::kInfo), master::kTimeout);
  if (!timeout.isInt()) {
    logger.Debug("No timeout settings for device %s @ node #%s", devid.c_str(), nid.c_str());
    return 0;
  }
  const int seconds = timeout.asInt();
  logger.Debug("Timeout %d seconds for device %s @ node #%s", seconds, devid.c_str(), nid.c_str());
  return seconds;
}

// info must come in null or as an object; otherwise it is left untouched. Past that check it is
// reset, so a failed lookup leaves an empty object and no stale data. On success it holds a copy
// of the whole device entry, status included.
bool Session::NodesManager::GetDeviceInfo(const NodeId& nid, const std::string& devid, Json::Value& info) {
  NX_LOGGER(kLogChannel);
  std::lock_guard<std::mutex> lock(mutex_);
  if (!launched_) return false;
  if (!Fillable(info, Json::objectValue)) {
    logger.Error("Bad argument");
    return false;
  }
  info = Json::Value(Json::objectValue);
  auto node = nodes_.find(nid);
  if (node == nodes_.end()) {
    logger.Error("Unable to find node #%s", nid.c_str());
    return false;
  }
  auto device = node->second.devs.find(devid);
  if (device == node->second.devs.end()) {
    logger.Error("Device '%s' at node #%s was not found", devid.c_str(), nid.c_str());
    return false;
  }
  info = device->second;
  return true;
}

bool Session::NodesManager::PrepareNodeInfo(const NodeId& nid, Json::Value& info) {
  Delegate* delegate = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!launched_ || delegate_ == nullptr) return false;
    delegate = delegate_;
  }
  // Asked without the mutex: the session reads its node id under its own
  // lock, which it may hold while it comes into this table.
  const bool own = nid == delegate->GetNodeId();
  std::lock_guard<std::mutex> lock(mutex_);
  // Checked again because Terminate may have run while the lock was released.
  if (!launched_) return false;
  return PrepareNodeInfoLocked(nid, own, info);
}

// The caller holds mutex_ and has worked out ownNode beforehand, since asking the delegate here
// would break the locking rule. info is written only once the node is known to have a status; on
// failure it keeps its old content.
bool Session::NodesManager::PrepareNodeInfoLocked(const NodeId& nid, bool ownNode, Json::Value& info) {
  NX_LOGGER(kLogChannel);
  auto found = nodes_.find(nid);
  if (found == nodes_.end()) {
    logger.Info("Unable to find node #%s", nid.c_str());
    return false;
  }
  const Node& rec = found->second;
  // A node is shown only once a report gave it a status.
  if (rec.st.empty()) return false;
  info = Json::Value(Json::objectValue);
  info[master::kNid] = rec.nid;
  info[master::kName] = rec.name;
  info[master::kSt] = rec.st;
  // For this computer the stored flag is used. Another node counts as reachable if it is marked
  // direct or has at least one endpoint, so direct = false with one endpoint still gives true.
  info[master::kEip] = ownNode ? rec.eip : (rec.direct || !rec.endpoints.empty());
  if (!rec.email.empty()) info[master::kEmail] = rec.email;
  Json::Value& devs = info[master::kDevs] = Json::Value(Json::objectValue);
  for (const auto& [devid, device] : rec.devs) {
    if (!rec.email.empty()) {
      // Another account's node shows only the devices it invited to.
      auto invites = rec.invites.find(devid);
      // An empty invite list counts the same as no entry.
      if (invites == rec.invites.end() || invites->second.empty()) continue;
    } else {
      const Json::Value& st = MemberOf(device, master::kSt);
      // Only an explicit kOff hides a device of a node without an owner e-mail; one with no status
      // is still shown. With d1 at kOnl and d2 at kOff, the result has d1 alone.
      if (st.isString() && st.asString() == master::kOff) continue;
    }
    devs[devid] = device;
  }
  return true;
}

// Gathers the whole record into one string so that it reaches the log as a single message.
// UpdateNode calls it with mutex_ held, so it must not call anything that takes that lock.
void Session::NodesManager::DumpNodeInfo(const Node& node) {
  NX_LOGGER(kLogChannel);
  std::string text = "\nNode #" + node.nid + ":\n";
  text += "\tcomp_name  : " + node.name + "\n";
  text += "\tstatus     : " + node.st + "\n";
  text += std::string("\texternal_ip: ") + (node.eip ? "1" : "0") + "\n";
  text += std::string("\tvisible    : ") + (node.direct ? "Visible" : "Unvisible") + "\n";
  text += std::string("\tudp_natt   : ") + (node.udp ? "Compatible" : "Uncompatible") + "\n";
  if (!node.devs.empty()) {
    text += "\tdevices    :\n";
    for (const auto& [devid, device] : node.devs) {
      const Json::Value& info = MemberOf(device, master::kInfo);
      text += "\t\t'" + devid + "':\n";
      text += "\t\t\tkind       : " + TextOf(info, master::kKind) + "\n";
      text += "\t\t\tname       : " + TextOf(info, master::kName) + "\n";
      text += "\t\t\tdescription: " + TextOf(info, master::kNick) + "\n";
      text += "\t\t\tstatus     : " + TextOf(device, master::kSt) + "\n";
    }
  }
  if (!node.endpoints.empty()) {
    text += "\tendpoints  :\n";
    for (const Endpoint& endpoint : node.endpoints) {
      text += "\t\t" + endpoint.first.to_string() + ":" + std::to_string(endpoint.second) + "\n";
    }
  }
  // Passed as an argument to "%s" because node and device names may contain percent signs, which
  // must not be read as format directives.
  logger.Debug("%s", text.c_str());
}

}  // namespace nexalis
