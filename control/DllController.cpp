#include "control/DllController.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <thread>
#include <utility>

#include "common/core/Logging.h"
#include "common/core/Semaphore.h"
#include "common/net/TCPConnector.h"
#include "common/platform/Platform.h"
#include "common/settings/Global.h"
#include "common/settings/Paths.h"
#include "common/ssl/SSL.h"
#include "common/ssl/SSLSocket.h"
#include "control/ControlProtocolWords.h"
#include "control/DaemonCommandWords.h"
#include "control/DaemonWords.h"
#include "control/DllModel.h"
#include "control/EventRecords.h"
#include "control/JsonValueText.h"
#include "control/LoginFsm.h"
#include "control/Mapper.h"
#include "control/RefusalReason.h"
#include "platform/peeruser/PeerUser.h"

namespace nexalis::control {

namespace {

constexpr int kLogChannel = 0;
constexpr const char* kLoopName = "wl:dll";
constexpr const char* kChannelName = "Daemon";
constexpr const char* kPipeTagStart = "daemon-";

// The library's own log when its host set up none.
constexpr const char* kLogStem = "dll";
constexpr const char* kLogExtension = ".log";
constexpr int kLogFileBytes = 10485760;  // bytes per file
constexpr int kLogFiles = 5;
constexpr int kLibraryLogLevel = Core::Logging::kInfo;

// The endpoint settings; a wildcard address is reached on loopback.
constexpr const char* kGuiHostSetting = "gui_host";
constexpr const char* kGuiPortSetting = "gui_port";
constexpr const char* kAnyIPv4 = "0.0.0.0";
constexpr const char* kAnyIPv6 = "::0";
constexpr const char* kLoopbackIPv4 = "127.0.0.1";

namespace param = protocolv3::daemon::param;
namespace words = protocolv3::daemon;

std::string Text(const Json::Value& message, const char* key) { return ValueText(MemberOf(message, key)); }

// A read that gives nothing: logs why and keeps it as the caller's reason;
// false.
bool RefusedRead(const char* line) {
  NX_LOGGER(kLogChannel);
  logger.Info("%s", line);
  SetRefusalReason(line);
  return false;
}

const char* StateName(int32_t state) {
  switch (state) {
    case CDllController::EPS_not_connected: return "EPS_not_connected";
    case CDllController::EPS_still_not_connected: return "EPS_still_not_connected";
    case CDllController::EPS_ssl_pending: return "EPS_ssl_pending";
    case CDllController::EPS_connected: return "EPS_connected";
    case CDllController::EPS_disconnected: return "EPS_disconnected";
    case CDllController::EPS_still_disconnected: return "EPS_still_disconnected";
    case CDllController::EPS_connected_but_dont_talking: return "EPS_connected_but_dont_talking";
    case CDllController::EPS_busy: return "EPS_busy";
    default: return "?";
  }
}

// Whether the daemon takes the connection from its listener's queue within
// limit_ms: a process then holds its end. A frozen daemon never does (its
// kernel alone completed TCP); one that answered or closed the connection
// meanwhile, or whose end is gone, has nothing left to wait for (the
// handshake reads what came). A stop ends the wait at once: it shuts the
// socket down.
bool AwaitDaemonTakes(int descriptor, int64_t limit_ms, const std::atomic<bool>& stopped) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  for (;;) {
    pollfd wait{descriptor, POLLIN | POLLRDHUP, 0};
    if (stopped || poll(&wait, 1, 0) > 0) return true;
    const nxplatform::PeerUser::Result owner = nxplatform::PeerUser::ClientUid(descriptor);
    if (!owner.found || owner.held) return true;
    const int64_t left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    poll(&wait, 1, static_cast<int>(std::min(left, CDllController::kPipeTakenLookMs)));
  }
}

}  // namespace

std::vector<std::string> ListFromCsv(const std::string& text) {
  std::vector<std::string> list;
  if (text.empty()) return list;
  size_t start = 0;
  for (size_t comma = text.find(','); comma != std::string::npos; comma = text.find(',', start)) {
    if (comma > start) list.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  list.push_back(text.substr(start));
  return list;
}

CDllController::Ptr CDllController::Create() { return Create(Options()); }

CDllController::Ptr CDllController::Create(const Options& options) { return Ptr(new CDllController(options)); }

CDllController::CDllController(const Options& options)
    : options_(options), loop_(Core::WorkLoop::Create(kLoopName)) {
  scheduler_ = options_.scheduler ? options_.scheduler : EventsQueue::MakeWorkLoopTimer(loop_);
  events_ = EventsQueue::Create(*this, scheduler_);
  pending_ = std::make_unique<PendingOperations>(*this, *events_);
  login_fsm_ = CLoginFsm::Create(this);
  proxy_settings_ = ProxySettings::Create();
  variation_ = IControlVariation::CreateDefault();
}

CDllController::~CDllController() {
  if (started_) Stop();
  EndSecureThread();
  SetModel(nullptr);
  // Commands still waiting (a controller never started) end before the
  // controller's parts go.
  CCommandManager::Ptr manager;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    manager = std::move(command_manager_);
  }
  if (manager) manager->ClearAllWaitingCommands();
  manager.reset();
  pending_.reset();
  events_.reset();
}

void CDllController::SetModel(std::shared_ptr<CDllModel> model) {
  std::shared_ptr<CDllModel> old;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    old = std::move(model_);
    model_ = model;
  }
  if (old) old->ResetAllCallbacks();
  if (!model) return;
  std::weak_ptr<CDllController> weak = weak_from_this();
  model->SetStatusChangedCallback([weak] {
    if (Ptr self = weak.lock()) self->OnStatusChanged();
  });
  model->SetNodeChangedCallback([weak](const std::string& node_id) {
    if (Ptr self = weak.lock()) self->OnNodeChanged(node_id);
  });
}

std::shared_ptr<CDllModel> CDllController::GetModel() {
  std::lock_guard<std::mutex> lock(mutex_);
  return model_;
}

CCommandManager::Ptr CDllController::GetCommandManager() {
  std::lock_guard<std::mutex> lock(mutex_);
  return command_manager_;
}

JSON::Connection::Ptr CDllController::GetPipe() {
  std::lock_guard<std::mutex> lock(mutex_);
  return pipe_;
}

int32_t CDllController::GetPipeState() {
  std::lock_guard<std::mutex> lock(mutex_);
  return pipe_state_;
}

uint32_t CDllController::GetSilenceMask() {
  std::lock_guard<std::mutex> lock(mutex_);
  return silence_mask_;
}

int64_t CDllController::NowSeconds() const {
  return options_.clock ? options_.clock() : static_cast<int64_t>(time(nullptr));
}

void CDllController::TellModelPipeConnected(bool connected) {
  if (std::shared_ptr<CDllModel> model = GetModel()) model->OnPipeConnected(connected);
}

// ---- life cycle -------------------------------------------------------------

void CDllController::Start() {
  if (!GetModel()) return;
  bool stopped = false;
  if (!started_.compare_exchange_strong(stopped, true)) return;

  if (!Core::Logging::Initialized()) {
    // Owned by the logging registry to the end of the process.
    Core::Logging::Writer* writer = Core::Logging::CreateRotatingFileWriter(
        Settings::Paths::GetLogs(geteuid() == 0), kLogStem, kLogExtension, kLogFileBytes, kLogFiles);
    Core::Logging::SetLevel(kLibraryLogLevel, kLogChannel);
    Core::Logging::AddWriter(writer, kLogChannel);
  }
  SSL::Initialize();
  // A loop that Stop terminated stays so: a second start runs no task.
  std::call_once(launch_once_, [this] { loop_->Launch(1); });

  CCommandManager::Ptr manager = CCommandManager::Create(this);
  CCommandManager::Ptr previous;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    previous = std::move(command_manager_);
    command_manager_ = std::move(manager);
  }
  previous.reset();

  CheckPipe();
  std::weak_ptr<CDllController> weak = weak_from_this();
  scheduler_->Schedule(options_.pipe_timer_ms, [weak] {
    if (Ptr self = weak.lock()) self->OnPipeTimer();
  });
}

void CDllController::Stop() {
  if (std::shared_ptr<CDllModel> model = GetModel()) model->ResetAllCallbacks();
  bool started = true;
  if (!started_.compare_exchange_strong(started, false)) return;
  // The loop first: once it has ended, no connect task can set a new pipe.
  loop_->Terminate(true);
  JSON::Connection::Ptr pipe;
  CCommandManager::Ptr manager;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    pipe = std::move(pipe_);
    manager = command_manager_;
  }
  if (pipe) pipe->Terminate();
  EndSecureThread();
  // A set-up the stop ended has no outcome: no query waits for one.
  if (std::shared_ptr<CDllModel> model = GetModel()) model->EndPipeSetUp();
  if (manager) manager->ClearAllWaitingCommands();
  SSL::Cleanup();
}

void CDllController::EndSecureThread() {
  std::shared_ptr<Securing> securing;
  std::thread thread;
  {
    std::lock_guard<std::mutex> lock(secure_mutex_);
    securing = std::move(securing_);
    thread = std::move(secure_thread_);
  }
  if (securing) {
    // Under the guard: the thread cannot close the descriptor meanwhile.
    std::lock_guard<std::mutex> lock(securing->mutex);
    if (securing->descriptor >= 0) {
      securing->stopped = true;
      shutdown(securing->descriptor, SHUT_RDWR);
    }
  }
  if (thread.joinable()) thread.join();
}

// ---- the pipe ---------------------------------------------------------------

void CDllController::OnPipeTimer() {
  NX_LOGGER(kLogChannel);
  if (!started_) return;  // stopped: the timer ends
  if (pipe_timer_countdown_ != 0) {
    --pipe_timer_countdown_;
  } else {
    pipe_timer_countdown_ = CheckPipe() ? kTicksWhileUp : kTicksWhileDown;
  }
  std::weak_ptr<CDllController> weak = weak_from_this();
  const uint64_t id = scheduler_->Schedule(options_.pipe_timer_ms, [weak] {
    if (Ptr self = weak.lock()) self->OnPipeTimer();
  });
  if (id == 0) logger.Debug("pipe timer not restared. Workloop is %s", loop_->IsActive() ? "active" : "stopped");
}

bool CDllController::CheckPipe() {
  NX_LOGGER(kLogChannel);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (pipe_ || pipe_state_ == EPS_ssl_pending) {
      if (!still_connected_logged_.exchange(true)) logger.Verbose("still connected.");
      return true;
    }
  }
  logger.Debug("No connection to service(daemon).");
  still_connected_logged_ = false;

  Net::TCPConnector::Options connect_options;
  connect_options.connectTimeoutMs = options_.pipe_connect_timeout_ms;
  Net::TCPConnector::Ptr connector = Net::TCPConnector::Create(Net::TCPConnector::DirectOnly, connect_options);
  if (!connector) {
    logger.Error("Failed to create TCP connector to Daemon.");
    StepStateOnFailedCheck();
    return false;
  }

  using Settings::Global;
  const bool for_current_user = Global::Exists(kGuiHostSetting, false) && Global::Exists(kGuiPortSetting, false);
  std::string host = Global::Get(kGuiHostSetting, Settings::Default::gui_host, !for_current_user);
  const std::string port = Global::Get(kGuiPortSetting, Settings::Default::gui_port, !for_current_user);
  if (host == kAnyIPv4 || host == kAnyIPv6) host = kLoopbackIPv4;

  struct Outcome {
    Core::Semaphore done;
    int descriptor = -1;
    std::string description;
  };
  auto outcome = std::make_shared<Outcome>();
  const bool started = connector->Connect(host, port, [outcome](int descriptor, const std::string& description) {
    outcome->descriptor = descriptor;
    outcome->description = description;
    outcome->done.Signal();
  });
  // The connector's time limit (the pipe's connect limit) ends every attempt.
  if (started) outcome->done.Wait();
  connector->Terminate();
  const int descriptor = started ? outcome->descriptor : -1;
  if (descriptor <= 0) {
    StepStateOnFailedCheck();
    return false;
  }
  if (!IsDaemonTrusted(descriptor, host, port)) {
    close(descriptor);
    StepStateOnFailedCheck();
    return false;
  }

  {
    std::lock_guard<std::mutex> lock(mutex_);
    pipe_state_ = EPS_ssl_pending;
  }
  logger.Info("Connected to Daemon. Creating SSL Transport...");
  // The kernel takes the connection even for a daemon that is frozen or
  // hung; only the daemon's own TLS answer shows it is there. Until then
  // the model tells the pipe as not connected (the daemon does not answer),
  // never as connected with the master unknown, and its queries wait for
  // the set-up's outcome: each step of it has its own limit.
  const int64_t setup_ms =
      options_.pipe_connect_timeout_ms + options_.pipe_handshake_timeout_ms + kPipeOutcomeMarginMs;
  if (std::shared_ptr<CDllModel> model = GetModel()) model->OnPipeSettingUp(setup_ms);

  // TLS on a thread of its own; it touches no controller state and hands
  // its outcome to "wl:dll". The thread of an earlier attempt has handed on
  // its outcome (the state was not "TLS being set up") and is ending.
  EndSecureThread();
  auto securing = std::make_shared<Securing>();
  securing->descriptor = descriptor;
  std::weak_ptr<CDllController> weak = weak_from_this();
  Core::WorkLoop::Ptr loop = loop_;
  const int64_t take_ms = options_.pipe_connect_timeout_ms;
  const int handshake_ms = static_cast<int>(options_.pipe_handshake_timeout_ms);
  std::thread thread([weak, loop, securing, description = outcome->description, descriptor, take_ms, handshake_ms] {
    NX_LOGGER(kLogChannel);
    const bool taken = AwaitDaemonTakes(descriptor, take_ms, securing->stopped);
    SSL::Context context = taken ? SSL::CreateContextDH(-1) : SSL::Context();
    IO::Transport::Ptr transport =
        context ? IO::CreateSSLTransport(description, descriptor, context, false, nullptr, handshake_ms,
                                         &securing->stopped)
                : nullptr;
    {
      // From here the descriptor is the transport's, or closed below.
      std::lock_guard<std::mutex> lock(securing->mutex);
      securing->descriptor = -1;
    }
    if (!transport) {
      // A set-up the controller ended (it stops) is a normal end.
      if (securing->stopped) {
        logger.Info("Failed to create SSL Transport to Daemon.");
      } else if (!taken) {
        logger.Warning("Daemon did not take the connection within %lld ms.", static_cast<long long>(take_ms));
      } else {
        logger.Error("Failed to create SSL Transport to Daemon.");
      }
      close(descriptor);
      loop->Perform([weak] {
        if (Ptr self = weak.lock()) self->OnSecureFailed();
      });
      return;
    }
    const bool queued = loop->Perform([weak, transport] {
      if (Ptr self = weak.lock()) {
        self->OnSecured(transport);
      } else {
        transport->Shutdown();
      }
    });
    if (!queued) transport->Shutdown();
  });
  {
    std::lock_guard<std::mutex> lock(secure_mutex_);
    securing_ = std::move(securing);
    secure_thread_ = std::move(thread);
  }
  return true;
}

bool CDllController::IsDaemonTrusted(int descriptor, const std::string& host, const std::string& port) {
  NX_LOGGER(kLogChannel);
  // The owner of the daemon's end of this connection (the socket whose local
  // address is this connection's peer): the process that holds it once
  // accepted, while it waits in the queue the owner of the listening socket
  // holding it; never the uid a kernel reports for a socket without a file.
  const nxplatform::PeerUser::Result owner = nxplatform::PeerUser::ClientUid(descriptor);
  if (!owner.found) {
    logger.Warning("daemon not trusted: the owner of %s:%s cannot be told (%s)", host.c_str(), port.c_str(),
                   owner.error.c_str());
    return false;
  }
  if (owner.uid != options_.daemon_uid) {
    logger.Warning("daemon not trusted: %s:%s belongs to uid %u, not %u", host.c_str(), port.c_str(),
                   static_cast<unsigned>(owner.uid), static_cast<unsigned>(options_.daemon_uid));
    return false;
  }
  return true;
}

void CDllController::StepStateOnFailedCheck() {
  NX_LOGGER(kLogChannel);
  int32_t before;
  int32_t after;
  bool tell_model = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    before = pipe_state_;
    switch (before) {
      case EPS_not_connected:
        after = EPS_still_not_connected;
        tell_model = true;
        break;
      case EPS_connected:
        after = EPS_disconnected;
        tell_model = true;
        break;
      case EPS_disconnected:
        after = EPS_still_disconnected;
        break;
      case EPS_connected_but_dont_talking:
        after = EPS_disconnected;
        tell_model = true;
        break;
      case EPS_busy:
        after = EPS_not_connected;
        break;
      default:
        after = before;
        break;
    }
    pipe_state_ = after;
  }
  if (after == before) {
    logger.Info("default (%d)", before);
  } else {
    logger.Info("%s -> %s", StateName(before), StateName(after));
  }
  if (tell_model) TellModelPipeConnected(false);
}

void CDllController::OnSecureFailed() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    pipe_state_ = EPS_disconnected;
  }
  TellModelPipeConnected(false);
}

void CDllController::OnSecured(IO::Transport::Ptr transport) {
  NX_LOGGER(kLogChannel);
  if (!started_) {
    transport->Shutdown();
    return;
  }
  // What still waits was sent on the old pipe and ends as timed out. It is
  // cleared before the state becomes connected: a local list that the old
  // daemon left unanswered says nothing of the new one.
  CCommandManager::Ptr manager = GetCommandManager();
  if (manager) manager->ClearAllWaitingCommands();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    pipe_state_ = EPS_connected;
    silence_mask_ = 0;
  }
  logger.Info("pipe is connected, start reading");
  TellModelPipeConnected(true);

  const std::string prefix =
      kPipeTagStart + Platform::GetConsoleUser() + "-" + std::to_string(static_cast<long long>(time(nullptr))) + "-";
  JSON::Connection::Ptr pipe = JSON::Connection::Create(std::move(transport), kChannelName, prefix, options_.channel);
  JSON::Connection::Ptr previous;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    previous = std::move(pipe_);
    pipe_ = pipe;
  }
  if (previous) previous->Terminate();

  std::weak_ptr<CDllController> weak = weak_from_this();
  pipe->Launch(
      [weak](const std::string& cmd, const std::string& tag, const Json::Value& message) {
        if (Ptr self = weak.lock()) self->OnRecvJsonFromPipe(cmd, tag, message);
      },
      [weak](const std::error_code& code) {
        if (Ptr self = weak.lock()) self->OnErrorFromPipe(code);
      },
      loop_);
  pipe->Ping(options_.ping_period_s, false);
  if (manager) manager->SendCommand_GetProxySettings(pipe, -1);
}

void CDllController::OnRecvJsonFromPipe(const std::string&, const std::string&, const Json::Value& message) {
  CCommandManager::Ptr manager;
  JSON::Connection::Ptr pipe;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    manager = command_manager_;
    pipe = pipe_;
  }
  if (manager) manager->Parse(pipe, JSON::ValueToString(message));
}

void CDllController::OnErrorFromPipe(const std::error_code& code) {
  NX_LOGGER(kLogChannel);
  JSON::Connection::Ptr pipe;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    pipe = std::move(pipe_);
  }
  if (!pipe) return;
  logger.Info("pipe failed (%d); dropping it", code.value());
  pipe->Terminate();
  // No answer can come on a dropped pipe: what waits on it ends now, not
  // when (or whether) a new pipe is made, and says the daemon went away.
  if (CCommandManager::Ptr manager = GetCommandManager()) {
    manager->ClearAllWaitingCommands(CCommandManager::EWaitEnd::kPipeLost);
  }
}

void CDllController::OnServiceTalking(ETalkingKind kind, bool talking) {
  NX_LOGGER(kLogChannel);
  const uint32_t bit = 1u << static_cast<uint32_t>(kind);
  bool went_silent = false;
  bool talks_again = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const uint32_t before = silence_mask_;
    if (talking) {
      silence_mask_ &= ~bit;
      if (before == 0 || silence_mask_ != 0) return;
      if (pipe_state_ == EPS_connected_but_dont_talking) {
        pipe_state_ = EPS_connected;
        talks_again = true;
      }
    } else {
      silence_mask_ |= bit;
      if (before != 0) return;
      // Commands that ended with a dropped pipe tell nothing of the daemon.
      if (pipe_state_ == EPS_connected && pipe_) {
        pipe_state_ = EPS_connected_but_dont_talking;
        went_silent = true;
      }
    }
  }
  std::shared_ptr<CDllModel> model = GetModel();
  // Each line once the model shows the change.
  if (went_silent) {
    if (model) model->SetPipeBroken(true);
    logger.Info("pipe connected but service don't talking");
  }
  if (talks_again) {
    if (model) model->SetPipeBroken(false);
    logger.Info("pipe connected and service again talking");
    SendPipeGetLocalList();
  }
}

void CDllController::SendPipeGetLocalList() {
  JSON::Connection::Ptr pipe;
  CCommandManager::Ptr manager;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    pipe = pipe_;
    manager = command_manager_;
  }
  if (pipe && manager) manager->SendCommand_GetLocalListDev(pipe);
}

// ---- login and proxy settings ---------------------------------------------------

void CDllController::OnRequestLogin(const Json::Value& message) {
  if (!login_fsm_->OnLoginRequest(Text(message, words::kName), Text(message, param::kPlatform),
                                  Text(message, param::kHid), Text(message, param::kCsr))) {
    return;
  }
  if (std::shared_ptr<CDllModel> model = GetModel()) model->SetRequestLogin();
  {
    std::lock_guard<std::mutex> lock(misc_mutex_);
    server_error_ = Text(message, param::kServerError);
  }
  AddEvent(std::make_shared<CDllEventLogin>());
}

void CDllController::OnRequiredSoftwareUpgrade() {
  if (std::shared_ptr<CDllModel> model = GetModel()) model->SetRequiredSoftwareUpgrade();
}

std::string CDllController::GetDefaultCompName() { return login_fsm_ ? login_fsm_->GetDefaultCompName() : ""; }

bool CDllController::IsPipeUpOrComing() {
  std::lock_guard<std::mutex> lock(mutex_);
  return pipe_ || pipe_state_ == EPS_ssl_pending;
}

bool CDllController::GetProxySettingsSync(Json::Value& out, int ms) {
  // A new process's first call finds its link still in the TLS handshake:
  // the settings come once it is up and the daemon answered. The wait ends
  // early when the link fails meanwhile.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(ms < 1 ? kProxySettingsWaitMs : ms);
  constexpr const char* kNoLocalService = "error: no connection to local service";
  constexpr const char* kNotAnswered = "error: local service did not send its proxy settings";
  while (!proxy_settings_event_.IsSet()) {
    if (!IsPipeUpOrComing() || !GetCommandManager()) return RefusedRead(kNoLocalService);
    const int64_t left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    // Never answered: the empty settings would pass for the daemon's.
    if (left <= 0) return RefusedRead(kNotAnswered);
    proxy_settings_event_.WaitFor(std::min<int64_t>(left, kProxySettingsLookMs));
  }
  if (!IsPipeUpOrComing() || !GetCommandManager()) return RefusedRead(kNoLocalService);
  std::lock_guard<std::mutex> lock(proxy_mutex_);
  if (!proxy_settings_) return RefusedRead(kNotAnswered);
  out = ProxySettings::ProxySettingsToJson(proxy_settings_);
  return true;
}

void CDllController::SetCmdServiceGone(uint32_t id) {
  Json::Value result(Json::objectValue);
  result[control_protocol::kError] = control_protocol::kServiceGone;
  pending_->SetCmdTimeout(id, result);
}

void CDllController::OnProxySettingsAnswer(const Json::Value& settings) {
  ProxySettings::Ptr read = ProxySettings::JsonToProxySettings(settings);
  {
    std::lock_guard<std::mutex> lock(proxy_mutex_);
    proxy_settings_ = std::move(read);
  }
  proxy_settings_event_.Update(true);
}

void CDllController::OnConnectAnswer(const std::string& node_id, const std::string& device_id,
                                     const std::string& connection_id) {
  if (std::shared_ptr<CDllModel> model = GetModel()) model->SetAnsweredConnection(node_id, device_id, connection_id);
}

void CDllController::OnDisconnectAnswer(const std::string& connection_id) {
  if (std::shared_ptr<CDllModel> model = GetModel()) model->ForgetAnsweredConnection(connection_id);
}

void CDllController::OnLogoutNode(const std::string& node_ids) {
  std::shared_ptr<CDllModel> model = GetModel();
  if (!model) return;
  for (const std::string& id : ListFromCsv(node_ids)) model->RemoveNode(id);
}

// ---- producers of events --------------------------------------------------------

void CDllController::OnStatusChanged() { AddEvent(std::make_shared<CDllEventStatus>()); }

void CDllController::OnNodeChanged(const std::string& node_id) { AddEvent(CDllEventComputer::Create(node_id)); }

void CDllController::SetMiscInfo(const std::string& email, const std::string& server_version,
                                 const std::string& nick) {
  if (email.empty() && server_version.empty()) return;
  {
    std::lock_guard<std::mutex> lock(misc_mutex_);
    if (!email.empty()) {
      if (email != account_email_) team_nick_.clear();
      account_email_ = email;
    }
    if (!server_version.empty()) server_version_ = server_version;
    if (!nick.empty()) team_nick_ = nick;
  }
  if (!email.empty()) {
    if (std::shared_ptr<CDllModel> model = GetModel()) model->SetAccountEmail(email);
  }
  AddEvent(std::make_shared<CDllEventMiscInfo>());
}

void CDllController::AddBanners(const Json::Value& notification) {
  std::shared_ptr<CDllModel> model = GetModel();
  if (!model) return;
  const Json::Value changed = model->UpdateBanners(notification);
  if (!changed.isObject() || changed.empty()) return;
  Json::Value banners(Json::objectValue);
  banners["partial"] = true;
  banners["banners"] = changed;
  AddEvent(CDllEventBanner::Create(banners));
}

void CDllController::SetConnectionStatus(const Json::Value& status) {
  if (Text(status, control_protocol::kStatus) == control_protocol::kAborted) {
    if (std::shared_ptr<CDllModel> model = GetModel()) {
      model->SetConnectionEnded(Text(status, control_protocol::kIdConnection));
    }
  }
  AddEvent(CDllEventConnectionStatus::Create(status));
}

void CDllController::ChatNotifyMessage(const Json::Value& message) {
  AddEvent(IDllChatEvent::CreateEvent_ChatMessage(message));
}

void CDllController::ChatNotifyStatus(const Json::Value& message) {
  AddEvent(IDllChatEvent::CreateEvent_ChatStatus(message));
}

void CDllController::OnMulticonnBwlist() { AddEvent(std::make_shared<CDllEventMulticonnBwlist>()); }

void CDllController::OnTeamInfo() { AddEvent(std::make_shared<CDllEventTeamInfo>()); }

// ---- what the events read -------------------------------------------------------

void CDllController::GetMiscInfo(Json::Value& out) {
  std::lock_guard<std::mutex> lock(misc_mutex_);
  out["email"] = account_email_;
  out["server_version"] = server_version_;
  if (!team_nick_.empty()) out["nick"] = team_nick_;
}

std::string CDllController::GetLoginServerError() {
  std::lock_guard<std::mutex> lock(misc_mutex_);
  return server_error_;
}

bool CDllController::HasModel() { return static_cast<bool>(GetModel()); }

Json::Value CDllController::GetNodeTreeAsJsonValue(const std::string& node_id) {
  std::shared_ptr<CDllModel> model = GetModel();
  return model ? model->GetNodeTreeAsJsonValue(node_id) : Json::Value(Json::objectValue);
}

Json::Value CDllController::GetDaemonStatusAsJsonValue() {
  std::shared_ptr<CDllModel> model = GetModel();
  return model ? model->GetDaemonStatusAsJsonValue() : Json::Value(Json::objectValue);
}

Json::Value CDllController::GetMulticonnBwlist() {
  std::shared_ptr<CDllModel> model = GetModel();
  return model ? model->GetMutliconnBwlistAsJsonValue() : Json::Value(Json::objectValue);
}

Json::Value CDllController::GetTeamInfo() {
  std::shared_ptr<CDllModel> model = GetModel();
  return model ? model->GetTeamInfoAsJsonValue() : Json::Value(Json::objectValue);
}

}  // namespace nexalis::control
