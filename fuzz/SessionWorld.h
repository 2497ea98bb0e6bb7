// One session of a stored user for fuzz targets, kept on loopback: its own
// system root in memory, the test authority's identity, and every address
// the session may reach out to (master server, probe server, punching
// decoy) a loopback socket of this process that never answers. Start makes
// the session logged in as after the master server's answer to the log-in
// (the link itself never comes up) with one recording control client; End
// terminates it and empties the user store, so that the next Start begins
// as the first did.
//
// Making a session takes a few hundred milliseconds (its loops and threads),
// so targets keep one for many inputs: Renew gives it an empty user store
// and a fresh user record (fuzz/SwappableUser.h) and puts back the protocol
// version and the process's upgrade flag, and Begin makes the session anew
// only every so many inputs.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <json/value.h>
#include <openssl/crypto.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "common/natt/Tools.h"
#include "common/natt/UDPHolePuncher.h"
#include "common/settings/Global.h"
#include "common/settings/UserDb.h"
#include "common/settings/UserImpl.h"
#include "common/ssl/SSL.h"
#include "daemon/session/MasterWords.h"
#include "daemon/session/SessionHost.h"
#include "daemon/session/SessionImpl.h"
#include "daemon/session/SessionNetwork.h"
#include "fuzz/LoopbackEndpoints.h"
#include "fuzz/OwnFolder.h"
#include "fuzz/RecordingClient.h"
#include "fuzz/SwappableUser.h"
#include "testbed/master/Authority.h"
#include "testbed/netns/Loopback.h"

namespace nexalis::fuzzing {

// A loopback socket bound to a port of the system's choice and left so:
// TCP connections to it are refused, UDP datagrams to it are never read.
struct LoopbackSink {
  int fd = -1;
  uint16_t port = 0;
  explicit LoopbackSink(int type) {
    fd = Testbed::BindLoopback(type | SOCK_CLOEXEC, port);
    if (fd < 0) {
      std::perror("loopback sink");
      std::abort();
    }
  }
  ~LoopbackSink() { close(fd); }
  LoopbackSink(const LoopbackSink&) = delete;
  LoopbackSink& operator=(const LoopbackSink&) = delete;
  std::string Text() const { return "127.0.0.1:" + std::to_string(port); }
};

class SessionWorld {
 public:
  static constexpr const char* kUserKey = "fuzz-user";
  static constexpr const char* kUserEmail = "fuzz@example.test";

  // The node id the session logs in as.
  explicit SessionWorld(std::string nid) : nid_(std::move(nid)) {
    // As in the daemon: the TLS library's state stays until the process is
    // gone, as the session's connector threads may still end a handshake
    // while the program exits.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    // In memory where there is a memory file system: commands that mark the
    // user active write the store and the preferences through to disk.
    root_ = MakeOwnFolder("nxfuzz", Place::kMemory);
    std::filesystem::create_directories(root_ / "home");
    setenv("TARVELON_ROOT", root_.c_str(), 1);
    setenv("HOME", (root_ / "home").c_str(), 1);

    Settings::Global::Set("server_host", "127.0.0.1", true);
    Settings::Global::Set("server_port", std::to_string(tcp.port), true);
    Settings::Global::Set("server_port_alt", std::to_string(tcp.port), true);
    Settings::Global::Set(Net::NATT::kProbeHostSetting, "127.0.0.1", true);
    Settings::Global::Set(Net::NATT::kProbePortSetting, std::to_string(udp.port), true);
    Settings::Global::Set(Net::NATT::kDecoySetting, "127.0.0.3", true);

    static const testbed::Authority authority;
    nexalis::SSL::SetRootCA(authority.Pem());
    identity_ = authority.IssueNode(nid_, "5C2D7A3E-0000-4000-8000-000000100001").identity;
  }
  // At exit: the session ends, and the process's own state goes with it.
  ~SessionWorld() {
    if (session) session->Terminate();
    session.reset();
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  SessionWorld(const SessionWorld&) = delete;
  SessionWorld& operator=(const SessionWorld&) = delete;

  // The session, activated with the login reply (its "nid" set to this
  // world's), with the control client added and what a new client is told
  // first taken.
  void Start(Json::Value reply = Json::Value(Json::objectValue)) {
    user = std::make_shared<SwappableUser>(MakeRecord());

    SessionImpl::Options options;
    options.login_watchdog_ms = 3600 * 1000;
    options.network = Session::Network::None();
    options.connector.ipv4Host = "127.0.0.1";
    options.connector.ipv6Host = "::1";
    options.connector.puncher.probe.host = "127.0.0.1";
    options.connector.puncher.probe.port = std::to_string(udp.port);
    options.connector.puncher.probe.timeout_ms = 20;
    options.connector.puncher.decoy = "127.0.0.3";
    options.connector.puncher.wait_ms = 20;
    options.connector.puncher.timeout_ms = 20;
    options.connector.puncher.resend_ms = 10;
    options.local_udp_address = {127, 0, 0, 1};
    options.conn_stop_close_ms = 0;
    options.probe_timing.threads = 1;
    options.probe_timing.pauseMs = 0;
    options.probe_timing.waits = 1;
    options.probe_timing.waitMs = 10;
    options.probe_timing.ioLimitMs = 10;
    session = SessionImpl::Create(
        user, [](Settings::User::Ptr, const std::string&, const Session::RdpConnections&) {}, options);
    if (!session) std::abort();
    reply[master::kNid] = nid_;
    session->GetWorkLoop()->PerformSync([&] { session->Activate(reply); });
    if (session->GetNodeId() != nid_) std::abort();
    protocol_ = session->GetProtocolVersion();
    inputs_ = 0;
    client = std::make_shared<RecordingClient>();
    session->GetWorkLoop()->PerformSync([&] {
      if (!session->AddControlClient(client)) std::abort();
    });
    client->TakeSent();
  }

  void End() {
    if (session) session->Terminate();
    session.reset();
    client.reset();
    user.reset();
    // The user store starts empty again, and the flag a refused protocol
    // sets is the process's.
    Settings::Global::Set(Settings::UserDb::kUsersKey, "", true);
    Settings::UserDb::ForgetCachedUsers();
    Session::Host::Get()->SetUpgradeRequired(false);
  }

  // A fresh user record (on the session's loop, between two of its tasks)
  // and the protocol version and upgrade flag of a new session.
  void Renew() {
    session->GetWorkLoop()->PerformSync([&] {
      user->Install(MakeRecord());
      session->SetProtocolVersion(protocol_);
    });
    Session::Host::Get()->SetUpgradeRequired(false);
    client->TakeSent();
    client->TakeReplies();
  }

  // Before an input: a session made anew every `inputsPerSession` inputs,
  // else the one there renewed.
  void Begin(const Json::Value& reply, int inputsPerSession) {
    if (session && ++inputs_ < inputsPerSession) {
      Renew();
      return;
    }
    End();
    Start(reply);
  }

  LoopbackSink tcp{SOCK_STREAM};
  LoopbackSink udp{SOCK_DGRAM};
  LoopbackEndpoints endpoints;
  std::shared_ptr<SwappableUser> user;
  std::shared_ptr<SessionImpl> session;
  std::shared_ptr<RecordingClient> client;

 private:
  // An empty user store holding one record: this world's identity and node.
  Settings::User::Ptr MakeRecord() {
    Settings::Global::Set(Settings::UserDb::kUsersKey, "", true);
    Settings::UserDb::ForgetCachedUsers();
    auto record = std::make_shared<Settings::UserImpl>(kUserKey, kUserEmail, Json::Value());
    record->SetIdent(identity_);
    record->SetNodeId(nid_);
    record->Save();
    return record;
  }

  const std::string nid_;
  std::filesystem::path root_;
  std::string identity_;
  int protocol_ = 0;
  int inputs_ = 0;
};

}  // namespace nexalis::fuzzing
