// Chats between this computer and the account's other computers: one chat
// per peer node, opened through a channel the master server brokers, with
// its history, message statuses and the notifications to control clients.
//
// This build has no chats yet: opening one is refused and an offered chat
// channel is closed.
#pragma once

#include <mutex>
#include <string>

#include <json/value.h>

#include "common/io/Transport.h"
#include "common/json/Connection.h"
#include "daemon/session/Session.h"

namespace nexalis {

class Session::ChatManager {
 public:
  class Delegate : public Session::Info {
   public:
    virtual void ChatUpdatedStatus(const std::string& nid, const std::string& status) = 0;
    virtual void ChatReceivedMessage(const std::string& nid, const Json::Value& entry) = 0;
    virtual void ChatUpdatedMessageStatus(const std::string& nid, const std::string& status,
                                          const Json::Value& history) = 0;
    // Sends a request to the master server; false (and no handler runs) when
    // the session has no master link or is not active.
    virtual bool ChatRequestsMaster(const Json::Value& request, JSON::Connection::OnAck onAck,
                                    JSON::Connection::OnResponse onResponse, JSON::Connection::OnError onError) = 0;
    virtual std::string ChatWantsNodeStatus(const std::string& nid) = 0;
    virtual bool ChatWantsSessionActive() = 0;
  };

  ChatManager();
  ~ChatManager();
  ChatManager(const ChatManager&) = delete;
  ChatManager& operator=(const ChatManager&) = delete;

  // Binds the delegate; launching again resets every chat's opener.
  bool Launch(Delegate* delegate);
  // Closes all chats and channels.
  void Terminate();
  // The master link is gone.
  void Deactivate();
  // Takes an established chat channel with the peer node.
  bool Channel_HasEstablished(const std::string& nid, IO::Transport::Ptr transport);
  bool Gui_OpenChat(const std::string& nid);
  bool Gui_SendMsg(const std::string& nid, const std::string& mid, const std::string& text);
  bool Gui_SetMsgStatus(const std::string& nid, const std::string& mid, const std::string& status);
  bool Gui_GetChatHistory(const std::string& nid, std::string& status, Json::Value& history);
  void UpdateNodeStatus(const std::string& nid, const std::string& status);

 private:
  std::mutex mutex_;
  Delegate* delegate_ = nullptr;
};

}  // namespace nexalis
