// Requests the controller itself sends to the daemon: the local device list
// ("get_local_list_dev", whose silence marks the daemon as not answering)
// and the proxy settings ("get_proxy_settings", after every connect).
#pragma once

#include <string>

#include <json/value.h>

#include "control/Command.h"

namespace nexalis::control {

// Answer: this computer's node id, name and tree into the model.
// Time-out (5000 ms): the daemon went silent (ETK_answer).
class CGetLocalListDevCommand : public CCommandWithManager {
 public:
  using CCommandWithManager::CCommandWithManager;
  Json::Value ComposeCommand(const std::string& tag) override;
  void OnAnswer(const JSON::Connection::Ptr& connection, const Json::Value& message) override;
  int GetDefaultTimeoutMs() override;
  void OnTimeout() override;
};

// Answer: the controller's proxy settings (and their waiters). Time-out
// (60000 ms): nothing.
class CGetProxySettingsCommand : public CCommandWithManager {
 public:
  using CCommandWithManager::CCommandWithManager;
  Json::Value ComposeCommand(const std::string& tag) override;
  void OnAnswer(const JSON::Connection::Ptr& connection, const Json::Value& message) override;
  int GetDefaultTimeoutMs() override;
};

}  // namespace nexalis::control
