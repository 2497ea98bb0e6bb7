// The session's local control server: the table of the user's control
// clients (the application, the command-line tool), the adoption of a new
// client with the notifications that bring it up to date, and every
// notification pushed to one client or to all of them. Each client is one
// message channel launched on the session work loop.
//
// Client commands (ControlCommands.cpp) are carried out by the session and
// answered at once, stored as settings, or forwarded to the master server
// and answered with its final word under the client's tag. The chat
// commands get no answer.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include <json/value.h>

#include "common/json/Connection.h"
#include "daemon/session/Session.h"

namespace nexalis {

class Session::Control {
 public:
  class Delegate : public Session::Info {
   public:
    // Forwards a client command to the master server; false when the
    // session has no master link or is not active.
    virtual bool ControlRequestsMaster(const Json::Value& request, JSON::Connection::OnAck onAck,
                                       JSON::Connection::OnResponse onResponse,
                                       JSON::Connection::OnError onError) = 0;
    virtual bool ControlUpdatesDeviceDescription(const std::string& devid, const std::string& name) = 0;
    virtual bool ControlUpdatesDeviceStatusEx(const std::string& devid, bool locked, bool listed, bool multi) = 0;
    virtual bool ControlUpdatesDisconnectTimeout(const std::string& devid, int32_t seconds) = 0;
    // 0 done, 16 name in use, anything else refused.
    virtual int ControlUpdatesComportVirtualName(const std::string& devid, const std::string& nid,
                                                 const std::string& name) = 0;
    virtual bool ControlUpdatesConnectionParameters(const std::string& cid, const std::string& zip) = 0;
    virtual bool ControlEnablesDeviceReconnect(const std::string& devid, const std::string& nidServer,
                                               const std::string& zip) = 0;
    virtual bool ControlDisablesDeviceReconnect(const std::string& devid, const std::string& nidServer) = 0;
    virtual bool ControlDisablesConnectionReconnect(const std::string& cid) = 0;
    virtual bool ControlClosesConnection(const std::string& cid) = 0;
    virtual bool ControlWantsDisconnectAll() = 0;
    virtual bool ControlClosesLocalDeviceConnection(const std::string& devid) = 0;
    virtual bool ControlWantsServerLoginStatus() = 0;
    virtual bool ControlWantsServiceStatus(Json::Value& status) = 0;
    virtual bool ControlWantsLocalDevices(std::string& nid, std::string& name, Json::Value& devices) = 0;
    virtual bool ControlWantsNodeInfo(const std::string& nid, Json::Value& node) = 0;
    virtual bool ControlWantsConnectionsInfo(Json::Value& connections) = 0;
    virtual bool ControlWantsConnectionStats(const std::string& cid, Json::Value& stats) = 0;
    virtual bool ControlWantsBanners(Json::Value& banners) = 0;
    virtual bool ControlWantsToChat(const Json::Value& command) = 0;
    virtual bool ControlSendsChatMessage(const Json::Value& command) = 0;
    virtual bool ControlAcknowledgesChatMessage(const Json::Value& command) = 0;
    virtual bool ControlWantsChatHistory(const std::string& nid, std::string& status, Json::Value& history) = 0;
    virtual void ControlDeletesInvite(const std::string& invid) = 0;
    virtual bool ControlWantsMulticonnBwlist(Json::Value& lists) = 0;
    virtual bool ControlWantsTeamInfo(Json::Value& team) = 0;
    // The master protocol version agreed in "hello".
    virtual int ControlWantsProtocolVersion() = 0;
  };

  using Client = JSON::Connection::Ptr;

  // A new client's report (one node list and chat history per node of the
  // account), and the node lists pushed to every client at once, go out
  // while the client's send queue holds less than this;
  // the rest follows as the client reads, so that an account of any size
  // fits the queue's bound, which stays for clients that stop reading.
  static constexpr size_t kReportQueueBytes = 1 << 20;  // bytes

  Control();
  ~Control();
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;

  bool Launch(Delegate* delegate);
  // Closes every client connection; afterwards commands are ignored and
  // pushes send nothing.
  void Terminate();
  // Adopts and launches a client and brings it up to date; runs on the
  // session work loop.
  bool Add(Client connection);
  bool HasClients();

  void OnFailure(Client connection, const std::error_code& error);
  // Dispatches a client command by its word; words it does not know, and
  // every command while not launched, get no answer.
  void OnCommand(Client connection, const std::string& cmd, const std::string& tag, const Json::Value& command);
  // Answers a request with its own "cmd" and "tag"; an empty word answers
  // with the request's "err".
  void Respond(const Client& connection, const Json::Value& request, const std::string& word,
               const JSON::Connection::Parameters& parameters);
  // Sends the request to the master server and answers the client with the
  // master's final reply; false when it cannot be sent.
  bool Forward(const Client& connection, const Json::Value& request, JSON::Connection::OnAck onAck,
               JSON::Connection::OnResponse onResponse, JSON::Connection::OnError onError);

  // Pushes to one client.
  void SendServiceStatus(const Client& client);
  void SendNodeInfo(const Client& client);
  void SendNotifyListDevs(const Client& client, const std::string& nid);
  void SendNotifyBanner(const Client& client);
  void SendBanner(const Client& client, const Json::Value& xBanners);
  void SendChatHistory(const Client& client, const std::string& nid);
  void SendChatStatus(const Client& client, const std::string& nid, const std::string& status);
  void SendChatMessage(const Client& client, const std::string& nid, const Json::Value& message);
  void SendChatStatusWithMessage(const Client& client, const std::string& nid, const std::string& status,
                                 const Json::Value& message);
  void SendMulticonnBwlist(const Client& client);
  void SendTeamInfo(const Client& client);
  void SendConnectionStatus(const Client& client, const std::string& cid, const std::string& nid,
                            const std::string& devid, const std::string& status, bool autoConnect);
  void SendRequiredSoftwareUpgrade(const Client& client);

  // Pushes to every client, in table order, holding the clients mutex.
  void SendServiceStatusToAll();
  void SendNodeInfoToAll();
  void SendNotifyListDevsToAll(const std::string& nid);
  // The node lists of many nodes (a whole account), paced as a new client's
  // report is: each client gets them as its send queue makes room, after
  // what its report under way still has to send.
  void SendNotifyListDevsToAll(const std::vector<std::string>& nids);
  void SendBannerToAll(const Json::Value& xBanners);
  void SendChatStatusToAll(const std::string& nid, const std::string& status);
  void SendChatMessageToAll(const std::string& nid, const Json::Value& message);
  void SendChatStatusWithMessageToAll(const std::string& nid, const std::string& status, const Json::Value& message);
  void SendMulticonnBwlistToAll();
  void SendTeamInfoToAll();
  void SendConnectionStatusToAll(const std::string& cid, const std::string& nid, const std::string& devid,
                                 const std::string& status, bool autoConnect);
  void SendRequiredSoftwareUpgradeToAll();

 private:
  void OnCommand_GetLocalListDev(const Client& connection, const Json::Value& command);
  void OnCommand_ChangeConnectionParameters(const Client& connection, const Json::Value& command);
  void OnCommand_SetDevName(const Client& connection, const Json::Value& command);
  void OnCommand_SetAccessDevice(const Client& connection, const Json::Value& command);
  void OnCommand_SetDisconnectTimeout(const Client& connection, const Json::Value& command);
  void OnCommand_SetComportName(const Client& connection, const Json::Value& command);
  void OnCommand_SetProxySettings(const Client& connection, const Json::Value& command);
  void OnCommand_GetProxySettings(const Client& connection, const Json::Value& command);
  void OnCommand_GetAllSettings(const Client& connection, const Json::Value& command);
  void OnCommand_SetAllSettings(const Client& connection, const Json::Value& command);
  void OnCommand_ConnectRemoteDev(const Client& connection, const Json::Value& command);
  void OnCommand_DisconnectRemoteDev(const Client& connection, const Json::Value& command);
  void OnCommand_ForgetConnection(const Client& connection, const Json::Value& command);
  void OnCommand_DisconnectAll(const Client& connection, const Json::Value& command);
  void OnCommand_GenericForward(const Client& connection, const Json::Value& command, const std::string& cmd);
  // "node_set_name": a name nobody could mean (empty, blank, with a control
  // character) is refused here; any other is forwarded.
  void OnCommand_NodeSetName(const Client& connection, const Json::Value& command);

  // A client's paced report, as far as its send queue takes it now; it goes
  // on once the queue made room, and ends as soon as the client's link
  // failed or closed.
  struct Report;
  void ContinueReport(const std::shared_ptr<Report>& report);
  // A new client's report after the chat histories: the lists, the team and
  // the connections.
  void SendReportRest(const Client& client);

  // The delegate when launched, else null.
  Delegate* ActiveDelegate();
  // A request whose reply is ignored and whose failure is logged.
  void Notify(const Client& client, const Json::Value& message, int failureLevel, const char* failureFormat);
  // A push whose reply is logged (JSON::LogOkResponse, LogErrorResponse);
  // `cmd` is its word, one of the constants that live for the process.
  void Push(const Client& client, const char* cmd, const Json::Value& message);
  template <typename Each>
  void ForEachClient(Each each);

  std::mutex stateMutex_;  // launched_, delegate_
  bool launched_ = false;
  Delegate* delegate_ = nullptr;
  std::mutex clientsMutex_;
  std::map<JSON::Connection*, Client> clients_;
  // Each client's paced report under way (under clientsMutex_).
  std::map<JSON::Connection*, std::shared_ptr<Report>> reports_;
};

}  // namespace nexalis
