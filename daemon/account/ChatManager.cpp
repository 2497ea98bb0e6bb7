#include "daemon/account/ChatManager.h"

#include "common/core/Logging.h"

namespace nexalis {

Session::ChatManager::ChatManager() = default;

Session::ChatManager::~ChatManager() { Terminate(); }

bool Session::ChatManager::Launch(Delegate* delegate) {
  std::lock_guard<std::mutex> lock(mutex_);
  delegate_ = delegate;
  return delegate != nullptr;
}

void Session::ChatManager::Terminate() {
  std::lock_guard<std::mutex> lock(mutex_);
  delegate_ = nullptr;
}

void Session::ChatManager::Deactivate() {}

bool Session::ChatManager::Channel_HasEstablished(const std::string& nid, IO::Transport::Ptr transport) {
  NX_LOGGER(0);
  logger.Error("#chat Chats are not available; closing the channel with node %s", nid.c_str());
  if (transport) transport->Shutdown();
  return false;
}

bool Session::ChatManager::Gui_OpenChat(const std::string&) { return false; }
bool Session::ChatManager::Gui_SendMsg(const std::string&, const std::string&, const std::string&) { return false; }
bool Session::ChatManager::Gui_SetMsgStatus(const std::string&, const std::string&, const std::string&) {
  return false;
}
bool Session::ChatManager::Gui_GetChatHistory(const std::string&, std::string&, Json::Value&) { return false; }
void Session::ChatManager::UpdateNodeStatus(const std::string&, const std::string&) {}

}  // namespace nexalis
