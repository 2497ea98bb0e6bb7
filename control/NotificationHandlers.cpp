/*
 * Takes messages pushed by the daemon, reads their members through helpers that tolerate wrong
 * types, and hands the values to the model or the controller. Some handlers send the OK answer
 * even when their target is gone, while others return early without answering. State goes into the
 * model before the controller is told of it, because the event calls for it carry no data. Changes
 * to this computer's own devices are not taken from the message but fetched again with a new
 * request.
 */
#include "control/NotificationHandlers.h"

#include "control/CommandManager.h"
#include "control/Converters.h"
#include "control/DaemonCommandWords.h"
#include "control/DaemonWords.h"
#include "control/DllController.h"
#include "control/DllModel.h"
#include "control/Mapper.h"

namespace nexalis::control {

namespace {

namespace words = protocolv3::daemon;
namespace param = protocolv3::daemon::param;

// A member of the daemon's message as text, whatever its type (never throws).
std::string Text(const Json::Value& message, const char* key) { return ValueText(MemberOf(message, key)); }

// A member as a flag: a boolean, or a number (non-zero); anything else,
// and a missing member, reads as false.
bool Flag(const Json::Value& message, const char* key) {
  const Json::Value& value = MemberOf(message, key);
  if (value.isBool()) return value.asBool();
  // asDouble keeps fractions, so 0.5 counts as set, where a conversion to an integer would lose
  // it.
  if (value.isNumeric()) return value.asDouble() != 0;
  return false;
}

}  // namespace

void CNodeInfoCommand::OnCommand(const JSON::Connection::Ptr& connection, const Json::Value& message) {
  // The controller gates all the work, while the model is optional: without one, the node id is
  // still remembered, the misc info set and the device list requested.
  if (CDllController* controller = Controller()) {
    const std::string node_id = Text(message, words::kNid);
    std::shared_ptr<CDllModel> model = Model();
    if (model) model->SetLocalNodeInfo(node_id, Text(message, words::kName));
    Manager()->RememberNodeId(node_id);
    const Json::Value& nodes = MemberOf(message, param::kNodes);
    // A missing or mistyped list is skipped here, so it does not reach the model as if it were an
    // account with no nodes.
    if (model && nodes.isArray()) model->SetKnownNodesIds(nodes);
    controller->SetMiscInfo(Text(message, words::kEmail), Text(message, param::kServer),
                            Text(message, words::kNick));
    Manager()->SendCommand_GetLocalListDev(connection);
  }
  SendOkAnswer(connection, message);
}

void CNotifyListDevsCommand::OnCommand(const JSON::Connection::Ptr& connection, const Json::Value& message) {
  if (std::shared_ptr<CDllModel> model = Model()) {
    // The node id decides the path: the local id leads to a flag and a fresh request, any other id
    // to a tree converted from this message.
    if (model->IsLocalNodeId(Text(message, words::kNid))) {
      // This computer's list comes whole from "get_local_list_dev".
      model->SetLocalNodeExtIp(Flag(message, words::kEip));
      Manager()->SendCommand_GetLocalListDev(connection);
    } else {
      // The model takes the tree in the outward layout, so the daemon's message is converted
      // first.
      model->SetRemoteTree(OldFormatNodeInfo(message));
    }
  }
  SendOkAnswer(connection, message);
}

void CNotifyBannerCommand::OnCommand(const JSON::Connection::Ptr& connection, const Json::Value& message) {
  // A message without the banners member passes null on to AddBanners.
  if (CDllController* controller = Controller()) controller->AddBanners(MemberOf(message, param::kXBanners));
  SendOkAnswer(connection, message);
}

void CRequestLoginCommand::OnCommand(const JSON::Connection::Ptr& connection, const Json::Value& message) {
  // The whole message is handed over unconverted, so the controller sees the daemon's own member
  // names.
  if (CDllController* controller = Controller()) controller->OnRequestLogin(message);
  SendOkAnswer(connection, message);
}

void CRequiredSoftwareUpgradeCommand::OnCommand(const JSON::Connection::Ptr& connection,
                                                const Json::Value& message) {
  if (CDllController* controller = Controller()) controller->OnRequiredSoftwareUpgrade();
  SendOkAnswer(connection, message);
}

void CServiceStatusCommand::OnCommand(const JSON::Connection::Ptr& connection, const Json::Value& message) {
  if (std::shared_ptr<CDllModel> model = Model()) {
    // These lookups chain through null: if status is missing, server, ssl and usb are null too and
    // their flags read as false. Such a report marks both drivers as not ok and the server status
    // as unknown.
    const Json::Value& status = MemberOf(message, words::kStatus);
    const Json::Value& server = MemberOf(status, param::kServer);
    const Json::Value& ssl = MemberOf(status, param::kSsl);
    const Json::Value& usb = MemberOf(status, param::kUsb);
    // The drivers first: a query that waits for the server status reads
    // them from this same report.
    model->SetUsbDriverOk(Flag(usb, param::kDriverUsbOk));
    model->SetSerialDriverOk(Flag(usb, param::kDriverSerialOk));
    // The connection flags count only when the certificate both exists and is valid; otherwise the
    // status is unknown rather than offline. With a valid certificate, connected true and logged
    // false gives offline.
    if (Flag(ssl, param::kCrtExists) && Flag(ssl, param::kCrtValid)) {
      model->SetLocalNodeOnline(Flag(server, param::kConnected) && Flag(server, param::kLogged));
    } else {
      model->SetUnknownServerStatus();
    }
  }
  SendOkAnswer(connection, message);
}

void CConnectionStatusCommand::OnCommand(const JSON::Connection::Ptr& connection, const Json::Value& message) {
  CDllController* controller = Controller();
  // Returning here skips the answer as well, unlike the handlers above, which answer in either
  // case.
  if (controller == nullptr) return;
  // The status event uses the outward layout, so the message is converted before it is passed on.
  controller->SetConnectionStatus(OldFormatConnectionStatus(message));
  SendOkAnswer(connection, message);
}

void CChatNotifyMessage::OnCommand(const JSON::Connection::Ptr& connection, const Json::Value& message) {
  CDllController* controller = Controller();
  if (controller == nullptr) return;
  // Unlike a connection status, a chat message goes to the controller as received, with no
  // conversion.
  controller->ChatNotifyMessage(message);
  SendOkAnswer(connection, message);
}

void CChatNotifyStatus::OnCommand(const JSON::Connection::Ptr& connection, const Json::Value& message) {
  CDllController* controller = Controller();
  if (controller == nullptr) return;
  controller->ChatNotifyStatus(message);
  SendOkAnswer(connection, message);
}

void CMulticonnBwlistCommand::OnCommand(const JSON::Connection::Ptr& connection, const Json::Value& message) {
  CDllController* controller = Controller();
  std::shared_ptr<CDllModel> model = Model();
  // Both objects are required, so the model is never changed without the event that announces it,
  // and no answer is sent if either is missing.
  if (controller == nullptr || !model) return;
  // Store first: OnMulticonnBwlist takes no arguments, so the new list has to be in the model by
  // the time it runs.
  model->SetMulticonnBwlist(MemberOf(message, param::kMulticonn));
  controller->OnMulticonnBwlist();
  SendOkAnswer(connection, message);
}

void CTeamInfoCommand::OnCommand(const JSON::Connection::Ptr& connection, const Json::Value& message) {
  CDllController* controller = Controller();
  std::shared_ptr<CDllModel> model = Model();
  if (controller == nullptr || !model) return;
  // The same order applies as for the multiconn list, since OnTeamInfo carries no data either.
  model->SetTeamInfo(MemberOf(message, param::kTeam));
  controller->OnTeamInfo();
  SendOkAnswer(connection, message);
}

}  // namespace nexalis::control
