// The daemon object. Sessions are real ones against the test master where the
// daemon's hand-over to a session is what is tested (staggered starts,
// control clients, logouts); recording sessions where only what the daemon
// passes them matters (device lists, RDP connections). The services Start and
// Stop drive are stand-ins that record their calls; the endpoints' setup is
// a stand-in that binds a real loopback port.
//
//   daemon --Session::Create--> session --TLS 127.0.0.1--> test master
//   control client (test) <--relay pair--> daemon end --hand-over--> session
#include "daemon/main/Daemon.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <json/reader.h>

#include <condition_variable>
#include <cstdarg>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/core/Tools.h"
#include "common/net/RelaySocket.h"
#include "common/rdp/Connection.h"
#include "common/settings/Global.h"
#include "common/settings/Paths.h"
#include "common/settings/UserDb.h"
#include "common/settings/UserImpl.h"
#include "daemon/session/SessionHost.h"
#include "daemon/usb/local/Notifications.h"
#include "daemon/usb/local/UsbVendors.h"
#include "platform/prefs/Preferences.h"
#include "tests/session/ControlClient.h"
#include "tests/support/Json.h"
#include "tests/support/LogCapture.h"
#include "tests/support/SessionTestbed.h"
#include "tests/support/TestRoot.h"
#include "usb/nuvo/proxy/Device.h"

namespace nexalis::Testing {
namespace {

// Waits (bounded) until the condition holds, letting "main" run between
// looks; for effects that end on another thread (a link's close).
template <typename Condition>
bool EventuallyOnMain(Condition condition) {
  const int64_t end = Core::Tools::SteadyTime() + std::chrono::duration_cast<std::chrono::milliseconds>(kWait).count();
  while (!condition()) {
    if (Core::Tools::SteadyTime() > end) return false;
    MainLoopThread::Drain();
    std::this_thread::yield();
  }
  return true;
}

void LogTo(Core::Logging::Writer& writer, int level, const char* name, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
void LogTo(Core::Logging::Writer& writer, int level, const char* name, const char* format, ...) {
  va_list args;
  va_start(args, format);
  writer.VLog(level, name, format, args);
  va_end(args);
}

Json::Value ReadJsonFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  Json::Value value;
  Json::Reader().parse(text.str(), value);
  return value;
}

// The login marker's "logged_in", or null when there is no readable marker.
Json::Value MarkerSays() { return ReadJsonFile(Daemon::LoginMarkerPath())[Daemon::kLoginMarkerKey]; }

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// A stored user record, optionally with an identity.
Settings::User::Ptr StoreUser(const std::string& key, const std::string& email, const std::string& ident) {
  auto user = std::make_shared<Settings::UserImpl>(key, email);
  user->SetIdent(ident);
  user->Save();
  return user;
}

// A far end of a local link as two relay transports: the daemon's side and
// the test's.
struct RelayLink {
  RelayLink() {
    far = Net::CreateRelayTransport("test:far", 0, nullptr);
    near = Net::CreateRelayTransport("test:daemon", 0, far->GetSocket());
  }
  IO::Transport::Ptr far;
  IO::Transport::Ptr near;
};

// ---------------------------------------------------------------------------
// With real sessions against the test master.

class DaemonSessionTest : public SessionTestbed {
 protected:
  static constexpr int64_t kStaggerMs = 400;

  void SetUp() override {
    SessionTestbed::SetUp();
    if (HasFatalFailure()) return;
    Daemon::Options options;
    options.sessionStaggerMs = kStaggerMs;
    options.createSession = [this](Settings::User::Ptr user, Session::OnLogout onLogout) -> Session::Ptr {
      auto session = SessionImpl::Create(std::move(user), std::move(onLogout), FastOptions());
      if (session) ++created_;
      return session;
    };
    daemon_ = std::make_unique<Daemon>(options);
    daemon_->InstallSessionHost();
  }

  void TearDown() override {
    if (daemon_) {
      daemon_->ClearSessions();
      MainLoopThread::Drain();
      daemon_.reset();
    }
    // Every session the daemon made is gone before the test ends.
    EXPECT_TRUE(LogCapture::Get().WaitFor("' destructed.", created_, kWait));
    SessionTestbed::TearDown();
  }

  std::unique_ptr<Daemon> daemon_;
  std::atomic<size_t> created_{0};
};

// Users are started in key order, one stagger apart; a user without an
// identity is neither started nor counted, so it delays nobody.
TEST_F(DaemonSessionTest, StoredUsersWithIdentitiesStartOneStaggerApart) {
  StoreUser("0-without-identity", "nobody@example.test", "");
  Computer first = AddComputer("ann@example.test");
  Computer second = AddComputer("bob@example.test");
  ASSERT_LT(first.user->GetKey(), second.user->GetKey());

  const int64_t started = Core::Tools::SteadyTime();
  EXPECT_EQ(daemon_->StartSessions(), 2u);
  // The first start was queued at once: it has run once "main" took what
  // was queued before.
  MainLoopThread::Drain();
  EXPECT_TRUE(daemon_->FindSession(first.user));
  if (Core::Tools::SteadyTime() - started < kStaggerMs) {
    EXPECT_FALSE(daemon_->FindSession(second.user));
  }

  ASSERT_TRUE(LogCapture::Get().WaitFor("Session 'bob@example.test' created.", 1, kWait));
  const auto secondCreated = LogCapture::Get().Find("Session 'bob@example.test' created.");
  EXPECT_GE(secondCreated.front().timeMs - started, kStaggerMs);
  EXPECT_TRUE(daemon_->FindSession(second.user));
  EXPECT_TRUE(LogCapture::Get().Find("nobody@example.test").empty());
  EXPECT_TRUE(WaitActivated("ann@example.test"));
  EXPECT_TRUE(WaitActivated("bob@example.test"));
  EXPECT_EQ(MarkerSays(), Json::Value(true));
}

// A control client of a user with an identity reaches that user's session
// (made on demand) and is served by its control server.
TEST_F(DaemonSessionTest, ControlClientReachesTheUsersSession) {
  Computer ann = AddComputer("ann@example.test");
  SessionControlClient client;
  daemon_->ControlClientConnected(ann.user, client.DaemonEnd());
  const Json::Value reply = client.Ask(ParseJson(R"({"cmd": "get_proxy_settings", "tag": "p1"})"));
  EXPECT_EQ(reply["err"].asString(), "OK");
  MainLoopThread::Drain();  // the hand-over's task has ended
  EXPECT_TRUE(daemon_->FindSession(ann.user));
  EXPECT_TRUE(LogCapture::Get().Contains("Control connection was added to Session 'ann@example.test'"));
  EXPECT_EQ(MarkerSays(), Json::Value(true));
}

// Once the sessions are cleared for the daemon's end, neither a control
// client handed over before it nor a queued start makes a session that would
// outlive the stop.
TEST_F(DaemonSessionTest, NoSessionStartsAfterTheSessionsAreCleared) {
  Computer ann = AddComputer("ann@example.test");
  daemon_->ClearSessions();
  EXPECT_EQ(daemon_->StartSession(ann.user), nullptr);
  SessionControlClient client;
  daemon_->ControlClientConnected(ann.user, client.DaemonEnd());
  MainLoopThread::Drain();  // the hand-over's task has ended
  EXPECT_FALSE(daemon_->FindSession(ann.user));
  EXPECT_EQ(created_, 0u);
  EXPECT_TRUE(client.WaitFailed());
  EXPECT_TRUE(LogCapture::Get().Contains("The daemon is stopping: control client of 'ann@example.test' closed"));
}

// A control client whose user has no identity gets no session: its link is
// closed.
TEST_F(DaemonSessionTest, ControlClientOfAUserWithoutIdentityIsClosed) {
  Settings::User::Ptr user = StoreUser(TestName(), "carol@example.test", "");
  RelayLink link;
  JSON::Connection::Ptr daemonEnd = JSON::Connection::Create(link.near, "Control", "daemon-test-");
  JSON::Connection::Ptr client = JSON::Connection::Create(link.far, "Daemon", "gui-test-");
  std::mutex mutex;
  std::condition_variable changed;
  bool failed = false;
  Core::WorkLoop::Ptr loop = Core::WorkLoop::Create("test:client");
  loop->Launch(1);
  client->Launch([](const std::string&, const std::string&, const Json::Value&) {},
                 [&](const std::error_code&) {
                   std::lock_guard<std::mutex> lock(mutex);
                   failed = true;
                   changed.notify_all();
                 },
                 loop);

  daemon_->ControlClientConnected(user, daemonEnd);
  daemonEnd.reset();
  {
    std::unique_lock<std::mutex> lock(mutex);
    EXPECT_TRUE(changed.wait_for(lock, kWait, [&] { return failed; }));
  }
  EXPECT_TRUE(LogCapture::Get().Contains("Unable to create Session 'carol@example.test'"));
  EXPECT_FALSE(daemon_->FindSession(user));
  client->Terminate();
  loop->Terminate(true);
}

// A session the master sends away: the daemon clears the user's identity,
// keeps the reason, drops the session and the marker says nobody is logged
// in.
TEST_F(DaemonSessionTest, LoggedOutSessionLosesItsIdentityAndLeaves) {
  Computer ann = AddComputer("ann@example.test");
  ASSERT_TRUE(daemon_->StartSession(ann.user));
  ASSERT_TRUE(WaitActivated("ann@example.test"));
  EXPECT_EQ(MarkerSays(), Json::Value(true));

  ASSERT_TRUE(master_->SendGoodbye(ann.nid, "maintenance"));
  ASSERT_TRUE(LogCapture::Get().WaitFor("Session and Identity 'ann@example.test' removed.", 1, kWait));
  MainLoopThread::Drain();  // the logout's handling (on "main") has ended
  EXPECT_FALSE(daemon_->FindSession(ann.user));
  Settings::UserDb::ForgetCachedUsers();
  Settings::User::Ptr stored = Settings::UserDb::GetUser(ann.user->GetKey(), std::string());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->GetIdent(), "");
  EXPECT_EQ(Settings::UserDb::TakeLogoutReason(ann.user->GetKey()), "maintenance");
  EXPECT_EQ(MarkerSays(), Json::Value(false));
}

// The sessions reach the daemon through the installed host: the upgrade
// flag is the daemon's.
TEST_F(DaemonSessionTest, SessionHostIsTheDaemon) {
  Session::Host::Get()->SetUpgradeRequired(true);
  EXPECT_TRUE(daemon_->IsUpgradeRequired());
  daemon_->SetUpgradeRequired(false);
  EXPECT_FALSE(Session::Host::Get()->IsUpgradeRequired());
}

// ---------------------------------------------------------------------------
// With recording sessions and stand-in services.

// What a recording session was given.
class RecordingSession : public Session, public std::enable_shared_from_this<RecordingSession> {
 public:
  explicit RecordingSession(Settings::User::Ptr user) : user_(std::move(user)) {}
  void Terminate() override {
    std::lock_guard<std::mutex> lock(mutex_);
    terminated_ = true;
  }
  Settings::User::Ptr GetUser() override { return user_; }
  void UpdateDevices(const Devices& devices) override {
    std::lock_guard<std::mutex> lock(mutex_);
    lists_.push_back(devices);
  }
  bool AddControlClient(JSON::Connection::Ptr) override { return true; }
  // Takes the connection over with handlers of its own, as a session does:
  // until it is terminated it reports a close to its host.
  bool AddRdpConnection(RdpConnection connection) override {
    const int id = connection->GetSessionId();
    std::weak_ptr<RecordingSession> self = weak_from_this();
    connection->Launch([](uint8_t, const std::vector<uint8_t>&) {}, [self, id](int) {
      auto session = self.lock();
      if (session && !session->Terminated()) Session::Host::Get()->RdpChannelDisconnected(id);
    });
    std::lock_guard<std::mutex> lock(mutex_);
    rdp_.push_back(std::move(connection));
    return true;
  }
  bool Terminated() {
    std::lock_guard<std::mutex> lock(mutex_);
    return terminated_;
  }
  std::vector<Devices> Lists() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lists_;
  }
  std::vector<RdpConnection> Rdp() {
    std::lock_guard<std::mutex> lock(mutex_);
    return rdp_;
  }

 private:
  Settings::User::Ptr user_;
  std::mutex mutex_;
  bool terminated_ = false;
  std::vector<Devices> lists_;
  std::vector<RdpConnection> rdp_;
};

// A USB device with the names and numbers a test gives it.
class NamedDevice : public USB::Device {
 public:
  static std::shared_ptr<NamedDevice> Create(const std::string& product, const std::string& vendor,
                                             uint16_t vendorId, uint32_t location) {
    auto device = std::shared_ptr<NamedDevice>(new NamedDevice());
    device->productName = product;
    device->vendorName = vendor;
    device->vendorId = vendorId;
    device->productId = 0x0001;
    device->locationSuffix = MakeLocationSuffix(location);
    return device;
  }
  USB::DeviceProxy::Ptr CreateDeviceProxy() override { return nullptr; }
  USB::HubProxy::Ptr CreateHubProxy() override { return nullptr; }
};

// An endpoint stand-in that opens a real listening socket on 127.0.0.1.
class LoopbackPorts {
 public:
  ~LoopbackPorts() {
    for (int fd : fds_) close(fd);
  }
  // Listens on the port; false when it cannot.
  bool Open(const std::string& port) {
    std::lock_guard<std::mutex> lock(mutex_);
    tried_.push_back(port);
    const int fd = Listen(static_cast<uint16_t>(std::stoi(port)));
    if (fd < 0) return false;
    fds_.push_back(fd);
    return true;
  }
  // A port taken by this object: a listening socket on a port the system chose.
  std::string Take() {
    const int fd = Listen(0);
    if (fd < 0) return std::string();
    std::lock_guard<std::mutex> lock(mutex_);
    fds_.push_back(fd);
    return std::to_string(BoundPort(fd));
  }
  // The port of the last socket opened by Open.
  std::string LastBound() {
    std::lock_guard<std::mutex> lock(mutex_);
    return fds_.empty() ? std::string() : std::to_string(BoundPort(fds_.back()));
  }
  std::vector<std::string> Tried() {
    std::lock_guard<std::mutex> lock(mutex_);
    return tried_;
  }

 private:
  static int Listen(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(fd, 1) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }
  static int BoundPort(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
  }

  std::mutex mutex_;
  std::vector<int> fds_;
  std::vector<std::string> tried_;
};

class DaemonTest : public Settings::Testing::TestRoot {
 protected:
  void SetUp() override {
    TestRoot::SetUp();
    LogCapture::Get().Clear();
    main_ = std::make_unique<MainLoopThread>();
  }

  void TearDown() override {
    daemon_.reset();
    main_.reset();
    Session::Host::Set(nullptr);
    TestRoot::TearDown();
  }

  // Stand-in services that record their calls (and the endpoint setups open
  // loopback ports).
  Daemon::Services RecordingServices() {
    Daemon::Services services;
    services.usbDriverStartup = [this] { return Called("usb-driver", usbDriverResult_); };
    services.usbDriverShutdown = [this] { Called("usb-driver-down"); };
    services.comDriverStartup = [this] { return Called("com-driver"); };
    services.sslInitialize = [this] { Called("ssl"); };
    services.sslCleanup = [this] { Called("ssl-down"); };
    services.netInfoStartup = [this] { return Called("net-info") == 0; };
    services.netInfoShutdown = [this] { Called("net-info-down"); };
    services.usbNotificationsStartup = [this](std::function<void(const Devices&)> subscriber) {
      Called("usb-notes");
      subscriber_ = std::move(subscriber);
    };
    services.controlSetup = [this](const std::string&, const std::string& port,
                                   Control::Host::IncommingControlCallback) {
      Called("control:" + port);
      return controlPorts_.Open(port);
    };
    services.rdpSetup = [this](const std::string&, const std::string& port, Control::Host::IncommingRdpCallback) {
      Called("rdp:" + port);
      return rdpPorts_.Open(port);
    };
    services.endpointsCleanup = [this] { Called("endpoints-down"); };
    return services;
  }

  Daemon::Options RecordingOptions() {
    Daemon::Options options;
    options.services = RecordingServices();
    options.portRetryMs = 1;
    options.sessionStaggerMs = 1;
    options.createSession = [this](Settings::User::Ptr user, Session::OnLogout) -> Session::Ptr {
      auto session = std::make_shared<RecordingSession>(user);
      std::lock_guard<std::mutex> lock(mutex_);
      sessions_.push_back(session);
      return session;
    };
    return options;
  }

  int Called(const std::string& what, int result = 0) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(what);
    return result;
  }
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }

  // Start runs on "main", as the process runs it.
  bool StartOnMain() {
    bool started = false;
    Core::WorkLoop::GetMain()->PerformSync([&] { started = daemon_->Start(); });
    return started;
  }

  std::unique_ptr<MainLoopThread> main_;
  std::unique_ptr<Daemon> daemon_;
  std::mutex mutex_;
  std::vector<std::string> calls_;
  std::vector<std::shared_ptr<RecordingSession>> sessions_;
  std::function<void(const Devices&)> subscriber_;
  int usbDriverResult_ = 0;
  LoopbackPorts controlPorts_;
  LoopbackPorts rdpPorts_;
};

// Start drives the services in their order, the drivers only when the
// daemon runs with its modules; a driver that fails stops the start there.
TEST_F(DaemonTest, StartRunsTheServicesInOrder) {
  struct Case {
    const char* moduless;  // nullptr: not set
    int usbDriverResult;
    bool started;
    std::vector<std::string> calls;  // up to the endpoints
  };
  const std::vector<Case> cases = {
      {nullptr, 0, true, {"usb-driver", "com-driver", "ssl", "net-info", "usb-notes"}},
      {"1", 0, true, {"ssl", "net-info", "usb-notes"}},
      {"0", 5, false, {"usb-driver"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.moduless ? c.moduless : "unset");
    LogCapture::Get().Clear();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      calls_.clear();
    }
    Settings::Global::Set("moduless", c.moduless ? c.moduless : "0", true);
    usbDriverResult_ = c.usbDriverResult;
    daemon_ = std::make_unique<Daemon>(RecordingOptions());
    EXPECT_EQ(StartOnMain(), c.started);
    // The services, then the control endpoint's tries, then the RDP
    // endpoint's (a port taken on this machine adds tries).
    std::vector<std::string> calls = Calls();
    if (c.started) {
      ASSERT_GE(calls.size(), c.calls.size() + 2);
      std::string order;
      for (size_t i = c.calls.size(); i < calls.size(); ++i) order += calls[i].substr(0, calls[i].find(':')) + " ";
      EXPECT_TRUE(std::regex_match(order, std::regex("(control )+(rdp )+"))) << order;
      calls.resize(c.calls.size());
    }
    EXPECT_EQ(calls, c.calls);
    const bool withModules = c.moduless == nullptr || std::string(c.moduless) == "0";
    EXPECT_EQ(!LogCapture::Get().Find("USB::Driver").empty(), withModules);
    EXPECT_EQ(!LogCapture::Get().Find("COM::Driver").empty(), withModules && c.started);
    if (!c.started) {
      EXPECT_TRUE(LogCapture::Get().Contains("Failed to launch USB::Driver: 5"));
    }
    daemon_.reset();
  }
}

TEST_F(DaemonTest, StopEndsTheServicesInOrder) {
  StoreUser(TestName(), "ann@example.test", "identity");
  Settings::Global::Set("moduless", "1", true);
  daemon_ = std::make_unique<Daemon>(RecordingOptions());
  ASSERT_TRUE(StartOnMain());
  ASSERT_TRUE(EventuallyOnMain([&] { return daemon_->FindSession(Settings::UserDb::GetUser(TestName(), "")); }));
  {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.clear();
  }
  Core::WorkLoop::GetMain()->PerformSync([&] { daemon_->Stop(); });
  EXPECT_EQ(Calls(), (std::vector<std::string>{"endpoints-down", "usb-driver-down", "net-info-down", "ssl-down"}));
  EXPECT_FALSE(daemon_->FindSession(Settings::UserDb::GetUser(TestName(), "")));
}

// The endpoint ports: a taken port is replaced by a fallback port (never 0,
// also for a draw that the plain modulo would turn into 0), and the port
// written back is the one the endpoint bound. A port setting that is no port
// number is replaced at once.
TEST_F(DaemonTest, TakenPortIsReplacedAndThePortThatOpenedIsWrittenBack) {
  struct Case {
    const char* name;
    bool takeGuiPort;       // the control port is taken by another socket
    const char* guiPort;    // the setting, when not taking it
  };
  const std::vector<Case> cases = {
      {"taken", true, nullptr},
      {"zero", false, "0"},
      {"name", false, "http"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture::Get().Clear();
    LoopbackPorts other;
    const std::string configured = c.takeGuiPort ? other.Take() : c.guiPort;
    ASSERT_FALSE(configured.empty());
    Settings::Global::Set("moduless", "1", true);
    Settings::Global::Set("gui_port", configured, true);
    Settings::Global::Set("rdp_port", "0", true);
    Daemon::Options options = RecordingOptions();
    // 30000 is the draw for which (r + 10000) % 40000 gives port 0; then
    // draws of the real generator.
    auto draws = std::make_shared<std::deque<int>>(std::deque<int>{30000, 30000});
    options.random = [draws] {
      if (draws->empty()) return Core::Tools::Random();
      const int r = draws->front();
      draws->pop_front();
      return r;
    };
    daemon_ = std::make_unique<Daemon>(options);
    ASSERT_TRUE(StartOnMain());

    const std::string gui = Settings::Global::Get("gui_port", "", true);
    const std::string rdp = Settings::Global::Get("rdp_port", "", true);
    EXPECT_EQ(gui, controlPorts_.LastBound());
    EXPECT_EQ(rdp, rdpPorts_.LastBound());
    for (const std::string& port : controlPorts_.Tried()) EXPECT_NE(port, "0");
    EXPECT_NE(gui, configured);
    for (const std::string& port : rdpPorts_.Tried()) EXPECT_NE(port, "0");
    if (c.takeGuiPort) {
      EXPECT_FALSE(LogCapture::Get().Find("Gonna retry launching Control::Host at 127.0.0.1:").empty());
    }
    EXPECT_TRUE(LogCapture::Get().Contains("Control::Host successfully launched at 127.0.0.1:" + gui + "."));
    daemon_.reset();
  }
}

// A port stored as a number (an administrator's edit) is that port.
TEST_F(DaemonTest, PortStoredAsANumberIsUsed) {
  std::string port;
  {
    LoopbackPorts once;  // a port the system handed out, free again
    port = once.Take();
  }
  ASSERT_FALSE(port.empty());
  const std::string domain = Settings::Global::GetDomain();
  const auto scope = nxplatform::Preferences::Scope::kAnyUser;
  ASSERT_TRUE(nxplatform::Preferences::SetValue("gui_port", Json::Value(std::stoi(port)), domain, scope));
  ASSERT_TRUE(nxplatform::Preferences::Synchronize(domain, scope));
  Settings::Global::Set("moduless", "1", true);
  daemon_ = std::make_unique<Daemon>(RecordingOptions());
  ASSERT_TRUE(StartOnMain());
  ASSERT_FALSE(controlPorts_.Tried().empty());
  EXPECT_EQ(controlPorts_.Tried().front(), port);
}

// OpenPort keeps trying a port that will not open, each time with a new
// fallback port in range.
TEST_F(DaemonTest, PortLoopRetriesUntilAPortOpens) {
  std::vector<std::string> tried;
  int draw = 0;
  const std::string opened = Daemon::OpenPort(
      "127.0.0.1", "11239",
      [&](const std::string&, const std::string& port) {
        tried.push_back(port);
        return tried.size() == 4;
      },
      [&] { return draw++ * Daemon::kFallbackPortCount; }, 0);
  ASSERT_EQ(tried.size(), 4u);
  EXPECT_EQ(tried.front(), "11239");
  EXPECT_EQ(opened, tried.back());
  for (size_t i = 1; i < tried.size(); ++i) {
    const int port = std::stoi(tried[i]);
    EXPECT_GE(port, Daemon::kFallbackPortFirst);
    EXPECT_LT(port, Daemon::kFallbackPortFirst + Daemon::kFallbackPortCount);
  }
  EXPECT_EQ(LogCapture::Get().Find("Gonna retry launching Control::Host at 127.0.0.1:").size(), 3u);
}

// The settings store stays private while the daemon writes to it, and the
// login marker beside the data is readable by all and holds no secret.
TEST_F(DaemonTest, StoreStaysPrivateAndTheMarkerIsPublic) {
  StoreUser(TestName(), "ann@example.test", "-----BEGIN PRIVATE KEY-----secret");
  Settings::Global::Set("moduless", "1", true);
  daemon_ = std::make_unique<Daemon>(RecordingOptions());
  ASSERT_TRUE(StartOnMain());
  MainLoopThread::Drain();  // the session start Start queued has run
  const std::string store =
      nxplatform::Preferences::StorePath(Settings::Global::GetDomain(), nxplatform::Preferences::Scope::kAnyUser);
  EXPECT_EQ(ModeOf(store), 0600u);
  const std::string marker = Daemon::LoginMarkerPath();
  EXPECT_EQ(ModeOf(marker), 0644u);
  std::ifstream in(marker);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "{\"logged_in\":true}\n");
  // No temporary file is left beside it.
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(marker).parent_path())) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(Daemon::kLoginMarkerName, 0) == 0) {
      ++files;
      EXPECT_EQ(name, Daemon::kLoginMarkerName);
    }
  }
  EXPECT_EQ(files, 1u);
}

// Every device list goes to every session (an empty one too), and a session
// made later gets the last list.
TEST_F(DaemonTest, DeviceListsReachEverySession) {
  daemon_ = std::make_unique<Daemon>(RecordingOptions());
  auto ann = StoreUser("a", "ann@example.test", "identity");
  auto bob = StoreUser("b", "bob@example.test", "identity");
  ASSERT_TRUE(daemon_->StartSession(ann));
  ASSERT_TRUE(daemon_->StartSession(bob));
  auto device = NamedDevice::Create("Widget", "", 0x1234, 0x14100000);
  const Devices list{{device->GetDevId(), device}};
  daemon_->OnDevicesUpdated(list);
  daemon_->OnDevicesUpdated(Devices());
  ASSERT_EQ(sessions_.size(), 2u);
  for (const auto& session : sessions_) {
    const std::vector<Devices> lists = session->Lists();
    ASSERT_EQ(lists.size(), 2u);
    EXPECT_EQ(lists[0], list);
    EXPECT_TRUE(lists[1].empty());
  }
  EXPECT_TRUE(LogCapture::Get().Contains("Looks like there are no USB devices attached"));

  daemon_->OnDevicesUpdated(list);
  auto carol = StoreUser("c", "carol@example.test", "identity");
  ASSERT_TRUE(daemon_->StartSession(carol));
  ASSERT_EQ(sessions_.size(), 3u);
  EXPECT_EQ(sessions_.back()->Lists(), std::vector<Devices>{list});
}

// Start subscribes the daemon to the real device watcher: its first list
// (no devices here) is logged.
TEST_F(DaemonTest, StartSubscribesToTheDeviceWatcher) {
  USB::Notifications::Reset();
  const USB::Notifications::Timing timing = USB::Notifications::SetTiming({std::chrono::milliseconds(5),
                                                                           std::chrono::milliseconds(20)});
  Settings::Global::Set("moduless", "1", true);
  Daemon::Options options = RecordingOptions();
  options.services.usbNotificationsStartup = Daemon::DefaultServices().usbNotificationsStartup;
  daemon_ = std::make_unique<Daemon>(options);
  ASSERT_TRUE(StartOnMain());
  EXPECT_TRUE(LogCapture::Get().WaitFor("Looks like there are no USB devices attached", 1, kWait));
  // The watcher forgets the daemon's subscriber before the daemon goes.
  USB::Notifications::Reset();
  USB::Notifications::SetTiming(timing);
  daemon_.reset();
}

// A device shows its product name, else its vendor name, else the built-in
// vendor table's name for its vendor id.
TEST_F(DaemonTest, DeviceListNamesEachDevice) {
  struct Case {
    const char* product;
    const char* vendor;
    uint16_t vendorId;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"Widget", "Acme", 0x046d, "Widget"},
      {"", "Acme", 0x046d, "Acme"},
      {"", "", 0x046d, USB::UsbVendorName(0x046d)},
      {"", "", 0, ""},
  };
  ASSERT_FALSE(USB::UsbVendorName(0x046d).empty());
  uint32_t location = 0x14100000;
  for (const Case& c : cases) {
    LogCapture::Get().Clear();
    auto device = NamedDevice::Create(c.product, c.vendor, c.vendorId, location++);
    Daemon::LogDevices(Devices{{device->GetDevId(), device}});
    EXPECT_TRUE(LogCapture::Get().Contains("USB devices:"));
    EXPECT_TRUE(LogCapture::Get().Contains("  " + c.shown + " (" + device->GetDevId() + ")")) << c.shown;
  }
}

// RDP channel connections: the first of an id stays in the daemon's care
// and goes to the user's session; a second with the same id is dropped;
// one whose peer closes leaves the daemon's map.
TEST_F(DaemonTest, SecondRdpConnectionWithTheSameIdIsDropped) {
  daemon_ = std::make_unique<Daemon>(RecordingOptions());
  daemon_->InstallSessionHost();
  auto ann = StoreUser("ann", "ann@example.test", "identity");
  ASSERT_TRUE(daemon_->StartSession(ann));
  RelayLink first;
  RelayLink second;
  auto kept = RDP::Connection::Create(first.near, 0, "ann", false);
  daemon_->RdpChannelConnected(ann, kept);
  daemon_->RdpChannelConnected(ann, RDP::Connection::Create(second.near, 0, "ann", false));
  MainLoopThread::Drain();
  EXPECT_TRUE(LogCapture::Get().Contains("RDP connection 0 already exists"));
  EXPECT_TRUE(LogCapture::Get().Contains("RDP connection was added to ann's Session"));
  EXPECT_EQ(daemon_->RdpConnectionCount(), 1u);
  ASSERT_EQ(sessions_.size(), 1u);
  ASSERT_EQ(sessions_[0]->Rdp().size(), 1u);
  EXPECT_EQ(sessions_[0]->Rdp()[0], kept);
  // The dropped connection's link is closed.
  char byte = 0;
  int error = 0;
  EXPECT_LE(second.far->GetSocket()->Read(&byte, 1, &error), 0);

  first.far->GetSocket()->Close();
  EXPECT_TRUE(EventuallyOnMain([&] { return daemon_->RdpConnectionCount() == 0; }));
}

// A connection without a session stays in the daemon's care, and a session
// started later for its user takes it up.
TEST_F(DaemonTest, RdpConnectionWithoutSessionWaitsForOne) {
  daemon_ = std::make_unique<Daemon>(RecordingOptions());
  auto ann = StoreUser("ann", "ann@example.test", "identity");
  RelayLink link;
  auto connection = RDP::Connection::Create(link.near, 0, "ann", false);
  daemon_->RdpChannelConnected(ann, connection);
  MainLoopThread::Drain();
  EXPECT_TRUE(LogCapture::Get().Contains("Unable to find Session for 'ann'"));
  EXPECT_EQ(daemon_->RdpConnectionCount(), 1u);
  ASSERT_TRUE(daemon_->StartSession(ann));
  ASSERT_EQ(sessions_.size(), 1u);
  EXPECT_EQ(sessions_[0]->Rdp(), std::vector<Session::RdpConnection>{connection});
}

// A session that logs out hands its RDP connections back: they stay open in
// the daemon's care, and leave it when their peer closes them.
TEST_F(DaemonTest, LoggedOutSessionHandsItsRdpConnectionsBack) {
  daemon_ = std::make_unique<Daemon>(RecordingOptions());
  daemon_->InstallSessionHost();
  auto ann = StoreUser("ann", "ann@example.test", "identity");
  ASSERT_TRUE(daemon_->StartSession(ann));
  RelayLink link;
  auto connection = RDP::Connection::Create(link.near, 0, "ann", false);
  daemon_->RdpChannelConnected(ann, connection);
  MainLoopThread::Drain();
  ASSERT_EQ(sessions_.size(), 1u);
  ASSERT_EQ(sessions_[0]->Rdp().size(), 1u);

  Core::WorkLoop::GetMain()->PerformSync(
      [&] { daemon_->SessionLoggedOut(ann, "bye", Session::RdpConnections{connection}); });
  EXPECT_FALSE(daemon_->FindSession(ann));
  EXPECT_EQ(daemon_->RdpConnectionCount(), 1u);
  link.far->GetSocket()->Close();
  EXPECT_TRUE(EventuallyOnMain([&] { return daemon_->RdpConnectionCount() == 0; }));
}

// Init: levels from the settings, the writers on their channels, the log
// file under the log directory, the system log for errors only.
// Mended: "loud" as the daemon's log level read as 0 and turned its log off.
// The default level is used, and once the writers are there a line says why.
TEST_F(DaemonTest, InitFallsBackFromLevelsOfTheWrongTypeWithALogLine) {
  Settings::Global::Set("daemon_log_level", "loud", true);
  Settings::Global::Set("nuvolink_log_level", "quiet", true);
  Settings::Global::Set("daemon_log_stderr", "no", true);
  std::vector<std::pair<Core::Logging::Writer*, int>> added;
  Daemon::Options options = RecordingOptions();
  options.addWriter = [&](Core::Logging::Writer* writer, int channel) { added.emplace_back(writer, channel); };
  options.syslogSink = [](int, const std::string&) {};
  daemon_ = std::make_unique<Daemon>(options);
  LogCapture::Get().Clear();
  EXPECT_TRUE(daemon_->Init());
  EXPECT_EQ(Core::Logging::GetLevel(0), 3);
  EXPECT_EQ(Core::Logging::GetLevel(5), 0);
  EXPECT_TRUE(LogCapture::Get().Contains("Setting \"daemon_log_level\" holds \"loud\", not a number: the default 3 is used"));
  EXPECT_TRUE(LogCapture::Get().Contains("Setting \"nuvolink_log_level\" holds \"quiet\", not a number: the default 0 is used"));
  EXPECT_TRUE(LogCapture::Get().Contains("Setting \"daemon_log_stderr\" holds \"no\", not a number: the default 0 is used"));
  for (const auto& [writer, channel] : added) {
    if (channel == 0 && writer != Core::Logging::GetStderrWriter()) delete writer;
  }
}

TEST_F(DaemonTest, InitSetsLevelsAndWriters) {
  Settings::Global::Set("daemon_log_level", "4", true);
  Settings::Global::Set("nuvolink_log_level", "2", true);
  Settings::Global::Set("daemon_log_stderr", "1", true);
  std::vector<std::pair<Core::Logging::Writer*, int>> added;
  std::vector<std::pair<int, std::string>> syslogged;
  Daemon::Options options = RecordingOptions();
  options.addWriter = [&](Core::Logging::Writer* writer, int channel) { added.emplace_back(writer, channel); };
  options.syslogSink = [&](int priority, const std::string& line) { syslogged.emplace_back(priority, line); };
  daemon_ = std::make_unique<Daemon>(options);
  EXPECT_TRUE(daemon_->Init());

  EXPECT_EQ(Core::Logging::GetLevel(0), 4);
  EXPECT_EQ(Core::Logging::GetLevel(5), 2);
  EXPECT_EQ(Core::Logging::GetLevel(6), 5);

  std::map<int, std::set<Core::Logging::Writer*>> byChannel;
  Core::Logging::RotatingFileWriter* file = nullptr;
  Daemon::SyslogWriter* system = nullptr;
  for (const auto& [writer, channel] : added) {
    byChannel[channel].insert(writer);
    if (auto* rotating = dynamic_cast<Core::Logging::RotatingFileWriter*>(writer)) file = rotating;
    if (auto* sys = dynamic_cast<Daemon::SyslogWriter*>(writer)) system = sys;
  }
  ASSERT_NE(file, nullptr);
  ASSERT_NE(system, nullptr);
  Core::Logging::Writer* stderrWriter = Core::Logging::GetStderrWriter();
  EXPECT_EQ(byChannel[0], (std::set<Core::Logging::Writer*>{stderrWriter, file, system}));
  EXPECT_EQ(byChannel[5], (std::set<Core::Logging::Writer*>{stderrWriter, file}));
  EXPECT_EQ(byChannel[6], (std::set<Core::Logging::Writer*>{stderrWriter, file}));
  EXPECT_EQ(file->GetFullPath(), std::filesystem::path(Settings::Paths::GetLogs(geteuid() == 0)) / "daemon.log");

  struct Line {
    int level;
    const char* text;
  };
  for (const Line& line : {Line{1, "broken"}, Line{2, "warned"}, Line{3, "told"}, Line{1, ""}}) {
    LogTo(*system, line.level, "Daemon::Start", "%s", line.text);
  }
  EXPECT_EQ(syslogged, (std::vector<std::pair<int, std::string>>{{LOG_ERR, "Daemon::Start: broken"}}));

  delete file;
  delete system;
}

}  // namespace
}  // namespace nexalis::Testing
