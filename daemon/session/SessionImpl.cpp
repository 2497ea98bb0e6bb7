// Session object: creation, construction, status flags, the session
// information, activation, deactivation, termination, logout, destruction
// and the connection-status timer.
#include "daemon/session/SessionImpl.h"

#include <algorithm>
#include <vector>

#include "common/core/Logging.h"
#include "common/json/Helpers.h"
#include "common/rdp/Connection.h"
#include "common/settings/Global.h"
#include "common/settings/JsonText.h"
#include "daemon/session/IdOrder.h"
#include "daemon/session/MasterWords.h"
#include "daemon/usb/driver/Driver.h"
#include "usb/nuvo/Log.h"

namespace nexalis {

namespace {

constexpr int kLogChannel = 0;

// Indexed by the flag's value, so the order must follow the enum. A flag added without a name here
// would leave a null entry.
const char* const kStatusFlagNames[SessionImpl::kStatusFlagCount] = {
    "SSL_CRT_EXISTS", "SSL_CRT_VALID", "SERVER_CONNECTED", "SERVER_LOGGED",
    "LISTEN_PORT",    "EXTERNAL_IP",   "USB_DRIVER_OK",    "COM_DRIVER_OK"};

// Whether a change of `flag` from `before` changes what control clients are
// shown as the service status.
bool ChangesServiceStatus(int flag, uint64_t before, uint64_t after) {
  // The certificate flags (bits 0 and 1) and the server flags (bits 2 and 3) count only as pairs.
  // Going from neither certificate bit to bit 0 alone changes nothing shown; adding bit 1 then
  // does.
  auto both = [](uint64_t flags, int a, int b) { return (flags & (1ull << a)) && (flags & (1ull << b)); };
  switch (flag) {
    case SessionImpl::SSL_CRT_EXISTS:
    case SessionImpl::SSL_CRT_VALID:
      return both(before, 0, 1) != both(after, 0, 1);
    case SessionImpl::SERVER_CONNECTED:
    case SessionImpl::SERVER_LOGGED:
      return both(before, 2, 3) != both(after, 2, 3);
    case SessionImpl::USB_DRIVER_OK:
    case SessionImpl::COM_DRIVER_OK:
      // SetStatusFlag calls this only after a real change, so each driver flag counts by itself.
      return true;
    default:
      return false;
  }
}

using JSON::TextOf;

// A setting's stored value as a warning names it: its JSON text, cut short.
constexpr size_t kShownSettingChars = 64;
std::string ShownSetting(const Json::Value& value) {
  std::string text = Settings::JsonText::Compact(value);
  // A text of 100 characters comes out as 67: the first 64 and three dots.
  if (text.size() > kShownSettingChars) text = text.substr(0, kShownSettingChars) + "...";
  return text;
}

}  // namespace

// ---- Creation and construction ---------------------------------------------

Session::Ptr Session::Create(Settings::User::Ptr user, OnLogout onLogout) {
  return SessionImpl::Create(std::move(user), std::move(onLogout));
}

std::shared_ptr<SessionImpl> SessionImpl::Create(Settings::User::Ptr user, OnLogout onLogout) {
  Options options;
  ReadBackoffSetting(options);
  return Create(std::move(user), std::move(onLogout), options);
}

void SessionImpl::ReadBackoffSetting(Options& options) {
  NX_LOGGER(kLogChannel);
  // The whole value must be a number of ms in range; anything else is named
  // in a warning and the default is used.
  const Json::Value stored = Settings::Global::Get(kAutoReconnectBackoffSetting, true);
  // Null means that nothing is stored, which is the normal case and gives no warning.
  if (!stored.isNull()) {
    int64_t backoff = 0;
    if (!Settings::Global::ToWholeNumber(stored, backoff)) {
      logger.Warning("Setting '%s' holds %s, not a whole number of ms: the default %lld ms is used",
                     kAutoReconnectBackoffSetting, ShownSetting(stored).c_str(),
                     static_cast<long long>(kAutoReconnectBackoff));
    } else if (backoff < kBackoffSettingMin || backoff > kBackoffSettingMax) {
      logger.Warning("Setting '%s' holds %s, not from %d to %d ms: the default %lld ms is used",
                     kAutoReconnectBackoffSetting, ShownSetting(stored).c_str(), kBackoffSettingMin,
                     kBackoffSettingMax, static_cast<long long>(kAutoReconnectBackoff));
    } else {
      // One setting scales the whole reconnection timing: the longest backoff and the held time
      // are kBackoffSpan times the value. The check period can only shrink: if it were 5000 ms, a
      // backoff of 2000 would lower it to 2000, while 8000 would leave it at 5000.
      options.auto_reconnect_backoff_ms = backoff;
      options.auto_reconnect_backoff_max_ms = backoff * kBackoffSpan;
      options.auto_reconnect_held_ms = backoff * kBackoffSpan;
      options.auto_reconnect_check_ms = std::min<int64_t>(options.auto_reconnect_check_ms, backoff);
    }
  }
}

// Builds the session, then sets up its identity and starts the master connection. These steps
// follow make_shared because tasks posted to the loop hold a shared or weak pointer to the
// session, which does not exist inside the constructor. Returns null for a null user or when
// either step fails; the abandoned session is then ended by its destructor, without a call to
// onLogout from here.
std::shared_ptr<SessionImpl> SessionImpl::Create(Settings::User::Ptr user, OnLogout onLogout,
                                                 const Options& options) {
  NX_LOGGER(kLogChannel);
  if (!user) return nullptr;
  auto session = std::make_shared<SessionImpl>(PrivateTag{}, user, std::move(onLogout), options);
  if (session->SetupIdentity(user->GetIdent()) && session->ConnectToMasterAsync(0)) return session;
  logger.Error("Failed to setup Identity or connect to Master Server.");
  return nullptr;
}

// Starts the parts in order of need: the work loop and the deferred loop first, then the
// connector, the network callbacks and the chats, and Control last, when the listening port and
// the driver flags are known. Nothing here contacts the master server; Create does that
// afterwards.
SessionImpl::SessionImpl(PrivateTag, Settings::User::Ptr user, OnLogout onLogout, const Options& options)
    : options_(options),
      user_(std::move(user)),
      onLogout_(std::move(onLogout)),
      control_(std::make_unique<Session::Control>()),
      connector_(std::make_unique<Session::DeviceConnector>(options.connector)),
      connections_(std::make_unique<Session::DeviceConnections>(options.connections)),
      nodes_(std::make_unique<Session::NodesManager>(options.probe_timing)),
      chats_(std::make_unique<Session::ChatManager>()),
      network_(options.network ? options.network : Session::Network::Create()) {
  NX_LOGGER(kLogChannel);
  localUdpAddress_ = options.local_udp_address;
  const std::string email = user_->GetEmail();
  logger.Info("Constructing Session '%s'...", email.c_str());

  logger.Debug("Launching WorkLoop...");
  workLoop_ = Core::WorkLoop::Create(("session:" + GetSessionName()).c_str());
  if (workLoop_) workLoop_->Launch(1);
  logger.Debug("WorkLoop launched.");

  LaunchAutoReconnect();

  logger.Debug("Launching Device Connector...");
  uint16_t port = user_->GetP2pPort();
  // Port 0 stands for "not listening" from here on: it skips the port mapper, leaves LISTEN_PORT
  // cleared and is the value stored in the user's settings.
  if (!connector_->Launch(static_cast<Session::DeviceConnector::Delegate*>(this), port)) port = 0;
  logger.Debug("Device Connector launched.");

  logger.Debug("Registering Net::Info client...");
  // The callback holds a plain pointer to this object, so the registration must be removed before
  // the object goes. Terminate does that by the id kept here, as it does for the port mapper; an
  // id of 0 means not registered.
  netInfoClientId_ =
      network_->AddNetInfoClient([this](const Net::Info::Interfaces& interfaces) { OnNetInfoUpdated(interfaces); });
  logger.Debug("Net::Info client registered.");

  chats_->Launch(static_cast<Session::ChatManager::Delegate*>(this));
  logger.Debug("Chat manager is initialized.");

  if (port != 0) {
    logger.Debug("Registering Net::NATT client...");
    portMapperClientId_ = network_->AddPortMapperClient(
        port, user_->GetMappingsDb(),
        [this](const Net::NATT::MappedEndpoints& mappings, const std::string& text) {
          OnMappingsUpdated(mappings, text);
        });
    logger.Debug("Net::NATT client registered.");
    SetStatusFlag(LISTEN_PORT, true);
  } else {
    logger.Error("Device Connector is not listening TCP port.");
    SetStatusFlag(LISTEN_PORT, false);
  }
  user_->SetP2pPort(port);
  user_->Save();

  // Whether the USB driver layer holds its driver connection.
  SetStatusFlag(USB_DRIVER_OK, options_.usb_driver_attached ? options_.usb_driver_attached()
                                                            : USB::Driver::IsAttached());
  SetStatusFlag(COM_DRIVER_OK, nuvo::initInstance() != 0);

  logger.Debug("Launching Control...");
  control_->Launch(static_cast<Session::Control::Delegate*>(this));
  logger.Debug("Control launched.");
  logger.Info("Session '%s' constructed.", email.c_str());
}

// Ends the session, calling Terminate first if the owner did not. Control is stopped only after
// that, because Deactivate, the last step of Terminate, still sends node changes to control
// clients. The loops go last; a session timer that fires this late can no longer lock its weak
// pointer and returns at once.
SessionImpl::~SessionImpl() {
  NX_LOGGER(kLogChannel);
  const std::string email = user_->GetEmail();
  logger.Info("Destructing Session '%s'...", email.c_str());
  if (!terminating_) {
    logger.Warning("Session '%s' is not yet terminated, forcing...", email.c_str());
    Terminate();
    logger.Info("Continuing Session '%s' destruction after termination...", email.c_str());
  }
  ReleaseAllClaims();
  logger.Debug("Terminating Control...");
  control_->Terminate();
  logger.Debug("Control terminated.");
  TerminateAutoReconnect();
  if (workLoop_) {
    logger.Debug("Terminating WorkLoop...");
    workLoop_->Terminate(true);
    workLoop_.reset();
    logger.Debug("WorkLoop terminated.");
  }
  logger.Info("Session '%s' destructed.", email.c_str());
}

void SessionImpl::LaunchAutoReconnect() {
  NX_LOGGER(kLogChannel);
  // The deferred loop doubles as the mark that this was launched; TerminateAutoReconnect empties
  // it, after which a new launch is possible.
  if (deferredLoop_) {
    logger.Warning("Already launched.");
    return;
  }
  autoReconnect_ = options_.make_auto_reconnect ? options_.make_auto_reconnect() : AutoReconnect::Create();
  autoReconnect_->SetPendingConnections(user_);
  logger.Debug("Launching Defered WorkLoop...");
  deferredLoop_ = Core::WorkLoop::Create(("defered:" + GetSessionName()).c_str());
  if (deferredLoop_) deferredLoop_->Launch(1);
  logger.Debug("Defered WorkLoop launched.");
}

void SessionImpl::TerminateAutoReconnect() {
  NX_LOGGER(kLogChannel);
  // The loop is taken out of the member before it is stopped, so a second call finds nothing and
  // returns.
  Core::WorkLoop::Ptr loop = std::move(deferredLoop_);
  deferredLoop_.reset();
  if (!loop) return;
  logger.Debug("Terminating Defered WorkLoop...");
  loop->Terminate(true);
  loop.reset();
  logger.Debug("Defered WorkLoop terminated.");
}

// Runs a task on the session's loop, at once or after a delay, and returns false if it could not
// be queued. A delay of 0 or less counts as none. Either way the task is skipped if the session
// began terminating before its turn came.
bool SessionImpl::PostTask(std::function<void(SessionImpl&)> task, int64_t delayMs) {
  if (!workLoop_) return false;
  if (delayMs > 0) {
    // A timer does not keep the session alive: a session its owner dropped
    // is destroyed at once instead of living on through its reconnection or
    // renewal timers. Its id is kept until it runs, so that deactivation
    // cancels the session's own timers and nothing else on the loop.
    struct Slot {
      uint64_t id = 0;
      bool ran = false;
    };
    // The timer may run on the loop thread before PerformAfter has returned its id to this one.
    // The slot, shared by both sides and guarded by timersMutex_, settles which came first.
    auto slot = std::make_shared<Slot>();
    std::weak_ptr<SessionImpl> weak = Self();
    const uint64_t id = workLoop_->PerformAfter(delayMs, [weak, slot, task = std::move(task)] {
      std::shared_ptr<SessionImpl> self = weak.lock();
      if (!self) return;
      {
        std::lock_guard<std::mutex> lock(self->timersMutex_);
        slot->ran = true;
        // A zero id means the posting thread has not recorded the timer yet; it will see that the
        // timer ran and leave it out.
        if (slot->id != 0) self->timers_.erase(slot->id);
      }
      // A timer due while Terminate runs must not start new work (a renewal,
      // a connection) after the components ended.
      if (!self->terminating_) task(*self);
    });
    if (id == 0) return false;
    std::lock_guard<std::mutex> lock(timersMutex_);
    // Recording the id of a timer that already ran would leave it in timers_ for good, to be
    // cancelled later although nothing is pending under it.
    if (!slot->ran) {
      slot->id = id;
      timers_.insert(id);
    }
    return true;
  }
  // Unlike a timer, an immediate task holds a strong pointer, so the session stays alive until the
  // task has run.
  auto self = Self();
  return workLoop_->Perform([self, task = std::move(task)] {
    if (!self->terminating_) task(*self);
  });
}

void SessionImpl::CancelTimers() {
  std::set<uint64_t> timers;
  {
    // The ids are taken out under the lock and cancelled without it, because a timer that is just
    // firing needs the same mutex. The caller must make sure that workLoop_ exists.
    std::lock_guard<std::mutex> lock(timersMutex_);
    timers.swap(timers_);
  }
  for (uint64_t id : timers) workLoop_->Cancel(id);
}

// ---- Status flags ----------------------------------------------------------

const char* SessionImpl::StatusFlagName(StatusFlag flag) {
  return (flag >= 0 && flag < kStatusFlagCount) ? kStatusFlagNames[flag] : "?";
}

// Changes one flag and tells control clients when the shown service status changes with it. For
// example, with only SERVER_CONNECTED set the flags are binary 0100; setting SERVER_LOGGED makes
// them 1100, the server pair becomes complete and a push follows.
void SessionImpl::SetStatusFlag(StatusFlag flag, bool on) {
  NX_LOGGER(kLogChannel);
  logger.Debug("StatusFlag '%s' (#%d) %s", StatusFlagName(flag), static_cast<int>(flag),
               on ? "is set" : "was cleared");
  // The lock is held through the push, so changes are announced in the order they were made. It is
  // recursive, which lets code called by the push read flags on this thread.
  std::lock_guard<std::recursive_mutex> lock(statusMutex_);
  const uint64_t bit = 1ull << flag;
  const uint64_t before = statusFlags_;
  // Setting a flag to the value it already has ends here, without a repeated push.
  if (((before & bit) != 0) == on) return;
  const uint64_t after = on ? (before | bit) : (before & ~bit);
  const bool push = ChangesServiceStatus(flag, before, after);
  // Stored before the push, so that a status built during it shows the new value.
  statusFlags_ = after;
  if (push && control_) control_->SendServiceStatusToAll();
}

bool SessionImpl::GetStatusFlag(StatusFlag flag) {
  std::lock_guard<std::recursive_mutex> lock(statusMutex_);
  return (statusFlags_ & (1ull << flag)) != 0;
}

// ---- Session information ---------------------------------------------------

Session::InfoRecord SessionImpl::GetSessionInfo() {
  InfoRecord info;
  // Read before the block below, since GetNodeId locks stateMutex_ itself and that mutex is not
  // recursive.
  info.nodeId = GetNodeId();
  info.nodeName = user_->GetLocalNodeName();
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    info.server = server_;
  }
  info.email = user_->GetEmail();
  info.level = accountLevel_;
  info.nodeIds = nodes_->GetNodeIDs();
  // The nick in the team's member list wins; the one in the user's settings serves when the
  // account is not in that list.
  subacc::Member::Ptr member = team_.FindByEmail(info.email);
  info.nick = member ? member->nick : user_->GetTeamNick();
  return info;
}

Core::WorkLoop::Ptr SessionImpl::GetWorkLoop() { return workLoop_; }

SSL::Context SessionImpl::GetSSLContext() {
  // The context is copied out under the lock because SetupIdentity may replace it at any time; the
  // caller goes on with the one it got.
  std::lock_guard<std::mutex> lock(contextMutex_);
  return sslContext_;
}

std::string SessionImpl::GetNodeId() {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return nodeId_;
}

std::string SessionImpl::GetSessionName() { return user_->GetKey(); }

Settings::User::Ptr SessionImpl::GetUserSettings() { return user_; }

Settings::User::Ptr SessionImpl::GetUser() { return user_; }

// ---- Daemon calls ------------------------------------------------------------

bool SessionImpl::AddControlClient(JSON::Connection::Ptr connection) {
  NX_LOGGER(kLogChannel);
  logger.Info("Got new Control client to Session '%s'.", user_->GetEmail().c_str());
  // Away from the session's loop, a true result means only that the adoption was queued.
  // AdoptControlClient closes the connection itself if it then fails, as nobody waits for its
  // answer.
  if (!workLoop_ || !connection) return false;
  // The caller (the daemon's main loop) neither waits for the session's
  // loop nor touches the disk: clients that come and go as fast as they
  // can must not queue up ahead of its other work, the stop among it.
  // On the session's own loop the client is adopted at once.
  if (workLoop_->IsInWorkerThread()) return AdoptControlClient(connection);
  auto self = Self();
  return workLoop_->Perform([self, connection] { self->AdoptControlClient(connection); });
}

bool SessionImpl::AdoptControlClient(const JSON::Connection::Ptr& connection) {
  NX_LOGGER(kLogChannel);
  const std::string email = user_->GetEmail();
  // Checked here and not only in PostTask, because AddControlClient reaches this through the loop
  // directly.
  if (terminating_) {
    logger.Info("Session '%s' is ending: control client closed", email.c_str());
    connection->Terminate();
    return false;
  }
  // The record is written only when the flag changes, not for every client.
  if (!user_->GetActivity()) {
    user_->SetActivity(true);
    user_->Save();
  }
  if (!control_->Add(connection)) {
    logger.Error("Failed to add Control client to Session '%s'", email.c_str());
    connection->Terminate();
    return false;
  }
  return true;
}

// ---- Activation --------------------------------------------------------------

void SessionImpl::Activate(const Json::Value& reply) {
  // Brings the session into service after a login: takes the node id and server from the reply,
  // starts what is not running, applies the account data, then sends what the master still lacks
  // and starts the timers. It runs again after each Deactivate, so each step must cope with parts
  // left over from the last activation.
  NX_LOGGER(kLogChannel);
  const std::string email = user_->GetEmail();
  {
    std::unique_lock<std::mutex> lock(stateMutex_);
    logger.Info("Activating Session '%s'...", email.c_str());
    // A second login reply while active must not launch parts or start the repeating timers twice.
    if (active_) {
      lock.unlock();
      logger.Error("Session '%s' is already activated.", email.c_str());
      return;
    }
    if (terminating_) return;
    const std::string nid = TextOf(reply, master::kNid);
    user_->SetNodeId(nid);
    active_ = true;
    nodeId_ = nid;
    server_ = TextOf(reply, master::kServer);
  }
  // Looking up a key in a JSON value that is neither an object nor null is an error in jsoncpp, so
  // any other reply is read as having no banners and no accounts.
  const Json::Value xBanners = reply.isObject() ? reply[master::kXBanners] : Json::Value();
  const Json::Value xAccs = reply.isObject() ? reply[master::kXAccs] : Json::Value();

  // Done after stateMutex_ is released: the push to control clients could otherwise block if it
  // led back to GetNodeId or GetSessionInfo.
  SetStatusFlag(SERVER_LOGGED, true);
  // Starts the certificate check anew, since Deactivate cancelled the timer that carried it.
  VerifyIdentityExpiration();

  // After a dropped master link the device connections and the nodes
  // manager are still launched: the deactivation kept the connections that
  // live without the master and the node tables in offline mode, and the
  // new login's account data updates them.
  if (!connections_->IsLaunched()) {
    logger.Debug("Launching Device Connections...");
    connections_->Launch(static_cast<Session::DeviceConnections::Delegate*>(this));
    logger.Debug("Device Connections launched.");
  }

  // Emptied before the account data is applied, so that invites of an earlier login are not taken
  // for known ones in the comparison below.
  deviceInvites_.clear();
  offlineDevices_.clear();

  if (!nodes_->IsLaunched()) {
    logger.Debug("Launching Nodes Manager...");
    nodes_->Launch(static_cast<Session::NodesManager::Delegate*>(this));
    logger.Debug("Nodes Manager launched.");
  }

  if (!UpdateAccounts(xAccs)) control_->SendNodeInfoToAll();
  UpdateBanners(xBanners);
  // Set only now, when accounts and banners are in place; active_ has been true since the top of
  // this method.
  activationComplete_ = true;
  StartAllLoopbackConnections();

  logger.Debug("Launching Chats Manager...");
  // There is no launched check as for the two parts above: the constructor already launched the
  // chats, and each activation launches them again after Deactivate.
  chats_->Launch(static_cast<Session::ChatManager::Delegate*>(this));
  logger.Debug("Chats Manager launched.");

  // Sends only the stored invites that deviceInvites_ lacks. If the settings hold invites a and b
  // for a device and only a is known, b alone is sent; a device with no entry gets all of its
  // invites sent.
  for (const auto& device : user_->GetInvites()) {
    const auto known = deviceInvites_.find(device.first);
    for (const auto& invite : device.second) {
      if (known == deviceInvites_.end() || known->second.count(invite.first) == 0) {
        SendInviteAdd(device.first, invite.first);
      }
    }
  }

  // Reports that changed between the login and its reply go out whole.
  if (resendDevices_) {
    resendDevices_ = false;
    logger.Debug("Fixing devices list");
    SendDevicesDiff(&localDevices_, nullptr);
  }
  if (resendInterfaces_) {
    resendInterfaces_ = false;
    logger.Debug("Fixing network interfaces list");
    const Net::Info::Interfaces reported = GetReportedInterfaces();
    SendInterfacesDiff(&reported, nullptr, nullptr);
  }
  if (resendMappings_) {
    resendMappings_ = false;
    logger.Debug("Fixing mappings list");
    SendMappingsDiff(&mappings_, nullptr);
  }

  // RDP connections added before the login learn this node's id now.
  SendRdpHellos();

  // Both timers are posted through PostTask, so Deactivate cancels them. The first posts itself
  // again after each run; the second is posted once per activation.
  PostTask([](SessionImpl& session) { session.OnDeviceConnectionsStatsTimer(); }, options_.stats_period_ms);
  PostTask([](SessionImpl& session) { session.connections_->OnKeepdevReconnectAgain(); },
           options_.keepdev_retry_ms);
  logger.Info("Session '%s' activated.", email.c_str());
}

void SessionImpl::OnDeviceConnectionsStatsTimer() {
  NX_LOGGER(kLogChannel);
  // Returning without a new post ends the chain; the next Activate starts another.
  if (!active_) return;
  const auto ids = connections_->GetConnectionIds();
  // With no client or no connection nothing is sent, but the timer goes on, so a client that
  // arrives later gets its updates.
  if (control_->HasClients() && !ids.empty()) {
    logger.Debug("Sending 'connection_status' to all Control clients by timer");
    for (const std::string& cid : ids) {
      Json::Value info;
      // A connection may have closed since the ids were listed; it is skipped.
      if (!connections_->GetConnectionInfo(cid, info)) continue;
      const std::string nidServer = TextOf(info, master::kNidServer);
      const std::string devid = TextOf(info, master::kDevid);
      control_->SendConnectionStatusToAll(cid, nidServer, devid, "", ReconnectsAutomatically(nidServer, devid));
    }
  }
  PostTask([](SessionImpl& session) { session.OnDeviceConnectionsStatsTimer(); }, options_.stats_period_ms);
}

// ---- Deactivation and termination ------------------------------------------

void SessionImpl::Deactivate() {
  // Takes the session out of service when the master link is gone, and serves as the last step of
  // Terminate. Loops, Control and the launched managers are kept, so a later Activate can resume
  // with them.
  NX_LOGGER(kLogChannel);
  const std::string email = user_->GetEmail();
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    logger.Info("Deactivating Session '%s'...", email.c_str());
    // With active_ cleared, the next login reply is accepted by Activate. The resend requests are
    // dropped together with the login they belonged to.
    active_ = false;
    activationComplete_ = false;
    resendDevices_ = resendInterfaces_ = resendMappings_ = false;
  }
  // The session's own timers go: the connection-status timer, the
  // keep-device retry, the login watchdog, the certificate checks and a
  // pending reconnection. What other components queued on this loop (their
  // channels' messages and timers) stays.
  if (workLoop_) CancelTimers();

  JSON::Connection::Ptr master;
  {
    // The connection is moved out under the lock and ended outside it, so a callback that needs
    // masterMutex_ during the shutdown cannot deadlock, and other threads already find no master.
    std::lock_guard<std::mutex> lock(masterMutex_);
    master = std::move(master_);
    master_.reset();
  }
  if (master) {
    logger.Debug("Shutting down JSON connection with Master...");
    master->Terminate();
    master.reset();
    logger.Debug("JSON connection with Master is down.");
  }

  logger.Debug("Cancelling incomplete connections...");
  connector_->CancelAll();
  connections_->CancelIncomplete();
  logger.Debug("Connections cancelled.");

  logger.Debug("#chat Informing chat manager about master disconnect...");
  chats_->Deactivate();

  logger.Debug("Switch nodes manager to offline mode");
  SwitchNodesToOfflineMode();
  bwlist_.Reset();
  SetStatusFlag(LISTEN_PORT, false);
  logger.Info("Session '%s' deactivated.", email.c_str());
}

void SessionImpl::Terminate() {
  // Ends the session's parts in a fixed order, but leaves Control and both loops to the
  // destructor. Anything that could start new work is blocked first, then the connections, chats,
  // network callbacks and nodes end, and Deactivate closes the master link.
  NX_LOGGER(kLogChannel);
  const std::string email = user_->GetEmail();
  logger.Info("Terminating Session '%s'...", email.c_str());
  // From here on posted tasks are skipped, Activate returns early and new control clients are
  // closed.
  terminating_ = true;
  // An automatic reconnection waiting for the master server must not hold
  // the deferred loop while the components end.
  EndReconnectWait();
  // A task that started before the flag was set finishes first, so no
  // activation or login reply runs while the components end.
  if (workLoop_ && !workLoop_->IsInWorkerThread()) workLoop_->PerformSync([] {});

  TerminateLoopbacks();

  logger.Debug("Terminating Device Connector...");
  connector_->Terminate();
  logger.Debug("Device Connector terminated.");

  logger.Debug("Terminating Device Connections...");
  connections_->Terminate();
  logger.Debug("Device Connections terminated.");

  logger.Debug("Terminating Chats...");
  chats_->Terminate();
  logger.Debug("Chats terminated.");

  // These callbacks hold a plain pointer to the session. Clearing each id after removal makes a
  // repeated Terminate skip it.
  if (netInfoClientId_ != 0) {
    logger.Debug("Canceling Net::Info registration...");
    network_->RemoveNetInfoClient(netInfoClientId_);
    netInfoClientId_ = 0;
    logger.Debug("Net::Info registration canceled.");
  }
  if (portMapperClientId_ != 0) {
    logger.Debug("Canceling Net::NATT registration...");
    network_->RemovePortMapperClient(portMapperClientId_);
    portMapperClientId_ = 0;
    logger.Debug("Net::NATT registration canceled.");
  }

  logger.Debug("Terminating Nodes Manager...");
  {
    // The same mutex guards SwitchNodesToOfflineMode, so the nodes manager cannot end in the
    // middle of that change.
    std::lock_guard<std::mutex> lock(nodesMutex_);
    nodes_->Terminate();
  }
  logger.Debug("Nodes Manager terminated.");

  deviceInvites_.clear();
  offlineDevices_.clear();
  Deactivate();
}

// ---- Logout ------------------------------------------------------------------

void SessionImpl::NotifyLogout(const std::string& reason) {
  NX_LOGGER(kLogChannel);
  // Saves the user's record, clears the certificate flags and hands the logout to the owner's
  // callback on the main loop. An empty reason only changes the log text. The callback runs at
  // most once; later calls stop after the flags.
  user_->Save();
  const std::string email = user_->GetEmail();
  if (reason.empty()) {
    logger.Info("Session '%s' is logging out...", email.c_str());
  } else {
    logger.Info("Session '%s' is logging out due to '%s'...", email.c_str(), reason.c_str());
  }
  // Clearing the first flag breaks the certificate pair and sends one status push if both were
  // set; clearing the second then changes nothing shown and sends none.
  SetStatusFlag(SSL_CRT_VALID, false);
  SetStatusFlag(SSL_CRT_EXISTS, false);
  if (!onLogout_) {
    logger.Info("Session '%s' logged out.", email.c_str());
    return;
  }
  OnLogout callback = std::move(onLogout_);
  // The explicit null, not the move, is what makes the next call take the early return above.
  onLogout_ = nullptr;
  logger.Info("Logging out Session '%s'...", email.c_str());
  // The RDP connections leave the session's tables here and go to the callback, which decides what
  // becomes of them.
  RdpConnections rdp;
  {
    std::lock_guard<std::mutex> lock(rdpMutex_);
    for (const auto& entry : rdpConnections_) rdp.insert(entry.second);
    rdpConnections_.clear();
    rdpPeers_.clear();
  }
  // The task captures copies and not the session, so it still works if the session is destroyed
  // before or during the callback.
  Settings::User::Ptr user = user_;
  Core::WorkLoop::GetMain()->Perform([callback, user, reason, rdp, email] {
    NX_LOGGER(kLogChannel);
    callback(user, reason, rdp);
    logger.Info("Session '%s' logged out.", email.c_str());
  });
}

void SessionImpl::SwitchNodesToOfflineMode() {
  std::set<std::string> changed;
  bool anyChange = false;
  {
    // The lock covers only the change of state; the notices go out after it is released, so
    // sending does not hold up other users of the nodes.
    std::lock_guard<std::mutex> lock(nodesMutex_);
    anyChange = nodes_->SetOfflineMode(changed);
  }
  if (!anyChange) return;
  // A whole account may go offline at once: paced as its announcement is.
  std::vector<std::string> nids(changed.begin(), changed.end());
  // The set yields plain text order, in which "10" comes before "9"; the ids are put in IdLess
  // order before they are sent.
  std::sort(nids.begin(), nids.end(), IdLess());
  control_->SendNotifyListDevsToAll(nids);
}

}  // namespace nexalis
