// "set_certificate": the last step of a login. It hands the daemon the
// certificate the account web service issued for the daemon's certificate
// request; the daemon stores it with the request's key as the console user's
// identity. Unlike the other requests it completes no pending operation: its
// answer and its time-out go to the login state machine's callbacks, under
// the login's own command id.
//
//   {"cmd": "set_certificate", "tag", "email", "certificate", "kind"}
//   answer: {"cmd", "tag", "err"}; the callback gets it in the library's
//   form ("err" as "error").
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <json/value.h>

#include "control/Command.h"

namespace nexalis::control {

class CSetCertificateCommand : public CCommandWithManager {
 public:
  using OnAnswerCallback = std::function<void(uint32_t id, const Json::Value& answer)>;
  // pipe_lost: the pipe the command was sent on dropped.
  using OnTimeoutCallback = std::function<void(uint32_t id, bool pipe_lost)>;

  static constexpr int kDefaultTimeoutMs = 60000;  // ms

  CSetCertificateCommand(CCommandManager* manager, std::string email, std::string certificate, std::string kind,
                         uint32_t id, OnAnswerCallback on_answer, OnTimeoutCallback on_timeout);

  Json::Value ComposeCommand(const std::string& tag) override;
  void OnAnswer(const JSON::Connection::Ptr& connection, const Json::Value& message) override;
  int GetDefaultTimeoutMs() override;
  // Run with the manager's mutex held (a time-out, or a cleared pipe): the
  // callback must not call back into the manager.
  void OnTimeout() override;
  void OnPipeLost() override;

 private:
  const std::string email_;
  const std::string certificate_;
  const std::string kind_;
  const uint32_t id_;
  const OnAnswerCallback on_answer_;
  const OnTimeoutCallback on_timeout_;
};

}  // namespace nexalis::control
