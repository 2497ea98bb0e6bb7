// What the master server tells every logged-in session to show and keep:
// banners, the multi-connection allow and deny lists, the account's team and
// the account data. Full copies come with the login reply; later changes
// arrive as the commands "banner", "multiconn", "team" and "inf_acc".
#include "common/core/Logging.h"
#include "common/json/Helpers.h"
#include "daemon/session/MasterCommands.h"
#include "daemon/session/MasterWords.h"
#include "daemon/session/SessionImpl.h"

namespace nexalis {

namespace {

constexpr int kLogChannel = 0;

bool IsDiff(const Json::Value& message) {
  return message.isObject() && message[master::kDiff].isBool() && message[master::kDiff].asBool();
}

const Json::Value& Member(const Json::Value& object, const char* key) {
  static const Json::Value null;
  return object.isObject() ? object[key] : null;
}

}  // namespace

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
  if (IsDiff(message) && !active_) {
    logger.Warning("diff before login");
    return;
  }
  banners_.Update(message);
  Json::Value xBanners;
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

void SessionImpl::ApplyTeamInfo(const Json::Value& message) {
  if (!team_.Update(message)) return;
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
  if (!IsDiff(message)) nodes_->Clear();

  std::string uid = JSON::MaybeGetStringFromJson(message, master::kUid, "");
  if (message.isObject() && message[master::kUid].isString()) {
    user_->SetUserId(uid);
  } else {
    uid = user_->GetUserId();
  }
  const Json::Value& accounts = Member(message, master::kAccs);
  if (!accounts.isObject()) return false;

  for (auto it = accounts.begin(); it != accounts.end(); ++it) {
    const std::string email = JSON::MaybeGetStringFromJson(*it, master::kEmail, "");
    if (it->isObject() && it->isMember(master::kEmail)) nodes_->SetAccountEmail(it.name(), email);
  }

  const Json::Value& own = Member(accounts, uid.c_str());
  if (own.isObject()) {
    if (own[master::kEmail].isString()) user_->SetEmail(own[master::kEmail].asString());
    if (own[master::kLvl].isUInt()) accountLevel_ = own[master::kLvl].asUInt();
    if (own.isMember(master::kMulticonn)) UpdateBwlist(own[master::kMulticonn]);
    if (own.isMember(master::kTeam)) ApplyTeamInfo(own[master::kTeam]);
  }

  for (auto it = accounts.begin(); it != accounts.end(); ++it) {
    if (!it->isObject()) continue;
    const std::string ownerEmail = it.name() == uid ? std::string() : nodes_->GetAccountEmail(it.name());
    const Json::Value& nodes = (*it)[master::kNodes];
    if (nodes.isObject()) {
      for (auto node = nodes.begin(); node != nodes.end(); ++node) {
        ApplyNodeDiff(node.name(), ownerEmail, *node);
        control_->SendNotifyListDevsToAll(node.name());
      }
    }
    if (it->isMember(master::kInvites)) nodes_->UpdateInvites(*it);
    if (it->isMember(master::kConns)) nodes_->UpdateConnections(*it);
  }
  if (user_->AreNodeNamesChanged()) user_->Save();
  return false;
}

void SessionImpl::ApplyNodeDiff(const std::string& nid, const std::string& ownerEmail, const Json::Value& entry) {
  nodes_->ProcessNetworkInterfaces(nid, entry);
  std::map<std::string, Json::Value> changed;
  nodes_->UpdateNode(nid, ownerEmail, entry, changed);
  for (const auto& device : changed) autoReconnect_->UpdateDeviceInfo(nid, device.first, device.second);
  if (!changed.empty()) connections_->UpdateNodeDeviceInfo(nid, changed);

  if (nid != GetNodeId() || !entry.isObject()) return;
  const std::string name = JSON::MaybeGetStringFromJson(entry, master::kName, "");
  if (!name.empty() && name != user_->GetLocalNodeName()) {
    user_->SetLocalNodeName(name);
    user_->Save();
    control_->SendNodeInfoToAll();
  }
  const Json::Value& devs = entry[master::kDevs];
  if (!devs.isObject()) return;
  for (auto it = devs.begin(); it != devs.end(); ++it) {
    if (JSON::MaybeGetStringFromJson(*it, master::kSt, "") == master::kOff && localDevices_.count(it.name()) == 0) {
      offlineDevices_[it.name()] = *it;
    }
  }
}

void SessionImpl::SendInviteAdd(const std::string& devid, const std::string& email) {
  Json::Value request;
  request[master::kCmd] = master::kInviteAdd;
  Json::Value& invite = request[master::kInvite3];
  invite[master::kNid] = GetNodeId();
  invite[master::kDevid] = devid;
  invite[master::kTo] = email;
  SendMasterRequest(request, JSON::kLogOkResponse, JSON::kLogErrorResponse);
}

}  // namespace nexalis
