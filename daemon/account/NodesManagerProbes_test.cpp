// Reachability of nodes: interface reports and endpoint probes against real
// listeners.
//
// Topology: everything on loopback, in this process. The node table under
// test belongs to this computer, node 7; the node it probes is node 42,
// whose certificate serial the reports give as "ab" (171).
//   127.0.0.1:{tls}, {tls2}   TLS listeners presenting node 42's identity
//                             (common name "42", serial 171) unless a case
//                             says otherwise; each answers the probe's close
//   [::1]:{tls6}              the same on IPv6, where the machine has it
//   127.0.0.1:{refused}       a bound port that does not listen: refused
//   [::1]:{refused6}          the same on IPv6
//   127.0.0.1:{sentinel}      refused; a probe of node 99 to it, queued
//                             behind the others on the single prober
//                             thread, tells that they have all ended
// The session double's loop is a real work loop; the notices it receives are
// recorded with the thread they came on.
#include "daemon/account/NodesManager.h"

#include <gtest/gtest.h>
#include <json/reader.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "common/core/Errno.h"
#include "common/core/Tools.h"
#include "common/net/Tools.h"
#include "common/ssl/SSLSocket.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestCASuite.h"

namespace nexalis {
namespace {

using Testing::CertSpec;
using Testing::LogCapture;
using NodesManager = Session::NodesManager;

constexpr auto kWait = std::chrono::seconds(20);
constexpr int kServeLimitMs = 10000;  // a test listener's handshake and read limit
constexpr char kOwnNode[] = "7";
constexpr char kNode[] = "42";
constexpr int64_t kNodeSerial = 0xab;
constexpr char kSentinelNode[] = "99";

// Timing of every test: one prober thread (probes run in queue order), no
// noticeable pause, short connect waits.
NodesManager::ProbeTiming TestTiming() {
  NodesManager::ProbeTiming timing;
  timing.threads = 1;
  timing.pauseMs = 5;
  timing.waits = 299;
  timing.waitMs = 10;
  timing.ioLimitMs = kServeLimitMs;
  timing.dropQuietMs = 100;
  return timing;
}

// ---- Loopback sockets

void LoopbackAddress(int family, uint16_t port, sockaddr_storage& address, socklen_t& length) {
  address = {};
  if (family == AF_INET) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    v4->sin_family = AF_INET;
    v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    v4->sin_port = htons(port);
    length = sizeof(sockaddr_in);
  } else {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    v6->sin6_family = AF_INET6;
    v6->sin6_addr = in6addr_loopback;
    v6->sin6_port = htons(port);
    length = sizeof(sockaddr_in6);
  }
}

// A socket bound to the loopback address of the family on a port of the
// system's choice; -1 when the family's loopback address is not available.
int BindLoopback(int family, uint16_t& port) {
  const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (family == AF_INET6) {
    int on = 1;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on));
  }
  sockaddr_storage address;
  socklen_t length = 0;
  LoopbackAddress(family, 0, address, length);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close(fd);
    return -1;
  }
  port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&address)->sin_port
                                 : reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
  return fd;
}

std::string ReportText(int family, uint16_t port) {
  return (family == AF_INET ? "127.0.0.1:" : "[::1]:") + std::to_string(port);
}

std::string ProbeName(int family, uint16_t port) {
  return (family == AF_INET ? "[127.0.0.1]:" : "[::1]:") + std::to_string(port);
}

// A port held bound without listening: every connect to it is refused, and
// no other test can take it meanwhile.
class RefusedPort {
 public:
  explicit RefusedPort(int family) : family_(family), fd_(BindLoopback(family, port_)) {}
  ~RefusedPort() {
    if (fd_ >= 0) close(fd_);
  }
  RefusedPort(const RefusedPort&) = delete;
  RefusedPort& operator=(const RefusedPort&) = delete;
  bool Available() const { return fd_ >= 0; }
  uint16_t Port() const { return port_; }
  std::string Text() const { return ReportText(family_, port_); }
  std::string Name() const { return ProbeName(family_, port_); }

 private:
  int family_;
  uint16_t port_ = 0;
  int fd_;
};

// A TLS listener on loopback.
class TlsListener {
 public:
  enum class Mode {
    kAnswer,     // handshake, then reads until the probe's close and answers it
    kHoldClose,  // handshake, then neither reads nor answers the close
    kSilent,     // never accepts: the kernel completes TCP, nobody speaks
  };

  // Null when the family's loopback address is not available.
  static std::unique_ptr<TlsListener> Start(int family, SSL::Context context, Mode mode = Mode::kAnswer) {
    uint16_t port = 0;
    const int fd = BindLoopback(family, port);
    return Begin(std::unique_ptr<TlsListener>(new TlsListener(family, std::move(context), mode, fd, port)));
  }
  // A listener on a socket bound before (BindInOrder); null when it fails.
  static std::unique_ptr<TlsListener> StartOn(int fd, uint16_t port, SSL::Context context, Mode mode) {
    return Begin(std::unique_ptr<TlsListener>(new TlsListener(AF_INET, std::move(context), mode, fd, port)));
  }
  ~TlsListener() {
    if (stop_[1] >= 0) close(stop_[1]);  // wakes the thread
    if (thread_.joinable()) thread_.join();
    for (int fd : {fd_, stop_[0]}) {
      if (fd >= 0) close(fd);
    }
  }
  TlsListener(const TlsListener&) = delete;
  TlsListener& operator=(const TlsListener&) = delete;

  uint16_t Port() const { return port_; }
  std::string Text() const { return ReportText(family_, port_); }
  std::string Name() const { return ProbeName(family_, port_); }
  int Accepted() const { return accepted_; }

 private:
  TlsListener(int family, SSL::Context context, Mode mode, int fd, uint16_t port)
      : family_(family), context_(std::move(context)), mode_(mode), port_(port), fd_(fd) {}

  static std::unique_ptr<TlsListener> Begin(std::unique_ptr<TlsListener> listener) {
    if (listener->fd_ < 0 || listen(listener->fd_, 16) != 0 || pipe(listener->stop_) != 0) return nullptr;
    if (listener->mode_ != Mode::kSilent) listener->thread_ = std::thread([raw = listener.get()] { raw->Run(); });
    return listener;
  }

  // Whether the stop pipe became readable within timeoutMs (-1: no limit).
  bool Stopped(int timeoutMs) const {
    pollfd stop {stop_[0], POLLIN, 0};
    return poll(&stop, 1, timeoutMs) != 0;
  }

  void Run() {
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[1].revents != 0) return;
      if ((fds[0].revents & POLLIN) == 0) continue;
      const int fd = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++accepted_;
      Serve(fd);
      close(fd);
    }
  }

  void Serve(int fd) {
    ::SSL* ssl = Net::CreateSSL(fd, context_.get(), true, kServeLimitMs);
    if (ssl != nullptr) {
      if (mode_ == Mode::kHoldClose) {
        Stopped(-1);
      } else {
        Net::Tools::SetSocketTimeouts(fd, kServeLimitMs);
        char byte = 0;
        while (SSL_read(ssl, &byte, 1) > 0) {
        }
        SSL_shutdown(ssl);
      }
      SSL_free(ssl);
    }
    ERR_clear_error();
  }

  int family_;
  SSL::Context context_;
  Mode mode_;
  uint16_t port_ = 0;
  int fd_;
  int stop_[2] = {-1, -1};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// A listener whose accept queue is full: the kernel drops further connection
// requests, so a connect to it stays in progress (the request is retried)
// for as long as the test wants.
class FullListener {
 public:
  static std::unique_ptr<FullListener> Start() {
    std::unique_ptr<FullListener> listener(new FullListener());
    if (listener->fd_ < 0 || listen(listener->fd_, 0) != 0) return nullptr;
    // One connection that is never accepted fills a queue of length 0.
    const int client = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (client < 0) return nullptr;
    sockaddr_storage address;
    socklen_t length = 0;
    LoopbackAddress(AF_INET, listener->port_, address, length);
    connect(client, reinterpret_cast<sockaddr*>(&address), length);
    listener->client_ = client;
    const int64_t deadline = Core::Tools::SteadyTime() + 20000;
    while (!listener->QueueFull()) {
      if (Core::Tools::SteadyTime() > deadline) return nullptr;
      pollfd wait {client, POLLOUT, 0};
      poll(&wait, 1, 10);  // the kernel gives no event for a queued connection
    }
    return listener;
  }
  ~FullListener() {
    for (int fd : {client_, fd_}) {
      if (fd >= 0) close(fd);
    }
  }
  uint16_t Port() const { return port_; }
  std::string Text() const { return ReportText(AF_INET, port_); }
  std::string Name() const { return ProbeName(AF_INET, port_); }

 private:
  FullListener() : fd_(BindLoopback(AF_INET, port_)) {}
  // A listening socket's TCP information holds its accept queue's length
  // and limit.
  bool QueueFull() const {
    tcp_info info {};
    socklen_t length = sizeof(info);
    if (getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return false;
    return info.tcpi_unacked > info.tcpi_sacked;
  }

  uint16_t port_ = 0;
  int fd_;
  int client_ = -1;
};

// ---- The session double

enum class On { kCaller, kSessionLoop, kOtherThread };

struct Notice {
  std::string nid;
  bool visible;
  bool report;
  On on;
  bool operator==(const Notice& other) const {
    return nid == other.nid && visible == other.visible && report == other.report && on == other.on;
  }
};

void PrintTo(const Notice& notice, std::ostream* out) {
  *out << "{" << notice.nid << (notice.visible ? " visible" : " invisible")
       << (notice.report ? " report" : " no report")
       << (notice.on == On::kCaller ? " on caller" : notice.on == On::kSessionLoop ? " on loop" : " elsewhere") << "}";
}

class SessionDouble : public NodesManager::Delegate {
 public:
  explicit SessionDouble(SSL::Context context)
      : loop_(Core::WorkLoop::Create("probes-test:session")), context_(std::move(context)) {
    loop_->Launch(1);
  }
  ~SessionDouble() override { loop_->Terminate(true); }

  Session::InfoRecord GetSessionInfo() override {
    Session::InfoRecord info;
    info.nodeId = kOwnNode;
    return info;
  }
  Core::WorkLoop::Ptr GetWorkLoop() override { return loop_; }
  SSL::Context GetSSLContext() override { return context_; }
  std::string GetNodeId() override { return kOwnNode; }
  std::string GetSessionName() override { return "probes-test"; }
  Settings::User::Ptr GetUserSettings() override { return nullptr; }

  void NodesManagerUpdatedNodeVisibility(const std::string& nid, bool visible, bool report) override {
    const On on = std::this_thread::get_id() == caller_ ? On::kCaller
                  : loop_->IsInWorkerThread()            ? On::kSessionLoop
                                                         : On::kOtherThread;
    std::lock_guard<std::mutex> lock(mutex_);
    notices_.push_back({nid, visible, report, on});
    changed_.notify_all();
  }
  void NodesManagerUpdatedNodeStatus(const std::string&, const std::string&) override {}
  void NodesManagerUpdatedNodeDevices(const std::string&, const Json::Value&) override {}
  void NodesManagerUpdatedDeviceVisibility(const std::string&, const std::string&, bool) override {}
  void NodesManagerUpdatedConnectionStatus(const std::string&, const std::string&, const std::string&,
                                           const std::string&, bool) override {}
  bool NodesManagerUpdatesConnectionMasterInfo(const std::string&, const Json::Value&) override { return false; }
  void NodesManagerUpdatedInviteStatus(const std::string&, const std::string&, const std::string&,
                                       const std::string&) override {}
  void NodesManagerDisablesDeviceReconnect(const std::string&, const std::string&) override {}
  bool NodesManagerChecksConnectionReconnecting(const std::string&) override { return false; }
  bool NodesManagerChecksConnectionActive(const std::string&) override { return false; }
  bool NodesManagerWantsConnectionTransportState(const std::string&) override { return false; }
  void NodesManagerSetsConnectionAttributes(const std::string&, const Json::Value&) override {}
  void NodesManagerAcceptsInvite(const std::string&) override {}

  // Returns once the notices queued on the loop so far have run.
  void Flush() { loop_->PerformSync([] {}); }
  // Takes the notices received so far, once those queued on the loop ran.
  std::vector<Notice> TakeNotices() {
    Flush();
    std::lock_guard<std::mutex> lock(mutex_);
    return std::move(notices_);
  }
  bool WaitForNotices(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kWait, [&] { return notices_.size() >= count; });
  }

 private:
  const std::thread::id caller_ = std::this_thread::get_id();
  Core::WorkLoop::Ptr loop_;
  SSL::Context context_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Notice> notices_;
};

// ---- Fixture

class NodesProbesTest : public Testing::TestCASuite {
 protected:
  static SSL::Context Identity(const std::string& commonName, int64_t serial) {
    CertSpec spec;
    spec.commonName = commonName;
    spec.serial = serial;
    return SSL::CreateContext(ca_->Identity(spec), "", true);
  }
  static SSL::Context NodeIdentity() { return Identity(kNode, kNodeSerial); }

  void SetUp() override {
    TestCASuite::SetUp();
    ASSERT_TRUE(sentinel_.Available());
  }
  void TearDown() override { Stop(); }

  void Launch(NodesManager::ProbeTiming timing = TestTiming()) {
    Stop();
    session_ = std::make_unique<SessionDouble>(Identity(kOwnNode, 7));
    nodes_ = std::make_unique<NodesManager>(timing);
    ASSERT_TRUE(nodes_->Launch(session_.get()));
  }
  void Stop() {
    if (nodes_) nodes_->Terminate();
    nodes_.reset();
    session_.reset();
    sentinels_ = 0;
  }

  bool Report(const std::string& nid, const std::string& text) {
    Json::Value entry;
    EXPECT_TRUE(Json::Reader().parse(text, entry)) << text;
    return nodes_->ProcessNetworkInterfaces(nid, entry);
  }

  // Returns once every probe queued so far has ended (the prober has one
  // thread) and every notice they queued has reached the session double.
  void Drain() {
    const std::string ended = "Probe '" + sentinel_.Name() + "': failed to connect";
    // Counted from the lines there now: an earlier launch in the same test
    // logged its own.
    const size_t seen = LogCapture::Get().Find(ended).size();
    ++sentinels_;
    ASSERT_TRUE(Report(kSentinelNode, "{\"addr\":{\"" + sentinel_.Text() + "\":true}}"));
    ASSERT_TRUE(LogCapture::Get().WaitFor(ended, seen + 1));
    session_->Flush();
  }

  // Lines naming the probe, in order.
  static std::vector<std::string> ProbeLines(const std::string& name) {
    std::vector<std::string> texts;
    for (const auto& line : LogCapture::Get().Find("Probe '" + name + "'")) texts.push_back(line.text);
    return texts;
  }
  static int64_t LineTime(const std::string& text) {
    for (const auto& line : LogCapture::Get().Lines()) {
      if (line.text == text) return line.timeMs;
    }
    return -1;
  }

  bool Visible(const std::string& nid, bool* hasEndpoints = nullptr) {
    return nodes_->IsNodeVisible(nid, hasEndpoints);
  }

  RefusedPort sentinel_{AF_INET};
  std::unique_ptr<SessionDouble> session_;
  std::unique_ptr<NodesManager> nodes_;
  size_t sentinels_ = 0;
};

// Two IPv4 loopback sockets, bound without listening (connects to them are
// refused), the first on the lower port: a node's endpoints are kept in
// order (address, then port), so the first comes first. False when one
// could not be bound.
bool BindInOrder(int fds[2], uint16_t ports[2]) {
  fds[0] = BindLoopback(AF_INET, ports[0]);
  fds[1] = BindLoopback(AF_INET, ports[1]);
  if (ports[1] < ports[0]) {
    std::swap(fds[0], fds[1]);
    std::swap(ports[0], ports[1]);
  }
  return fds[0] >= 0 && fds[1] >= 0;
}

Json::Value ParseEntry(const std::string& text) {
  Json::Value entry;
  EXPECT_TRUE(Json::Reader().parse(text, entry)) << text;
  return entry;
}

std::string Replace(std::string text, const std::map<std::string, std::string>& values) {
  for (const auto& [key, value] : values) {
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size())) {
      text.replace(at, key.size(), value);
    }
  }
  return text;
}

// ---- Interface reports

TEST_F(NodesProbesTest, InterfaceReports) {
  auto tls = TlsListener::Start(AF_INET, NodeIdentity());
  auto tls2 = TlsListener::Start(AF_INET, NodeIdentity());
  ASSERT_TRUE(tls && tls2);
  RefusedPort refused(AF_INET);
  RefusedPort refused6(AF_INET6);  // "connecting..." is logged also where ::1 is missing
  const uint16_t port6 = refused6.Available() ? refused6.Port() : refused.Port();
  const std::map<std::string, std::string> ports = {
      {"{tls}", std::to_string(tls->Port())},
      {"{tls2}", std::to_string(tls2->Port())},
      {"{refused}", std::to_string(refused.Port())},
      {"{refused6}", std::to_string(port6)},
  };
  const Notice shown {kNode, true, false, On::kCaller};
  const Notice hidden {kNode, false, false, On::kCaller};
  const Notice probed {kNode, true, true, On::kSessionLoop};

  struct Step {
    std::string nid;
    std::string report;
    std::vector<Notice> notices;  // in order, once the step's probes ended
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::map<std::string, size_t> probes;  // probe name -> connects
    bool visible;                          // node 42 at the end
    bool hasEndpoints;
    bool launched = true;
  };
  const Case cases[] = {
      {"this computer's own node is never probed",
       {{kOwnNode, R"({"udp":true,"eip":true,"ssl_crt_no":"ab",
                       "addr":{"127.0.0.1:{tls}":true,"[::1]:{refused6}":true}})",
         {}}},
       {},
       false,
       false},
      {"an IPv6 endpoint in brackets is probed",
       {{kNode, R"({"addr":{"[::1]:{refused6}":true}})", {}}},
       {{"[::1]:{refused6}", 1}},
       false,
       false},
      {"an IPv4 endpoint is probed",
       {{kNode, R"({"addr":{"127.0.0.1:{refused}":true}})", {}}},
       {{"[127.0.0.1]:{refused}", 1}},
       false,
       false},
      {"two reports marking the same endpoint queue two probes",
       {{kNode, R"({"addr":{"127.0.0.1:{refused}":true}})", {}},
        {kNode, R"({"addr":{"127.0.0.1:{refused}":true}})", {}}},
       {{"[127.0.0.1]:{refused}", 2}},
       false,
       false},
      {"members that do not parse are ignored",
       {{kNode, R"({"addr":{"127.0.0.1":true,"127.0.0.1:":true,"127.0.0.1:x":true,"127.0.0.1:+{refused}":true,
                            "127.0.0.1:{refused}x":true,"127.0.0.1:70000":true,"127.0.0.1:0":true,
                            "[::1]":true,"[::1]:":true,"[::1]{refused6}":true,"::1:{refused6}":true,
                            "localhost:{refused}":true,"[localhost]:{refused}":true,"127.0.0.1:{refused}:1":true,
                            "127.0.0.1:{refused}":"yes","[::1]:{refused6}":{}}})",
         {}},
        {kNode, R"({"addr":["127.0.0.1:{refused}"],"direct":["7"]})", {}},
        {kNode, R"(["127.0.0.1:{refused}"])", {}}},
       {},
       false,
       false},
      {"\"direct\" for this computer shows the node at once",
       {{kNode, R"({"direct":{"7":true}})", {shown}}},
       {},
       true,
       false},
      {"\"direct\" without this computer leaves the flag",
       {{kNode, R"({"direct":{"7":true}})", {shown}}, {kNode, R"({"direct":{"9":false,"70":false}})", {}}},
       {},
       true,
       false},
      {"\"direct\" false hides the node again",
       {{kNode, R"({"direct":{"7":true}})", {shown}}, {kNode, R"({"direct":{"7":false}})", {hidden}}},
       {},
       false,
       false},
      {"a passed endpoint marked false hides the node when it was the last",
       {{kNode, R"({"ssl_crt_no":"ab","addr":{"127.0.0.1:{tls}":true}})", {probed}},
        {kNode, R"({"addr":{"127.0.0.1:{tls}":false}})", {hidden}}},
       {{"[127.0.0.1]:{tls}", 1}},
       false,
       false},
      {"a node reaching this computer stays visible without endpoints; its first endpoint is still reported",
       {{kNode, R"({"ssl_crt_no":"ab","direct":{"7":true},"addr":{"127.0.0.1:{tls}":true}})", {shown, probed}},
        {kNode, R"({"addr":{"127.0.0.1:{tls}":false}})", {}}},
       {{"[127.0.0.1]:{tls}", 1}},
       true,
       false},
      {"a second passing endpoint queues no notice",
       {{kNode, R"({"ssl_crt_no":"ab","addr":{"127.0.0.1:{tls}":true,"127.0.0.1:{tls2}":true}})", {probed}},
        {kNode, R"({"addr":{"127.0.0.1:{tls}":false}})", {}},
        {kNode, R"({"addr":{"127.0.0.1:{tls2}":false}})", {hidden}}},
       {{"[127.0.0.1]:{tls}", 1}, {"[127.0.0.1]:{tls2}", 1}},
       false,
       false},
      {"an endpoint that passed is probed again by the next report",
       {{kNode, R"({"ssl_crt_no":"ab","addr":{"127.0.0.1:{tls}":true}})", {probed}},
        {kNode, R"({"addr":{"127.0.0.1:{tls}":true}})", {}}},
       {{"[127.0.0.1]:{tls}", 2}},
       true,
       true},
      {"nothing before the table is launched",
       {{kNode, R"({"ssl_crt_no":"ab","direct":{"7":true},"addr":{"127.0.0.1:{tls}":true}})", {}}},
       {},
       false,
       false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture::Get().Clear();
    Launch();
    if (!c.launched) nodes_->Terminate();
    for (const Step& step : c.steps) {
      EXPECT_EQ(Report(step.nid, Replace(step.report, ports)), c.launched) << step.report;
      if (c.launched) Drain();
      EXPECT_EQ(session_->TakeNotices(), step.notices) << step.report;
    }
    for (const std::string& name : {tls->Name(), tls2->Name(), refused.Name(), ProbeName(AF_INET6, port6)}) {
      size_t count = 0;
      for (const auto& [key, n] : c.probes) {
        if (Replace(key, ports) == name) count = n;
      }
      EXPECT_EQ(LogCapture::Get().Find("Probe '" + name + "': connecting...").size(), count) << name;
    }
    // Nothing else was probed: every connect went to a named endpoint or to
    // the sentinel.
    size_t total = 0;
    for (const auto& [key, n] : c.probes) total += n;
    EXPECT_EQ(LogCapture::Get().Find("': connecting...").size(), total + sentinels_);
    bool hasEndpoints = false;
    EXPECT_EQ(Visible(kNode, &hasEndpoints), c.visible);
    EXPECT_EQ(hasEndpoints, c.hasEndpoints);
    Stop();
  }
  // A node not in the table: invisible, the flag untouched.
  Launch();
  bool hasEndpoints = true;
  EXPECT_FALSE(Visible("12345", &hasEndpoints));
  EXPECT_TRUE(hasEndpoints);
}

// ---- Probes against listeners presenting one identity or another

TEST_F(NodesProbesTest, ProbeAcceptsOnlyTheReportedIdentity) {
  struct Case {
    const char* name;
    std::string commonName;
    int peerId;  // the node number of the common name
    int64_t serial;
    const char* reportedSerial;
    bool passes;
    const char* verdict;  // the line after the peer's identity; %s: the probe's name
  } cases[] = {
      {"right serial and node id", kNode, 42, kNodeSerial, "ab", true, nullptr},
      {"node id in the \"node <n>\" form, serial in capitals", "node 42", 42, kNodeSerial, "AB", true, nullptr},
      {"serial with leading zeros", kNode, 42, kNodeSerial, "00ab", true, nullptr},
      {"right serial, another node id", "43", 43, kNodeSerial, "ab", false,
       "Probe '%s': unexpected peer - node_id 42, cert_serial - ab."},
      {"another serial", kNode, 42, 0xac, "ab", false, "Probe '%s': unexpected peer - node_id 42, cert_serial - ab."},
      {"the serial read as decimal would match", kNode, 42, 171, "171", false,
       "Probe '%s': unexpected peer - node_id 42, cert_serial - 171."},
      {"no serial reported", kNode, 42, kNodeSerial, nullptr, false,
       "Probe '%s': unexpected peer - node_id 42, cert_serial - ."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture::Get().Clear();
    auto listener = TlsListener::Start(AF_INET, Identity(c.commonName, c.serial));
    ASSERT_TRUE(listener);
    Launch();
    const std::string serial = c.reportedSerial ? std::string(",\"ssl_crt_no\":\"") + c.reportedSerial + "\"" : "";
    ASSERT_TRUE(Report(kNode, "{\"addr\":{\"" + listener->Text() + "\":true}" + serial + "}"));
    Drain();
    const std::string name = listener->Name();
    const std::string identity = "Probe '" + name + "': node id - " + std::to_string(c.peerId) +
                                 ", cert serial - " + std::to_string(c.serial) + ".";
    std::vector<std::string> expected = {"Probe '" + name + "': connecting...", "Probe '" + name + "': connected.",
                                         identity};
    if (c.verdict) expected.push_back(Replace(c.verdict, {{"%s", name}}));
    expected.push_back("Probe '" + name + "': disconnected.");
    EXPECT_EQ(ProbeLines(name), expected);
    bool hasEndpoints = !c.passes;
    EXPECT_EQ(Visible(kNode, &hasEndpoints), c.passes);
    EXPECT_EQ(hasEndpoints, c.passes);
    std::vector<Notice> notices;
    if (c.passes) notices.push_back({kNode, true, true, On::kSessionLoop});
    EXPECT_EQ(session_->TakeNotices(), notices);
    EXPECT_EQ(LogCapture::Get().Find("Node 42 became visible.").size(), c.passes ? 1u : 0u);
    Stop();
  }
}

TEST_F(NodesProbesTest, ProbeOverIPv6) {
  auto listener = TlsListener::Start(AF_INET6, NodeIdentity());
  if (!listener) GTEST_SKIP() << "no IPv6 loopback address here";
  Launch();
  ASSERT_TRUE(Report(kNode, "{\"ssl_crt_no\":\"ab\",\"addr\":{\"" + listener->Text() + "\":true}}"));
  ASSERT_TRUE(session_->WaitForNotices(1));
  EXPECT_EQ(session_->TakeNotices(), std::vector<Notice>({{kNode, true, true, On::kSessionLoop}}));
  EXPECT_TRUE(LogCapture::Get().Contains("Probe '" + listener->Name() + "': node id - 42, cert serial - 171."));
  bool hasEndpoints = false;
  EXPECT_TRUE(Visible(kNode, &hasEndpoints));
  EXPECT_TRUE(hasEndpoints);
  // The endpoint is known by its address: the same text marked false removes it.
  ASSERT_TRUE(Report(kNode, "{\"addr\":{\"[0:0::1]:" + std::to_string(listener->Port()) + "\":false}}"));
  EXPECT_FALSE(Visible(kNode));
  EXPECT_EQ(session_->TakeNotices(), std::vector<Notice>({{kNode, false, false, On::kCaller}}));
}

// The prober's threads probe several endpoints of a node at once; only the
// first that passes makes the node visible.
TEST_F(NodesProbesTest, EndpointsPassingTogetherMakeOneNotice) {
  constexpr int kEndpoints = 5;
  std::vector<std::unique_ptr<TlsListener>> listeners;
  std::string addresses;
  for (int i = 0; i < kEndpoints; ++i) {
    listeners.push_back(TlsListener::Start(AF_INET, NodeIdentity()));
    ASSERT_TRUE(listeners.back());
    addresses += (i ? ",\"" : "\"") + listeners.back()->Text() + "\":true";
  }
  NodesManager::ProbeTiming timing = TestTiming();
  timing.threads = kEndpoints;
  Launch(timing);
  ASSERT_TRUE(Report(kNode, "{\"ssl_crt_no\":\"ab\",\"addr\":{" + addresses + "}}"));
  ASSERT_TRUE(LogCapture::Get().WaitFor("': disconnected.", kEndpoints));
  ASSERT_TRUE(session_->WaitForNotices(1));
  nodes_->Terminate();  // waits for the probes' last steps
  EXPECT_EQ(LogCapture::Get().Find("cert serial - 171.").size(), static_cast<size_t>(kEndpoints));
  EXPECT_EQ(LogCapture::Get().Find("Node 42 became visible.").size(), 1u);
  EXPECT_EQ(session_->TakeNotices(), std::vector<Notice>({{kNode, true, true, On::kSessionLoop}}));
}

TEST_F(NodesProbesTest, RefusedConnectIsLoggedAndChangesNothing) {
  RefusedPort refused(AF_INET);
  Launch();
  ASSERT_TRUE(Report(kNode, "{\"ssl_crt_no\":\"ab\",\"addr\":{\"" + refused.Text() + "\":true}}"));
  Drain();
  const int error = Compat::ToWire(ECONNREFUSED);
  EXPECT_EQ(ProbeLines(refused.Name()),
            std::vector<std::string>({"Probe '" + refused.Name() + "': connecting...",
                                      "Probe '" + refused.Name() + "': failed to connect: " +
                                          Core::Tools::Compat::strerror(error) + " (" + std::to_string(error) + ")."}));
  const auto lines = LogCapture::Get().Find("Probe '" + refused.Name() + "': failed to connect");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, Core::Logging::kDebug);
  EXPECT_FALSE(Visible(kNode));
  EXPECT_TRUE(session_->TakeNotices().empty());
}

// A connect that is never answered ends after the waits without a line of
// its own.
TEST_F(NodesProbesTest, UnansweredConnectEndsAfterItsWaits) {
  auto full = FullListener::Start();
  ASSERT_TRUE(full);
  NodesManager::ProbeTiming timing = TestTiming();
  timing.waits = 3;
  Launch(timing);
  ASSERT_TRUE(Report(kNode, "{\"ssl_crt_no\":\"ab\",\"addr\":{\"" + full->Text() + "\":true}}"));
  Drain();
  EXPECT_EQ(ProbeLines(full->Name()), std::vector<std::string>({"Probe '" + full->Name() + "': connecting..."}));
  EXPECT_FALSE(Visible(kNode));
  EXPECT_TRUE(session_->TakeNotices().empty());
}

// A peer that accepts TCP and never speaks, or never answers the close,
// holds the prober thread only for the probe's I/O limit: the next probe
// on the single thread then runs and passes.
TEST_F(NodesProbesTest, SilentPeerFreesTheProberThread) {
  // The limit also bounds the handshakes with the peers that answer, which
  // must pass: it leaves a real handshake on a busy machine ample time, and
  // stays far below the defaults it is checked against.
  constexpr int kLimitMs = 2000;
  static_assert(kLimitMs * 4 < Net::kHandshakeTimeout && kLimitMs * 4 < SSL::kProbeCloseTimeout,
                "the defaults must stay far above the limit");
  auto silent = TlsListener::Start(AF_INET, NodeIdentity(), TlsListener::Mode::kSilent);
  auto holding = TlsListener::Start(AF_INET, NodeIdentity(), TlsListener::Mode::kHoldClose);
  auto answering = TlsListener::Start(AF_INET, NodeIdentity());
  ASSERT_TRUE(silent && holding && answering);
  NodesManager::ProbeTiming timing = TestTiming();
  timing.ioLimitMs = kLimitMs;
  Launch(timing);
  ASSERT_TRUE(Report(kNode, "{\"ssl_crt_no\":\"ab\",\"addr\":{\"" + silent->Text() + "\":true}}"));
  ASSERT_TRUE(Report(kNode, "{\"addr\":{\"" + answering->Text() + "\":true}}"));
  ASSERT_TRUE(session_->WaitForNotices(1));
  EXPECT_EQ(session_->TakeNotices(), std::vector<Notice>({{kNode, true, true, On::kSessionLoop}}));
  EXPECT_TRUE(LogCapture::Get().Contains("TLS handshake timed out after " + std::to_string(kLimitMs) + " ms"));
  const std::string name = silent->Name();
  EXPECT_EQ(ProbeLines(name), std::vector<std::string>({"Probe '" + name + "': connecting...",
                                                        "Probe '" + name + "': connected.",
                                                        "Probe '" + name + "': disconnected."}));
  const int64_t held = LineTime("Probe '" + name + "': disconnected.") - LineTime("Probe '" + name + "': connected.");
  EXPECT_GE(held, kLimitMs);
  EXPECT_LT(held, Net::kHandshakeTimeout);

  // The handshake completes, the close alert is never answered: the probe
  // still passes, and waits for the alert no longer than the limit.
  ASSERT_TRUE(Report(kNode, "{\"addr\":{\"" + holding->Text() + "\":true}}"));
  Drain();
  const std::string held2 = holding->Name();
  EXPECT_TRUE(LogCapture::Get().Contains("Probe '" + held2 + "': node id - 42, cert serial - 171."));
  // The exchange, its close included, ends before the default wait for the
  // close alert would.
  const int64_t closing =
      LineTime("Probe '" + held2 + "': disconnected.") - LineTime("Probe '" + held2 + "': connected.");
  EXPECT_GE(closing, kLimitMs);
  EXPECT_LT(closing, SSL::kProbeCloseTimeout);
  EXPECT_TRUE(session_->TakeNotices().empty());  // a second endpoint of a visible node
  // Both endpoints passed: withdrawing one keeps the node visible.
  ASSERT_TRUE(Report(kNode, "{\"addr\":{\"" + answering->Text() + "\":false}}"));
  bool hasEndpoints = false;
  EXPECT_TRUE(Visible(kNode, &hasEndpoints));
  EXPECT_TRUE(hasEndpoints);
  EXPECT_TRUE(session_->TakeNotices().empty());
}

// ---- Bounds

// A probe of an endpoint whose probe is still queued or running is dropped,
// and no more than kMaxProbes wait at a time: a master server that announces
// thousands of endpoints, or the same ones in every report, holds no more.
TEST_F(NodesProbesTest, PendingProbesAreBoundedAndNotRepeated) {
  auto full = FullListener::Start();
  ASSERT_TRUE(full);
  NodesManager::ProbeTiming timing = TestTiming();
  timing.waits = 1000000;  // the one prober thread stays with the first probe
  timing.waitMs = 50;
  Launch(timing);
  const std::string held = "{\"ssl_crt_no\":\"ab\",\"addr\":{\"" + full->Text() + "\":true}}";
  ASSERT_TRUE(Report(kNode, held));
  ASSERT_TRUE(LogCapture::Get().WaitFor("Probe '" + full->Name() + "': connecting..."));
  // The running probe's endpoint again, twice: the first report queues its
  // next probe, the second finds that one still to come.
  ASSERT_TRUE(Report(kNode, held));
  ASSERT_TRUE(Report(kNode, held));
  EXPECT_EQ(LogCapture::Get().Find("Probe '" + full->Name() + "' of node " + std::string(kNode) + " is already queued.").size(), 1u);
  // Far more endpoints than may wait, each announced twice; the ports are
  // never connected to, as Terminate cancels what waits.
  const size_t extra = 40;
  Json::Value entry(Json::objectValue);
  for (size_t i = 0; i < NodesManager::kMaxProbes + extra; ++i) {
    entry["addr"]["127.0.0.1:" + std::to_string(20000 + i)] = true;
  }
  ASSERT_TRUE(nodes_->ProcessNetworkInterfaces("77", entry));
  ASSERT_TRUE(nodes_->ProcessNetworkInterfaces("77", entry));
  // One slot is the running endpoint's next probe.
  const size_t queued = NodesManager::kMaxProbes - 1;
  EXPECT_EQ(LogCapture::Get().Find("of node 77 is already queued.").size(), queued);
  // The drops are said once for the burst, with their count once it ended.
  const size_t dropped = 2 * (NodesManager::kMaxProbes + extra) - 2 * queued;
  EXPECT_EQ(LogCapture::Get().Find("of node 77 dropped: ").size(), 1u);
  EXPECT_TRUE(LogCapture::Get().WaitFor("Probes dropped as the queue was full: " + std::to_string(dropped - 1) +
                                        " more within "));
  nodes_->Terminate();
  EXPECT_EQ(LogCapture::Get().Find("Probe '" + full->Name() + "': connecting...").size(), 1u);
}

// ---- Reachability checks

// The answers of reachability checks, with whether each came on the
// caller's thread.
class ReachAnswers {
 public:
  std::function<void(NodesManager::Reach)> Callback() {
    return [this](NodesManager::Reach reach) {
      std::lock_guard<std::mutex> lock(mutex_);
      answers_.push_back(reach);
      onCaller_ = onCaller_ || std::this_thread::get_id() == caller_;
      changed_.notify_all();
    };

  }
  // The nth answer (from 1), waited for; empty when none came.
  std::optional<NodesManager::Reach> Wait(size_t nth) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, kWait, [&] { return answers_.size() >= nth; })) return std::nullopt;
    return answers_[nth - 1];
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return answers_.size();
  }
  bool AnyOnCaller() {
    std::lock_guard<std::mutex> lock(mutex_);
    return onCaller_;
  }

 private:
  const std::thread::id caller_ = std::this_thread::get_id();
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<NodesManager::Reach> answers_;
  bool onCaller_ = false;
};

// Runs `run` at the end of its scope.
struct OnExit {
  std::function<void()> run;
  ~OnExit() { run(); }
};

// A bound IPv4 loopback socket that refuses connects until it answers
// probes as the node; closed at its end unless a listener took it.
class RefusingPort {
 public:
  RefusingPort(int fd, uint16_t port) : fd_(fd), port_(port) {}
  ~RefusingPort() {
    if (fd_ >= 0) close(fd_);
  }
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;

  // From now on it answers; the next check, the nth to answer, reaches the
  // node there with one probe. Returns the listener (null when it failed).
  std::unique_ptr<TlsListener> AnswerAndCheck(NodesManager& nodes, SSL::Context identity, ReachAnswers& answers,
                                              size_t nth) {
    auto answering = TlsListener::StartOn(fd_, port_, std::move(identity), TlsListener::Mode::kAnswer);
    fd_ = -1;
    if (!answering) {
      ADD_FAILURE() << "no listener";
      return nullptr;
    }
    EXPECT_TRUE(nodes.CheckReachable(kNode, answers.Callback()));
    const std::optional<NodesManager::Reach> reach = answers.Wait(nth);
    EXPECT_EQ(reach, std::optional<NodesManager::Reach>(NodesManager::Reach::kReached));
    EXPECT_EQ(answering->Accepted(), 1);
    return answering;
  }

 private:
  int fd_;
  uint16_t port_;
};

// A check probes the endpoints that passed before, all at once, and
// answers whether the node is there now; the table keeps what it knew (a
// failed probe changes nothing) and the session hears nothing else.
TEST_F(NodesProbesTest, ReachabilityCheckProbesTheKnownEndpointsAndChangesNothing) {
  using Reach = NodesManager::Reach;
  std::unique_ptr<TlsListener> listeners[2] = {TlsListener::Start(AF_INET, NodeIdentity()),
                                               TlsListener::Start(AF_INET, NodeIdentity())};
  ASSERT_TRUE(listeners[0] && listeners[1]);
  ReachAnswers answers;
  // Not launched, no record of the node, no endpoint that passed: nothing
  // to check, and no answer.
  NodesManager idle(TestTiming());
  EXPECT_FALSE(idle.CheckReachable(kNode, answers.Callback()));
  Launch();
  EXPECT_FALSE(nodes_->CheckReachable(kNode, answers.Callback()));
  ASSERT_TRUE(Report(kNode, "{\"ssl_crt_no\":\"ab\"}"));
  EXPECT_FALSE(nodes_->CheckReachable(kNode, answers.Callback()));
  ASSERT_TRUE(Report(kNode, "{\"addr\":{\"" + listeners[0]->Text() + "\":true,\"" + listeners[1]->Text() +
                                "\":true}}"));
  Drain();
  ASSERT_EQ(session_->TakeNotices(), std::vector<Notice>({{kNode, true, true, On::kSessionLoop}}));
  EXPECT_EQ(answers.Count(), 0u);

  const struct {
    const char* name;
    int stop;  // the listener that ends before the check (-1: none)
    Reach reach;
  } steps[] = {
      {"both endpoints answer", -1, Reach::kReached},
      {"one endpoint answers", 0, Reach::kReached},
      {"no endpoint answers", 1, Reach::kUnreached},
  };
  size_t checks = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.stop >= 0) listeners[step.stop].reset();
    int accepted = 0;
    int live = 0;
    for (const auto& listener : listeners) {
      accepted += listener ? listener->Accepted() : 0;
      live += listener ? 1 : 0;
    }
    const std::string passedLine = " node id - 42, cert serial - 171.";
    const size_t passed = LogCapture::Get().Find(passedLine).size();
    ASSERT_TRUE(nodes_->CheckReachable(kNode, answers.Callback()));
    const std::optional<Reach> reach = answers.Wait(++checks);
    ASSERT_TRUE(reach);
    EXPECT_EQ(*reach, step.reach);
    // The probes run at once: each answering endpoint has one.
    if (step.reach == Reach::kReached) {
      ASSERT_TRUE(LogCapture::Get().WaitFor(passedLine, passed + live));
    }
    int now = 0;
    for (const auto& listener : listeners) now += listener ? listener->Accepted() : 0;
    EXPECT_EQ(now, accepted + (step.reach == Reach::kReached ? live : 0));
    bool hasEndpoints = false;
    EXPECT_TRUE(Visible(kNode, &hasEndpoints));
    EXPECT_TRUE(hasEndpoints);
    EXPECT_TRUE(session_->TakeNotices().empty());
  }
  EXPECT_FALSE(answers.AnyOnCaller());
  EXPECT_EQ(LogCapture::Get().Find("Node 42 became visible.").size(), 1u);
}

// A node that announces no endpoint (a loopback-only network, a path only
// the master server's addresses reach) is checked where this computer last
// dialled it for a link that came up; that alone makes it neither visible
// nor reported. Texts that are not IP endpoints are skipped, and a list of
// none of them keeps what was known.
TEST_F(NodesProbesTest, ReachabilityCheckProbesWhereTheNodeWasLastDialled) {
  using Reach = NodesManager::Reach;
  auto listener = TlsListener::Start(AF_INET, NodeIdentity());
  ASSERT_TRUE(listener);
  Launch();
  ASSERT_TRUE(Report(kNode, "{\"ssl_crt_no\":\"ab\"}"));
  ReachAnswers answers;
  EXPECT_FALSE(nodes_->CheckReachable(kNode, answers.Callback()));
  Json::Value dialled(Json::arrayValue);
  for (const char* text : {"not an endpoint", "node.example.test:5000", "127.0.0.1:0"}) dialled.append(text);
  nodes_->SetDialledEndpoints(kNode, dialled);
  EXPECT_FALSE(nodes_->CheckReachable(kNode, answers.Callback()));
  dialled.append(listener->Text());
  nodes_->SetDialledEndpoints(kNode, dialled);
  nodes_->SetDialledEndpoints(kNode, Json::Value(Json::arrayValue));
  nodes_->SetDialledEndpoints(kNode, Json::Value("127.0.0.1:1"));
  ASSERT_TRUE(nodes_->CheckReachable(kNode, answers.Callback()));
  std::optional<Reach> reach = answers.Wait(1);
  ASSERT_TRUE(reach);
  EXPECT_EQ(*reach, Reach::kReached);
  EXPECT_EQ(listener->Accepted(), 1);
  bool hasEndpoints = true;
  EXPECT_FALSE(Visible(kNode, &hasEndpoints));
  EXPECT_FALSE(hasEndpoints);
  listener.reset();
  ASSERT_TRUE(nodes_->CheckReachable(kNode, answers.Callback()));
  reach = answers.Wait(2);
  ASSERT_TRUE(reach);
  EXPECT_EQ(*reach, Reach::kUnreached);
  Drain();
  EXPECT_TRUE(session_->TakeNotices().empty());
}

// A check probes the node's endpoints at once: one that accepts and never
// speaks (or whose packets are dropped) holds its own probe up to the probe
// limits, not the other endpoints' probes, wherever it comes in the node's
// order. A later check leaves that endpoint to the probe still running and
// answers from the others; the check that started it answers once it ends.
TEST_F(NodesProbesTest, ReachabilityCheckAnswersWithoutWaitingForASilentEndpoint) {
  using Reach = NodesManager::Reach;
  const struct {
    const char* name;
    bool silentFirst;
  } cases[] = {{"the silent endpoint first", true}, {"the silent endpoint last", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Gone last: the table is stopped before the answers go, the silent
    // listener (which frees its probe) closed before the table is stopped.
    ReachAnswers answers;
    OnExit stopped{[this] { Stop(); }};
    int fds[2] = {-1, -1};
    uint16_t ports[2] = {0, 0};
    const bool bound = BindInOrder(fds, ports);
    const int silentAt = c.silentFirst ? 0 : 1;
    const int otherAt = 1 - silentAt;
    // The other endpoint refuses connects until it answers probes.
    RefusingPort other(fds[otherAt], ports[otherAt]);
    auto silent = TlsListener::StartOn(fds[silentAt], ports[silentAt], NodeIdentity(), TlsListener::Mode::kSilent);
    ASSERT_TRUE(bound && silent);
    // The silent probe would hold its thread far longer than any test.
    NodesManager::ProbeTiming timing = TestTiming();
    timing.threads = 2;
    timing.ioLimitMs = 600000;
    Launch(timing);
    ASSERT_TRUE(Report(kNode, "{\"ssl_crt_no\":\"ab\"}"));
    Json::Value dialled(Json::arrayValue);
    dialled.append(ReportText(AF_INET, ports[0]));
    dialled.append(ReportText(AF_INET, ports[1]));
    nodes_->SetDialledEndpoints(kNode, dialled);

    ASSERT_TRUE(nodes_->CheckReachable(kNode, answers.Callback()));
    // The silent probe holds its thread; the refused one has ended.
    ASSERT_TRUE(LogCapture::Get().WaitFor("Probe '" + ProbeName(AF_INET, ports[otherAt]) + "': checked node 42, not"));
    ASSERT_TRUE(LogCapture::Get().WaitFor("Probe '" + silent->Name() + "': connected."));
    ASSERT_TRUE(nodes_->CheckReachable(kNode, answers.Callback()));
    std::optional<Reach> reach = answers.Wait(1);
    ASSERT_TRUE(reach);
    EXPECT_EQ(*reach, Reach::kUnreached);
    // The other endpoint answers now.
    auto answering = other.AnswerAndCheck(*nodes_, NodeIdentity(), answers, 2);
    ASSERT_TRUE(answering);
    // One probe of the silent endpoint in all, still running.
    EXPECT_EQ(LogCapture::Get().Find("Probe '" + silent->Name() + "': connecting...").size(), 1u);
    EXPECT_TRUE(LogCapture::Get().Find("Probe '" + silent->Name() + "': disconnected.").empty());
    // Closed, the silent listener ends its probe, and the first check
    // answers.
    silent.reset();
    reach = answers.Wait(3);
    ASSERT_TRUE(reach);
    EXPECT_EQ(*reach, Reach::kUnreached);
    EXPECT_EQ(answers.Count(), 3u);
    EXPECT_FALSE(answers.AnyOnCaller());
  }
}

// A node that comes back online is probed where this computer last dialled
// it, as it is at its announced endpoints: one that passes makes it visible
// and is reported; while it is away, it is not visible.
TEST_F(NodesProbesTest, NodeBackOnlineIsProbedWhereItWasLastDialled) {
  auto listener = TlsListener::Start(AF_INET, NodeIdentity());
  ASSERT_TRUE(listener);
  Launch();
  std::map<std::string, Json::Value> described;
  ASSERT_TRUE(nodes_->UpdateNode(kNode, "", ParseEntry("{\"st\":\"onl\"}"), described));
  ASSERT_TRUE(Report(kNode, "{\"ssl_crt_no\":\"ab\"}"));
  Json::Value dialled(Json::arrayValue);
  dialled.append(listener->Text());
  nodes_->SetDialledEndpoints(kNode, dialled);
  Drain();
  EXPECT_EQ(listener->Accepted(), 0);
  EXPECT_FALSE(Visible(kNode));
  // Away, then back.
  ASSERT_TRUE(nodes_->UpdateNode(kNode, "", ParseEntry("{\"st\":\"off\"}"), described));
  Drain();
  EXPECT_EQ(listener->Accepted(), 0);
  ASSERT_TRUE(nodes_->UpdateNode(kNode, "", ParseEntry("{\"st\":\"onl\"}"), described));
  ASSERT_TRUE(session_->WaitForNotices(1));
  EXPECT_EQ(session_->TakeNotices(), std::vector<Notice>({{kNode, true, true, On::kSessionLoop}}));
  EXPECT_EQ(listener->Accepted(), 1);
  bool hasEndpoints = false;
  EXPECT_TRUE(Visible(kNode, &hasEndpoints));
  EXPECT_TRUE(hasEndpoints);
  // Still online: another report of its status probes nothing.
  ASSERT_TRUE(nodes_->UpdateNode(kNode, "", ParseEntry("{\"st\":\"onl\"}"), described));
  Drain();
  EXPECT_EQ(listener->Accepted(), 1);
  EXPECT_TRUE(session_->TakeNotices().empty());
}

// A check whose probes still run when the table terminates is answered
// kUnknown, and the termination waits for those probes.
TEST_F(NodesProbesTest, ReachabilityCheckEndedByTerminateIsAnsweredUnknown) {
  auto full = FullListener::Start();
  ASSERT_TRUE(full);
  NodesManager::ProbeTiming timing = TestTiming();
  timing.waits = 1000000;  // hours of waits of 50 ms
  timing.waitMs = 50;
  Launch(timing);
  ASSERT_TRUE(Report(kNode, "{\"ssl_crt_no\":\"ab\"}"));
  Json::Value dialled(Json::arrayValue);
  dialled.append(full->Text());
  nodes_->SetDialledEndpoints(kNode, dialled);
  ReachAnswers answers;
  ASSERT_TRUE(nodes_->CheckReachable(kNode, answers.Callback()));
  ASSERT_TRUE(LogCapture::Get().WaitFor("Probe '" + full->Name() + "': connecting..."));
  nodes_->Terminate();
  EXPECT_EQ(answers.Count(), 1u);
  const std::optional<NodesManager::Reach> reach = answers.Wait(1);
  ASSERT_TRUE(reach);
  EXPECT_EQ(*reach, NodesManager::Reach::kUnknown);
}

// More silent endpoints than the prober has threads, and the prober held
// by a silent announced endpoint: a check still probes every endpoint at
// once, so the one that answers is reached without waiting behind the
// silent ones, and the table tells where. A check whose endpoints are all
// still probed by earlier checks answers with those probes, so every check
// answers.
TEST_F(NodesProbesTest, ReachabilityCheckReachesTheNodeWhateverSilentEndpointsHold) {
  using Reach = NodesManager::Reach;
  constexpr size_t kSilent = 6;
  // Gone last: the table is stopped before the answers go.
  ReachAnswers answers;
  OnExit stopped{[this] { Stop(); }};
  std::vector<std::unique_ptr<TlsListener>> silent;
  for (size_t i = 0; i < kSilent; ++i) {
    silent.push_back(TlsListener::Start(AF_INET, NodeIdentity(), TlsListener::Mode::kSilent));
    ASSERT_TRUE(silent.back());
  }
  // The endpoint that answers later refuses connects until then.
  uint16_t goodPort = 0;
  const int goodFd = BindLoopback(AF_INET, goodPort);
  ASSERT_GE(goodFd, 0);
  RefusingPort good(goodFd, goodPort);
  // A silent probe would hold its thread far longer than any test.
  NodesManager::ProbeTiming timing = TestTiming();
  timing.threads = 5;
  timing.waits = 1000000;
  timing.waitMs = 50;
  timing.ioLimitMs = 600000;
  Launch(timing);
  ASSERT_TRUE(Report(kNode, "{\"ssl_crt_no\":\"ab\"}"));
  // Every prober thread is held by a silent announced endpoint.
  for (size_t i = 0; i < static_cast<size_t>(timing.threads); ++i) {
    ASSERT_TRUE(Report(kSentinelNode + std::to_string(i), "{\"addr\":{\"" + silent[i]->Text() + "\":true}}"));
  }
  for (size_t i = 0; i < static_cast<size_t>(timing.threads); ++i) {
    ASSERT_TRUE(LogCapture::Get().WaitFor("Probe '" + silent[i]->Name() + "': connected."));
  }
  Json::Value dialled(Json::arrayValue);
  for (const auto& listener : silent) dialled.append(listener->Text());
  dialled.append(ReportText(AF_INET, goodPort));
  nodes_->SetDialledEndpoints(kNode, dialled);

  // The first check: the silent endpoints hold their probes, the other is
  // refused; no answer yet.
  ASSERT_TRUE(nodes_->CheckReachable(kNode, answers.Callback()));
  std::vector<std::string> names;
  for (size_t i = 0; i < kSilent; ++i) {
    names.push_back(silent[i]->Name());
    const size_t before = i < static_cast<size_t>(timing.threads) ? 1 : 0;
    ASSERT_TRUE(LogCapture::Get().WaitFor("Probe '" + names[i] + "': connected.", before + 1));
  }
  const std::string goodName = ProbeName(AF_INET, goodPort);
  ASSERT_TRUE(LogCapture::Get().WaitFor("Probe '" + goodName + "': checked node 42, not reached."));
  // The second probes that endpoint again and answers from it.
  ASSERT_TRUE(nodes_->CheckReachable(kNode, answers.Callback()));
  std::optional<Reach> reach = answers.Wait(1);
  ASSERT_TRUE(reach);
  EXPECT_EQ(*reach, Reach::kUnreached);
  EXPECT_EQ(nodes_->LastReachedEndpoint(kNode), "");
  // It answers now: the third check reaches it.
  auto answering = good.AnswerAndCheck(*nodes_, NodeIdentity(), answers, 2);
  ASSERT_TRUE(answering);
  EXPECT_EQ(nodes_->LastReachedEndpoint(kNode), ReportText(AF_INET, goodPort));
  // Only silent endpoints, all still probed: the fourth check answers with
  // those probes, as does the first.
  dialled.resize(kSilent);
  nodes_->SetDialledEndpoints(kNode, dialled);
  ASSERT_TRUE(nodes_->CheckReachable(kNode, answers.Callback()));
  EXPECT_EQ(answers.Count(), 2u);
  silent.clear();
  reach = answers.Wait(4);
  ASSERT_TRUE(reach);
  EXPECT_EQ(*reach, Reach::kUnreached);
  EXPECT_EQ(answers.Count(), 4u);
  EXPECT_FALSE(answers.AnyOnCaller());
  // One probe of each silent endpoint for all four checks.
  for (size_t i = 0; i < kSilent; ++i) {
    const size_t announced = i < static_cast<size_t>(timing.threads) ? 1 : 0;
    EXPECT_EQ(LogCapture::Get().Find("Probe '" + names[i] + "': connecting...").size(), announced + 1) << names[i];
  }
}

// ---- Terminate

// A probe waiting for its connect gives up after the current wait; the
// probes still queued never run.
TEST_F(NodesProbesTest, TerminateEndsAWaitingProbeAndCancelsQueuedOnes) {
  auto full = FullListener::Start();
  auto answering = TlsListener::Start(AF_INET, NodeIdentity());
  ASSERT_TRUE(full && answering);
  NodesManager::ProbeTiming timing = TestTiming();
  timing.waits = 1000000;  // hours of waits of 50 ms
  timing.waitMs = 50;
  Launch(timing);
  ASSERT_TRUE(Report(kNode, "{\"ssl_crt_no\":\"ab\",\"addr\":{\"" + full->Text() + "\":true}}"));
  ASSERT_TRUE(Report(kNode, "{\"addr\":{\"" + answering->Text() + "\":true}}"));
  ASSERT_TRUE(LogCapture::Get().WaitFor("Probe '" + full->Name() + "': connecting..."));
  auto terminated = std::async(std::launch::async, [this] { nodes_->Terminate(); });
  ASSERT_EQ(terminated.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(ProbeLines(full->Name()), std::vector<std::string>({"Probe '" + full->Name() + "': connecting..."}));
  EXPECT_TRUE(ProbeLines(answering->Name()).empty());
  EXPECT_EQ(answering->Accepted(), 0);
  EXPECT_TRUE(session_->TakeNotices().empty());
  EXPECT_FALSE(Visible(kNode));
}

// Terminate waits for a probe inside its TLS exchange.
TEST_F(NodesProbesTest, TerminateWaitsForARunningProbe) {
  auto silent = TlsListener::Start(AF_INET, NodeIdentity(), TlsListener::Mode::kSilent);
  ASSERT_TRUE(silent);
  NodesManager::ProbeTiming timing = TestTiming();
  timing.ioLimitMs = 300;
  Launch(timing);
  ASSERT_TRUE(Report(kNode, "{\"ssl_crt_no\":\"ab\",\"addr\":{\"" + silent->Text() + "\":true}}"));
  ASSERT_TRUE(LogCapture::Get().WaitFor("Probe '" + silent->Name() + "': connected."));
  nodes_->Terminate();
  EXPECT_TRUE(LogCapture::Get().Contains("Probe '" + silent->Name() + "': disconnected."));
  EXPECT_FALSE(Visible(kNode));
  EXPECT_FALSE(nodes_->ProcessNetworkInterfaces(kNode, Json::Value(Json::objectValue)));
}

}  // namespace
}  // namespace nexalis
