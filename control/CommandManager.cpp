/*
 * Pairs requests sent to the daemon with their answers and hands the daemon's notifications to
 * handlers chosen by command word. SendCommand gives a request a fresh tag, files it in the
 * waiting map, arms its time-out and sends it. Incoming text hops to the controller's work loop,
 * where an answer takes its command out of the map by tag. A time-out or a clear removes entries
 * too, all under one mutex, so a command is ended by just one of them. Time-out tasks hold the
 * manager weakly and do nothing once it is gone.
 */
#include "control/CommandManager.h"

#include <utility>

#include "common/core/Logging.h"
#include "control/DaemonCommandWords.h"
#include "control/DaemonWords.h"
#include "control/DllController.h"
#include "control/JsonValueText.h"
#include "control/LibraryCommands.h"
#include "control/Mapper.h"
#include "control/NotificationHandlers.h"
#include "control/OperationCommands.h"

namespace nexalis::control {

namespace {

constexpr int kLogChannel = 0;
constexpr const char* kTagStart = "gui-";

namespace words = protocolv3::daemon;
namespace commands = protocolv3::daemon::command;

}  // namespace

// Shared by all managers of the process, so two of them with the same node id and launch time
// still produce different tags.
std::atomic<uint64_t> CCommandManager::m_tagCounter{0};
// Read once, when the statics are initialised; it tells apart the tags of separate runs, whose
// counters both start at 0.
const int64_t CCommandManager::m_launchTime = static_cast<int64_t>(time(nullptr));

// The manager has to be owned by a shared_ptr: Parse calls shared_from_this, and the time-out
// tasks rely on weak_from_this.
CCommandManager::Ptr CCommandManager::Create(CDllController* controller) {
  return Ptr(new CCommandManager(controller));
}

CCommandManager::CCommandManager(CDllController* controller) : controller_(controller) {
  NX_LOGGER(kLogChannel);
  logger.Debug("creating");
  BuildHandlersMap();
  logger.Debug("created");
}

CCommandManager::~CCommandManager() {
  NX_LOGGER(kLogChannel);
  logger.Debug("destroing");
  // Commands still waiting are told of their end here, while the manager they point to still
  // exists.
  ClearAllWaitingCommands();
  logger.Debug("destroyed");
}

// Handlers get a plain pointer to the manager, not a shared one: this runs inside the constructor,
// where shared_from_this does not work yet, and a shared pointer held by the manager's own map
// would keep it alive for good.
void CCommandManager::BuildHandlersMap() {
  notification_handlers_.clear();
  default_notification_handler_ = std::make_shared<CDefaultHandler>(this);
  // Receives answers that match no waiting command, such as one that comes after its time-out.
  default_answer_handler_ = std::make_shared<CDefaultHandler>(this);
  auto add = [this](const char* word, ICommand::Ptr handler) { notification_handlers_[word] = std::move(handler); };
  add(commands::kNodeInfo, std::make_shared<CNodeInfoCommand>(this));
  add(commands::kNotifyListDevs, std::make_shared<CNotifyListDevsCommand>(this));
  add(commands::kBanner, std::make_shared<CNotifyBannerCommand>(this));
  add(commands::kRequestLogin, std::make_shared<CRequestLoginCommand>(this));
  add(commands::kRequiredSoftwareUpgrade, std::make_shared<CRequiredSoftwareUpgradeCommand>(this));
  add(commands::kServiceStatus, std::make_shared<CServiceStatusCommand>(this));
  add(commands::kConnectionStatus, std::make_shared<CConnectionStatusCommand>(this));
  add(commands::kChatMsg, std::make_shared<CChatNotifyMessage>(this));
  add(commands::kChatStatus, std::make_shared<CChatNotifyStatus>(this));
  add(commands::kMulticonnBwlist, std::make_shared<CMulticonnBwlistCommand>(this));
  add(commands::kTeam, std::make_shared<CTeamInfoCommand>(this));
}

// Without a scheduler Timeout::Setup queues nothing, so a command sent then waits until its answer
// or a clear.
std::shared_ptr<Scheduler> CCommandManager::GetScheduler() const {
  return controller_ != nullptr ? controller_->GetScheduler() : nullptr;
}

std::string CCommandManager::GetTagPrefix() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Built on first use and kept until the node id changes. Node "n1" and launch time 1700000000
  // give "gui-n1-1700000000-", and the tag with counter 7 is "gui-n1-1700000000-7".
  if (tag_prefix_.empty()) tag_prefix_ = kTagStart + node_id_ + "-" + std::to_string(m_launchTime) + "-";
  return tag_prefix_;
}

// GetTagPrefix locks the mutex, which is not recursive, so this must not be called with it held.
std::string CCommandManager::NextTag() {
  const uint64_t counter = m_tagCounter.fetch_add(1);
  return GetTagPrefix() + std::to_string(counter);
}

// Dropping the cached prefix makes the next tag carry the new id. Commands already waiting are
// filed under their full old tag, so their answers still match.
void CCommandManager::RememberNodeId(const std::string& node_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  node_id_ = node_id;
  tag_prefix_.clear();
}

// A negative timeout takes the command's own default, 0 means wait without limit, and a positive
// value is used as milliseconds. With an empty connection or command nothing is filed or sent, and
// the caller is not told.
void CCommandManager::SendCommand(const JSON::Connection::Ptr& connection, const ICommand::Ptr& command,
                                  int timeout) {
  if (!connection || !command) return;
  const std::string tag = NextTag();
  const Json::Value message = command->ComposeCommand(tag);
  {
    // Filed before the send, or a quick answer would find no command. The lock covers only the
    // map: composing, arming and sending run outside it.
    std::lock_guard<std::mutex> lock(mutex_);
    waiting_[tag] = command;
  }
  if (timeout < 0) timeout = command->GetDefaultTimeoutMs();
  // Armed before the send, so an answer that comes at once disarms it.
  if (timeout > 0) {
    // The task captures the tag instead of the command, so a command answered in the meantime is
    // simply not found when the task runs.
    std::weak_ptr<CCommandManager> weak = weak_from_this();
    command->GetTimeout().Setup(GetScheduler(), timeout, [weak, tag] {
      if (Ptr self = weak.lock()) self->OnCommandTimeout(tag);
    });
  }
  connection->Send(message);
}

// Sends at most one list request per clock second. A further call in the same second is put off,
// not lost, and true is returned in both cases; false means there is no controller.
bool CCommandManager::SendCommand_GetLocalListDev(const JSON::Connection::Ptr& connection) {
  if (controller_ == nullptr) return false;
  const int64_t now = controller_->NowSeconds();
  bool deferred;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // If the last request went out in second 100, a call in second 100 is deferred, while one in
    // second 101 is sent and moves the mark to 101. Check and update share one lock, so two
    // threads cannot both send in the same second.
    deferred = now == last_local_list_second_;
    if (!deferred) last_local_list_second_ = now;
  }
  if (deferred) {
    std::weak_ptr<CCommandManager> weak = weak_from_this();
    std::weak_ptr<JSON::Connection> weak_connection = connection;
    // Setup replaces the task queued before, so five calls in one second leave a single deferred
    // request, on the connection of the last call. When it runs it goes through the same check
    // again. The connection is held weakly, so the wait does not keep a dropped pipe alive.
    deferred_local_list_.Setup(GetScheduler(), controller_->GetOptions().deferred_local_list_ms,
                               [weak, weak_connection] {
                                 Ptr self = weak.lock();
                                 JSON::Connection::Ptr pipe = weak_connection.lock();
                                 if (self && pipe) self->SendCommand_GetLocalListDev(pipe);
                               });
    return true;
  }
  SendCommand(connection, std::make_shared<CGetLocalListDevCommand>(this), -1);
  return true;
}

// Returns true without knowing whether anything was sent, as SendCommand reports nothing back.
bool CCommandManager::SendCommand_GetProxySettings(const JSON::Connection::Ptr& connection, int timeout) {
  SendCommand(connection, std::make_shared<CGetProxySettingsCommand>(this), timeout);
  return true;
}

// ---- the requests behind the library's operations ----

bool CCommandManager::SendCommand_Connect(const JSON::Connection::Ptr& connection,
                                          const ConnectParameters::Ptr& parameters, const std::string& lang,
                                          int timeout, uint32_t command_id) {
  // This method and the ones after it differ in the command class they create and the arguments it
  // takes. The command id travels inside the command object; it is separate from the tag, which
  // alone matches the daemon's answer.
  SendCommand(connection, std::make_shared<CConnectRemoteDevCommand>(this, parameters, lang, command_id), timeout);
  return true;
}

bool CCommandManager::SendCommand_Disconnect(const JSON::Connection::Ptr& connection,
                                             const std::string& connection_id, const std::string& lang, int timeout,
                                             uint32_t command_id) {
  SendCommand(connection, std::make_shared<CDisconnectRemoteDevCommand>(this, connection_id, lang, command_id),
              timeout);
  return true;
}

bool CCommandManager::SendCommand_ChangeConnectionParameters(const JSON::Connection::Ptr& connection,
                                                             const std::string& connection_id,
                                                             const Json::Value& parameters, int timeout,
                                                             uint32_t command_id) {
  SendCommand(connection,
              std::make_shared<CChangeConnectionParametersCommand>(this, connection_id, parameters, command_id),
              timeout);
  return true;
}

bool CCommandManager::SendCommand_ForgetConnection(const JSON::Connection::Ptr& connection,
                                                   const std::string& node_id, const std::string& device_id,
                                                   int timeout, uint32_t command_id) {
  SendCommand(connection, std::make_shared<CForgetConnectionCommand>(this, node_id, device_id, command_id), timeout);
  return true;
}

bool CCommandManager::SendCommand_AddInvite(const JSON::Connection::Ptr& connection, const std::string& node_id,
                                            const std::string& device_id, const std::string& email,
                                            const std::string& lang, int timeout, uint32_t command_id) {
  SendCommand(connection, std::make_shared<CAddInviteCommand>(this, node_id, device_id, email, lang, command_id),
              timeout);
  return true;
}

bool CCommandManager::SendCommand_DelInvite(const JSON::Connection::Ptr& connection, const std::string& invite_id,
                                            const std::string& lang, int timeout, uint32_t command_id) {
  SendCommand(connection, std::make_shared<CDelInviteCommand>(this, invite_id, lang, command_id), timeout);
  return true;
}

bool CCommandManager::SendCommand_AcceptInvite(const JSON::Connection::Ptr& connection,
                                               const std::string& invite_id, const std::string& lang, int timeout,
                                               uint32_t command_id) {
  SendCommand(connection, std::make_shared<CAcceptInviteCommand>(this, invite_id, lang, command_id), timeout);
  return true;
}

bool CCommandManager::SendCommand_SendEmail(const JSON::Connection::Ptr& connection,
                                            const std::string& template_name, const Json::Value& parameters,
                                            int timeout, uint32_t command_id) {
  SendCommand(connection, std::make_shared<CSendEmailCommand>(this, template_name, parameters, command_id), timeout);
  return true;
}

bool CCommandManager::SendCommand_SetDeviceDescription(const JSON::Connection::Ptr& connection,
                                                       const std::string& device_id, const std::string& description,
                                                       int timeout, uint32_t command_id) {
  SendCommand(connection, std::make_shared<CSetDevNameCommand>(this, device_id, description, command_id), timeout);
  return true;
}

bool CCommandManager::SendCommand_SetDeviceStatus(const JSON::Connection::Ptr& connection,
                                                  const std::string& device_id, const std::string& status,
                                                  const std::string& mode, int timeout, uint32_t command_id) {
  SendCommand(connection, std::make_shared<CSetAccessDeviceCommand>(this, device_id, status, mode, command_id),
              timeout);
  return true;
}

// Two integers with different roles: value goes into the request for the device, while timeout
// limits the wait for the daemon's answer. Swapping them would still compile.
bool CCommandManager::SendCommand_SetDisconnectTimeout(const JSON::Connection::Ptr& connection,
                                                       const std::string& device_id, int value, int timeout,
                                                       uint32_t command_id) {
  SendCommand(connection, std::make_shared<CSetDisconnectTimeoutCommand>(this, device_id, value, command_id),
              timeout);
  return true;
}

bool CCommandManager::SendCommand_SetComportName(const JSON::Connection::Ptr& connection,
                                                 const std::string& node_id, const std::string& device_id,
                                                 const std::string& name, int timeout, uint32_t command_id) {
  SendCommand(connection, std::make_shared<CSetComportNameCommand>(this, node_id, device_id, name, command_id),
              timeout);
  return true;
}

bool CCommandManager::SendCommand_SetComputerName(const JSON::Connection::Ptr& connection,
                                                  const std::string& node_id, const std::string& name,
                                                  const std::string& lang, int timeout, uint32_t command_id) {
  SendCommand(connection, std::make_shared<CSetCompNameCommand>(this, node_id, name, lang, command_id), timeout);
  return true;
}

bool CCommandManager::SendCommand_DeleteNode(const JSON::Connection::Ptr& connection, const std::string& node_id,
                                             const std::string& lang, int timeout, uint32_t command_id) {
  SendCommand(connection, std::make_shared<CDelCompCommand>(this, node_id, lang, command_id), timeout);
  return true;
}

bool CCommandManager::SendCommand_SetProxySettings(const JSON::Connection::Ptr& connection,
                                                   const ProxySettings::Ptr& settings, int timeout,
                                                   uint32_t command_id) {
  SendCommand(connection, std::make_shared<CSetProxySettingsCommand>(this, settings, command_id), timeout);
  return true;
}

bool CCommandManager::SendCommand_DisconnectAll(const JSON::Connection::Ptr& connection, uint32_t command_id) {
  // The 0 arms no time-out and also bypasses the command's default, which only a negative value
  // selects. The command stays in the map until its answer or a clear.
  SendCommand(connection, std::make_shared<CDisconnectAllCommand>(this, command_id), 0);
  return true;
}

// ---- end of the requests behind the library's operations ----

void CCommandManager::Parse(const JSON::Connection::Ptr& connection, const std::string& text) {
  Core::WorkLoop::Ptr loop = controller_ != nullptr ? controller_->GetWorkLoop() : nullptr;
  if (!loop) return;
  // The text is copied and the manager kept alive until the loop has run the task, so the caller
  // may release both at once. With no loop the message is dropped.
  loop->Perform([self = shared_from_this(), connection, text] { self->ParseInThread(connection, text); });
}

void CCommandManager::ParseInThread(const JSON::Connection::Ptr& connection, const std::string& text) {
  using Kind = CDllController::ETalkingKind;
  auto talking = [this](Kind kind) {
    if (controller_ != nullptr) controller_->OnServiceTalking(kind, true);
  };
  // An empty text, or one that starts with a zero byte, carries no command but still counts as a
  // sign that the service is talking.
  if (text.empty() || text[0] == '\0') {
    talking(CDllController::ETK_message);
    return;
  }
  Json::Value message;
  // Text that does not parse is dropped and not reported as talking.
  if (!JSON::StringToValue(text, message)) return;

  const std::string cmd = ValueText(MemberOf(message, words::kCmd));
  const std::string tag = ValueText(MemberOf(message, words::kTag));
  // The "err" member alone separates an answer from a notification; the command word plays no part
  // in it.
  const bool answer = HasMember(message, words::kErr);

  // Only an answer ends a waiting command. A message that carries a waiting
  // command's tag without "err" is a notification, and the command keeps
  // waiting for its answer or its time-out.
  ICommand::Ptr handler;
  if (answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = waiting_.find(tag);
    if (found != waiting_.end()) {
      // Moving the pointer out keeps the command alive after its entry is erased. The lock ends
      // before OnAnswer runs, so an answer handler can send a further request, which needs the
      // same mutex.
      handler = std::move(found->second);
      waiting_.erase(found);
      handler->CancelTimeout();
    }
  }

  if (answer) {
    // An answer with an unknown tag does nothing in the default handler, yet is still reported as
    // talking below.
    if (!handler) handler = default_answer_handler_;
    handler->OnAnswer(connection, message);
    talking(CDllController::ETK_answer);
    talking(CDllController::ETK_message);
    return;
  }
  // Looked up without the mutex, so the map must not change while messages are being handled. An
  // unknown command word goes to the default handler, which replies "OK".
  auto registered = notification_handlers_.find(cmd);
  handler = registered != notification_handlers_.end() ? registered->second : default_notification_handler_;
  handler->OnCommand(connection, message);
  talking(CDllController::ETK_command);
  talking(CDllController::ETK_message);
}

void CCommandManager::OnCommandTimeout(const std::string& tag) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = waiting_.find(tag);
  // The answer or a clear came first and removed the command, so there is nothing left to end.
  if (found == waiting_.end()) return;
  ICommand::Ptr command = std::move(found->second);
  waiting_.erase(found);
  command->CancelTimeout();  // it fired: forget its id
  // Still under the lock: a command that sent a request or asked IsWaiting from here would block
  // on the mutex its own thread holds.
  command->OnTimeout();
}

// Ends every waiting command; the argument decides whether it hears of a lost pipe or a time-out.
// The two differ only for commands that override OnPipeLost.
void CCommandManager::ClearAllWaitingCommands(EWaitEnd end) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& [tag, command] : waiting_) {
    // Disarmed before it is told. A time-out task that has already started waits for the mutex and
    // then finds its tag gone, so the command is not ended twice.
    command->CancelTimeout();
    if (end == EWaitEnd::kPipeLost) {
      command->OnPipeLost();
    } else {
      command->OnTimeout();
    }
  }
  waiting_.clear();
  // A put-off list request is not in the map, so it needs its own cancel, or it could still go out
  // after the clear.
  deferred_local_list_.Cancel();
}

// Holds only for the moment of the call, as an answer or time-out on another thread can remove the
// command right after.
bool CCommandManager::IsWaiting(const std::string& tag) {
  std::lock_guard<std::mutex> lock(mutex_);
  return waiting_.count(tag) > 0;
}

// Counts commands without a time-out too, but not a deferred list request, which is filed only
// once it is sent.
size_t CCommandManager::GetWaitingCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return waiting_.size();
}

}  // namespace nexalis::control
