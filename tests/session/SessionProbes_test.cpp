// Reachability probes through a session: the test master announces another
// computer of the account with an endpoint and a certificate serial; the
// session probes the endpoint and tells the master which nodes it reaches
// directly.
//
//   test master --inf_acc (addr, ssl_crt_no)--> session of computer A
//                                                 | TCP + TLS probe
//                                                 v
//                         127.0.0.1:{port}  TLS listener presenting the
//                                           identity the master issued to B
//   test master <--inf_nod {"direct": {B: true}}-- session of computer A
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/net/TCPConnector.h"
#include "common/net/Tools.h"
#include "common/ssl/SSLSocket.h"
#include "tests/support/Eventually.h"
#include "tests/support/Json.h"
#include "tests/support/LogLines.h"
#include "tests/support/NullAutoReconnect.h"
#include "tests/support/ScriptedServer.h"
#include "tests/support/SessionTestbed.h"

namespace nexalis::Testing {
namespace {

using testbed::Record;

constexpr const char* kEmail = "probes@example.test";
constexpr int kServeLimitMs = 10000;

// Answers the probe on an accepted connection: the handshake with the
// context's identity, then reads until the prober closes; closes `fd`.
void AnswerProbe(int fd, const SSL::Context& context) {
  ::SSL* ssl = Net::CreateSSL(fd, context.get(), true, kServeLimitMs);
  if (ssl != nullptr) {
    Net::Tools::SetSocketTimeouts(fd, kServeLimitMs);
    char byte = 0;
    while (SSL_read(ssl, &byte, 1) > 0) {
    }
    SSL_shutdown(ssl);
    SSL_free(ssl);
  }
  ERR_clear_error();
  close(fd);
}

// Answers one probe: the handshake with the given identity, then the close.
class OneProbeListener {
 public:
  explicit OneProbeListener(const std::string& identity) : context_(SSL::CreateContext(identity, "", true)) {
    fd_ = ListenLoopback(port_);
    thread_ = std::thread([this] {
      pollfd wait {fd_, POLLIN, 0};
      if (poll(&wait, 1, kServeLimitMs) != 1) return;
      const int fd = accept(fd_, nullptr, nullptr);
      if (fd < 0) return;
      AnswerProbe(fd, context_);
    });
  }
  ~OneProbeListener() {
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  std::string Endpoint() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string ProbeName() const { return "[127.0.0.1]:" + std::to_string(port_); }

 private:
  SSL::Context context_;
  int port_ = 0;
  int fd_ = -1;
  std::thread thread_;
};

class ProbeAnswerer;

class SessionProbesTest : public SessionTestbed {
 protected:
  // Long enough that nothing it paces happens during a test.
  static constexpr int64_t kLongMs = 600000;

  // Returns once the session answered a ping tagged `tag`, so once it has
  // handled what the master sent before.
  void PingAndWait(const Computer& client, const std::string& tag) {
    ASSERT_TRUE(master_->Send(client.nid, ParseJson(R"({"cmd": "ping", "tag": ")" + tag + R"("})")));
    ASSERT_TRUE(master_->WaitFor(
        [&tag](const Record& r) {
          return r.kind == Record::Kind::kFrame && r.direction == testbed::Direction::kIn && r.tag == tag;
        },
        kWait));
  }

  // Options under which `server`'s remembered device waits the long
  // deferral and backoff, and its node is checked every `checkMs`.
  static SessionImpl::Options WaitingDeviceOptions(const Computer& server, const char* devid, int64_t checkMs);
  // The master accepts every request for a remote device at once.
  void AcceptDeviceRequests();
  // Sends `client` a diff of its account, as the master does.
  void AnnounceAccount(const Computer& client, const std::string& account);
  void AnnounceNode(const Computer& client, const Computer& server, const std::string& node) {
    AnnounceAccount(client, R"({"nodes": {")" + server.nid + R"(": )" + node + "}}");
  }
  // Announces `server` online at the answerer's endpoint; returns once its
  // probe passed and the session took in what it found.
  void AnnounceNodeAt(const std::shared_ptr<SessionImpl>& session, const Computer& client, const Computer& server,
                      const ProbeAnswerer& answerer);
  // Announces the device online; returns once it is asked for.
  void AnnounceDevice(const Computer& client, const Computer& server, const char* devid);
  // The connection `connId` to the device ends without linking; returns once
  // the device waits.
  void FailConnection(const Computer& client, const Computer& server, const char* devid, const char* connId);
  // The answerer stops and starts again: the device is asked for only once
  // the node answers again.
  void ExpectDeviceAskedForOnceNodeAnswersAgain(const Computer& client, const Computer& server,
                                                ProbeAnswerer& answerer);
};

TEST_F(SessionProbesTest, ProbedComputerIsReportedAsReachedDirectly) {
  struct Case {
    const char* name;
    bool rightSerial;
  } cases[] = {
      // First, so that the node has no endpoint yet when the probe fails.
      {"another serial", false},
      {"the serial the master gave", true},
  };
  const Computer a = AddComputer(kEmail);
  const Computer b = AddComputer(kEmail);
  SessionImpl::Options options = FastOptions();
  options.probe_timing.pauseMs = 0;
  options.probe_timing.waitMs = 10;
  auto session = StartSession(a, options);
  ASSERT_TRUE(session);
  ASSERT_TRUE(WaitActivated(kEmail));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OneProbeListener listener(b.identity.identity);
    const size_t reports = master_->Messages(a.nid, "inf_nod").size();
    const std::string serial = c.rightSerial ? b.identity.serialHex : b.identity.serialHex + "1";
    ASSERT_TRUE(master_->Send(a.nid, ParseJson(R"({"cmd": "inf_acc", "x_accs": {"diff": true, "accs": {")" + a.uid +
                                               R"(": {"nodes": {")" + b.nid + R"(": {"name": "b", "st": "onl",
        "ssl_crt_no": ")" + serial + R"(", "addr": {")" + listener.Endpoint() + R"(": true}}}}}}})")));
    ASSERT_TRUE(LogCapture::Get().WaitFor("Probe '" + listener.ProbeName() + "': disconnected."));
    if (c.rightSerial) {
      Json::Value report;
      ASSERT_TRUE(master_->WaitForMessage(a.nid, "inf_nod", kWait, reports + 1, &report));
      const Json::Value& direct = report["x_node"]["node"]["direct"];
      EXPECT_EQ(direct.getMemberNames(), std::vector<std::string>({b.nid}));
      EXPECT_EQ(direct[b.nid], Json::Value(true));
    } else {
      EXPECT_TRUE(Logged("Probe '" + listener.ProbeName() + "': unexpected peer - node_id " + b.nid +
                         ", cert_serial - " + serial + "."));
      // Whatever the probe queued has reached the master before the pong.
      Settle(session);
      ASSERT_NO_FATAL_FAILURE(PingAndWait(a, "after-probe"));
      EXPECT_EQ(master_->Messages(a.nid, "inf_nod").size(), reports);
    }
  }
}

// Answers every probe on one loopback port with the identity, from Start to
// Stop; started again, it takes the same port.
class ProbeAnswerer {
 public:
  explicit ProbeAnswerer(const std::string& identity) : context_(SSL::CreateContext(identity, "", true)) {}
  ~ProbeAnswerer() { Stop(); }
  ProbeAnswerer(const ProbeAnswerer&) = delete;
  ProbeAnswerer& operator=(const ProbeAnswerer&) = delete;

  bool Start() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port_));
    socklen_t length = sizeof(address);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(fd_, 16) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0 || pipe(stop_) != 0) {
      Stop();
      return false;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Run(); });
    return true;
  }
  // Nothing listens on the port afterwards: probes are refused.
  void Stop() {
    if (stop_[1] >= 0) close(stop_[1]);
    if (thread_.joinable()) thread_.join();
    for (int* fd : {&fd_, &stop_[0]}) {
      if (*fd >= 0) close(*fd);
      *fd = -1;
    }
    stop_[1] = -1;
  }
  std::string Endpoint() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string ProbeName() const { return "[127.0.0.1]:" + std::to_string(port_); }

 private:
  void Run() {
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) return;
      if (fds[1].revents != 0) return;
      const int fd = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      AnswerProbe(fd, context_);
    }
  }

  SSL::Context context_;
  int port_ = 0;
  int fd_ = -1;
  int stop_[2] = {-1, -1};
  std::thread thread_;
};

// One device of one node that waits to be reconnected.
class OneWaitingDevice : public NullAutoReconnect {
 public:
  OneWaitingDevice(std::string nid, std::string devid) : nid_(std::move(nid)), devid_(std::move(devid)) {}
  bool GetDeviceParams(const NodeId& nid, const std::string& devid, Json::Value& params) override {
    if (nid != nid_ || devid != devid_) return false;
    params = ParseJson(R"({"conn_params": {"zip": "lz4"}})");
    return true;
  }
  DeviceIds GetWaitingDevices(const NodeId& nid) override { return nid == nid_ ? DeviceIds{devid_} : DeviceIds(); }

 private:
  const std::string nid_;
  const std::string devid_;
};

// A loopback port where the kernel completes a connect and nobody ever
// speaks: a probe of it waits in its TLS handshake up to its limit. Closed,
// it resets the connections it held.
class SilentListener {
 public:
  SilentListener() : fd_(ListenLoopback(port_)) {}
  ~SilentListener() {
    if (fd_ >= 0) close(fd_);
  }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  bool ok() const { return fd_ >= 0; }
  std::string Endpoint() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int port_ = 0;
  int fd_ = -1;
};

SessionImpl::Options SessionProbesTest::WaitingDeviceOptions(const Computer& server, const char* devid,
                                                            int64_t checkMs) {
  SessionImpl::Options options = FastOptions();
  options.probe_timing.pauseMs = 0;
  options.probe_timing.waitMs = 10;
  options.auto_reconnect_defer_ms = kLongMs;
  options.auto_reconnect_backoff_ms = kLongMs;
  options.auto_reconnect_backoff_max_ms = kLongMs;
  options.auto_reconnect_check_ms = checkMs;
  options.make_auto_reconnect = [nid = server.nid, devid = std::string(devid)] {
    return std::make_shared<OneWaitingDevice>(nid, devid);
  };
  return options;
}

void SessionProbesTest::AcceptDeviceRequests() {
  master_->SetRequestHandler("connect_remote_dev", [this](const std::string& nid, const Json::Value& request) {
    master_->Reply(nid, request, "ACK");
    master_->Reply(nid, request, "OK");
  });
}

void SessionProbesTest::AnnounceAccount(const Computer& client, const std::string& account) {
  ASSERT_TRUE(master_->Send(client.nid, ParseJson(R"({"cmd": "inf_acc", "x_accs": {"diff": true, "accs": {")" +
                                                  client.uid + R"(": )" + account + "}}}")));
}

void SessionProbesTest::AnnounceNodeAt(const std::shared_ptr<SessionImpl>& session, const Computer& client,
                                       const Computer& server, const ProbeAnswerer& answerer) {
  AnnounceNode(client, server,
               R"({"name": "b", "st": "onl", "ssl_crt_no": ")" + server.identity.serialHex + R"(", "addr": {")" +
                   answerer.Endpoint() + R"(": true}})");
  ASSERT_TRUE(LogCapture::Get().WaitFor("Probe '" + answerer.ProbeName() + "': disconnected."));
  Settle(session);
}

void SessionProbesTest::AnnounceDevice(const Computer& client, const Computer& server, const char* devid) {
  AnnounceNode(client, server,
               R"({"st": "onl", "devs": {")" + std::string(devid) + R"(": {"st": "onl", "info": {"name": "P"}}}})");
  ASSERT_TRUE(master_->WaitForMessage(client.nid, "connect_remote_dev", kWait));
}

void SessionProbesTest::FailConnection(const Computer& client, const Computer& server, const char* devid,
                                       const char* connId) {
  for (const char* st : {"connecting", "deleted"}) {
    AnnounceAccount(client, R"({"conns": {")" + std::string(connId) + R"(": {"nid_server": ")" + server.nid +
                                R"(", "nid_client": ")" + client.nid + R"(", "devid": ")" + devid +
                                R"(", "link": "direct", "zip": "lz4", "restore": true, "st": ")" + st + R"("}}})");
  }
  ASSERT_TRUE(LogCapture::Get().WaitFor(std::string("Connection to device '") + devid + "' at Node#" + server.nid +
                                        " did not link (1 in a row): asking again in 600000 ms"));
}

void SessionProbesTest::ExpectDeviceAskedForOnceNodeAnswersAgain(const Computer& client, const Computer& server,
                                                                 ProbeAnswerer& answerer) {
  answerer.Stop();
  ASSERT_TRUE(LogCapture::Get().WaitFor("Node#" + server.nid + " does not answer: its devices wait"));
  EXPECT_EQ(master_->Messages(client.nid, "connect_remote_dev").size(), 1u);
  ASSERT_TRUE(answerer.Start());
  ASSERT_TRUE(master_->WaitForMessage(client.nid, "connect_remote_dev", kWait, 2));
  EXPECT_TRUE(Logged("Node#" + server.nid + " answers again"));
}

// A remembered device of a node this computer reached before, whose
// connections stop linking while both stay online (the link between them is
// cut): its node is checked while the device waits, and when the node
// answers again after a check it did not, the device is asked for at once,
// long before its wait would end.
TEST_F(SessionProbesTest, WaitingDeviceIsAskedForOnceItsNodeAnswersAgain) {
  constexpr const char* kDevid = "USB/VID_1234&PID_5678&REV_0100&SN_P1";
  const Computer a = AddComputer(kEmail);
  const Computer b = AddComputer(kEmail);
  const SessionImpl::Options options = WaitingDeviceOptions(b, kDevid, 20);
  AcceptDeviceRequests();
  ProbeAnswerer answerer(b.identity.identity);
  ASSERT_TRUE(answerer.Start());
  auto session = StartSession(a, options);
  ASSERT_TRUE(session);
  ASSERT_TRUE(WaitActivated(kEmail));
  // b's endpoint passes its probe; its device is then asked for at once.
  ASSERT_NO_FATAL_FAILURE(AnnounceNodeAt(session, a, b, answerer));
  ASSERT_NO_FATAL_FAILURE(AnnounceDevice(a, b, kDevid));

  // Its connection never links: the device waits, and b is checked.
  ASSERT_NO_FATAL_FAILURE(FailConnection(a, b, kDevid, "2001"));
  // Checks that find b answering change nothing; then b stops answering,
  // and answers again.
  const std::string probe = "Probe '" + answerer.ProbeName() + "': ";
  const size_t passed = LoggedCount(probe + "disconnected.");
  ASSERT_TRUE(LogCapture::Get().WaitFor(probe + "disconnected.", passed + 2));
  EXPECT_EQ(master_->Messages(a.nid, "connect_remote_dev").size(), 1u);
  ASSERT_NO_FATAL_FAILURE(ExpectDeviceAskedForOnceNodeAnswersAgain(a, b, answerer));
  EXPECT_TRUE(Logged("Node#" + b.nid + " is reachable: device '" + std::string(kDevid) + "' is asked for again now"));
  const Json::Value request = master_->Messages(a.nid, "connect_remote_dev").back();
  EXPECT_EQ(request["devid"], kDevid);
  EXPECT_EQ(request["nid_server"], b.nid);
  EXPECT_EQ(request["restore"], true);
  master_->SetRequestHandler("connect_remote_dev", nullptr);
}

// The same cut with a silent address among those this computer dialled b
// at (the master server's whole list): checks probe the endpoints at once,
// and the silent one holds only its own probe, never the checks that find
// b gone and then back.
TEST_F(SessionProbesTest, WaitingDeviceIsAskedForOnceItsNodeAnswersAgainPastASilentEndpoint) {
  constexpr const char* kDevid = "USB/VID_1234&PID_5678&REV_0100&SN_P3";
  const Computer a = AddComputer(kEmail);
  const Computer b = AddComputer(kEmail);
  SessionImpl::Options options = WaitingDeviceOptions(b, kDevid, 20);
  // A probe of the silent address would last longer than any test.
  options.probe_timing.ioLimitMs = static_cast<int>(kLongMs);
  AcceptDeviceRequests();
  ProbeAnswerer answerer(b.identity.identity);
  ASSERT_TRUE(answerer.Start());
  // Closed before the session ends (the fixture ends it), which frees the
  // probe it holds.
  SilentListener silent;
  ASSERT_TRUE(silent.ok());
  auto session = StartSession(a, options);
  ASSERT_TRUE(session);
  ASSERT_TRUE(WaitActivated(kEmail));
  ASSERT_NO_FATAL_FAILURE(AnnounceNodeAt(session, a, b, answerer));
  Json::Value dialled(Json::arrayValue);
  dialled.append(silent.Endpoint());
  dialled.append(answerer.Endpoint());
  session->Nodes().SetDialledEndpoints(b.nid, dialled);
  ASSERT_NO_FATAL_FAILURE(AnnounceDevice(a, b, kDevid));

  ASSERT_NO_FATAL_FAILURE(FailConnection(a, b, kDevid, "2003"));
  ASSERT_NO_FATAL_FAILURE(ExpectDeviceAskedForOnceNodeAnswersAgain(a, b, answerer));
  master_->SetRequestHandler("connect_remote_dev", nullptr);
}

// The cut with more silent addresses among those this computer dialled b
// at than the node table has prober threads (their connects are never
// answered), while the prober threads are busy: each check still probes
// b's answering endpoint at once. A connection the master server set up
// for the device meanwhile still dials the silent addresses when b
// answers again: it dials the endpoint the check reached next, and no
// second request goes out while it is under way.
TEST_F(SessionProbesTest, ConnectionStillDiallingSilentAddressesDialsWhereTheNodeAnswersAgain) {
  constexpr const char* kDevid = "USB/VID_1234&PID_5678&REV_0100&SN_P4";
  constexpr const char* kConnId = "2104";
  constexpr int kSilent = 6;
  const Computer a = AddComputer(kEmail);
  const Computer b = AddComputer(kEmail);
  SessionImpl::Options options = WaitingDeviceOptions(b, kDevid, 20);
  // A probe of a silent address waits far longer than any test, and so
  // does a dial of one.
  options.probe_timing.threads = 5;
  options.probe_timing.waits = 100000000;
  Net::TCPConnector::Options dialling;
  dialling.connectTimeoutMs = kLongMs;
  options.connector.makeConnector = [dialling](Net::TCPConnector::Proxy proxy) {
    return Net::TCPConnector::Create(proxy, dialling);
  };
  AcceptDeviceRequests();
  ProbeAnswerer answerer(b.identity.identity);
  ASSERT_TRUE(answerer.Start());
  // Gone before the session ends (the fixture ends it): their probes and
  // dials fail then.
  std::vector<std::unique_ptr<SilentPort>> silent;
  for (int i = 0; i < kSilent; ++i) {
    silent.push_back(std::make_unique<SilentPort>());
    ASSERT_TRUE(silent.back()->QueueFull());
  }
  auto session = StartSession(a, options);
  ASSERT_TRUE(session);
  ASSERT_TRUE(WaitActivated(kEmail));
  ASSERT_NO_FATAL_FAILURE(AnnounceNodeAt(session, a, b, answerer));
  Json::Value dialled(Json::arrayValue);
  for (const auto& port : silent) dialled.append(port->Endpoint());
  dialled.append(answerer.Endpoint());
  session->Nodes().SetDialledEndpoints(b.nid, dialled);
  ASSERT_NO_FATAL_FAILURE(AnnounceDevice(a, b, kDevid));
  ASSERT_NO_FATAL_FAILURE(FailConnection(a, b, kDevid, "2004"));
  answerer.Stop();
  ASSERT_TRUE(LogCapture::Get().WaitFor("Node#" + b.nid + " does not answer: its devices wait"));

  // The master server sets up a connection for the device: this computer
  // dials b's silent addresses first.
  const std::string entry = R"("nid_server": ")" + b.nid + R"(", "nid_client": ")" + a.nid + R"(", "devid": ")" +
                            kDevid + R"(", "link": "direct", "zip": "lz4", "restore": true)";
  AnnounceAccount(a, R"({"conns": {")" + std::string(kConnId) + R"(": {)" + entry + R"(, "st": "connecting"}}})");
  Json::Value command = ParseJson(R"({"cmd": "conn_tcp", "tag": "dial", "cid": ")" + std::string(kConnId) +
                                  R"(", "devid": ")" + kDevid + R"(", "nid_client": ")" + a.nid +
                                  R"(", "nid_server": ")" + b.nid + R"("})");
  command["tcp_addr"] = dialled;
  ASSERT_TRUE(master_->Send(a.nid, command));
  ASSERT_TRUE(LogCapture::Get().WaitFor("Connecting directly to '" + silent.front()->Endpoint() + "'..."));
  const size_t asked = master_->Messages(a.nid, "connect_remote_dev").size();

  // b answers again.
  ASSERT_TRUE(answerer.Start());
  ASSERT_TRUE(LogCapture::Get().WaitFor("Node#" + b.nid + " answers again"));
  ASSERT_TRUE(LogCapture::Get().WaitFor("Connected to '[127.0.0.1]:" +
                                        answerer.Endpoint().substr(std::string("127.0.0.1:").size()) + "'"));
  EXPECT_TRUE(Logged(std::string("Connection #") + kConnId + " to device '" + kDevid + "' at Node#" + b.nid +
                     " dials " + answerer.Endpoint() + " next, where the node answers"));
  EXPECT_TRUE(LogCapture::Get().WaitFor(std::string("Connection #") + kConnId + " to device '" + kDevid +
                                        "' at Node#" + b.nid + " is under way: no other request now"));
  EXPECT_FALSE(Logged("Connecting directly to '" + silent[1]->Endpoint() + "'..."));
  EXPECT_EQ(master_->Messages(a.nid, "connect_remote_dev").size(), asked);
  silent.clear();
  master_->SetRequestHandler("connect_remote_dev", nullptr);
}

// The sharing computer's whole network was down: it went offline to the
// master server and comes back with its device, announcing no endpoint
// (only the master server's addresses reach it). The device would wait for
// the deferral of a node that is not reachable directly; but the node is
// probed where this computer last dialled it as it comes back, answers
// there, counts as reachable, and the device is asked for at once.
TEST_F(SessionProbesTest, DeviceOfANodeBackOnlineIsAskedForOnceWhereItWasDialledAnswers) {
  constexpr const char* kDevid = "USB/VID_1234&PID_5678&REV_0100&SN_P2";
  const Computer a = AddComputer(kEmail);
  const Computer b = AddComputer(kEmail);
  const SessionImpl::Options options = WaitingDeviceOptions(b, kDevid, kLongMs);
  AcceptDeviceRequests();
  ProbeAnswerer answerer(b.identity.identity);
  ASSERT_TRUE(answerer.Start());
  auto session = StartSession(a, options);
  ASSERT_TRUE(session);
  ASSERT_TRUE(WaitActivated(kEmail));
  AnnounceNode(a, b, R"({"name": "b", "st": "onl", "ssl_crt_no": ")" + b.identity.serialHex + R"("})");
  // The session answers the ping once it has taken in the announcement.
  ASSERT_NO_FATAL_FAILURE(PingAndWait(a, "b-online"));
  Json::Value dialled(Json::arrayValue);
  dialled.append(answerer.Endpoint());
  session->Nodes().SetDialledEndpoints(b.nid, dialled);
  EXPECT_FALSE(session->Nodes().IsNodeVisible(b.nid));
  AnnounceNode(a, b, R"({"st": "off"})");
  ASSERT_NO_FATAL_FAILURE(AnnounceDevice(a, b, kDevid));
  // Probed once, as it came back.
  EXPECT_EQ(LoggedCount("Probe '" + answerer.ProbeName() + "': connecting..."), 1u);
  EXPECT_TRUE(Eventually([&] { return session->Nodes().IsNodeVisible(b.nid); }));
  const Json::Value request = master_->Messages(a.nid, "connect_remote_dev").back();
  EXPECT_EQ(request["devid"], kDevid);
  EXPECT_EQ(request["nid_server"], b.nid);
  master_->SetRequestHandler("connect_remote_dev", nullptr);
}

}  // namespace
}  // namespace nexalis::Testing
