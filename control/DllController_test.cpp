// The controller against a scripted daemon over real loopback TLS: the pipe
// and its states with their log lines, the trust check of the endpoint,
// silence detection, a daemon restart, and what the daemon's notifications
// become in the model and the events. Intervals are shortened; every wait
// is for a log line, a message or a state, bounded so that a fault fails
// the test instead of hanging it.
#include "control/DllController.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/settings/Global.h"
#include "control/CommandManager.h"
#include "control/DllModel.h"
#include "control/JsonValueText.h"
#include "tests/support/ControlDaemonDouble.h"
#include "tests/support/EventsQueueDoubles.h"
#include "tests/support/Eventually.h"
#include "tests/support/Json.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ScriptedServer.h"
#include "tests/support/TestRoot.h"

namespace nexalis::control {
namespace {

using Testing::ControlDaemonDouble;
using Testing::Eventually;
using Testing::LogCapture;
using Testing::ParseJson;

constexpr uid_t kNobody = 65534;

// A request of the test's own that completes a pending operation: its
// time-out (or a clearing) marks the operation timed out.
class PendingProbe : public CCommandWithManager {
 public:
  PendingProbe(CCommandManager* manager, CDllController* controller, uint32_t id)
      : CCommandWithManager(manager), controller_(controller), id_(id) {}
  Json::Value ComposeCommand(const std::string& tag) override {
    Json::Value message(Json::objectValue);
    message["cmd"] = "probe";
    message["tag"] = tag;
    return message;
  }
  void OnTimeout() override { controller_->SetCmdTimeout(id_); }

 private:
  CDllController* controller_;
  uint32_t id_;
};

// A loopback listener owned by another user: a child process that takes
// uid 65534 before it makes its socket, listens, and waits until the test
// ends it. Connections to it complete in the kernel; it accepts them only
// when made to, once the client looked at them in its queue.
class ForeignListener {
 public:
  // With `accepts`, the listener takes its connections once Accept() is
  // called: late, after the client looked at them in the queue.
  explicit ForeignListener(bool accepts = false) {
    int ports[2];
    int hold[2];
    if (pipe2(ports, O_CLOEXEC) != 0 || pipe2(hold, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      // Only system calls in the child of a threaded process.
      close(ports[0]);
      close(hold[1]);
      if (syscall(SYS_setgid, kNobody) != 0 || syscall(SYS_setuid, kNobody) != 0) _exit(1);
      const int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in address {};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t length = sizeof(address);
      if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(fd, 16) != 0 ||
          getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        _exit(1);
      }
      const uint16_t port = ntohs(address.sin_port);
      if (write(ports[1], &port, sizeof(port)) != sizeof(port)) _exit(1);
      // Until the hold pipe closes; a byte on it starts the accepting.
      bool accepting = false;
      for (;;) {
        pollfd waits[2] = {{hold[0], POLLIN, 0}, {fd, static_cast<short>(accepting ? POLLIN : 0), 0}};
        if (poll(waits, 2, -1) < 0) continue;
        if (waits[0].revents != 0) {
          char byte;
          if (read(hold[0], &byte, 1) <= 0) _exit(0);
          accepting = accepts;
        }
        if (accepting && (waits[1].revents & POLLIN) != 0) {
          const int taken = accept(fd, nullptr, nullptr);
          if (taken >= 0) close(taken);
        }
      }
    }
    close(ports[1]);
    close(hold[0]);
    hold_ = hold[1];
    uint16_t port = 0;
    if (pid_ > 0 && read(ports[0], &port, sizeof(port)) == sizeof(port)) port_ = port;
    close(ports[0]);
  }
  ~ForeignListener() {
    if (hold_ >= 0) close(hold_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  int Port() const { return port_; }
  // From now on the listener takes its connections (with `accepts`).
  void Accept() {
    if (hold_ >= 0) (void)!write(hold_, "a", 1);
  }

 private:
  pid_t pid_ = -1;
  int hold_ = -1;
  int port_ = 0;
};

class DllControllerTest : public Settings::Testing::TestRoot {
 protected:
  void SetUp() override {
    TestRoot::SetUp();
    log_ = &LogCapture::Get(0);
  }
  void TearDown() override {
    if (controller_) controller_->Stop();
    controller_.reset();
    daemon_.reset();
    TestRoot::TearDown();
  }

  static CDllController::Options ShortIntervals() {
    CDllController::Options options;
    options.pipe_timer_ms = 10;
    options.local_list_timeout_ms = 200;
    options.deferred_local_list_ms = 20;
    // A new second at every request: the local-list throttle never defers
    // (its own test runs on a test clock).
    options.clock = [second = std::make_shared<std::atomic<int64_t>>(0)] { return ++*second; };
    return options;
  }

  static void PointAt(const std::string& host, const std::string& port) {
    Settings::Global::Set("gui_host", host, true);
    Settings::Global::Set("gui_port", port, true);
  }

  ControlDaemonDouble& StartDaemon() {
    daemon_ = std::make_unique<ControlDaemonDouble>();
    EXPECT_TRUE(daemon_->Start());
    PointAt("127.0.0.1", daemon_->PortText());
    return *daemon_;
  }

  void StartController(const CDllController::Options& options = ShortIntervals()) {
    controller_ = CDllController::Create(options);
    model_ = CDllModel::Create();
    controller_->SetModel(model_);
    controller_->EnableEventsQueue(true);
    controller_->Start();
  }

  bool WaitForState(int32_t state) {
    return Eventually([&] { return controller_->GetPipeState() == state; });
  }

  // Connected: the daemon was asked for its proxy settings, the state is 3.
  void ExpectConnected(size_t from = 0) {
    EXPECT_FALSE(daemon_->WaitForRequest("get_proxy_settings", from).isNull());
    EXPECT_TRUE(WaitForState(CDllController::EPS_connected));
  }

  std::string PipeStatus() { return model_->GetDaemonStatusAsJsonValue()["pipe"].asString(); }

  // The texts of the state lines logged so far, in order.
  std::vector<std::string> StateLines() {
    std::vector<std::string> lines;
    for (const LogCapture::Line& line : log_->Lines()) {
      if (line.text.find(" -> ") != std::string::npos || line.text.rfind("default (", 0) == 0) {
        lines.push_back(line.text);
      }
    }
    return lines;
  }

  LogCapture* log_ = nullptr;
  std::unique_ptr<ControlDaemonDouble> daemon_;
  CDllController::Ptr controller_;
  CDllModel::Ptr model_;
};

TEST_F(DllControllerTest, NoDaemonStepsToStillNotConnectedAndChecksAgain) {
  PointAt("127.0.0.1", std::to_string(Testing::ClosedPort()));
  StartController();
  // The first check runs on the caller's thread.
  EXPECT_TRUE(log_->Contains("EPS_not_connected -> EPS_still_not_connected"));
  EXPECT_EQ(controller_->GetPipeState(), CDllController::EPS_still_not_connected);
  EXPECT_EQ(PipeStatus(), "disconnected");
  EXPECT_TRUE(log_->WaitFor("default (1)", 2));
  Json::Value settings;
  EXPECT_FALSE(controller_->GetProxySettingsSync(settings, 1));
}

// The pipe timer on a test clock: a check at the start, one on the first
// tick, then on every 3rd tick while the daemon is down.
TEST_F(DllControllerTest, PipeTimerChecksOnTheFirstTickThenEveryThirdWhileDown) {
  PointAt("127.0.0.1", std::to_string(Testing::ClosedPort()));
  auto timer = std::make_shared<Testing::ManualTimer>();
  CDllController::Options options = ShortIntervals();
  options.scheduler = timer;
  options.pipe_timer_ms = CDllController::kPipeTimerMs;
  StartController(options);
  auto checks = [&] { return log_->Find("No connection to service(daemon).").size(); };
  EXPECT_EQ(checks(), 1u);
  const size_t expected[] = {2, 2, 2, 3, 3, 3, 4, 4, 4, 5};  // after each 200 ms tick
  for (size_t tick = 0; tick < std::size(expected); ++tick) {
    timer->Advance(CDllController::kPipeTimerMs);
    EXPECT_EQ(checks(), expected[tick]) << "tick " << tick + 1;
  }
  controller_->Stop();
  timer->Advance(10 * CDllController::kPipeTimerMs);
  EXPECT_EQ(checks(), 5u);
}

TEST_F(DllControllerTest, StartNeedsAModelAndRunsOnce) {
  PointAt("127.0.0.1", std::to_string(Testing::ClosedPort()));
  controller_ = CDllController::Create(ShortIntervals());
  controller_->Start();
  EXPECT_FALSE(controller_->IsStarted());
  EXPECT_FALSE(log_->Contains("EPS_not_connected -> EPS_still_not_connected"));
  model_ = CDllModel::Create();
  controller_->SetModel(model_);
  controller_->Start();
  EXPECT_TRUE(controller_->IsStarted());
  CCommandManager::Ptr manager = controller_->GetCommandManager();
  controller_->Start();
  EXPECT_EQ(controller_->GetCommandManager(), manager);
}

// "gui_host" may name the endpoint's wildcard address; the library reaches
// it on loopback.
TEST_F(DllControllerTest, ConnectsToTheSettingsEndpointAndReadsTheProxySettings) {
  for (const char* host : {"127.0.0.1", "0.0.0.0", "::0"}) {
    SCOPED_TRACE(host);
    StartDaemon();
    PointAt(host, daemon_->PortText());
    StartController();
    ExpectConnected();
    EXPECT_EQ(PipeStatus(), "connected");
    Json::Value settings;
    ASSERT_TRUE(controller_->GetProxySettingsSync(settings, 20000));
    EXPECT_EQ(settings["proxy_settings"]["proxy_host"], "proxy.example") << JSON::ValueToString(settings);
    EXPECT_EQ(settings["proxy_settings"]["proxy_type"], "http") << JSON::ValueToString(settings);
    controller_->Stop();
    controller_.reset();
    daemon_.reset();
  }
}

// Before "node_info" the node id part of a tag is empty; after it every
// tag carries the node id. The daemon's notifications are answered "OK"
// under their own tags.
TEST_F(DllControllerTest, TagsBeforeAndAfterNodeInfoOverThePipe) {
  StartDaemon();
  StartController();
  const Json::Value proxy = daemon_->WaitForRequest("get_proxy_settings");
  EXPECT_EQ(ControlDaemonDouble::Word(proxy, "tag").rfind("gui--", 0), 0u) << proxy["tag"];

  const size_t from = daemon_->ReceivedCount();
  ASSERT_TRUE(daemon_->Push(ParseJson(R"({"cmd":"node_info","tag":"daemon-7","nid":"100","name":"double",
                                          "email":"a@example.com","server":"5.1"})")));
  EXPECT_FALSE(daemon_->WaitForAnswer("daemon-7", from).isNull());
  const Json::Value list = daemon_->WaitForRequest("get_local_list_dev", from);
  EXPECT_EQ(ControlDaemonDouble::Word(list, "tag").rfind("gui-100-", 0), 0u) << list["tag"];
  EXPECT_TRUE(Eventually([&] { return !model_->GetNodeTreeAsJsonValue("100").empty(); }));
  EXPECT_EQ(model_->GetLocalCompName(), "double");
}

// The daemon stops answering: "get_local_list_dev" unanswered for its
// time-out turns the pipe broken (state 6); the next answer of any command
// turns it back (state 3) and asks for the local list again.
TEST_F(DllControllerTest, SilentDaemonBreaksThePipeUntilItAnswersAgain) {
  StartDaemon();
  daemon_->SetScript([](ControlDaemonDouble& daemon, const Json::Value& message) {
    if (!message.isMember("err") && ControlDaemonDouble::Word(message, "cmd") == "get_proxy_settings") {
      daemon.Answer(message, daemon.ProxySettings());
    }
  });
  StartController();
  ExpectConnected();
  const size_t from = daemon_->ReceivedCount();
  ASSERT_TRUE(daemon_->Push(ParseJson(R"({"cmd":"node_info","tag":"daemon-1","nid":"100","name":"double"})")));
  const Json::Value unanswered = daemon_->WaitForRequest("get_local_list_dev", from);
  ASSERT_FALSE(unanswered.isNull());

  EXPECT_TRUE(log_->WaitFor("pipe connected but service don't talking"));
  EXPECT_EQ(controller_->GetPipeState(), CDllController::EPS_connected_but_dont_talking);
  EXPECT_TRUE(model_->IsPipeBroken());
  EXPECT_EQ(PipeStatus(), "broken");

  daemon_->SetScript(ControlDaemonDouble::DefaultScript());
  const size_t late = daemon_->ReceivedCount();
  ASSERT_TRUE(daemon_->Answer(unanswered, daemon_->LocalList()));  // after its time-out
  EXPECT_TRUE(log_->WaitFor("pipe connected and service again talking"));
  EXPECT_EQ(controller_->GetPipeState(), CDllController::EPS_connected);
  EXPECT_FALSE(daemon_->WaitForRequest("get_local_list_dev", late).isNull());
  EXPECT_TRUE(Eventually([&] { return PipeStatus() == "connected"; }));
}

// The daemon exits while connected and comes back on the same port: the
// library steps the state down, reconnects, and the commands that were
// waiting on the old pipe end as timed out.
TEST_F(DllControllerTest, DaemonRestartReconnectsAndEndsWaitingCommandsAsTimedOut) {
  StartDaemon();
  const int port = daemon_->Port();
  StartController();
  ExpectConnected();
  ASSERT_TRUE(daemon_->WaitAccepted(1));

  const uint32_t id = controller_->CreateAsyncCommand("Probe", 0, Json::Value(Json::objectValue));
  CCommandManager::Ptr manager = controller_->GetCommandManager();
  manager->SendCommand(controller_->GetPipe(), std::make_shared<PendingProbe>(manager.get(), controller_.get(), id), 0);
  ASSERT_FALSE(daemon_->WaitForRequest("probe").isNull());

  daemon_->Stop();
  EXPECT_TRUE(log_->WaitFor("EPS_connected -> EPS_disconnected"));
  EXPECT_TRUE(Eventually([&] { return PipeStatus() == "disconnected"; }));
  EXPECT_TRUE(log_->WaitFor("EPS_disconnected -> EPS_still_disconnected"));

  const size_t from = daemon_->ReceivedCount();
  ASSERT_TRUE(daemon_->Start(port));
  ASSERT_TRUE(daemon_->WaitAccepted(2));
  ExpectConnected(from);
  EXPECT_EQ(PipeStatus(), "connected");

  const Json::Value events = ParseJson(controller_->GetEvents(-1));
  bool timed_out = false;
  for (const Json::Value& event : events) {
    if (event["event"] == "command_result" && event["id_cmd"] == Json::Value(static_cast<int>(id))) {
      timed_out = event["status"] == "timeout";
    }
  }
  EXPECT_TRUE(timed_out) << JSON::ValueToString(events);
}

// A local list still waiting when the pipe is made anew ends as timed out,
// but says nothing of the new daemon: the new pipe is not marked silent.
TEST_F(DllControllerTest, ReconnectDoesNotTakeTheOldPipesSilenceForTheNewOne) {
  StartDaemon();
  const int port = daemon_->Port();
  daemon_->SetScript([](ControlDaemonDouble& daemon, const Json::Value& message) {
    if (!message.isMember("err") && ControlDaemonDouble::Word(message, "cmd") == "get_proxy_settings") {
      daemon.Answer(message, daemon.ProxySettings());
    }
  });
  CDllController::Options options = ShortIntervals();
  options.local_list_timeout_ms = 600000;  // it waits until the reconnect clears it
  StartController(options);
  ExpectConnected();
  ASSERT_TRUE(daemon_->Push(ParseJson(R"({"cmd":"node_info","tag":"daemon-1","nid":"100"})")));
  ASSERT_FALSE(daemon_->WaitForRequest("get_local_list_dev").isNull());

  daemon_->Stop();
  EXPECT_TRUE(log_->WaitFor("EPS_connected -> EPS_disconnected"));
  const size_t from = daemon_->ReceivedCount();
  ASSERT_TRUE(daemon_->Start(port));
  // Asked at the end of the connect task, after the clearing.
  ASSERT_FALSE(daemon_->WaitForRequest("get_proxy_settings", from).isNull());
  EXPECT_FALSE(log_->Contains("pipe connected but service don't talking"));
  EXPECT_EQ(controller_->GetPipeState(), CDllController::EPS_connected);
  EXPECT_FALSE(model_->IsPipeBroken());
}

// Every state step of a run without a daemon, with one, after its exit and
// after it went silent, with the exact lines.
TEST_F(DllControllerTest, PipeStatesAndTheirLogLines) {
  daemon_ = std::make_unique<ControlDaemonDouble>();
  ASSERT_TRUE(daemon_->Start());
  const int port = daemon_->Port();
  daemon_->Stop();
  PointAt("127.0.0.1", std::to_string(port));
  StartController();
  EXPECT_TRUE(log_->WaitFor("default (1)"));

  ASSERT_TRUE(daemon_->Start(port));
  ExpectConnected();
  daemon_->Stop();
  EXPECT_TRUE(log_->WaitFor("default (5)"));

  daemon_->SetScript([](ControlDaemonDouble&, const Json::Value&) {});  // answers nothing
  size_t from = daemon_->ReceivedCount();
  ASSERT_TRUE(daemon_->Start(port));
  EXPECT_FALSE(daemon_->WaitForRequest("get_proxy_settings", from).isNull());
  EXPECT_TRUE(WaitForState(CDllController::EPS_connected));
  ASSERT_TRUE(daemon_->Push(ParseJson(R"({"cmd":"node_info","tag":"daemon-1","nid":"100"})")));
  EXPECT_TRUE(log_->WaitFor("pipe connected but service don't talking"));
  daemon_->Stop();
  EXPECT_TRUE(log_->WaitFor("EPS_connected_but_dont_talking -> EPS_disconnected"));
  EXPECT_TRUE(log_->WaitFor("EPS_disconnected -> EPS_still_disconnected", 2));

  std::vector<std::string> lines = StateLines();
  // Repeated "default" lines of one state count once.
  std::vector<std::string> steps;
  for (const std::string& line : lines) {
    if (steps.empty() || steps.back() != line) steps.push_back(line);
  }
  const std::vector<std::string> expected = {
      "EPS_not_connected -> EPS_still_not_connected",
      "default (1)",
      "EPS_connected -> EPS_disconnected",
      "EPS_disconnected -> EPS_still_disconnected",
      "default (5)",
      "EPS_connected_but_dont_talking -> EPS_disconnected",
      "EPS_disconnected -> EPS_still_disconnected",
  };
  ASSERT_GE(steps.size(), expected.size());
  EXPECT_EQ(std::vector<std::string>(steps.begin(), steps.begin() + expected.size()), expected);
}

// A local user who listens on the daemon's port while the daemon is down
// never gets the library's traffic: the daemon's end of the connection must
// belong to the daemon's uid (root).
TEST_F(DllControllerTest, EndpointOfAnotherUserIsNotTrusted) {
  struct Case {
    const char* name;
    bool foreign_listener;  // a listener of uid 65534; else the double (root)
    bool accepts_late;      // the foreign listener accepts once the client looked
    uid_t expected_uid;
  };
  const Case cases[] = {
      {"a listener of another user", true, false, CDllController::kDaemonUid},
      {"a listener of another user that accepts late", true, true, CDllController::kDaemonUid},
      {"root where another uid is expected", false, false, 4242},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture::ClearAll();
    std::unique_ptr<ForeignListener> foreign;
    if (c.foreign_listener) {
      if (geteuid() != 0) {
        std::printf("skipped: only root can make a listener of another user\n");
        continue;
      }
      foreign = std::make_unique<ForeignListener>(c.accepts_late);
      ASSERT_NE(foreign->Port(), 0);
      PointAt("127.0.0.1", std::to_string(foreign->Port()));
    } else {
      StartDaemon();
    }
    CDllController::Options options = ShortIntervals();
    options.daemon_uid = c.expected_uid;
    StartController(options);
    if (foreign) foreign->Accept();
    const std::vector<LogCapture::Line> refused = log_->Find("daemon not trusted");
    ASSERT_FALSE(refused.empty());
    EXPECT_EQ(refused[0].level, Core::Logging::kWarning);
    EXPECT_TRUE(log_->Contains("EPS_not_connected -> EPS_still_not_connected"));
    EXPECT_FALSE(log_->WaitFor("Connected to Daemon.", 1, std::chrono::milliseconds(0)));
    EXPECT_TRUE(log_->WaitFor("daemon not trusted", 2));  // and again at the next check
    EXPECT_EQ(controller_->GetPipeState(), CDllController::EPS_still_not_connected);
    EXPECT_EQ(PipeStatus(), "disconnected");
    EXPECT_FALSE(controller_->GetPipe());
    if (daemon_) {
      EXPECT_EQ(daemon_->Accepted(), 0u);
    }
    controller_->Stop();
    controller_.reset();
    daemon_.reset();
  }
}

// An endpoint that takes the connection but speaks no TLS: the link is not
// set up, the state becomes 4 and the model is told the pipe is down.
TEST_F(DllControllerTest, FailedTlsSetUpLeavesThePipeDisconnected) {
  int port = 0;
  const int listener = Testing::ListenLoopback(port);
  std::thread closer([listener] {
    for (int fd; (fd = accept(listener, nullptr, nullptr)) >= 0;) close(fd);
  });
  PointAt("127.0.0.1", std::to_string(port));
  StartController();
  EXPECT_TRUE(log_->WaitFor("Failed to create SSL Transport to Daemon."));
  // A handshake the daemon's side broke is an error, unlike one a stop ended.
  const std::vector<LogCapture::Line> failed = log_->Find("Failed to create SSL Transport to Daemon.");
  ASSERT_FALSE(failed.empty());
  EXPECT_EQ(failed[0].level, Core::Logging::kError);
  EXPECT_EQ(log_->Find("Failed to perform SSL connect").at(0).level, Core::Logging::kError);
  EXPECT_TRUE(WaitForState(CDllController::EPS_disconnected));
  EXPECT_TRUE(Eventually([&] { return PipeStatus() == "disconnected"; }));
  EXPECT_FALSE(controller_->GetPipe());
  controller_->Stop();
  shutdown(listener, SHUT_RDWR);
  closer.join();
  close(listener);
}

// A control port whose SYNs are dropped (here: a listener whose accept queue
// is full, as a daemon's that stopped accepting): the first check, on the
// host's thread, ends at the pipe's connect limit, not at the system's.
TEST_F(DllControllerTest, FirstCheckEndsAtTheConnectLimitWhenSynsAreDropped) {
  constexpr auto kConnectLimit = std::chrono::milliseconds(200);
  constexpr auto kMargin = std::chrono::seconds(5);  // far below the system's own limits (a minute)
  int port = 0;
  const int listener = Testing::ListenLoopback(port, 0);
  // A backlog of 0 holds one connection: the next SYN finds the queue full.
  const int queued = Testing::ConnectLoopback(port);
  ASSERT_GE(queued, 0);
  PointAt("127.0.0.1", std::to_string(port));
  CDllController::Options options = ShortIntervals();
  options.pipe_connect_timeout_ms = kConnectLimit.count();
  const auto started = std::chrono::steady_clock::now();
  StartController(options);
  EXPECT_LT(std::chrono::steady_clock::now() - started, kConnectLimit + kMargin);
  EXPECT_EQ(controller_->GetPipeState(), CDllController::EPS_still_not_connected);
  EXPECT_EQ(PipeStatus(), "disconnected");
  controller_->Stop();
  close(queued);
  close(listener);
}

// A daemon that is frozen (or hung) still has its connections completed by
// its kernel, but never takes them from its listener's queue, let alone
// answers the TLS set-up: the set-up ends at the connect limit (not at the
// handshake's), the model tells the pipe as not connected (the daemon does
// not answer), not as connected with the master unreachable, and a status
// read waits no longer than that.
TEST_F(DllControllerTest, DaemonThatNeverTakesTheConnectionIsToldAsNotConnectedAtTheConnectLimit) {
  constexpr auto kConnectLimit = std::chrono::milliseconds(300);
  constexpr auto kMargin = std::chrono::seconds(5);  // far below the handshake's limit
  int port = 0;
  const int listener = Testing::ListenLoopback(port);
  PointAt("127.0.0.1", std::to_string(port));
  CDllController::Options options = ShortIntervals();
  options.pipe_connect_timeout_ms = kConnectLimit.count();
  options.pipe_handshake_timeout_ms = 120000;
  const auto started = std::chrono::steady_clock::now();
  StartController(options);
  ASSERT_EQ(controller_->GetPipeState(), CDllController::EPS_ssl_pending);
  const Json::Value status = ParseJson(model_->GetDaemonStatusAsJson());
  EXPECT_EQ(status["pipe"], "disconnected") << JSON::ValueToString(status);
  EXPECT_LT(std::chrono::steady_clock::now() - started, kConnectLimit + kMargin);
  EXPECT_TRUE(log_->WaitFor("Daemon did not take the connection within 300 ms."));
  EXPECT_TRUE(WaitForState(CDllController::EPS_disconnected));
  EXPECT_EQ(PipeStatus(), "disconnected");
  EXPECT_FALSE(model_->IsLoggedIn());
  controller_->Stop();
  close(listener);
}

// A daemon that took the connection but is slow to answer its TLS set-up
// (a loaded machine): the status read and the logged-in test wait for the
// set-up and tell the pipe connected, not a daemon that is not there.
TEST_F(DllControllerTest, SlowTlsAnswerIsWaitedForAndToldAsConnected) {
  // Longer than every short wait of the queries (the status waits, a
  // command's readiness polls), far shorter than the handshake's limit.
  constexpr auto kSlowAnswer = std::chrono::milliseconds(2500);
  StartDaemon().SetHandshakeDelay(kSlowAnswer);
  // As a daemon without identity: it asks a new client for a login.
  daemon_->SetScript([](ControlDaemonDouble& daemon, const Json::Value& message) {
    if (message.isMember("err") || ControlDaemonDouble::Word(message, "cmd") != "get_proxy_settings") return;
    daemon.Answer(message, daemon.ProxySettings());
    daemon.Push(ParseJson(R"({"cmd":"request_login","tag":"daemon-1","name":"desk","platform":"OSX","hid":"H",
                              "csr":"C","server_error":""})"));
  });
  StartController();
  EXPECT_FALSE(model_->IsLoggedIn());  // told after the set-up: a login is asked for
  EXPECT_EQ(PipeStatus(), "connected");
  EXPECT_EQ(model_->GetServerStatus(), CDllModel::ESS_login_required);
  const Json::Value status = ParseJson(model_->GetDaemonStatusAsJson());
  EXPECT_EQ(status["pipe"], "connected") << JSON::ValueToString(status);
  EXPECT_EQ(status["server"], "login_required") << JSON::ValueToString(status);
  EXPECT_EQ(daemon_->Accepted(), 1u);
  ExpectConnected();
}

// An endpoint that takes the connection and never answers: the TLS set-up
// waits in its handshake. Stop ends that set-up before it returns, so no
// TLS work goes on after the controller stopped (or the process ended);
// nothing is left of the attempt: its socket is closed.
TEST_F(DllControllerTest, StopEndsATlsSetUpInProgress) {
  int port = 0;
  const int listener = Testing::ListenLoopback(port);
  PointAt("127.0.0.1", std::to_string(port));
  // The test takes the connection itself: the set-up waits for it as long
  // as it may take.
  CDllController::Options options = ShortIntervals();
  options.pipe_connect_timeout_ms = 600000;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    log_->Clear();
    StartController(options);
    ASSERT_EQ(controller_->GetPipeState(), CDllController::EPS_ssl_pending);
    const int accepted = accept(listener, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    EXPECT_TRUE(model_->IsPipeSettingUp());
    controller_->Stop();
    // The status read waits for no outcome of the ended set-up.
    EXPECT_FALSE(model_->IsPipeSettingUp());
    // The set-up ended by the stop is a normal end: its lines are no errors.
    const std::vector<LogCapture::Line> ended = log_->Find("Failed to create SSL Transport to Daemon.");
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].level, Core::Logging::kInfo);
    for (const LogCapture::Line& line : log_->Lines()) {
      EXPECT_NE(line.level, Core::Logging::kError) << line.text;
    }
    EXPECT_TRUE(Eventually([accepted] {
      // The client's hello may come first; then the end of the stream.
      char bytes[4096];
      ssize_t got = 0;
      while ((got = recv(accepted, bytes, sizeof bytes, MSG_DONTWAIT)) > 0) {
      }
      return got == 0 || (got < 0 && errno == ECONNRESET);
    }));
    close(accepted);
    controller_.reset();
  }
  close(listener);
}

// Notifications over the pipe become model state and events.
TEST_F(DllControllerTest, DaemonNotificationsReachTheModelAndTheEvents) {
  StartDaemon();
  StartController();
  ExpectConnected();
  const size_t from = daemon_->ReceivedCount();
  ASSERT_TRUE(daemon_->Push(ParseJson(R"({"cmd":"request_login","tag":"daemon-2","name":"desk","platform":"OSX",
                                          "hid":"H","csr":"C","server_error":""})")));
  EXPECT_FALSE(daemon_->WaitForAnswer("daemon-2", from).isNull());
  EXPECT_EQ(controller_->GetDefaultCompName(), "desk");
  EXPECT_EQ(model_->GetServerStatus(), CDllModel::ESS_login_required);
  bool login = false;
  for (const Json::Value& event : ParseJson(controller_->GetEvents(-1))) {
    if (event["event"] == "login_required") {
      login = JSON::ValueToString(event) == R"({"comp_name":"desk","event":"login_required"})";
    }
  }
  EXPECT_TRUE(login);
}

// The host calls into the library from its own threads while the library's
// loop connects, loses and reconnects the pipe.
TEST_F(DllControllerTest, HostThreadsUseTheControllerWhileThePipeComesAndGoes) {
  StartDaemon();
  const int port = daemon_->Port();
  StartController();
  ExpectConnected();
  std::atomic<bool> done{false};
  std::atomic<int> fetches{0};
  controller_->SetEventCallback([] {});
  struct Hosts {
    std::atomic<bool>& done;
    std::vector<std::thread> threads;
    ~Hosts() {
      done = true;
      for (std::thread& thread : threads) thread.join();
    }
  } hosts{done, {}};
  for (int i = 0; i < 2; ++i) {
    hosts.threads.emplace_back([&] {
      while (!done) {
        controller_->GetPipeState();
        controller_->GetSilenceMask();
        if (controller_->GetPipe() && fetches.fetch_add(1) < 50) controller_->SendPipeGetLocalList();
        Json::Value settings;
        controller_->GetProxySettingsSync(settings, 1);
        controller_->GetEvents(-1);
        controller_->GetDefaultCompName();
        std::this_thread::yield();
      }
    });
  }
  for (size_t round = 2; round <= 4; ++round) {
    daemon_->Stop();
    // Connected or silent (a host's local-list request the daemon never
    // answered) when it went.
    EXPECT_TRUE(log_->WaitFor("-> EPS_disconnected", round - 1));
    const size_t from = daemon_->ReceivedCount();
    ASSERT_TRUE(daemon_->Start(port));
    ASSERT_TRUE(daemon_->WaitAccepted(round));
    ExpectConnected(from);
  }
  EXPECT_EQ(controller_->GetPipeState(), CDllController::EPS_connected);
}

TEST_F(DllControllerTest, StopEndsThePipe) {
  StartDaemon();
  StartController();
  ExpectConnected();
  controller_->Stop();
  EXPECT_FALSE(controller_->IsStarted());
  EXPECT_FALSE(controller_->GetPipe());
  EXPECT_FALSE(controller_->GetWorkLoop()->IsActive());
}

TEST(ListFromCsvTest, SplitsAtCommasKeepingTheLastPiece) {
  struct Case {
    const char* text;
    std::vector<std::string> pieces;
  };
  const Case cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a,,b", {"a", "b"}},
      {"a,", {"a", ""}},
      {",a", {"a"}},
      {"a,b,c", {"a", "b", "c"}},
  };
  for (const Case& c : cases) EXPECT_EQ(ListFromCsv(c.text), c.pieces) << c.text;
}

}  // namespace
}  // namespace nexalis::control
