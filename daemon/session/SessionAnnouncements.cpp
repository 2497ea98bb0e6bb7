// What the master server tells every logged-in session to show and keep:
// banners, the multi-connection allow and deny lists, the account's team and
// the account data. Full copies come with the login reply; later changes
// arrive as the commands "banner", "multiconn", "team" and "inf_acc".
#include <algorithm>

#include "common/core/Logging.h"
#include "common/json/Helpers.h"
#include "daemon/session/IdOrder.h"
#include "daemon/session/MasterCommands.h"
#include "daemon/session/MasterWords.h"
#include "daemon/session/SessionImpl.h"

namespace nexalis {

namespace {

constexpr int kLogChannel = 0;

// A missing or non-boolean "diff" makes the message a full copy, the same rule that
// MemberInfo::Update applies.
bool IsDiff(const Json::Value& message) {
  return message.isObject() && message[master::kDiff].isBool() && message[master::kDiff].asBool();
}

// Gives a shared null value for anything but an object, because indexing an array or a string by
// name is an error in JsonCpp. The result is a reference into the object, so the object must
// outlive it.
const Json::Value& Member(const Json::Value& object, const char* key) {
  static const Json::Value null;
  return object.isObject() ? object[key] : null;
}

}  // namespace

// A command without its banner object passes null on, which UpdateBanners ignores.
const char* OnMaster_banner(SessionImpl& session, const Json::Value& command) {
  session.UpdateBanners(Member(command, master::kXBanners));
  return nullptr;
}

const char* OnMaster_multiconn(SessionImpl& session, const Json::Value& command) {
  session.UpdateBwlist(Member(command, master::kMulticonn));
  return nullptr;
}

const char* OnMaster_team(SessionImpl& session, const Json::Value& command) {
  session.UpdateTeamInfo(Member(command, master::kTeam));
  return nullptr;
}

const char* OnMaster_inf_acc(SessionImpl& session, const Json::Value& command) {
  session.UpdateAccounts(Member(command, master::kXAccs));
  return nullptr;
}

void SessionImpl::UpdateBanners(const Json::Value& message) {
  NX_LOGGER(kLogChannel);
  if (!message.isObject()) return;
  // A difference needs an earlier full copy to build on, so it is dropped until the session is
  // active. A full copy passes even before that.
  if (IsDiff(message) && !active_) {
    logger.Warning("diff before login");
    return;
  }
  banners_.Update(message);
  Json::Value xBanners;
  // Clients get the banners as they stand after the update, not the difference that came in.
  xBanners[master::kBanners] = banners_.Get();
  control_->SendBannerToAll(xBanners);
}

void SessionImpl::UpdateBwlist(const Json::Value& message) {
  NX_LOGGER(kLogChannel);
  if (!message.isObject()) return;
  if (IsDiff(message) && !active_) {
    logger.Warning("diff before login");
    return;
  }
  // The devices reported as changed are sent at once here; UpdateAccounts holds them back until
  // its whole message is applied.
  SendMulticonnDevicesDiff(SetMulticonnBwlist(message));
}

void SessionImpl::UpdateTeamInfo(const Json::Value& message) {
  NX_LOGGER(kLogChannel);
  if (!message.isObject()) return;
  if (IsDiff(message) && !active_) {
    logger.Warning("diff before login");
    return;
  }
  ApplyTeamInfo(message);
}

// Makes no login check of its own: UpdateTeamInfo and UpdateAccounts have done it before they
// call. A message that MemberInfo refuses changes neither the user record nor the clients.
void SessionImpl::ApplyTeamInfo(const Json::Value& message) {
  if (!team_.Update(message)) return;
  // The user is found in the team by the address in the user record, so that address must be
  // current before this runs.
  if (subacc::Member::Ptr member = team_.FindByEmail(user_->GetEmail())) {
    user_->SetTeamNick(member->nick);
    user_->Save();
  }
  control_->SendTeamInfoToAll();
}

bool SessionImpl::UpdateAccounts(const Json::Value& message) {
  NX_LOGGER(kLogChannel);
  if (IsDiff(message) && !active_) {
    logger.Warning("diff before login");
    return false;
  }
  // A full copy replaces the node table, so nodes and invitations it no longer names must go
  // first. A difference is merged into what is there.
  if (!IsDiff(message)) nodes_->Clear();

  std::string uid = JSON::MaybeGetStringFromJson(message, master::kUid, "");
  // A given user id is stored; without one the stored id is used, so a difference that omits it
  // still finds the user's own account below.
  if (message.isObject() && message[master::kUid].isString()) {
    user_->SetUserId(uid);
  } else {
    uid = user_->GetUserId();
  }
  const Json::Value& accounts = Member(message, master::kAccs);
  const std::vector<std::string> uids = KeysInIdOrder(accounts);

  // All addresses are recorded before any node or invitation is applied: an invitation in the
  // first account may be addressed to the last one, and ApplyInvite looks that address up.
  for (const std::string& id : uids) {
    const Json::Value& account = accounts[id];
    if (account.isObject() && account.isMember(master::kEmail)) {
      nodes_->SetAccountEmail(id, JSON::MaybeGetStringFromJson(account, master::kEmail, ""));
    }
  }

  // This user's own account; its devices whose multi-connection class
  // changed are reported once the whole message is applied.
  VectorDevIds multiconnChanged;
  const Json::Value& own = Member(accounts, uid.c_str());
  if (own.isObject()) {
    // The address comes before the team, because ApplyTeamInfo searches the team by it.
    if (own[master::kEmail].isString()) user_->SetEmail(own[master::kEmail].asString());
    // A missing, negative or textual level leaves the old one in force.
    if (own[master::kLvl].isUInt()) accountLevel_ = own[master::kLvl].asUInt();
    if (own.isMember(master::kMulticonn)) multiconnChanged = SetMulticonnBwlist(own[master::kMulticonn]);
    if (own.isMember(master::kTeam)) ApplyTeamInfo(own[master::kTeam]);
  }

  // The node lists to push, in order; a whole account goes to the clients
  // paced, as a new client's report does, once the message is applied.
  std::vector<std::string> listed;
  for (const std::string& id : uids) {
    const Json::Value& account = accounts[id];
    if (!account.isObject()) continue;
    // Nodes of the user's own account are passed on with an empty owner address.
    const std::string ownerEmail = id == uid ? std::string() : nodes_->GetAccountEmail(id);
    const Json::Value& nodes = account[master::kNodes];
    for (const std::string& nid : KeysInIdOrder(nodes)) {
      ApplyNodeDiff(nid, ownerEmail, nodes[nid]);
      listed.push_back(nid);
    }
    const Json::Value& invites = account[master::kInvites];
    if (invites.isObject()) {
      // A set, so two invitations to node "7" in one account add a single "7" to the push list.
      std::set<std::string> noted;
      for (const std::string& invid : KeysInIdOrder(invites)) ApplyInvite(invid, invites[invid], noted);
      nodes_->UpdateInvites(account);
      std::vector<std::string> pushes(noted.begin(), noted.end());
      // The set is in text order; the pushes have to follow the id order used for the nodes.
      std::sort(pushes.begin(), pushes.end(), IdLess());
      listed.insert(listed.end(), pushes.begin(), pushes.end());
    }
    if (account.isMember(master::kConns)) nodes_->UpdateConnections(account);
  }
  if (user_->AreNodeNamesChanged()) user_->Save();
  control_->SendNotifyListDevsToAll(listed);
  SendMulticonnDevicesDiff(multiconnChanged);
  return false;
}

// Applies one node entry. The devices that UpdateNode reports as changed go one by one to the
// automatic reconnection and then together to the open connections. The rest concerns only this
// computer's own node: its name and its offline devices.
void SessionImpl::ApplyNodeDiff(const std::string& nid, const std::string& ownerEmail, const Json::Value& entry) {
  nodes_->ProcessNetworkInterfaces(nid, entry);
  std::map<std::string, Json::Value> changed;
  nodes_->UpdateNode(nid, ownerEmail, entry, changed);
  for (const auto& device : changed) autoReconnect_->UpdateDeviceInfo(nid, device.first, device.second);
  if (!changed.empty()) connections_->UpdateNodeDeviceInfo(nid, changed);

  if (nid != GetNodeId() || !entry.isObject()) return;
  const std::string name = JSON::MaybeGetStringFromJson(entry, master::kName, "");
  // An empty or unchanged name causes neither a save nor a push to the clients.
  if (!name.empty() && name != user_->GetLocalNodeName()) {
    user_->SetLocalNodeName(name);
    user_->Save();
    control_->SendNodeInfoToAll();
  }
  const Json::Value& devs = entry[master::kDevs];
  if (!devs.isObject()) return;
  for (auto it = devs.begin(); it != devs.end(); ++it) {
    // Only a device that is "off" and not found locally is remembered as offline; a local one is
    // left to the local device list.
    if (JSON::MaybeGetStringFromJson(*it, master::kSt, "") == master::kOff && !FindLocalDevice(it.name())) {
      offlineDevices_[it.name()] = *it;
    }
  }
}

void SessionImpl::ApplyInvite(const std::string& invid, const Json::Value& entry, std::set<std::string>& noted) {
  NX_LOGGER(kLogChannel);
  // A difference may carry only what changed. Each call merges one member and returns the stored
  // value, so {"st": "ok"} alone still yields the node and device ids from before. Values that are
  // not strings read as empty.
  auto merged = [&](const char* member) {
    const Json::Value value = nodes_->ApplyInvite(invid, entry, member);
    return value.isString() ? value.asString() : std::string();
  };
  const std::string nid = merged(master::kNid);
  if (nid.empty()) return;
  // Noted before the check for this node, so the caller also pushes the lists of other nodes with
  // invitations.
  noted.insert(nid);
  if (nid != GetNodeId()) return;

  // An invitation to one of this node's devices: the session's invitation
  // table, the offline entry of the device and the user record follow it.
  const std::string devid = merged(master::kDevid);
  const std::string touid = merged(master::kTouid);
  const std::string status = merged(master::kSt);
  if (devid.empty()) {
    logger.Warning("Invite '%s' of this node names no device: ignored", invid.c_str());
    return;
  }
  const std::string email = nodes_->GetAccountEmail(touid);
  if (email.empty()) nodes_->SetAccountEmail(touid, email);

  auto offline = offlineDevices_.find(devid);
  if (offline != offlineDevices_.end()) {
    // The entry lists each invitation once, with its latest status.
    Json::Value kept(Json::arrayValue);
    // Drops this invitation from the list; unless it was deleted, it is appended again below. With
    // i1 and i2 listed, an update of i1 leaves i2 here and ends as i2, i1.
    for (const Json::Value& shown : offline->second[master::kInvites]) {
      if (JSON::MaybeGetStringFromJson(shown, master::kInvid, "") != invid) kept.append(shown);
    }
    offline->second[master::kInvites] = kept;
  }

  if (status == master::kDeleted) {
    auto known = deviceInvites_.find(devid);
    if (known != deviceInvites_.end()) {
      known->second.erase(email);
      if (known->second.empty()) deviceInvites_.erase(known);
    }
    // Runs after the table above was updated: the offline entry goes only when no address has an
    // invitation to the device any more.
    if (offline != offlineDevices_.end() && deviceInvites_.count(devid) == 0) offlineDevices_.erase(offline);
    user_->MarkInviteDeleted(invid);
    user_->Save();
    return;
  }

  // One invitation is kept per device and address, so a later one with another id takes the place
  // of the earlier.
  Json::Value& known = deviceInvites_[devid][email];
  known[master::kInvid] = invid;
  known[master::kSt] = status;
  if (offline != offlineDevices_.end()) {
    Json::Value shown;
    shown[master::kInvid] = invid;
    shown[master::kTo] = email;
    shown[master::kSt] = status;
    offline->second[master::kInvites].append(shown);
  }
  // The entry may be partial, so the merged values are written over it to give the user record all
  // five members.
  Json::Value stored = entry.isObject() ? entry : Json::Value(Json::objectValue);
  stored[master::kNid] = nid;
  stored[master::kDevid] = devid;
  stored[master::kTouid] = touid;
  stored[master::kSt] = status;
  stored[master::kInvid] = invid;
  user_->SetInvite(devid, email, stored);
  user_->Save();
}

}  // namespace nexalis
