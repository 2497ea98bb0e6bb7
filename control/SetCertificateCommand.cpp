/*
 * Sends a certificate to the daemon and reports the outcome through two callbacks. The manager's
 * send function builds the command and queues it with its connection and time limit. The command
 * then composes its message around the tag it is given, and passes an answer, a time-out or a lost
 * pipe on with the caller's id.
 */
#include "control/SetCertificateCommand.h"

#include <utility>

#include "control/CommandManager.h"
#include "control/Converters.h"
#include "control/DaemonCommandWords.h"
#include "control/DaemonWords.h"

namespace nexalis::control {

namespace words = protocolv3::daemon;

CSetCertificateCommand::CSetCertificateCommand(CCommandManager* manager, std::string email, std::string certificate,
                                               std::string kind, uint32_t id, OnAnswerCallback on_answer,
                                               OnTimeoutCallback on_timeout)
    : CCommandWithManager(manager),
      email_(std::move(email)),
      certificate_(std::move(certificate)),
      kind_(std::move(kind)),
      id_(id),
      on_answer_(std::move(on_answer)),
      on_timeout_(std::move(on_timeout)) {}

// The tag goes into the message, but id_ does not: it stays here and is only handed to the
// callbacks.
Json::Value CSetCertificateCommand::ComposeCommand(const std::string& tag) {
  Json::Value message(Json::objectValue);
  message[words::kCmd] = words::command::kSetCertificate;
  message[words::kTag] = tag;
  message[words::kEmail] = email_;
  message[words::param::kCertificate] = certificate_;
  message[words::kKind] = kind_;
  return message;
}

// An answer carrying an error also arrives here and is not judged; the callback has to look at
// "error" itself.
void CSetCertificateCommand::OnAnswer(const JSON::Connection::Ptr&, const Json::Value& message) {
  if (on_answer_) on_answer_(id_, OldFormatResponse(message));
}

int CSetCertificateCommand::GetDefaultTimeoutMs() { return kDefaultTimeoutMs; }

void CSetCertificateCommand::OnTimeout() {
  if (on_timeout_) on_timeout_(id_, false);
}

void CSetCertificateCommand::OnPipeLost() {
  if (on_timeout_) on_timeout_(id_, true);
}

bool CCommandManager::SendCommand_SetCertificate(const JSON::Connection::Ptr& connection, const std::string& email,
                                                 const std::string& certificate, const std::string& kind,
                                                 int timeout, uint32_t id,
                                                 std::function<void(uint32_t id, const Json::Value& answer)> on_answer,
                                                 std::function<void(uint32_t id, bool pipe_lost)> on_timeout) {
  // Without a connection no command is made, so neither callback runs. True means only that the
  // command was handed over, not that the daemon took the certificate.
  if (!connection) return false;
  SendCommand(connection,
              std::make_shared<CSetCertificateCommand>(this, email, certificate, kind, id, std::move(on_answer),
                                                       std::move(on_timeout)),
              timeout);
  return true;
}

}  // namespace nexalis::control
