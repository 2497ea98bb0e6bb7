// The test master server's invitations: "invite_add", "invite_del" and
// "invite_accept", the test seam that files one directly, and what the
// invitations let a viewer of another account see of a node.
//
// Who sees what (invitations marked "deleted" link nothing):
//   sharing account X --invitation (node N, device D)--> invited account T
//   X's viewers: T's e-mail and T's nodes (endpoints, no devices)
//   T's viewers: X's e-mail, the invitation, N with the devices invited to T
#include <strings.h>

#include "testbed/master/MasterServer.h"

namespace nexalis::testbed {

namespace {

const char* const kDeleted = "deleted";

std::string Text(const Json::Value& object, const char* key) {
  if (!object.isObject()) return {};
  const Json::Value& value = object[key];
  return value.isString() ? value.asString() : std::string();
}

}  // namespace

// ---- What a viewer sees ----------------------------------------------------

std::set<std::string> MasterServer::InviteView::DevicesFor(const std::string& nid, const std::string& uid) const {
  std::set<std::string> devices;
  for (const Invite& invite : live) {
    if (invite.nid == nid && invite.touid == uid) devices.insert(invite.devid);
  }
  return devices;
}

bool MasterServer::InviteView::Invited(const std::string& from, const std::string& to) const {
  for (const Invite& invite : live) {
    auto owner = sharer.find(invite.invid);
    if (owner != sharer.end() && owner->second == from && invite.touid == to) return true;
  }
  return false;
}

bool MasterServer::InviteView::Carries(const std::string& nid, const std::string& devid) const {
  for (const Invite& invite : live) {
    if (invite.nid == nid && invite.devid == devid) return true;
  }
  return false;
}

MasterServer::InviteView MasterServer::ViewInvites() {
  InviteView view;
  for (Invite& invite : directory_.Invites()) {
    if (invite.st == kDeleted) continue;
    // An invitation of a node the directory does not hold links no account.
    const std::string sharer = AccountOf(invite.nid);
    if (sharer.empty()) continue;
    view.sharer[invite.invid] = sharer;
    view.live.push_back(std::move(invite));
  }
  return view;
}

std::optional<Json::Value> MasterServer::ViewOfNode(const InviteView& view, const std::string& nid,
                                                    const std::string& owner, const std::string& viewer,
                                                    const Json::Value& diff) {
  if (viewer == owner) return diff;
  const std::set<std::string> devices = view.DevicesFor(nid, viewer);
  if (devices.empty() && !view.Invited(viewer, owner)) return std::nullopt;
  if (!diff.isObject() || !diff["devs"].isObject()) return diff;
  Json::Value seen = diff;
  seen["devs"] = Json::Value(Json::objectValue);
  for (const std::string& devid : diff["devs"].getMemberNames()) {
    if (devices.count(devid) != 0) seen["devs"][devid] = diff["devs"][devid];
  }
  // A report of devices the viewer does not see is not sent at all.
  if (seen["devs"].empty() && seen.size() == 1) return std::nullopt;
  return seen;
}

Json::Value MasterServer::InviteEntry(const Invite& invite) {
  Json::Value entry;
  entry["nid"] = invite.nid;
  entry["devid"] = invite.devid;
  entry["touid"] = invite.touid;
  entry["st"] = invite.st;
  return entry;
}

// ---- Pushes ----------------------------------------------------------------

void MasterServer::PushInvite(const Invite& invite, const InviteView& before) {
  const std::string sharer = AccountOf(invite.nid);
  std::optional<Account> from = directory_.GetAccount(sharer);
  if (!from) return;
  std::optional<Account> to = directory_.GetAccount(invite.touid);
  const InviteView after = ViewInvites();
  const bool live = invite.st != kDeleted;
  // A node of another account as `viewer` sees it now.
  auto entryFor = [&](const Node& node, const std::string& viewer) {
    return ViewOfNode(after, node.nid, node.uid, viewer, NodeEntry(node)).value_or(Json::Value(Json::objectValue));
  };

  // The sharing side: the entry; the invited account and its nodes the
  // first time an invitation of this account names it.
  Json::Value fromSide;
  fromSide[sharer]["email"] = from->email;
  fromSide[sharer]["invites"][invite.invid] = InviteEntry(invite);
  if (live && to && invite.touid != sharer && !before.Invited(sharer, invite.touid)) {
    Json::Value& invited = fromSide[invite.touid];
    invited["rev"] = to->rev;
    invited["email"] = to->email;
    invited["lvl"] = to->level;
    invited["nodes"] = Json::Value(Json::objectValue);
    for (const Node& node : directory_.NodesOfAccount(invite.touid)) {
      if (node.status != "del") invited["nodes"][node.nid] = entryFor(node, sharer);
    }
  }

  // The invited side: the entry; the shared device, with its node and the
  // sharing account the first time they are seen.
  Json::Value toSide;
  toSide[sharer]["email"] = from->email;
  toSide[sharer]["invites"][invite.invid] = InviteEntry(invite);
  std::optional<Node> node = directory_.GetNode(invite.nid);
  if (live && node && node->status != "del") {
    const std::set<std::string> seenDevices = before.DevicesFor(invite.nid, invite.touid);
    const bool accountSeen = before.Invited(sharer, invite.touid) || before.Invited(invite.touid, sharer);
    const bool nodeSeen = !seenDevices.empty() || before.Invited(invite.touid, sharer);
    if (!accountSeen) {
      toSide[sharer]["rev"] = from->rev;
      toSide[sharer]["lvl"] = from->level;
    }
    if (!nodeSeen) {
      toSide[sharer]["nodes"][node->nid] = entryFor(*node, invite.touid);
    } else if (seenDevices.count(invite.devid) == 0 && node->devs.isMember(invite.devid)) {
      toSide[sharer]["nodes"][node->nid]["devs"][invite.devid] = node->devs[invite.devid];
    }
  }

  for (const auto& [viewer, uid] : Viewers()) {
    const Json::Value* accs = uid == sharer ? &fromSide : uid == invite.touid ? &toSide : nullptr;
    if (accs == nullptr) continue;
    Json::Value message;
    message["cmd"] = "inf_acc";
    message["tag"] = NextTag(*viewer);
    message["x_accs"]["uid"] = uid;
    message["x_accs"]["diff"] = true;
    message["x_accs"]["accs"] = *accs;
    Write(viewer, message);
  }
}

void MasterServer::DropUninvitedDevice(const std::string& nid, const std::string& devid) {
  if (ViewInvites().Carries(nid, devid)) return;
  std::optional<Node> node = directory_.GetNode(nid);
  if (!node || !node->devs.isMember(devid) || Text(node->devs[devid], "st") != "off") return;
  directory_.UpdateNode(nid, [&](Node& n) { n.devs.removeMember(devid, nullptr); });
  Json::Value diff;
  diff["devs"][devid]["st"] = "del";
  PushNodeDiff(nid, diff);
}

// ---- Requests --------------------------------------------------------------

void MasterServer::HandleInvite(const std::shared_ptr<Link>& link, const Json::Value& request,
                                const ReplyRule* rule) {
  const std::string cmd = Text(request, "cmd");
  Json::Value members(Json::objectValue);
  if (rule != nullptr && rule->action != ReplyRule::Action::kDefault) {
    Answer(link, request, "OK", members, rule);
    return;
  }
  std::optional<Account> account = AccountOfLink(link);
  if (!account) {
    Answer(link, request, "access_denied", members, rule);
    return;
  }
  const InviteView before = ViewInvites();

  if (cmd == "invite_add") {
    const Json::Value& invite3 = request["invite3"];
    const std::string nid = Text(invite3, "nid");
    const std::string devid = Text(invite3, "devid");
    const std::string to = Text(invite3, "to");
    if (nid.empty() || devid.empty() || to.empty() || strcasecmp(to.c_str(), account->email.c_str()) == 0) {
      Answer(link, request, "command_invalid", members, rule);
      return;
    }
    std::optional<Node> node = directory_.GetNode(nid);
    if (!node || node->uid != account->uid || node->status == "del") {
      Answer(link, request, "bad_node", members, rule);
      return;
    }
    std::optional<Account> recipient = directory_.FindAccountByEmail(to);
    for (const Invite& invite : before.live) {
      if (recipient && invite.nid == nid && invite.devid == devid && invite.touid == recipient->uid) {
        Answer(link, request, "already_exists", members, rule);
        return;
      }
    }
    // An e-mail without an account gets a placeholder, so that "touid"
    // names an account whose e-mail the viewers learn.
    const std::string touid = recipient ? recipient->uid : directory_.AddAccount(to);
    const std::string invid = directory_.AddInvite(nid, devid, touid);
    if (std::optional<Invite> invite = directory_.GetInvite(invid)) PushInvite(*invite, before);
    members["invid"] = invid;
    Answer(link, request, "OK", members, rule);
    return;
  }

  const std::string invid = Text(request, "invid");
  std::optional<Invite> invite = invid.empty() ? std::nullopt : directory_.GetInvite(invid);
  if (!invite) {
    Answer(link, request, "command_invalid", members, rule);
    return;
  }
  const std::string sharer = AccountOf(invite->nid);
  if (cmd == "invite_del") {
    if (account->uid != sharer && account->uid != invite->touid) {
      Answer(link, request, "access_denied", members, rule);
      return;
    }
    EndInvite(*invite, before);
  } else {
    if (account->uid != invite->touid) {
      Answer(link, request, "access_denied", members, rule);
      return;
    }
    // A deleted invitation is not brought back by a late acceptance.
    if (invite->st == kDeleted) {
      Answer(link, request, "command_invalid", members, rule);
      return;
    }
    directory_.SetInviteStatus(invid, "accepted");
    invite->st = "accepted";
    PushInvite(*invite, before);
  }
  members["invid"] = invid;
  Answer(link, request, "OK", members, rule);
}

void MasterServer::EndInvite(Invite invite, const InviteView& before) {
  directory_.SetInviteStatus(invite.invid, kDeleted);
  invite.st = kDeleted;
  PushInvite(invite, before);
  DropUninvitedDevice(invite.nid, invite.devid);
}

// ---- Test seam -------------------------------------------------------------

bool MasterServer::DeleteInvite(const std::string& invid) {
  bool found = false;
  auto end = [&] {
    std::optional<Invite> invite = directory_.GetInvite(invid);
    if (!invite) return;
    found = true;
    EndInvite(*invite, ViewInvites());
  };
  if (loop_ && !loop_->IsInWorkerThread() && loop_->PerformSync(end)) return found;
  end();
  return found;
}

std::string MasterServer::AddInvite(const std::string& nid, const std::string& devid, const std::string& touid,
                                    const std::string& st) {
  std::string invid;
  auto add = [&] {
    if (!directory_.GetNode(nid)) return;
    const InviteView before = ViewInvites();
    invid = directory_.AddInvite(nid, devid, touid);
    if (st != "created") directory_.SetInviteStatus(invid, st);
    if (std::optional<Invite> invite = directory_.GetInvite(invid)) PushInvite(*invite, before);
  };
  if (loop_ && !loop_->IsInWorkerThread() && loop_->PerformSync(add)) return invid;
  // On the server loop, or without a running loop (not started, or stopped:
  // then no link is left to push to).
  add();
  return invid;
}

}  // namespace nexalis::testbed
