// Handlers of the notifications the daemon pushes on the control link. Each
// passes what it read to the model or the controller and answers "OK"
// (some only when the controller, or the model, exists). Every member is
// read type-checked: a member of another type reads as missing.
#pragma once

#include "control/Command.h"

namespace nexalis::control {

#define NX_NOTIFICATION_HANDLER(Name)                                                           \
  class Name : public CCommandWithManager {                                                     \
   public:                                                                                      \
    using CCommandWithManager::CCommandWithManager;                                             \
    void OnCommand(const JSON::Connection::Ptr& connection, const Json::Value& message) override; \
  }

// "node_info": this computer's node id and name, the account's node ids,
// the misc info; then a fresh local device list.
NX_NOTIFICATION_HANDLER(CNodeInfoCommand);
// "notify_list_devs": a remote computer's tree, or for this computer its
// external-address state and a fresh local device list.
NX_NOTIFICATION_HANDLER(CNotifyListDevsCommand);
// "banner": "x_banners" merged into the model's banners.
NX_NOTIFICATION_HANDLER(CNotifyBannerCommand);
// "request_login": the daemon needs this computer's login.
NX_NOTIFICATION_HANDLER(CRequestLoginCommand);
// "required_software_upgrade".
NX_NOTIFICATION_HANDLER(CRequiredSoftwareUpgradeCommand);
// "service_status": the master link's and the drivers' state.
NX_NOTIFICATION_HANDLER(CServiceStatusCommand);
// "connection_status": one device connection's status, as an event.
NX_NOTIFICATION_HANDLER(CConnectionStatusCommand);
// "chat_msg" and "chat_status", as events.
NX_NOTIFICATION_HANDLER(CChatNotifyMessage);
NX_NOTIFICATION_HANDLER(CChatNotifyStatus);
// "multiconn_bwlist" and "team": stored in the model, then an event.
NX_NOTIFICATION_HANDLER(CMulticonnBwlistCommand);
NX_NOTIFICATION_HANDLER(CTeamInfoCommand);

#undef NX_NOTIFICATION_HANDLER

}  // namespace nexalis::control
