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

#include <string>
#include <thread>
#include <vector>

#include "common/net/Tools.h"
#include "common/ssl/SSLSocket.h"
#include "tests/support/Json.h"
#include "tests/support/LogLines.h"
#include "tests/support/ScriptedServer.h"
#include "tests/support/SessionTestbed.h"

namespace nexalis::Testing {
namespace {

using testbed::Record;

constexpr const char* kEmail = "probes@example.test";
constexpr int kServeLimitMs = 10000;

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
      ::SSL* ssl = Net::CreateSSL(fd, context_.get(), true, kServeLimitMs);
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

class SessionProbesTest : public SessionTestbed {};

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
      ASSERT_TRUE(master_->Send(a.nid, ParseJson(R"({"cmd": "ping", "tag": "after-probe"})")));
      ASSERT_TRUE(master_->WaitFor(
          [](const Record& r) {
            return r.kind == Record::Kind::kFrame && r.direction == testbed::Direction::kIn && r.tag == "after-probe";
          },
          kWait));
      EXPECT_EQ(master_->Messages(a.nid, "inf_nod").size(), reports);
    }
  }
}

}  // namespace
}  // namespace nexalis::Testing
