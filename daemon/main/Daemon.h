// The process-wide daemon object: logging set-up, the start and stop of the
// daemon's services in a fixed order, one session per logged-in account, and
// the hand-over of new local control and RDP channel connections from the
// endpoints to the right session. It keeps the last list of local USB devices
// and passes every new list to all sessions, and it keeps the login marker:
// a world-readable file without secrets that tells the application whether a
// user of this computer is logged in, so no unprivileged program needs the
// (root-only) settings store for that.
//
// main calls Instance, Init and Start (on the loop "main") and, after a
// signal, Stop. Tests make daemon objects of their own with Options (shorter
// delays, test sessions, stand-in services) and drop them when done.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "common/core/Logging.h"
#include "common/devid/BaseDevice.h"
#include "common/json/Connection.h"
#include "common/settings/User.h"
#include "daemon/endpoints/ControlHost.h"
#include "daemon/session/Session.h"

namespace nexalis {

namespace RDP {
class Connection;
}

class Daemon {
 public:
  using RdpConnectionPtr = std::shared_ptr<RDP::Connection>;
  // Makes a running session for a user (Session::Create).
  using SessionFactory = std::function<Session::Ptr(Settings::User::Ptr user, Session::OnLogout onLogout)>;
  // One endpoint's setup with its callback bound: true when (host, port)
  // opened.
  using PortSetup = std::function<bool(const std::string& host, const std::string& port)>;

  // Log channels: the daemon's own, the USB link's and the driver's.
  static constexpr int kDaemonChannel = 0;
  static constexpr int kLinkChannel = 5;
  static constexpr int kDriverChannel = 6;
  static constexpr int kDefaultDaemonLevel = Core::Logging::kInfo;
  static constexpr int kDefaultLinkLevel = 0;
  static constexpr int kDriverLevel = Core::Logging::kVerbose;

  static constexpr const char* kLogFileName = "daemon.log";
  static constexpr int kLogFileMaxBytes = 10 << 20;  // bytes per file
  static constexpr int kLogFiles = 5;
  static constexpr const char* kSyslogIdent = "nexalisd";

  static constexpr int64_t kSessionStaggerMs = 1000;  // ms between scheduled session starts
  static constexpr int64_t kPortRetryMs = 1000;       // ms between tries of an endpoint's port
  // A port that cannot be opened is replaced by one drawn from
  // [kFallbackPortFirst, kFallbackPortFirst + kFallbackPortCount): never 0
  // (which would bind a port nobody was told of) nor a privileged one.
  static constexpr int kFallbackPortFirst = 10000;
  static constexpr int kFallbackPortCount = 30000;

  static constexpr const char* kDefaultRdpPort = "11250";

  // The login marker, in the machine-wide data directory:
  //   <root>/Library/Application Support/Tarvelon/LoginState.json
  // holding {"logged_in":true} or {"logged_in":false}; mode 0644, replaced
  // atomically (temporary file and rename).
  static constexpr const char* kLoginMarkerName = "LoginState.json";
  static constexpr const char* kLoginMarkerKey = "logged_in";

  // The services Start and Stop drive, in their order; tests replace them.
  struct Services {
    std::function<int()> usbDriverStartup;
    std::function<void()> usbDriverShutdown;
    std::function<int()> comDriverStartup;
    std::function<void()> sslInitialize;
    std::function<void()> sslCleanup;
    std::function<bool()> netInfoStartup;
    std::function<void()> netInfoShutdown;
    std::function<void(std::function<void(const Devices&)>)> usbNotificationsStartup;
    std::function<bool(const std::string&, const std::string&, Control::Host::IncommingControlCallback)> controlSetup;
    std::function<bool(const std::string&, const std::string&, Control::Host::IncommingRdpCallback)> rdpSetup;
    std::function<void()> endpointsCleanup;
  };
  // The process's real services.
  static Services DefaultServices();

  struct Options {
    int64_t sessionStaggerMs = kSessionStaggerMs;
    int64_t portRetryMs = kPortRetryMs;
    SessionFactory createSession;                   // empty: Session::Create
    std::function<int()> random;                    // empty: Core::Tools::Random
    Services services = DefaultServices();
    // Where Init attaches its writers (empty: Core::Logging::AddWriter,
    // which keeps them to the end of the process).
    std::function<void(Core::Logging::Writer* writer, int channel)> addWriter;
    // Where the system-log writer sends (priority, line) (empty: syslog).
    std::function<void(int priority, const std::string& line)> syslogSink;
  };

  // Passes error lines only to the system log, as "<function>: <message>"
  // with priority LOG_ERR; lines that format to nothing are dropped. Opens
  // the system log when made (when it writes there) and closes it when
  // destroyed.
  class SyslogWriter : public Core::Logging::Writer {
   public:
    using Sink = std::function<void(int priority, const std::string& line)>;
    // An empty sink writes to the system log.
    explicit SyslogWriter(Sink sink);
    ~SyslogWriter() override;
    void VLog(int level, const char* name, const char* format, va_list args) override;

   private:
    Sink sink_;
  };

  static Daemon& Instance();

  // A daemon object of its own (tests; the process uses Instance).
  explicit Daemon(Options options);
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  bool Init();
  bool Start();
  void Stop();

  unsigned StartSessions();
  Session::Ptr StartSession(Settings::User::Ptr user);
  Session::Ptr FindSession(const Settings::User::Ptr& user);
  // Ends every session for good: no session starts after it.
  void ClearSessions();
  bool SessionsClosed();
  void SessionLoggedOut(Settings::User::Ptr user, const std::string& reason,
                        const Session::RdpConnections& rdp);

  // Endpoint callbacks: each only posts its work to the loop "main".
  void ControlClientConnected(Settings::User::Ptr user, JSON::Connection::Ptr connection);
  void RdpChannelConnected(Settings::User::Ptr user, RdpConnectionPtr connection);
  void RdpChannelDisconnected(uint32_t id);

  // The USB device watcher's subscriber.
  void OnDevicesUpdated(const Devices& devices);

  bool IsUpgradeRequired() const;
  void SetUpgradeRequired(bool required);

  // Tries `setup` with (host, port) until it opens: a port that is not a
  // decimal number from 1 to 65535, or that cannot be opened, is replaced by
  // a fallback port drawn from `random`, with `retryMs` between tries.
  // Returns the port that opened, in canonical decimal.
  static std::string OpenPort(const std::string& host, std::string port, const PortSetup& setup,
                              const std::function<int()>& random, int64_t retryMs);
  // Logs a device list on channel 0 (Debug).
  static void LogDevices(const Devices& devices);
  // The login marker's path, and whether a stored user has an e-mail and an
  // identity (what the marker says).
  static std::string LoginMarkerPath();
  static bool AnyUserLoggedIn();
  // Rewrites the marker from the stored users; false when it could not be
  // written (logged).
  static bool UpdateLoginMarker();

  // Installs this daemon as the sessions' host (Session::Host::Set); the
  // destructor removes it again when it is still installed. Start does it.
  void InstallSessionHost();
  // RDP connections the daemon holds (tests).
  size_t RdpConnectionCount();

 private:
  class SessionHost;

  // Posts a task to "main" that runs only while the daemon exists.
  template <typename F>
  void PostMain(int64_t delayMs, F task);
  void StartSessionLater(Settings::User::Ptr user, int64_t delayMs);
  Session::OnLogout LogoutCallback();
  // Launches an RDP connection with the daemon's handlers.
  void LaunchRdp(const RdpConnectionPtr& connection);
  void HandleControlClient(const Settings::User::Ptr& user, const JSON::Connection::Ptr& connection);
  void HandleRdpChannel(const Settings::User::Ptr& user, const RdpConnectionPtr& connection);
  void HandleRdpDisconnected(uint32_t id);

  Options options_;
  std::atomic<bool> upgradeRequired_{false};

  std::mutex sessionsMutex_;                      // sessions_ and devices_
  std::map<std::string, Session::Ptr> sessions_;  // by account e-mail
  // Set once the sessions are cleared for the daemon's end: a start queued
  // on "main" before it (a control client's hand-over, a staggered start)
  // makes no session that would outlive the stop.
  bool sessionsClosed_ = false;
  Devices devices_;

  std::mutex rdpMutex_;  // rdp_
  std::map<uint32_t, RdpConnectionPtr> rdp_;

  std::shared_ptr<Session::Host> host_;
  // Tasks posted to "main" hold it weakly and do nothing once it is gone.
  std::shared_ptr<Daemon*> alive_;
};

}  // namespace nexalis
