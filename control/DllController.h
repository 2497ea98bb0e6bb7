// The core of the control library: one object per process that keeps the
// local control link to the daemon (the pipe), runs the library's single
// loop "wl:dll", owns the command manager, the login state machine, the
// pending operations and the events queue, and forwards what the daemon
// reports into the library's model.
//
// The pipe: TCP to the daemon's control endpoint ("gui_host":"gui_port"),
// checked to belong to root, then TLS with anonymous Diffie-Hellman set up
// on a short-lived thread of the controller's (Stop ends and joins it: no
// TLS work outlives the controller's stop or the process's exit) once the
// daemon has taken the connection, then the message channel "Daemon".
// While TLS is set up the model tells the pipe as not connected and its
// queries wait for the outcome. A
// timer checks it every 200 ms tick: on the first tick, then every 3rd tick
// while it is down and every 5th while it is up. States and their log lines:
//
//   0 EPS_not_connected            initial
//   1 EPS_still_not_connected      the first connection attempts failed
//   2 EPS_ssl_pending              TCP up, TLS being set up
//   3 EPS_connected                channel runs, the daemon answers
//   4 EPS_disconnected             lost (or silent) and a reconnection failed
//   5 EPS_still_disconnected       further reconnections failed
//   6 EPS_connected_but_dont_talking  channel runs, the daemon does not answer
//   7 EPS_busy                     reserved
//
// Called from host threads and from its own loop at once: the pipe, its
// state, the silence mask, the model and the command manager are under one
// mutex (taken after the command manager's).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <sys/types.h>

#include <json/value.h>

#include "common/core/WorkLoop.h"
#include "common/io/Transport.h"
#include "common/json/Connection.h"
#include "control/AccountRequests.h"
#include "control/CommandManager.h"
#include "control/ControlVariation.h"
#include "control/EventRecordsSource.h"
#include "control/EventsQueue.h"
#include "control/ManualEvent.h"
#include "control/PendingOperations.h"
#include "control/ProxySettings.h"
#include "control/web/HTTPS.h"

namespace nexalis::control {

class CDllModel;
class CLoginFsm;

// The pieces of a comma-separated list: empty text gives none; an empty
// piece before a "," is skipped; the piece after the last "," is always
// kept, even when empty.
std::vector<std::string> ListFromCsv(const std::string& text);

class CDllController : public std::enable_shared_from_this<CDllController>,
                       public IDllEventSource,
                       public PendingOperations::Delegate {
 public:
  using Ptr = std::shared_ptr<CDllController>;

  enum EPipeState : int32_t {
    EPS_not_connected = 0,
    EPS_still_not_connected = 1,
    EPS_ssl_pending = 2,
    EPS_connected = 3,
    EPS_disconnected = 4,
    EPS_still_disconnected = 5,
    EPS_connected_but_dont_talking = 6,
    EPS_busy = 7,
  };
  // Kinds of traffic from the daemon; one silence bit each.
  enum ETalkingKind : int32_t {
    ETK_message = 0,  // any message
    ETK_command = 1,  // a notification a handler accepted
    ETK_answer = 2,   // an answer to one of the library's commands
  };

  static constexpr int64_t kPipeTimerMs = 200;             // ms between pipe timer ticks
  static constexpr int kTicksWhileUp = 4;                  // ticks skipped after a check that found the pipe
  static constexpr int kTicksWhileDown = 2;                // ticks skipped after a failed check
  static constexpr int64_t kLocalListTimeoutMs = 5000;     // ms, "get_local_list_dev"
  static constexpr int64_t kProxySettingsTimeoutMs = 60000;  // ms, "get_proxy_settings"
  static constexpr int64_t kDeferredLocalListMs = 1500;    // ms, a throttled "get_local_list_dev"
  static constexpr int64_t kPingPeriodS = 10;              // s between the pipe's pings
  static constexpr int64_t kProxySettingsWaitMs = 10000;   // ms, GetProxySettingsSync's default wait
  static constexpr int64_t kProxySettingsLookMs = 50;      // ms between GetProxySettingsSync's looks at the link
  static constexpr uid_t kDaemonUid = 0;                   // the daemon runs as root
  // ms, each TCP connect of a pipe check, and again the daemon's taking of
  // the connection from its listener's queue. The daemon is on this
  // computer: one lost SYN is resent after a second, and a loaded daemon's
  // accept thread is woken well within it; a connect that takes longer
  // finds no daemon able to answer (a frozen daemon's kernel still
  // completes TCP, but the daemon never takes the connection), and the
  // check (the host's first call, or the library's loop) must not block
  // for the system's own limits.
  static constexpr int64_t kPipeConnectTimeoutMs = 1500;
  // ms, the TLS set-up once the daemon took the connection: a daemon that
  // answers gets the time a loaded machine needs.
  static constexpr int64_t kPipeHandshakeTimeoutMs = 30000;
  // ms, beyond the set-up's own limits, for its outcome to reach the model
  // through "wl:dll".
  static constexpr int64_t kPipeOutcomeMarginMs = 1000;
  // ms between looks at whether the daemon took the connection.
  static constexpr int64_t kPipeTakenLookMs = 10;

  // Intervals and sources; tests shorten and replace them.
  struct Options {
    int64_t pipe_timer_ms = kPipeTimerMs;
    int64_t local_list_timeout_ms = kLocalListTimeoutMs;
    int64_t proxy_settings_timeout_ms = kProxySettingsTimeoutMs;
    int64_t deferred_local_list_ms = kDeferredLocalListMs;
    int64_t ping_period_s = kPingPeriodS;
    int64_t pipe_connect_timeout_ms = kPipeConnectTimeoutMs;
    int64_t pipe_handshake_timeout_ms = kPipeHandshakeTimeoutMs;
    // The pipe's channel (the length of one ping second among others).
    JSON::Connection::Options channel;
    // The uid that must own the daemon's end of the connection.
    uid_t daemon_uid = kDaemonUid;
    // Where the pipe timer, command time-outs, the deferred fetch and the
    // events callback are queued; null: the loop "wl:dll".
    std::shared_ptr<Scheduler> scheduler;
    // The calendar second of the local-list throttle; null: time().
    std::function<int64_t()> clock;
  };

  static Ptr Create();
  static Ptr Create(const Options& options);
  ~CDllController() override;
  CDllController(const CDllController&) = delete;
  CDllController& operator=(const CDllController&) = delete;

  // Clears the old model's callbacks, keeps the new one and registers the
  // status-changed and node-changed callbacks with it.
  void SetModel(std::shared_ptr<CDllModel> model);
  std::shared_ptr<CDllModel> GetModel();
  // Launches "wl:dll" (once), makes a new command manager, checks the pipe
  // on the caller's thread and arms the pipe timer. Nothing without a model
  // or when started.
  void Start();
  // Clears the model's callbacks; when started: terminates the loop, drops
  // the pipe, clears the waiting commands and cleans up TLS.
  void Stop();
  bool IsStarted() const { return started_.load(); }

  // One check of the pipe: true when it exists or is being set up.
  bool CheckPipe();
  void OnPipeTimer();
  void OnRecvJsonFromPipe(const std::string& cmd, const std::string& tag, const Json::Value& message);
  void OnErrorFromPipe(const std::error_code& code);
  void OnServiceTalking(ETalkingKind kind, bool talking);
  void SendPipeGetLocalList();
  void OnRequestLogin(const Json::Value& message);
  void OnRequiredSoftwareUpgrade();
  // Waits up to ms (10000 when below 1) for the daemon's proxy settings,
  // also while the pipe is still being set up, then writes them; false
  // without a pipe (none being set up) or a command manager, and when the
  // daemon's settings never came.
  bool GetProxySettingsSync(Json::Value& out, int ms);
  std::string GetDefaultCompName() override;

  // ---- library commands (DllControllerCommands.cpp) ----
  // Each checks and derives its values, records a pending operation and
  // sends the daemon's command. Texts are UTF-8; timeout is in ms
  // (negative: the command's default; 0: none). The result is the command
  // id (above 0) under which a "command_result" event reports the outcome,
  // or 0 when nothing was sent (no pipe, command manager or model; a failed
  // check, logged where it has a line).
  static constexpr const char* kLocalNodeWord = "local";  // this computer, where a node id is asked for
  static constexpr const char* kEncryption = "crypt_ssl";  // what ConnectParameters carries; no message uses it
  static constexpr const char* kSerialDevicePrefix = "COM/";  // device ids of serial ports: no compression

  int ConnectDeviceAsync(const std::string& node_id, const std::string& device_id, const Json::Value& parameters,
                         const std::string& lang, int timeout);
  int DisconnectDeviceAsync(const std::string& node_id, const std::string& device_id, const std::string& lang,
                            int timeout);
  int DisconnectByConnIdAsync(const std::string& connection_id, const std::string& lang, int timeout);
  // Parameters that are neither null nor an object are refused.
  int ChangeConnectionParametersAsync(const std::string& node_id, const std::string& device_id,
                                      const Json::Value& parameters, int timeout);
  int ForgetConnectionAsync(const std::string& node_id, const std::string& device_id, int timeout);
  int MakeInviteAsync(const std::string& node_id, const std::string& device_id, const std::string& email,
                      const std::string& lang, int timeout);
  int DeleteInviteAsync(const std::string& invite_id, const std::string& lang, int timeout);
  int AcceptInviteAsync(const std::string& invite_id, const std::string& lang, int timeout);
  int SendEmailAsync(const std::string& template_name, const Json::Value& parameters, int timeout);
  int SetDeviceDescriptionAsync(const std::string& device_id, const std::string& description, int timeout);
  int LockDeviceAsync(const std::string& device_id, bool lock, int timeout);
  // status: "onl", "lok" or "lst"; mode: "", "true" or "false".
  int SetDeviceStatusAsync(const std::string& device_id, const std::string& status, const std::string& mode,
                           int timeout);
  int SetDisconnectTimeout(const std::string& device_id, int value, int timeout);
  int SetComportNameAsync(const std::string& node_id, const std::string& device_id, const std::string& name,
                          int timeout);
  int SetComputerNameAsync(const std::string& node_id, const std::string& name, const std::string& lang,
                           int timeout);
  int LogoutComputerAsync(const std::string& node_id, const std::string& lang, int timeout);
  // settings: the library's outward proxy settings JSON.
  int SetProxySettingsAsync(const Json::Value& settings, int timeout);
  int DisconnectAll();

 private:
  struct CommandContext;
  CommandContext GetCommandContext();
  // node_id, or this computer's node id for "local" ("" while unknown).
  static std::string ResolveNodeId(CDllModel& model, const std::string& node_id);
  // Records the operation, sends with send(command id) and logs the
  // parameters with their secrets masked; the command id or 0.
  int StartPendingCommand(const std::string& name, int timeout, Json::Value parameters,
                          const std::function<bool(uint32_t)>& send);

 public:
  // ---- end of library commands ----

  // ---- what the command manager and its commands use ----
  const Options& GetOptions() const { return options_; }
  Core::WorkLoop::Ptr GetWorkLoop() const { return loop_; }
  std::shared_ptr<Scheduler> GetScheduler() const { return scheduler_; }
  int64_t NowSeconds() const;
  CCommandManager::Ptr GetCommandManager();
  JSON::Connection::Ptr GetPipe();
  int32_t GetPipeState();
  uint32_t GetSilenceMask();

  // ---- pending operations ----
  uint32_t GetNextCmdId() { return pending_->GetNextCmdId(); }
  uint32_t CreateAsyncCommand(const std::string& name, int timeout, Json::Value parameters) {
    return pending_->CreateAsyncCommand(name, timeout, std::move(parameters));
  }
  uint32_t ConfirmAsyncCommandStarted(uint32_t id, bool started) {
    return pending_->ConfirmAsyncCommandStarted(id, started);
  }
  void SetCmdResult(uint32_t id, const Json::Value& result) { pending_->SetCmdResult(id, result); }
  void SetCmdTimeout(uint32_t id) { pending_->SetCmdTimeout(id); }
  // A time-out whose result says why: the daemon went away with the pipe.
  void SetCmdServiceGone(uint32_t id);
  Json::Value PopCmdResult(uint32_t id) override { return pending_->PopCmdResult(id); }
  // Follow-ups of successful operations and of "get_proxy_settings".
  void OnProxySettingsAnswer(const Json::Value& settings) override;
  void OnLogoutNode(const std::string& node_ids) override;
  void OnConnectAnswer(const std::string& node_id, const std::string& device_id,
                       const std::string& connection_id) override;
  void OnDisconnectAnswer(const std::string& connection_id) override;

  // ---- events ----
  bool AddEvent(IDllEvent::Ptr event) { return events_->AddEvent(std::move(event)); }
  void SetEventCallback(EventsQueue::Callback callback) { events_->SetEventCallback(std::move(callback)); }
  void EnableEventsQueue(bool on) { events_->EnableEventsQueue(on); }
  std::string GetEvents(int n) { return events_->GetEvents(n); }
  bool GetNextEventAsJson(Json::Value& out) { return events_->GetNextEventAsJson(out); }

  // Producers of events.
  void OnStatusChanged();
  void OnNodeChanged(const std::string& node_id);
  void SetMiscInfo(const std::string& email, const std::string& server_version, const std::string& nick);
  void AddBanners(const Json::Value& notification);
  void SetConnectionStatus(const Json::Value& status);
  void ChatNotifyMessage(const Json::Value& message);
  void ChatNotifyStatus(const Json::Value& message);
  void OnMulticonnBwlist();
  void OnTeamInfo();

  // ---- the command-line tool's queries (DllControllerQueries.cpp) ----
  // Each asks the call filter first (-2 when it refuses), then reads the
  // model (0 without one). The text queries replace out with the model's
  // text ("" for nothing) and return 1; the list queries return the model's
  // count (-1: nothing to tell, out unchanged).
  int GetNodes(const std::string& filter, std::string& out);
  int GetLocalNodeInfo(std::string& out);
  int GetNodeInfo(const std::string& node_id, std::string& out);
  int GetLocalDeviceInfo(const std::string& device_id, std::string& out);
  int GetNodeDeviceInfo(const std::string& node_id, const std::string& device_id, std::string& out);
  int GetInviteInfo(const std::string& invite_id, std::string& out);
  int GetLocalDeviceIds(std::string& out);
  int GetNodeDeviceIds(const std::string& node_id, std::string& out);
  // The call filter; null puts back the default, which refuses nothing.
  void SetControlVariation(IControlVariation::Ptr variation);
  // The account's e-mail address from the daemon's node information ("" until
  // it came).
  std::string GetAccountEmail();

  // ---- IDllEventSource ----
  void GetMiscInfo(Json::Value& out) override;
  std::string GetLoginServerError() override;
  bool HasModel() override;
  Json::Value GetNodeTreeAsJsonValue(const std::string& node_id) override;
  Json::Value GetDaemonStatusAsJsonValue() override;
  Json::Value GetMulticonnBwlist() override;
  Json::Value GetTeamInfo() override;

 private:
  explicit CDllController(const Options& options);
  // -2 when the call filter refuses the query, 0 without a model, else 1
  // with the model.
  int AdmitQuery(const char* query, const std::vector<std::string>& arguments, std::shared_ptr<CDllModel>& model);

  // The failure row of the state table.
  void StepStateOnFailedCheck();
  // On "wl:dll" once TLS is up (or failed).
  void OnSecured(IO::Transport::Ptr transport);
  void OnSecureFailed();
  // Whether the daemon's end of the connection belongs to the daemon's uid.
  bool IsDaemonTrusted(int descriptor, const std::string& host, const std::string& port);
  void TellModelPipeConnected(bool connected);
  // A pipe exists or TCP is up and TLS is being set up.
  bool IsPipeUpOrComing();

  // Joins the thread that sets up TLS, first shutting its socket down so a
  // handshake in progress ends at once.
  void EndSecureThread();

  const Options options_;
  Core::WorkLoop::Ptr loop_;
  std::shared_ptr<Scheduler> scheduler_;
  std::once_flag launch_once_;

  std::mutex mutex_;  // everything up to the started flag
  std::shared_ptr<CDllModel> model_;
  JSON::Connection::Ptr pipe_;
  CCommandManager::Ptr command_manager_;
  int32_t pipe_state_ = EPS_not_connected;
  uint32_t silence_mask_ = 0;

  // The socket a TLS set-up thread works on (-1 once it handed it on or
  // closed it), shared with that thread; `stopped` once the controller shut
  // that socket down to end the set-up.
  struct Securing {
    std::mutex mutex;
    int descriptor = -1;
    std::atomic<bool> stopped{false};
  };
  std::mutex secure_mutex_;  // the two below
  std::shared_ptr<Securing> securing_;
  std::thread secure_thread_;

  std::atomic<bool> started_{false};
  // The pipe timer's countdown and whether "still connected." was logged
  // since the last check that found no pipe (only on "wl:dll" and the
  // first check).
  std::atomic<int> pipe_timer_countdown_{0};
  std::atomic<bool> still_connected_logged_{false};

  EventsQueue::Ptr events_;
  std::unique_ptr<PendingOperations> pending_;

  std::mutex misc_mutex_;  // the misc info and the login's server error
  std::string account_email_;
  std::string server_version_;
  std::string team_nick_;
  std::string server_error_;

  std::shared_ptr<CLoginFsm> login_fsm_;

  std::mutex variation_mutex_;  // variation_
  IControlVariation::Ptr variation_;

  ManualEvent proxy_settings_event_;
  std::mutex proxy_mutex_;
  ProxySettings::Ptr proxy_settings_;

  // ==== Account web service: account operations and login (begin) ====
  // Operations that go to the account web service instead of the daemon:
  // each registers a pending operation and returns its command id (0:
  // refused at once, nothing registered or sent); its outcome object becomes
  // the operation's "command_result". Every request is launched by
  // PerformHTTPSRequest; its answer or failure is turned into an outcome
  // object on the request's worker thread and handed to the request's
  // callback on "wl:dll" (the scheduler) kAccountDeliveryMs later. The
  // service is "server_host":"https_port" of the any-user settings.
 public:
  static constexpr int64_t kAccountDeliveryMs = 100;  // ms from a web answer to its handling
  static constexpr const char* kServerHostSetting = "server_host";
  static constexpr const char* kDefaultServerHost = "localhost";
  static constexpr const char* kHttpsPortSetting = "https_port";
  static constexpr const char* kDefaultHttpsPort = "8063";

  // What tests change; the defaults are the product's.
  struct AccountOptions {
    int64_t delivery_ms = kAccountDeliveryMs;
    Net::HTTPS::Options https;
    // The local clock of the login's certificate check (s since 1970);
    // null: time().
    std::function<int64_t()> clock;
  };
  // Before the first operation.
  void SetAccountOptions(const AccountOptions& options);

  // Login by e-mail and password (or access key): refused without a valid
  // e-mail and password, without the daemon's pipe, command manager or
  // model, or when the login state machine does not start. name: replaces
  // the daemon's computer name when not empty; timeout: of the
  // "set_certificate" that ends it.
  int LoginComputerAsync(const std::string& email, const std::string& password, const std::string& name,
                         const std::string& lang, int timeout);
  int LoginComputerByTokenAsync(const std::string& key, const std::string& name, const std::string& lang,
                                int timeout);
  // Removes every computer of the account. The time-out is only recorded:
  // the web client's own limits end the request.
  int ResetAllNodesAsync(const std::string& email, const std::string& password, const std::string& lang,
                         int timeout);
  int ResetAllNodesByTokenAsync(const std::string& key, const std::string& lang, int timeout);
  // The service's version; refused without a model.
  int GetServerVersionAsync(int timeout);
  // False (logged) for an empty e-mail address or one that begins or ends
  // with a space, and for an empty password or one with a space.
  bool CheckEmailPasswd(const std::string& email, const std::string& password);

  // Launches a signed request; false when it cannot be launched (then no
  // outcome will come).
  bool PerformHTTPSRequest(const std::string& path, const Net::HTTPS::Parameters& parameters, uint32_t id,
                           FSetCmdResult callback);
  // The request's two callbacks (worker thread): the outcome object.
  void OnHTTPSResponse(const std::string& path, uint32_t id, const FSetCmdResult& callback, uint32_t status,
                       const std::string& body);
  void OnHTTPSError(const std::string& path, uint32_t id, const FSetCmdResult& callback, const std::string& reason);

  int64_t AccountNowSeconds();
  std::shared_ptr<CLoginFsm> GetLoginFsm() const { return login_fsm_; }

 private:
  AccountOptions GetAccountOptions();
  // Hands the outcome to the callback on the scheduler; dropped when it
  // cannot be queued.
  void DeliverHTTPSOutcome(uint32_t id, const FSetCmdResult& callback, const Json::Value& outcome);
  // Registers the operation, launches the request, confirms.
  int StartAccountRequest(const char* name, int timeout, const Json::Value& parameters, const char* path,
                          Net::HTTPS::Parameters request);

  std::mutex account_mutex_;  // account_options_
  AccountOptions account_options_;
  // ==== Account web service: account operations and login (end) ====
};

}  // namespace nexalis::control
