/*
 * Runs the daemon's life: Init sets up logging, Start brings up drivers, TLS, stored sessions and
 * the two listening endpoints, and Stop takes them down again. Clients and RDP connections
 * accepted by the endpoints are passed as tasks to the "main" work loop, where they are matched to
 * the session of their user. Sessions are keyed by email under sessionsMutex_, RDP connections by
 * id under rdpMutex_, and sessions are terminated with neither lock held. Delayed tasks and
 * callbacks hold a weak token of the daemon, so they do nothing once it is gone. A small marker
 * file tells whether a user is logged in.
 */
#include "daemon/main/Daemon.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <json/writer.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>
#include <utility>
#include <vector>

#include "common/core/Tools.h"
#include "common/core/WorkLoop.h"
#include "common/natt/Info.h"
#include "common/rdp/Connection.h"
#include "common/settings/Global.h"
#include "common/settings/Paths.h"
#include "common/settings/UserDb.h"
#include "common/settings/UserImpl.h"
#include "common/ssl/SSL.h"
#include "daemon/session/SessionHost.h"
#include "daemon/usb/driver/Driver.h"
#include "daemon/usb/local/Notifications.h"
#include "daemon/usb/local/UsbVendors.h"
#include "usb/nuvo/Log.h"
#include "usb/nuvo/proxy/Device.h"

namespace nexalis {

namespace {

// Settings read by the daemon object.
constexpr const char* kDaemonLogLevel = "daemon_log_level";
constexpr const char* kNuvolinkLogLevel = "nuvolink_log_level";
constexpr const char* kDaemonLogStderr = "daemon_log_stderr";
// Any value but 0 makes Start skip both the USB and the COM driver.
constexpr const char* kModuless = "moduless";
constexpr const char* kGuiHost = "gui_host";
constexpr const char* kGuiPort = "gui_port";
constexpr const char* kRdpPort = "rdp_port";

constexpr int kMaxPort = 65535;
constexpr mode_t kLoginMarkerMode = 0644;  // readable by every user
constexpr const char* kComIdPrefix = "COM/";

// Used for the first setting and again by the observers, so a level changed while the daemon runs
// takes effect without a restart.
void ApplyLevel(const char* key, int defaultLevel, int channel) {
  Core::Logging::SetLevel(Settings::Global::GetInt(key, defaultLevel, true), channel);
}

// The decimal port number of a text of digits only, from 1 to 65535; 0 for
// anything else (a service name, a sign, 0, an overflow).
int ParsePort(const std::string& text) {
  // Five digits keep the value at 99999 or below, so the sum cannot overflow; "65536" passes here
  // and is refused by the last line.
  if (text.empty() || text.size() > 5) return 0;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + (c - '0');
  }
  return value <= kMaxPort ? value : 0;
}

// A port setting as text: a stored number counts as its decimal text.
std::string PortSetting(const char* key, const char* defaultPort) {
  const Json::Value value = Settings::Global::Get(key, true);
  if (value.isIntegral()) return value.asString();
  return Settings::Global::Get(key, defaultPort, true);
}

// The name a device list shows for a USB device: its product name, else its
// vendor name, else the built-in vendor table's name for its vendor id.
std::string DisplayName(const USB::Device& device) {
  if (!device.productName.empty()) return device.productName;
  if (!device.vendorName.empty()) return device.vendorName;
  return device.vendorId != 0 ? USB::UsbVendorName(device.vendorId) : std::string();
}

// A write may take only part of the text, so the loop goes on from what was written. An
// interrupted call is repeated; a result of 0 counts as a failure, which keeps the loop from
// spinning.
bool WriteAll(int fd, const std::string& text) {
  size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    written += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

// What the sessions need of the daemon process, answered by the daemon.
class Daemon::SessionHost : public Session::Host {
 public:
  explicit SessionHost(Daemon* daemon) : daemon_(daemon) {}
  void SetUpgradeRequired(bool required) override { daemon_->SetUpgradeRequired(required); }
  bool IsUpgradeRequired() override { return daemon_->IsUpgradeRequired(); }
  void RdpChannelDisconnected(int sessionNumber) override {
    // LaunchRdp casts the connection's id the same way, so even a negative number finds its entry
    // in rdp_: -1 becomes 4294967295 on both sides.
    daemon_->RdpChannelDisconnected(static_cast<uint32_t>(sessionNumber));
  }

 private:
  Daemon* const daemon_;
};

Daemon::SyslogWriter::SyslogWriter(Sink sink) : sink_(std::move(sink)) {
  // With a sink, the process-wide system log connection is neither opened here nor closed by the
  // destructor.
  if (!sink_) openlog(kSyslogIdent, LOG_NDELAY, LOG_DAEMON);
}

Daemon::SyslogWriter::~SyslogWriter() {
  if (!sink_) closelog();
}

void Daemon::SyslogWriter::VLog(int level, const char* name, const char* format, va_list args) {
  // Lines of any other level are dropped, so the system log gets errors and nothing else.
  if (level != Core::Logging::kError) return;
  char message[Core::Logging::kLineBufferBytes];
  // A line longer than the buffer is cut, not lost: the returned length is then larger than the
  // buffer, which still passes the check below. Zero or less means an empty line or a format
  // failure.
  const int length = std::vsnprintf(message, sizeof(message), format, args);
  if (length <= 0) return;
  if (sink_) {
    sink_(LOG_ERR, std::string(name ? name : "") + ": " + message);
  } else {
    syslog(LOG_ERR, "%s: %s", name ? name : "", message);
  }
}

// Start and Stop reach the process-wide libraries through these functions, so an Options with
// other functions can run the daemon without touching them.
Daemon::Services Daemon::DefaultServices() {
  Services services;
  services.usbDriverStartup = [] { return USB::Driver::Startup(); };
  services.usbDriverShutdown = [] { USB::Driver::Shutdown(); };
  services.comDriverStartup = [] { return nuvo::initLibrary(); };
  services.sslInitialize = [] { SSL::Initialize(); };
  services.sslCleanup = [] { SSL::Cleanup(); };
  services.netInfoStartup = [] { return Net::Info::Startup(); };
  services.netInfoShutdown = [] { Net::Info::Shutdown(); };
  services.usbNotificationsStartup = [](std::function<void(const Devices&)> subscriber) {
    USB::Notifications::Startup(std::move(subscriber));
  };
  services.controlSetup = Control::Host::Setup;
  services.rdpSetup = Control::Host::SetupRdp;
  services.endpointsCleanup = Control::Host::Cleanup;
  return services;
}

Daemon& Daemon::Instance() {
  // Never destroyed: sessions and endpoint threads may still call into it
  // while the process exits.
  static Daemon* daemon = new Daemon(Options());
  return *daemon;
}

// The token alive_ holds the daemon's address, and tasks and callbacks keep weak pointers to it.
// Functions left empty in the options get their real counterparts below, so later code calls them
// without a check.
Daemon::Daemon(Options options) : options_(std::move(options)), alive_(std::make_shared<Daemon*>(this)) {
  if (!options_.createSession) options_.createSession = Session::Create;
  if (!options_.random) options_.random = Core::Tools::Random;
  if (!options_.addWriter) options_.addWriter = Core::Logging::AddWriter;
}

Daemon::~Daemon() {
  // No task of this daemon runs on "main" any more once the token is gone
  // there (tasks run one at a time).
  Core::WorkLoop::Ptr main = Core::WorkLoop::GetMain();
  // On the main loop itself a synchronous call would wait for the very task that makes it, so
  // there the token is dropped directly below.
  if (main && main->IsActive() && Core::WorkLoop::GetCurrent() != main.get()) {
    main->PerformSync([this] { alive_.reset(); });
  }
  alive_.reset();
  // Comes after the token is gone, so that no queued task can start or look up a session while
  // they are being cleared.
  ClearSessions();
  std::map<uint32_t, RdpConnectionPtr> rdp;
  {
    std::lock_guard<std::mutex> lock(rdpMutex_);
    // Taken out under the lock but shut down without it, so that a Shutdown that leads back to
    // code using rdpMutex_ cannot deadlock.
    rdp.swap(rdp_);
  }
  for (auto& [id, connection] : rdp) connection->Shutdown();
  // Another daemon object may have installed its own host since; that one is left in place.
  if (host_ && Session::Host::Get() == host_) Session::Host::Set(nullptr);
}

// Runs the task on the main loop, at once in its turn or after the delay, unless the daemon is
// gone by then. Checking the token just before the task is enough, because the destructor drops it
// on the same loop, where tasks run one at a time.
template <typename F>
void Daemon::PostMain(int64_t delayMs, F task) {
  std::weak_ptr<Daemon*> alive = alive_;
  auto guarded = [alive, task = std::move(task)]() mutable {
    if (alive.lock()) task();
  };
  if (delayMs > 0) {
    Core::WorkLoop::GetMain()->PerformAfter(delayMs, std::move(guarded));
  } else {
    Core::WorkLoop::GetMain()->Perform(std::move(guarded));
  }
}

// Must run before Start, so that the lines of Start reach their writers. A log file that cannot be
// opened does not stop the daemon: the problem is kept as text until the writers are in place,
// then logged, and the result is still true.
bool Daemon::Init() {
  ApplyLevel(kDaemonLogLevel, kDefaultDaemonLevel, kDaemonChannel);
  Settings::Global::AddObserver(kDaemonLogLevel,
                                [](const char* key) { ApplyLevel(key, kDefaultDaemonLevel, kDaemonChannel); });
  ApplyLevel(kNuvolinkLogLevel, kDefaultLinkLevel, kLinkChannel);
  Settings::Global::AddObserver(kNuvolinkLogLevel,
                                [](const char* key) { ApplyLevel(key, kDefaultLinkLevel, kLinkChannel); });
  // This level is fixed: it has no setting and no observer.
  Core::Logging::SetLevel(kDriverLevel, kDriverChannel);

  const int channels[] = {kDaemonChannel, kLinkChannel, kDriverChannel};
  if (Settings::Global::GetInt(kDaemonLogStderr, 0, true) != 0) {
    for (int channel : channels) options_.addWriter(Core::Logging::GetStderrWriter(), channel);
  }

  std::string logProblem;
  try {
    const std::filesystem::path file =
        std::filesystem::path(Settings::Paths::GetLogs(geteuid() == 0)) / kLogFileName;
    // One writer serves all three channels, so their lines share one file and one rotation.
    Core::Logging::RotatingFileWriter* writer =
        Core::Logging::CreateRotatingFileWriter(file, kLogFileMaxBytes, kLogFiles);
    for (int channel : channels) options_.addWriter(writer, channel);
    if (!writer->IsOpen()) {
      logProblem = "Cannot open the log file '" + file.string() + "': " + std::strerror(writer->GetOpenError());
    }
  } catch (const std::filesystem::filesystem_error& e) {
    logProblem = std::string("Cannot prepare the log directory: ") + e.what();
  }

  // Added to the daemon channel alone, so errors of the link and driver channels do not reach the
  // system log. When the log file failed to open, this is how the reason still gets out.
  options_.addWriter(new SyslogWriter(options_.syslogSink), kDaemonChannel);
  // Said once the levels are set and every writer is there (the system log
  // gets error lines).
  NX_LOGGER(kDaemonChannel);
  if (!logProblem.empty()) logger.Error("%s", logProblem.c_str());
  // The settings read above before anything could log are read again, so
  // that a value of the wrong type is logged with the default used for it.
  Settings::Global::GetInt(kDaemonLogLevel, kDefaultDaemonLevel, true);
  Settings::Global::GetInt(kNuvolinkLogLevel, kDefaultLinkLevel, true);
  Settings::Global::GetInt(kDaemonLogStderr, 0, true);
  return true;
}

// Returns false only when the USB driver fails to launch; a failing COM driver costs a warning. It
// returns late if no port can be opened, since OpenPort tries until one is.
bool Daemon::Start() {
  NX_LOGGER(kDaemonChannel);
  // Installed before any session is scheduled, since sessions ask the daemon for the upgrade state
  // through it.
  InstallSessionHost();
  const Services& services = options_.services;
  // A settings store that could not be read whole was kept beside itself
  // before the ports below are written over it.
  for (const std::string& report : Settings::Global::TakeStoreDamageReports()) logger.Error("%s", report.c_str());
  // So was a store that is refused (the daemon then starts logged out) or a
  // value that is ignored: said here, not only on standard error.
  for (const auto& [error, report] : Settings::Global::TakeStoreProblemReports()) {
    if (error) {
      logger.Error("%s", report.c_str());
    } else {
      logger.Warning("%s", report.c_str());
    }
  }

  if (Settings::Global::GetInt(kModuless, 0, true) == 0) {
    logger.Debug("Launching USB::Driver...");
    const int result = services.usbDriverStartup();
    if (result != 0) {
      logger.Error("Failed to launch USB::Driver: %d", result);
      return false;
    }
    logger.Debug("USB::Driver launched.");

    logger.Debug("Launching COM::Driver...");
    const int comResult = services.comDriverStartup();
    if (comResult != 0) {
      logger.Warning("Failed to launch COM::Driver: %d", comResult);
    } else {
      logger.Debug("COM::Driver launched.");
    }
  }

  logger.Debug("Initializing OpenSSL...");
  // Has to precede the sessions and the endpoints, which use TLS; Stop cleans it up last for the
  // same reason.
  services.sslInitialize();
  logger.Debug("OpenSSL Initialized.");

  logger.Debug("Launching Net::Info...");
  services.netInfoStartup();
  logger.Debug("Net::Info launched.");

  logger.Debug("Schduling Sessions launch...");
  // The sessions are only queued on the main loop here, so the number counts those scheduled, not
  // those that came up.
  const unsigned scheduled = StartSessions();
  if (scheduled > 0) {
    logger.Info("Launch of %lu Sessions was scheduled.", static_cast<unsigned long>(scheduled));
  } else {
    logger.Info("No Sessions to launch.");
  }
  // A marker left by an earlier run is brought up to date.
  UpdateLoginMarker();

  logger.Debug("Launching USB::Notifications...");
  // The first device list may arrive before the queued sessions exist. OnDevicesUpdated keeps it
  // in devices_, and StartSession hands it to each session it creates.
  services.usbNotificationsStartup([this](const Devices& devices) { OnDevicesUpdated(devices); });
  logger.Debug("USB::Notifications launched.");

  const std::string host = Settings::Global::Get(kGuiHost, Settings::Default::gui_host, true);

  logger.Debug("Launching Control::Host...");
  // The accept callback only posts the client to the main loop, so the endpoint's thread never
  // waits for a session to be created.
  const std::string guiPort = OpenPort(
      host, PortSetting(kGuiPort, Settings::Default::gui_port),
      [this, &services](const std::string& h, const std::string& p) {
        return services.controlSetup(h, p, [this](Settings::User::Ptr user, JSON::Connection::Ptr connection) {
          ControlClientConnected(std::move(user), std::move(connection));
        });
      },
      options_.random, options_.portRetryMs);
  // Stores the port that really opened, which may be a fallback. Readers of the setting find the
  // endpoint there, and the next start tries that port first.
  Settings::Global::Set(kGuiPort, guiPort, true);

  logger.Debug("Launching Control::Host for RDP...");
  // Same host and same search as above, but with its own setting: a fallback for one endpoint
  // leaves the port of the other alone.
  const std::string rdpPort = OpenPort(
      host, PortSetting(kRdpPort, kDefaultRdpPort),
      [this, &services](const std::string& h, const std::string& p) {
        return services.rdpSetup(h, p, [this](Settings::User::Ptr user, RdpConnectionPtr connection) {
          RdpChannelConnected(std::move(user), std::move(connection));
        });
      },
      options_.random, options_.portRetryMs);
  Settings::Global::Set(kRdpPort, rdpPort, true);
  return true;
}

// The order matters: endpoints go first so that no new client arrives, then the sessions, then the
// drivers and libraries that those were using. ClearSessions also leaves sessionsClosed_ set, so
// tasks still queued on the main loop cannot start a session afterwards.
void Daemon::Stop() {
  const Services& services = options_.services;
  services.endpointsCleanup();
  ClearSessions();
  services.usbDriverShutdown();
  services.netInfoShutdown();
  services.sslCleanup();
}

std::string Daemon::OpenPort(const std::string& host, std::string port, const PortSetup& setup,
                             const std::function<int()>& random, int64_t retryMs) {
  NX_LOGGER(kDaemonChannel);
  auto fallback = [&random] {
    // The cast to unsigned keeps the remainder from being negative when random() is, so the result
    // lies from kFallbackPortFirst to kFallbackPortFirst + kFallbackPortCount - 1.
    return std::to_string(kFallbackPortFirst + static_cast<int>(static_cast<unsigned>(random()) % kFallbackPortCount));
  };
  int number = ParsePort(port);
  if (number == 0) {
    logger.Warning("Control::Host port '%s' is not a port number", port.c_str());
    port = fallback();
  } else {
    // Written anew from the number, so that "08080" is opened, logged and stored as "8080".
    port = std::to_string(number);
  }
  // There is no limit on tries, and the caller is blocked meanwhile. The configured port gets one
  // try; after that each round picks a random fallback, which may repeat an earlier one.
  while (!setup(host, port)) {
    port = fallback();
    logger.Warning("Gonna retry launching Control::Host at %s:%s...", host.c_str(), port.c_str());
    std::this_thread::sleep_for(std::chrono::milliseconds(retryMs));
  }
  logger.Info("Control::Host successfully launched at %s:%s.", host.c_str(), port.c_str());
  return port;
}

void Daemon::StartSessionLater(Settings::User::Ptr user, int64_t delayMs) {
  PostMain(delayMs, [this, user = std::move(user)] { StartSession(user); });
}

unsigned Daemon::StartSessions() {
  unsigned count = 0;
  for (const std::string& key : Settings::UserDb::GetUserKeys()) {
    Settings::User::Ptr user = Settings::UserDb::GetUser(key, std::string());
    // A record without an ident belongs to a user who logged out: SessionLoggedOut blanks the
    // ident but keeps the email.
    if (!user || user->GetEmail().empty() || user->GetIdent().empty()) continue;
    // Spreads the launches out: with a stagger of 500 ms, three users start after 0, 500 and 1000
    // ms. Skipped records do not use up a slot, as the count grows only below.
    StartSessionLater(user, static_cast<int64_t>(count) * options_.sessionStaggerMs);
    ++count;
  }
  return count;
}

// The session may outlive the daemon, so the callback carries the weak token instead of `this`.
// The logout is handled directly on the thread that reports it, not posted to the main loop.
Session::OnLogout Daemon::LogoutCallback() {
  std::weak_ptr<Daemon*> alive = alive_;
  return [alive](Settings::User::Ptr user, const std::string& reason, const Session::RdpConnections& rdp) {
    if (auto self = alive.lock()) (*self)->SessionLoggedOut(std::move(user), reason, rdp);
  };
}

// Gives the running session of the user or a new one, and null for a record without email or
// ident, a stopping daemon or a failed creation. The new session enters the map only after the
// connections already waiting for it were added.
Session::Ptr Daemon::StartSession(Settings::User::Ptr user) {
  NX_LOGGER(kDaemonChannel);
  if (!user || user->GetEmail().empty() || user->GetIdent().empty()) {
    logger.Error("Bad arguments");
    return nullptr;
  }
  const std::string email = user->GetEmail();
  if (Session::Ptr running = FindSession(user)) {
    // One session per account: the caller gets the one that runs.
    logger.Error("Session '%s' is already running", email.c_str());
    return running;
  }

  // Spares the work of creating a session that would be ended at once; the check that counts is
  // the one under the lock further down.
  if (SessionsClosed()) {
    logger.Warning("The daemon is stopping: Session '%s' is not started", email.c_str());
    return nullptr;
  }

  logger.Info("Creating Session '%s'...", email.c_str());
  Session::Ptr session = options_.createSession(user, LogoutCallback());
  if (!session) {
    logger.Error("Failed to create session '%s'", email.c_str());
    return nullptr;
  }

  // RDP connections may come in before their session exists; HandleRdpChannel keeps them in rdp_,
  // and they are attached here. The list is copied so that the session is called without
  // rdpMutex_.
  std::vector<RdpConnectionPtr> rdp;
  {
    std::lock_guard<std::mutex> lock(rdpMutex_);
    for (const auto& [id, connection] : rdp_) rdp.push_back(connection);
  }
  const std::string key = user->GetKey();
  for (const RdpConnectionPtr& connection : rdp) {
    if (connection->GetUserName() == key) session->AddRdpConnection(connection);
  }

  {
    std::unique_lock<std::mutex> lock(sessionsMutex_);
    // ClearSessions may have run while the session was being created. It sets the flag under this
    // same lock, so the session is either in the map for it to terminate or is terminated here,
    // never left running.
    if (sessionsClosed_) {
      lock.unlock();
      logger.Warning("The daemon is stopping: Session '%s' is not started", email.c_str());
      session->Terminate();
      return nullptr;
    }
    sessions_[email] = session;
    // Done under the lock that OnDevicesUpdated also takes: a device update comes either before
    // this, and is in devices_, or after it, and finds the session in the map.
    if (!devices_.empty()) session->UpdateDevices(devices_);
    logger.Info("Session '%s' created.", email.c_str());
  }
  UpdateLoginMarker();
  return session;
}

Session::Ptr Daemon::FindSession(const Settings::User::Ptr& user) {
  if (!user) return nullptr;
  const std::string email = user->GetEmail();
  std::lock_guard<std::mutex> lock(sessionsMutex_);
  auto found = sessions_.find(email);
  if (found == sessions_.end()) return nullptr;
  // The email of a record can change after its session was stored, so an entry counts only if its
  // present owner still has the email it is filed under.
  Settings::User::Ptr owner = found->second->GetUser();
  return owner && owner->GetEmail() == email ? found->second : nullptr;
}

bool Daemon::SessionsClosed() {
  std::lock_guard<std::mutex> lock(sessionsMutex_);
  return sessionsClosed_;
}

void Daemon::ClearSessions() {
  NX_LOGGER(kDaemonChannel);
  logger.Debug("Shutting down sessions...");
  std::unique_lock<std::mutex> lock(sessionsMutex_);
  // Set before the first session is removed, so that StartSession cannot add a new one behind the
  // loop.
  sessionsClosed_ = true;
  // The lock is released around Terminate, because a logout reported from there calls FindSession,
  // which takes the same mutex. The map may change meanwhile, so each round starts again from its
  // first entry instead of keeping an iterator.
  while (!sessions_.empty()) {
    Session::Ptr session = sessions_.begin()->second;
    sessions_.erase(sessions_.begin());
    lock.unlock();
    session->Terminate();
    session.reset();
    lock.lock();
  }
  lock.unlock();
  logger.Debug("All sessions are down.");
}

void Daemon::SessionLoggedOut(Settings::User::Ptr user, const std::string& reason,
                              const Session::RdpConnections& rdp) {
  NX_LOGGER(kDaemonChannel);
  if (!user) {
    logger.Error("Bad arguments");
    return;
  }
  user->SetLogoutReason(reason);
  // The empty ident is what marks the user as logged out. It is saved before UpdateLoginMarker
  // runs below, because that reads the stored records.
  user->SetIdent(std::string());
  user->SetTeamNick(std::string());
  user->Save();

  const std::string email = user->GetEmail();
  // The session may be gone from the map already, for example when ClearSessions removed it before
  // terminating it.
  if (Session::Ptr session = FindSession(user)) {
    logger.Info("Session '%s' logged out; removing Session and Identity...", email.c_str());
    {
      std::lock_guard<std::mutex> lock(sessionsMutex_);
      sessions_.erase(email);
    }
    session->Terminate();
    logger.Info("Session and Identity '%s' removed.", email.c_str());
  } else {
    logger.Info("Session '%s' logged out and already removed.", email.c_str());
  }
  UpdateLoginMarker();

  // Launches the connections handed back by the session with the daemon's own callbacks, so that
  // their disconnects still remove them from rdp_.
  for (const RdpConnectionPtr& connection : rdp) {
    if (connection) LaunchRdp(connection);
  }
}

// Two clients of one user arriving together are handled one after the other on the main loop, so
// the second finds the session that the first one started.
void Daemon::ControlClientConnected(Settings::User::Ptr user, JSON::Connection::Ptr connection) {
  PostMain(0, [this, user = std::move(user), connection = std::move(connection)] {
    HandleControlClient(user, connection);
  });
}

void Daemon::HandleControlClient(const Settings::User::Ptr& user, const JSON::Connection::Ptr& connection) {
  NX_LOGGER(kDaemonChannel);
  if (!connection) return;
  const std::string email = user ? user->GetEmail() : std::string();
  if (SessionsClosed()) {
    logger.Info("The daemon is stopping: control client of '%s' closed", email.c_str());
    connection->Terminate();
    return;
  }
  // Looked up first because StartSession logs an error when the session already runs, which is the
  // normal case for a second client.
  Session::Ptr session = FindSession(user);
  if (!session) session = StartSession(user);
  if (!session) {
    logger.Error("Unable to create Session '%s'", email.c_str());
    connection->Terminate();
    return;
  }
  if (session->AddControlClient(connection)) {
    logger.Debug("Control connection was added to Session '%s'", email.c_str());
  } else {
    logger.Error("Failed to add Control client to Session '%s'", email.c_str());
    connection->Terminate();
  }
}

void Daemon::RdpChannelConnected(Settings::User::Ptr user, RdpConnectionPtr connection) {
  PostMain(0, [this, user = std::move(user), connection = std::move(connection)] {
    HandleRdpChannel(user, connection);
  });
}

// Incoming data is discarded by the empty first callback; only the disconnect matters here. The
// second one holds the id and the weak token, not the connection, so the connection does not keep
// itself alive through its own callback.
void Daemon::LaunchRdp(const RdpConnectionPtr& connection) {
  const uint32_t id = static_cast<uint32_t>(connection->GetSessionId());
  std::weak_ptr<Daemon*> alive = alive_;
  connection->Launch([](uint8_t, const std::vector<uint8_t>&) {},
                     [alive, id](int) {
                       if (auto self = alive.lock()) (*self)->RdpChannelDisconnected(id);
                     });
}

void Daemon::HandleRdpChannel(const Settings::User::Ptr& user, const RdpConnectionPtr& connection) {
  NX_LOGGER(kDaemonChannel);
  if (!connection) return;
  const uint32_t id = static_cast<uint32_t>(connection->GetSessionId());
  {
    std::lock_guard<std::mutex> lock(rdpMutex_);
    // The first connection with an id keeps its place; a repeated one is neither stored nor
    // launched.
    if (rdp_.count(id) != 0) {
      logger.Debug("RDP connection %d already exists", static_cast<int>(id));
      return;
    }
    rdp_[id] = connection;
  }
  Session::Ptr session = FindSession(user);
  LaunchRdp(connection);
  const std::string key = user ? user->GetKey() : std::string();
  // Not fatal for the connection: it stays launched and in rdp_, and StartSession attaches it if a
  // session with its user key starts later.
  if (!session) {
    logger.Error("Unable to find Session for '%s'", key.c_str());
  } else if (session->AddRdpConnection(connection)) {
    logger.Debug("RDP connection was added to %s's Session", key.c_str());
  } else {
    logger.Warning("Failed to add RDP connection to %s's Session", key.c_str());
  }
}

void Daemon::RdpChannelDisconnected(uint32_t id) {
  // Posted like the arrival of a connection, so the two handlers do not overlap.
  PostMain(0, [this, id] { HandleRdpDisconnected(id); });
}

void Daemon::HandleRdpDisconnected(uint32_t id) {
  RdpConnectionPtr connection;
  {
    std::lock_guard<std::mutex> lock(rdpMutex_);
    auto found = rdp_.find(id);
    // One disconnect can be reported twice, by the session host and by the callback of LaunchRdp;
    // the second report finds nothing and ends here.
    if (found == rdp_.end()) return;
    connection = found->second;
    rdp_.erase(found);
  }
  // The local pointer keeps the connection alive after its entry was erased, and Shutdown runs
  // without the lock.
  connection->Shutdown();
}

size_t Daemon::RdpConnectionCount() {
  std::lock_guard<std::mutex> lock(rdpMutex_);
  return rdp_.size();
}

void Daemon::OnDevicesUpdated(const Devices& devices) {
  LogDevices(devices);
  std::lock_guard<std::mutex> lock(sessionsMutex_);
  // A caller may pass devices_ itself, which then needs no copy.
  if (&devices != &devices_) devices_ = devices;
  // An empty list is passed on too, so that sessions learn of the last device's removal.
  // UpdateDevices runs with sessionsMutex_ held and must not call back into methods that take it,
  // such as FindSession.
  for (const auto& [email, session] : sessions_) session->UpdateDevices(devices);
}

void Daemon::LogDevices(const Devices& devices) {
  NX_LOGGER(kDaemonChannel);
  if (devices.empty()) {
    logger.Debug("Looks like there are no USB devices attached");
    return;
  }
  logger.Debug("USB devices:");
  for (const auto& [key, device] : devices) {
    if (!device) continue;
    if (const auto* usb = dynamic_cast<const USB::Device*>(device.get())) {
      logger.Debug("  %s (%s)", DisplayName(*usb).c_str(), usb->GetDevId().c_str());
    } else {
      const std::string id = device->GetDevId();
      // True only for an id that begins with the prefix: "COM/3" is logged, "XCOM/3" is not. Other
      // devices that are not USB devices are left out of the log.
      if (id.rfind(kComIdPrefix, 0) == 0) logger.Debug("  %s", id.c_str());
    }
  }
}

bool Daemon::IsUpgradeRequired() const { return upgradeRequired_; }

void Daemon::SetUpgradeRequired(bool required) { upgradeRequired_ = required; }

void Daemon::InstallSessionHost() {
  // Repeated calls keep the same host object, which the destructor compares with the installed
  // one.
  if (!host_) host_ = std::make_shared<SessionHost>(this);
  Session::Host::Set(host_);
}

std::string Daemon::LoginMarkerPath() {
  return (std::filesystem::path(Settings::Paths::GetData(true)) / kLoginMarkerName).string();
}

bool Daemon::AnyUserLoggedIn() {
  // Fresh records, not the cached ones: a record saved through another
  // holder (a session's own) is seen as stored.
  for (const std::string& key : Settings::UserDb::GetUserKeys()) {
    Settings::UserImpl user(key, std::string());
    if (!user.GetEmail().empty() && !user.GetIdent().empty()) return true;
  }
  return false;
}

// Writes the login state to a temporary file and renames it over the marker. Failures are logged
// and give false; the old marker then stays as it was.
bool Daemon::UpdateLoginMarker() {
  NX_LOGGER(kDaemonChannel);
  std::string path;
  try {
    path = LoginMarkerPath();
  } catch (const std::filesystem::filesystem_error& e) {
    logger.Error("Cannot prepare the login marker's folder: %s", e.what());
    return false;
  }
  Json::Value marker(Json::objectValue);
  marker[kLoginMarkerKey] = AnyUserLoggedIn();
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  const std::string text = Json::writeString(builder, marker) + "\n";

  // A reader sees the old marker or the new one, never a part.
  std::string temp = path + ".XXXXXX";
  // mkstemp replaces the X's in place, so temp holds the real name afterwards. The file lies
  // beside the marker because a rename is atomic only within one file system.
  const int fd = mkstemp(temp.data());
  if (fd < 0) {
    logger.Error("Cannot write the login marker '%s': %s", path.c_str(), std::strerror(errno));
    return false;
  }
  // mkstemp creates the file for its owner only, so the mode is widened first. The text is synced
  // before the rename, so that a crash does not leave the marker's name on an empty file.
  bool ok = fchmod(fd, kLoginMarkerMode) == 0 && WriteAll(fd, text) && fsync(fd) == 0;
  // close stands on the left so that it runs even after an earlier failure; otherwise the
  // descriptor would leak.
  ok = close(fd) == 0 && ok;
  if (ok && rename(temp.c_str(), path.c_str()) != 0) ok = false;
  if (!ok) {
    logger.Error("Cannot write the login marker '%s': %s", path.c_str(), std::strerror(errno));
    unlink(temp.c_str());
    return false;
  }
  return true;
}

}  // namespace nexalis
