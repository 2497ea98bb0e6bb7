// The local endpoints as their clients see them: real TLS clients over
// loopback TCP, identified or not, the identification exchange and its
// table of commands, clients of other users refused, the bounds on waiting
// clients, and many clients waiting for the TLS context.
//
//   SessionControlClient --TCP 127.0.0.1, TLS (anonymous DH)--> Control::Host
//     --callback--> HandOvers (the test's daemon object)
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/core/Errno.h"
#include "common/rdp/Connection.h"
#include "common/settings/Global.h"
#include "common/settings/UserDb.h"
#include "common/ssl/SSL.h"
#include "common/ssl/SSLSocket.h"
#include "daemon/endpoints/ControlHost.h"
#include "testbed/master/Authority.h"
#include "tests/session/ControlClient.h"
#include "tests/support/Eventually.h"
#include "tests/support/Json.h"
#include "tests/support/LogCapture.h"
#include "tests/support/LogLines.h"
#include "tests/support/LoopbackFlood.h"
#include "tests/support/TestRoot.h"

namespace nexalis::Testing {
namespace {

namespace Host = Control::Host;

constexpr const char* kHost = "127.0.0.1";
constexpr const char* kHostName = "deskhost";
constexpr const char* kHardwareId = "5C2D7A3E-0000-4000-8000-0000000000AB";
constexpr const char* kEmail = "dana@example.test";
constexpr auto kWait = std::chrono::seconds(20);
// ms; how often a test has repeated refusals summed up.
constexpr int64_t kShortSummaryMs = 50;

// What the endpoints handed over, as the daemon object receives it.
class HandOvers {
 public:
  struct Control {
    Settings::User::Ptr user;
    JSON::Connection::Ptr connection;
  };
  struct Rdp {
    Settings::User::Ptr user;
    RDP::Connection::Ptr connection;
  };

  Host::IncommingControlCallback ControlCallback() {
    return [this](Settings::User::Ptr user, JSON::Connection::Ptr connection) {
      std::lock_guard<std::mutex> lock(mutex_);
      controls_.push_back({std::move(user), std::move(connection)});
      ++controlsHanded_;
      changed_.notify_all();
    };
  }
  Host::IncommingRdpCallback RdpCallback() {
    return [this](Settings::User::Ptr user, RDP::Connection::Ptr connection) {
      std::lock_guard<std::mutex> lock(mutex_);
      rdps_.push_back({std::move(user), std::move(connection)});
      changed_.notify_all();
    };
  }
  // Until `count` control connections were handed over in all.
  bool WaitControls(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kWait, [&] { return controlsHanded_ >= count; });
  }
  // The daemon object lets the first control connection kept go.
  void DropFirstControl() {
    Control dropped;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (controls_.empty()) return;
      dropped = std::move(controls_.front());
      controls_.erase(controls_.begin());
    }
    dropped.connection->Terminate();
  }
  bool WaitRdps(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kWait, [&] { return rdps_.size() >= count; });
  }
  std::vector<Control> Controls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return controls_;
  }
  std::vector<Rdp> Rdps() {
    std::lock_guard<std::mutex> lock(mutex_);
    return rdps_;
  }
  void EndAll() {
    for (const Control& control : Controls()) control.connection->Terminate();
    for (const Rdp& rdp : Rdps()) rdp.connection->Shutdown();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Control> controls_;
  size_t controlsHanded_ = 0;
  std::vector<Rdp> rdps_;
};

// A connected loopback TCP descriptor, or -1.
int ConnectTo(const std::string& port, int receiveBufferBytes) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (receiveBufferBytes > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBufferBytes, sizeof(receiveBufferBytes));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
  inet_pton(AF_INET, kHost, &address.sin_addr);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The client side of the endpoint's TLS; null when the handshake failed.
// A receive buffer of that many bytes, when given, keeps what the client
// does not read small.
IO::Transport::Ptr TlsTo(const std::string& port, int receiveBufferBytes = 0) {
  static const SSL::Context* context = new SSL::Context(SSL::CreateContextDH(-1));
  const int fd = ConnectTo(port, receiveBufferBytes);
  if (fd < 0) return nullptr;
  IO::Transport::Ptr transport = IO::CreateSSLTransport("test-client", fd, *context, false);
  if (!transport) close(fd);
  return transport;
}

bool IsRequestLogin(const Json::Value& message) { return message["cmd"] == "request_login"; }

// A client transport whose reading the test can stop: while paused, the
// reads asked for are held (the socket is not read) until Shutdown ends
// them.
class PausableTransport : public IO::Transport {
 public:
  explicit PausableTransport(IO::Transport::Ptr inner) : inner_(std::move(inner)) {}

  void Pause() {
    std::lock_guard<std::mutex> lock(mutex_);
    paused_ = true;
  }

  void Shutdown() override {
    inner_->Shutdown();
    std::vector<OnRecv> held;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      held.swap(held_);
    }
    for (const OnRecv& callback : held) callback(nullptr, 0, Compat::kENOTSOCK);
  }
  std::string GetDescription() override { return inner_->GetDescription(); }
  int GetType() override { return inner_->GetType(); }
  bool IsOpen() override { return inner_->IsOpen(); }
  IO::Socket::Ptr GetSocket() override { return inner_->GetSocket(); }
  void GetStatistics(uint64_t& received, uint64_t& sent) override { inner_->GetStatistics(received, sent); }
  void SetDirection(Direction direction) override { inner_->SetDirection(direction); }
  Direction GetDirection() override { return inner_->GetDirection(); }
  int Send(const char* data, size_t length) override { return inner_->Send(data, length); }
  int Send(const char* data, size_t length, int& error) override { return inner_->Send(data, length, error); }
  bool Send(const char* data, size_t length, OnSent callback) override {
    return inner_->Send(data, length, std::move(callback));
  }
  bool Recv(size_t size, OnRecv callback) override {
    return Held(callback) || inner_->Recv(size, std::move(callback));
  }
  bool RecvExact(size_t size, OnRecv callback) override {
    return Held(callback) || inner_->RecvExact(size, std::move(callback));
  }
  bool RecvUntil(char delimiter, OnRecv callback) override {
    return Held(callback) || inner_->RecvUntil(delimiter, std::move(callback));
  }
  bool RecvUntilChars(std::string delimiter, OnRecv callback) override {
    return Held(callback) || inner_->RecvUntilChars(std::move(delimiter), std::move(callback));
  }

 private:
  bool Held(const OnRecv& callback) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!paused_) return false;
    held_.push_back(callback);
    return true;
  }

  const IO::Transport::Ptr inner_;
  std::mutex mutex_;
  bool paused_ = false;
  std::vector<OnRecv> held_;
};

class ControlHostTest : public Settings::Testing::TestRoot {
 protected:
  void SetUp() override {
    TestRoot::SetUp();
    LogCapture::Get().Clear();
    const passwd* me = getpwuid(geteuid());
    ASSERT_NE(me, nullptr);
    console_ = me->pw_name;
    WriteFacts(console_);
    rootCA_ = SSL::GetRootCA();
    SSL::SetRootCA(authority_.Pem());
  }

  void TearDown() override {
    Host::Cleanup();
    handOvers_.EndAll();
    SSL::SetRootCA(rootCA_);
    TestRoot::TearDown();
  }

  void WriteFacts(const std::string& console) {
    std::filesystem::create_directories(root_ / "etc");
    const auto path = root_ / "etc/tarvelon-facts.json";
    std::ofstream(path) << R"({"console_user": ")" << console << R"(", "hardware_uuid": ")" << kHardwareId
                        << R"(", "host_name": ")" << kHostName << R"("})";
    std::filesystem::permissions(path, std::filesystem::perms(0644));
  }

  static Host::Options FastOptions() {
    Host::Options options;
    options.channel.idle_ping_period_ms = 1000;  // a stalled send fails after 3 s
    return options;
  }

  void OpenControl(const Host::Options& options = FastOptions()) {
    ASSERT_TRUE(Host::SetupWithOptions(kHost, "0", handOvers_.ControlCallback(), options));
    port_ = Host::ControlPort();
    ASSERT_FALSE(port_.empty());
  }

  // A control client whose TLS handshake completed.
  std::unique_ptr<SessionControlClient> Client() {
    IO::Transport::Ptr transport = TlsTo(port_);
    EXPECT_TRUE(transport);
    return transport ? std::make_unique<SessionControlClient>(transport) : nullptr;
  }

  // The "request_login" the client received, waited for.
  static Json::Value RequestLogin(SessionControlClient& client) {
    EXPECT_TRUE(client.WaitFor(IsRequestLogin));
    const std::vector<Json::Value> requests = client.Of("request_login");
    return requests.empty() ? Json::Value() : requests.front();
  }

  // Stores a valid identity for the console user (the test's user unless
  // another is named).
  void StoreIdentity(const std::string& console = std::string()) {
    const testbed::Authority::Issued issued = authority_.IssueNode("100001", kHardwareId);
    Settings::User::Ptr user = Settings::UserDb::GetUser(console.empty() ? console_ : console, kEmail);
    user->SetEmail(kEmail);
    user->SetIdent(issued.identity);
    user->Save();
  }

  static Json::Value SetCertificate(const std::string& tag, const std::string& certificate) {
    Json::Value command(Json::objectValue);
    command["cmd"] = "set_certificate";
    command["tag"] = tag;
    command["certificate"] = certificate;
    command["email"] = kEmail;
    command["kind"] = "personal";
    return command;
  }

  testbed::Authority authority_;
  std::string rootCA_;
  std::string console_;
  std::string port_;
  HandOvers handOvers_;
};

TEST(ControlHostContextTest, LoopbackHostsGetTheSmallerGroup) {
  const std::vector<std::pair<const char*, int>> cases = {
      {"127.0.0.1", 1024}, {"::1", 1024}, {"localhost", 1024}, {"0.0.0.0", 2048}, {"example.test", 2048}};
  for (const auto& [host, bits] : cases) EXPECT_EQ(Host::ContextBits(host), bits) << host;
}

// A port that cannot be opened: false, the line, and nothing left of that
// endpoint; the other one is not disturbed.
TEST_F(ControlHostTest, PortThatCannotBeOpenedLeavesThatEndpointClosed) {
  StoreIdentity();
  ASSERT_TRUE(Host::Setup(kHost, "0", handOvers_.ControlCallback()));
  port_ = Host::ControlPort();
  EXPECT_FALSE(Host::SetupRdp(kHost, port_, handOvers_.RdpCallback()));
  EXPECT_TRUE(LogCapture::Get().Contains("Failed to open port " + port_ + " for control connection"));
  EXPECT_EQ(Host::RdpPort(), "");
  auto client = Client();
  ASSERT_TRUE(client);
  EXPECT_TRUE(handOvers_.WaitControls(1));
  Host::Cleanup();
  EXPECT_EQ(Host::ControlPort(), "");
}

TEST_F(ControlHostTest, ClientOfAnIdentifiedConsoleUserIsHandedOverAtOnce) {
  StoreIdentity();
  OpenControl();
  auto client = Client();
  ASSERT_TRUE(client);
  ASSERT_TRUE(handOvers_.WaitControls(1));
  const HandOvers::Control handed = handOvers_.Controls().front();
  EXPECT_EQ(handed.user->GetEmail(), kEmail);
  EXPECT_EQ(handed.user->GetKey(), console_);
  // The daemon's first message is the first the client gets: no
  // "request_login" came before it.
  ASSERT_TRUE(handed.connection->Launch([](const std::string&, const std::string&, const Json::Value&) {},
                                        [](const std::error_code&) {}, nullptr));
  handed.connection->Request(
      ParseJson(R"({"cmd": "team", "tag": "d1"})"), [](const Json::Value&) {},
      [](const std::string&, const Json::Value&) {});
  ASSERT_TRUE(client->WaitFor([](const Json::Value&) { return true; }));
  EXPECT_EQ(client->Received().front()["cmd"], "team");
  EXPECT_EQ(Host::WaitingClients(), 0u);
  EXPECT_EQ(LogCapture::Get().Find("Incomming Control identified as: " + std::string(kEmail)).size(), 1u);
}

// "request_login" carries the computer's facts, the shared request and the
// stored logout reason (taken once); until identified, the client is served
// the settings commands and "error" for anything else.
TEST_F(ControlHostTest, UnidentifiedClientIsAskedToLogInAndServedOnlyTheSettingsCommands) {
  Settings::UserDb::GetUser(console_, std::string())->SetLogoutReason("node_deleted");
  OpenControl();
  auto client = Client();
  ASSERT_TRUE(client);
  const Json::Value request = RequestLogin(*client);
  EXPECT_EQ(request["name"], kHostName);
  EXPECT_EQ(request["platform"], "OSX");
  EXPECT_EQ(request["hid"], kHardwareId);
  EXPECT_EQ(request["server_error"], "node_deleted");
  EXPECT_EQ(request["csr"].asString().rfind("-----BEGIN CERTIFICATE REQUEST-----", 0), 0u);
  std::string description, email;
  int bits = 0;
  ASSERT_TRUE(testbed::Authority::ReadRequestSubject(request["csr"].asString(), description, email, bits));
  EXPECT_EQ(description, kHardwareId);
  EXPECT_EQ(email, "_");
  EXPECT_EQ(bits, 2048);

  const std::vector<std::pair<const char*, const char*>> table = {
      {R"({"cmd": "get_proxy_settings", "tag": "g1"})",
       R"({"auth":null,"cmd":"get_proxy_settings","err":"OK","settings":null,"tag":"g1"})"},
      {R"({"cmd": "set_proxy_settings", "tag": "g2", "settings": {"enabled": true, "type": "http", "host": "",
          "port": "3128"}})",
       R"({"cmd":"set_proxy_settings","err":"bad_parameter","tag":"g2"})"},
      {R"({"cmd": "set_proxy_settings", "tag": "g3", "settings": {"enabled": true, "type": "http",
          "host": "proxy", "port": "3128"}, "auth": {"enabled": true, "user": "u", "passwd": "secret"}})",
       R"({"cmd":"set_proxy_settings","err":"OK","tag":"g3"})"},
      {R"({"cmd": "get_proxy_settings", "tag": "g4"})",
       R"({"auth":{"enabled":true,"passwd":"*****","user":"u"},"cmd":"get_proxy_settings","err":"OK",)"
       R"("settings":{"enabled":true,"host":"proxy","port":"3128","type":"http"},"tag":"g4"})"},
      {R"({"cmd": "set_all_settings", "tag": "g5", "connect_dev": {"link": []}})",
       R"({"cmd":"set_all_settings","err":"bad_parameter","tag":"g5"})"},
      {R"({"cmd": "set_all_settings", "tag": "g6", "connect_dev": {"link": ["rdp", "udp"]},
          "proxy": {"settings": {"enabled": false}, "auth": {"enabled": true, "user": "v", "passwd": "*****"}}})",
       R"({"cmd":"set_all_settings","err":"OK","tag":"g6"})"},
      {R"({"cmd": "get_all_settings", "tag": "g7"})",
       R"({"cmd":"get_all_settings","connect_dev":{"link":["rdp","udp"]},"err":"OK",)"
       R"("proxy":{"auth":{"enabled":true,"passwd":"*****","user":"v"},"settings":{"enabled":false}},"tag":"g7"})"},
      {R"({"cmd": "get_local_list_dev", "tag": "g8"})", R"({"cmd":"get_local_list_dev","err":"error","tag":"g8"})"},
      {R"({"cmd": "frobnicate", "tag": "g9"})", R"({"cmd":"frobnicate","err":"error","tag":"g9"})"},
  };
  for (const auto& [command, reply] : table) {
    SCOPED_TRACE(command);
    EXPECT_EQ(CompactText(client->Ask(ParseJson(command))), reply);
  }
  // The masked password kept the stored one.
  EXPECT_EQ(Settings::Global::Get("proxy_auth", std::string(), true), R"({"enabled":true,"passwd":"secret","user":"v"})");
  EXPECT_EQ(Host::WaitingClients(), 1u);
  EXPECT_TRUE(handOvers_.Controls().empty());

  // The logout reason was taken: the next client gets none.
  auto second = Client();
  ASSERT_TRUE(second);
  EXPECT_EQ(RequestLogin(*second)["server_error"], "");
}

// Values no caller could mean are answered "bad_parameter" on the endpoint's
// real link and leave the stored settings as they were (a 4 MiB host or
// 5,000 long link words used to be stored whole); good values still pass.
TEST_F(ControlHostTest, SettingsNoCallerCouldMeanAreRefused) {
  OpenControl();
  auto client = Client();
  ASSERT_TRUE(client);
  RequestLogin(*client);
  const Json::Value good = ParseJson(R"({"cmd": "set_all_settings", "tag": "ok",
      "proxy": {"settings": {"enabled": true, "type": "http", "host": "proxy.test", "port": "3128"},
                "auth": {"enabled": true, "user": "u", "passwd": "secret"}},
      "connect_dev": {"link": ["rdp", "udp"]}})");
  ASSERT_EQ(client->Ask(good)["err"], "OK");
  const auto stored = [] {
    return Settings::Global::Get("proxy_settings", std::string(), true) + "|" +
           Settings::Global::Get("proxy_auth", std::string(), true) + "|" +
           Settings::Global::Get("connect_link", std::string(), true);
  };
  const std::string before = stored();

  // Long texts of letters that do not repeat, so that the link carries them
  // (a run of one letter compresses beyond what a receiver inflates).
  uint32_t seed = 1;
  const auto letters = [&seed](size_t length) {
    std::string text(length, 'a');
    for (char& c : text) {
      seed = seed * 1103515245u + 12345u;
      c = static_cast<char>('a' + (seed >> 16) % 26);
    }
    return text;
  };
  const auto withSettings = [&](const char* member, const Json::Value& value) {
    Json::Value command = good;
    command["proxy"]["settings"][member] = value;
    return command;
  };
  Json::Value longWords = good;
  longWords["connect_dev"]["link"] = Json::Value(Json::arrayValue);
  for (int i = 0; i < 5000; ++i) longWords["connect_dev"]["link"].append(letters(1000));
  Json::Value manyWords = good;
  for (int i = 0; i < 40; ++i) manyWords["connect_dev"]["link"].append("rdp");
  Json::Value longUser = good;
  longUser["proxy"]["auth"]["user"] = letters(5000);
  Json::Value junk = good;
  junk["proxy"]["settings"]["junk"] = letters(100000);
  Json::Value disabledHuge = withSettings("host", letters(4 << 20));
  disabledHuge["proxy"]["settings"]["enabled"] = false;
  const std::vector<std::pair<std::string, Json::Value>> bad = {
      {"port 0", withSettings("port", "0")},
      {"port 99999999", withSettings("port", "99999999")},
      {"port -5", withSettings("port", -5)},
      {"port http", withSettings("port", "http")},
      {"port 65536", withSettings("port", 65536)},
      {"host with a newline", withSettings("host", "proxy.test\nX-Injected: 1")},
      {"4 MiB host", withSettings("host", letters(4 << 20))},
      {"4 MiB host of a disabled proxy", disabledHuge},
      {"5,000 link words of 1,000 characters", longWords},
      {"too many link words", manyWords},
      {"5,000-character user", longUser},
      {"100,000-character extra member", junk},
  };
  for (const auto& [name, command] : bad) {
    SCOPED_TRACE(name);
    Json::Value asked = command;
    asked["tag"] = name;
    EXPECT_EQ(client->Ask(asked)["err"], "bad_parameter");
    EXPECT_EQ(stored(), before);
  }
  // "set_proxy_settings" stores the same settings under the same bounds.
  Json::Value proxy = ParseJson(R"({"cmd": "set_proxy_settings", "tag": "p1", "auth": {"enabled": false},
      "settings": {"enabled": true, "type": "http", "host": "proxy.test", "port": "99999999"}})");
  EXPECT_EQ(client->Ask(proxy)["err"], "bad_parameter");
  EXPECT_EQ(stored(), before);

  // Good values at the bounds pass.
  Json::Value edge = withSettings("port", 65535);
  edge["tag"] = "edge";
  edge["proxy"]["settings"]["host"] = std::string(253, 'h');
  EXPECT_EQ(client->Ask(edge)["err"], "OK");
  EXPECT_EQ(Settings::Global::Get("proxy_settings", std::string(), true),
            R"({"enabled":true,"host":")" + std::string(253, 'h') + R"(","port":65535,"type":"http"})");
  proxy["tag"] = "p2";
  proxy["settings"]["port"] = "8080";
  EXPECT_EQ(client->Ask(proxy)["err"], "OK");
  EXPECT_EQ(Settings::Global::Get("proxy_settings", std::string(), true),
            R"({"enabled":true,"host":"proxy.test","port":"8080","type":"http"})");
}

// Two clients share one request; certificates that do not make a valid
// identity with its key are refused and store nothing; a valid one is
// stored, hands the client over, and the next client gets a new request.
TEST_F(ControlHostTest, OneRequestForAllClientsUntilAValidCertificateIsStored) {
  OpenControl();
  auto first = Client();
  auto second = Client();
  ASSERT_TRUE(first && second);
  const std::string csr = RequestLogin(*first)["csr"].asString();
  ASSERT_FALSE(csr.empty());
  EXPECT_EQ(RequestLogin(*second)["csr"].asString(), csr);

  testbed::Authority stranger;
  testbed::Authority::NodeProfile expired;
  expired.notBeforeOffset = -7200;
  expired.notAfterOffset = -3600;
  const std::vector<std::pair<const char*, std::string>> refused = {
      {"not a certificate", "garbage"},
      {"another key's certificate", authority_.IssueNode("100001", kHardwareId).chain},
      {"another authority", stranger.SignRequest(csr, "100001").chain},
      {"expired", authority_.SignRequest(csr, "100001", expired).chain},
      {"with a key of its own", [&] {
         const testbed::Authority::Issued own = authority_.IssueNode("100001", kHardwareId);
         return own.chain + own.key;
       }()},
  };
  const std::string usersBefore = Settings::Global::Get("users", std::string(), true);
  int tag = 0;
  for (const auto& [what, certificate] : refused) {
    SCOPED_TRACE(what);
    const Json::Value reply = first->Ask(SetCertificate("r" + std::to_string(++tag), certificate));
    EXPECT_EQ(reply["err"], "bad_parameter");
  }
  EXPECT_EQ(Settings::Global::Get("users", std::string(), true), usersBefore);
  Settings::UserDb::ForgetCachedUsers();
  EXPECT_EQ(Settings::UserDb::GetUser(console_, std::string())->GetIdent(), "");
  // Still served and waiting.
  EXPECT_EQ(first->Ask(ParseJson(R"({"cmd": "get_all_settings", "tag": "s1"})"))["err"], "OK");
  EXPECT_EQ(Host::WaitingClients(), 2u);
  EXPECT_TRUE(handOvers_.Controls().empty());

  const testbed::Authority::Issued signed_ = authority_.SignRequest(csr, "100001");
  ASSERT_FALSE(signed_.chain.empty());
  EXPECT_EQ(first->Ask(SetCertificate("v1", signed_.chain))["err"], "OK");
  // The other waiting client of the console user is handed over with the
  // same identity: its own request's key is gone, so it could never store one.
  ASSERT_TRUE(handOvers_.WaitControls(2));
  const std::vector<HandOvers::Control> handed = handOvers_.Controls();
  for (const HandOvers::Control& control : handed) {
    EXPECT_EQ(control.user->GetEmail(), kEmail);
    EXPECT_EQ(control.user->GetKind(), "personal");
    EXPECT_TRUE(SSL::ValidateIdentity(control.user->GetIdent(), true));
    EXPECT_EQ(control.user->GetIdent(), handed.front().user->GetIdent());
  }
  EXPECT_EQ(Host::WaitingClients(), 0u);
  Settings::UserDb::ForgetCachedUsers();
  EXPECT_EQ(Settings::UserDb::GetUser(console_, std::string())->GetIdent(), handed.front().user->GetIdent());

  // With the identity gone again, a new client gets a new request.
  Settings::User::Ptr user = Settings::UserDb::GetUser(console_, std::string());
  user->SetIdent("");
  user->Save();
  auto third = Client();
  ASSERT_TRUE(third);
  const std::string next = RequestLogin(*third)["csr"].asString();
  EXPECT_FALSE(next.empty());
  EXPECT_NE(next, csr);
  // The first request's key was used: its certificate cannot be stored again.
  EXPECT_EQ(third->Ask(SetCertificate("v2", signed_.chain))["err"], "bad_parameter");
}

// A client whose connection is owned by another user than root or the
// console user is closed before anything else, on both endpoints.
TEST_F(ControlHostTest, ClientsOfOtherUsersAreRefusedOnBothEndpoints) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  OpenControl();
  ASSERT_TRUE(Host::SetupRdpWithOptions(kHost, "0", handOvers_.RdpCallback(), FastOptions()));
  struct Case {
    const char* console;  // the console user
    std::string port;
    const char* endpoint;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"root", port_, "control", true},
      {"root", Host::RdpPort(), "RDP channel", true},
      {"nobody", port_, "control", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.endpoint) + " with console user " + c.console);
    WriteFacts(c.console);
    const std::string refusal = "Refused " + std::string(c.endpoint) + " connection from ";
    const size_t refusals = LogCapture::Get().Find(refusal).size();
    const size_t handshakes = LogCapture::Get().Find("TLS handshake with the client from").size();
    const uint16_t port = static_cast<uint16_t>(std::stoi(c.port));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Only async-signal-safe calls: the parent has other threads. The
      // child sends a few bytes that are not TLS and waits for the endpoint to close.
      alarm(20);
      if (!BecomeOtherUser()) _exit(2);
      const int fd = ConnectLoopback(port);
      if (fd < 0) _exit(4);
      static const char kNotTls[] = "GET / HTTP/1.0\r\n\r\n";
      if (write(fd, kNotTls, sizeof(kNotTls) - 1) != static_cast<ssize_t>(sizeof(kNotTls) - 1)) _exit(5);
      char byte;
      while (read(fd, &byte, 1) > 0) {
      }
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    if (c.refused) {
      EXPECT_EQ(LogCapture::Get().Find(refusal).size(), refusals + 1);
      EXPECT_FALSE(LogCapture::Get().Find("uid 65534").empty());
    } else {
      // Served: the endpoint went on to the handshake, which those bytes failed.
      EXPECT_TRUE(LogCapture::Get().WaitFor("TLS handshake with the client from", handshakes + 1));
      EXPECT_EQ(LogCapture::Get().Find(refusal).size(), refusals);
    }
  }
  EXPECT_TRUE(handOvers_.Controls().empty());
  EXPECT_TRUE(handOvers_.Rdps().empty());
}

// Silent clients of one user, renewed, never shut the endpoint to the other
// users allowed: a client of a user that is neither root nor the console
// user is closed as it is accepted, before it holds a hand-over; the console
// user's own silent clients hold at most all but the hand-overs kept for
// root. Root's clients are served meanwhile in both cases.
TEST_F(ControlHostTest, SilentClientsOfOneUserLeaveTheEndpointToTheOthers) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  // A root client closed during its handshake must fail, not end the test
  // program.
  struct IgnorePipeSignal {
    struct sigaction before {};
    IgnorePipeSignal() {
      struct sigaction ignore {};
      ignore.sa_handler = SIG_IGN;
      sigaction(SIGPIPE, &ignore, &before);
    }
    ~IgnorePipeSignal() { sigaction(SIGPIPE, &before, nullptr); }
  } ignorePipeSignal;
  constexpr size_t kHandOvers = 6;
  constexpr size_t kPerUser = 4;  // so 2 are kept for the other user
  constexpr int kSilent = 10;     // no more than the listen backlog
  constexpr int kRootClients = 2;
  Host::Options options = FastOptions();
  options.acceptor.maxHandOvers = kHandOvers;
  options.acceptor.maxHandOversPerAddress = kPerUser;
  options.acceptor.firstBytesTimeoutMs = 60000;  // silent clients are held as long as the test runs
  options.acceptor.logSummaryMs = kShortSummaryMs;
  struct Case {
    std::string console;
    int closedAtOnce;  // of the silent clients
    const char* line;
    const char* counted;  // the line that counts those not logged one by one, if any
  };
  const std::vector<Case> cases = {
      {console_, kSilent, "Refused control connection from ", "Refused control connections of uid 65534: "},
      {"nobody", kSilent - static_cast<int>(kPerUser), "Too many connections in progress from 'uid 65534'",
       "Connections closed for too many in progress from 'uid 65534': "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("console user " + c.console);
    WriteFacts(c.console);
    StoreIdentity(c.console);  // root's clients are handed over at once
    OpenControl(options);
    const uint16_t port = static_cast<uint16_t>(std::stoi(port_));
    auto told = [&c] {
      return LogCapture::Get().Find(c.line).size() + (c.counted ? LogCapture::Get().Summed(c.counted) : 0);
    };
    const size_t lines = told();
    int pipes[2];
    ASSERT_EQ(pipe(pipes), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Only async-signal-safe calls: the parent has other threads. The
      // child opens silent connections as uid 65534, says 'c' once they are
      // open, then 'x' for each that the endpoint closes.
      alarm(30);
      close(pipes[0]);
      if (!BecomeOtherUser()) _exit(2);
      pollfd fds[kSilent];
      for (int i = 0; i < kSilent; ++i) {
        const int fd = ConnectLoopback(port);
        if (fd < 0) _exit(4);
        fds[i] = pollfd{fd, POLLIN, 0};
      }
      if (write(pipes[1], "c", 1) != 1) _exit(5);
      for (;;) {
        if (poll(fds, kSilent, -1) < 0) _exit(6);
        for (pollfd& entry : fds) {
          if (entry.fd < 0 || entry.revents == 0) continue;
          char byte;
          if (read(entry.fd, &byte, 1) > 0) continue;
          close(entry.fd);
          entry.fd = -1;
          if (write(pipes[1], "x", 1) != 1) _exit(7);
        }
      }
    }
    close(pipes[1]);
    // The child's word, waited for: 'c', then each 'x'.
    auto next = [&]() -> char {
      pollfd wait{pipes[0], POLLIN, 0};
      char byte = 0;
      if (poll(&wait, 1, 20000) != 1 || read(pipes[0], &byte, 1) != 1) return 0;
      return byte;
    };
    ASSERT_EQ(next(), 'c');
    const size_t handed = handOvers_.Controls().size();
    std::vector<std::unique_ptr<SessionControlClient>> clients;
    for (int i = 0; i < kRootClients; ++i) clients.push_back(Client());
    for (const auto& client : clients) EXPECT_TRUE(client);
    EXPECT_TRUE(handOvers_.WaitControls(handed + kRootClients));
    int closed = 0;
    while (closed < c.closedAtOnce && next() == 'x') ++closed;
    EXPECT_EQ(closed, c.closedAtOnce);
    EXPECT_TRUE(Eventually([&] { return told() >= lines + static_cast<size_t>(c.closedAtOnce); }));
    EXPECT_EQ(told(), lines + static_cast<size_t>(c.closedAtOnce));
    EXPECT_TRUE(LogCapture::Get().Find("Too many connections in progress (").empty());
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status)) << "child ended with " << WEXITSTATUS(status);
    close(pipes[0]);
    Host::Cleanup();
  }
}

// An RDP channel client is never identified: even without an identity it is
// handed over at once and the endpoint sends it nothing.
TEST_F(ControlHostTest, RdpChannelClientIsHandedOverWithoutRequestLogin) {
  ASSERT_TRUE(Host::SetupRdpWithOptions(kHost, "0", handOvers_.RdpCallback(), FastOptions()));
  IO::Transport::Ptr transport = TlsTo(Host::RdpPort());
  ASSERT_TRUE(transport);
  ASSERT_TRUE(handOvers_.WaitRdps(1));
  const HandOvers::Rdp handed = handOvers_.Rdps().front();
  EXPECT_EQ(handed.user->GetKey(), console_);
  EXPECT_EQ(handed.connection->GetUserName(), console_);
  EXPECT_EQ(handed.connection->GetSessionId(), 0);
  // Closing the daemon's side: all the client got before the end is nothing.
  std::mutex mutex;
  std::condition_variable ended;
  bool done = false;
  size_t bytes = 0;
  std::function<void(const char*, size_t, int)> onRecv = [&](const char*, size_t length, int error) {
    std::lock_guard<std::mutex> lock(mutex);
    bytes += length;
    if (error != 0 || length == 0) {
      done = true;
      ended.notify_all();
    } else {
      transport->Recv(4096, onRecv);
    }
  };
  ASSERT_TRUE(transport->Recv(4096, onRecv));
  handed.connection->Shutdown();
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(ended.wait_for(lock, kWait, [&] { return done; }));
    EXPECT_EQ(bytes, 0u);
  }
  transport->Shutdown();
  EXPECT_EQ(Host::WaitingClients(), 0u);
}

TEST_F(ControlHostTest, ClientLeavingBeforeItsCertificateFreesItsWait) {
  OpenControl();
  auto client = Client();
  ASSERT_TRUE(client);
  RequestLogin(*client);
  EXPECT_EQ(Host::WaitingClients(), 1u);
  client.reset();
  EXPECT_TRUE(LogCapture::Get().WaitFor("left before it was identified"));
  EXPECT_EQ(Host::WaitingClients(), 0u);
  EXPECT_TRUE(handOvers_.Controls().empty());
}

// The logout reason goes to the first client that answers "request_login":
// clients that leave before they answered it (one that never reads, one
// shut out before the request could even be sent) leave it to the next.
TEST_F(ControlHostTest, LogoutReasonWaitsForAClientThatAnswersTheRequest) {
  Settings::UserDb::GetUser(console_, std::string())->SetLogoutReason("server said bye");
  Host::Options options = FastOptions();
  options.acceptor.logSummaryMs = kShortSummaryMs;
  OpenControl(options);
  // The clients gone: the first told, the others counted.
  const std::string counted = "Unidentified control clients closed of uid " + std::to_string(geteuid()) + ": ";
  auto gone = [&] {
    return LogCapture::Get().Find("left before it was identified").size() + LogCapture::Get().Summed(counted);
  };
  for (size_t left = 1; left <= 2; ++left) {
    SCOPED_TRACE("client leaving unanswered #" + std::to_string(left));
    IO::Transport::Ptr silent = TlsTo(port_);  // never answers
    ASSERT_TRUE(silent);
    if (left == 1) {
      // The request's first bytes came: it was sent.
      auto arrived = std::make_shared<std::promise<void>>();
      ASSERT_TRUE(silent->RecvExact(4, [arrived](const char*, size_t, int) { arrived->set_value(); }));
      ASSERT_EQ(arrived->get_future().wait_for(kWait), std::future_status::ready);
    }
    silent->Shutdown();
    EXPECT_TRUE(Eventually([&] { return gone() >= left; }));
  }
  auto answering = Client();
  ASSERT_TRUE(answering);
  EXPECT_EQ(RequestLogin(*answering)["server_error"], "server said bye");
  // Answered: taken for good, even when that client leaves.
  ASSERT_TRUE(LogCapture::Get().WaitFor("answered 'request_login'."));
  answering.reset();
  EXPECT_TRUE(Eventually([&] { return gone() >= 3; }));
  auto next = Client();
  ASSERT_TRUE(next);
  EXPECT_EQ(RequestLogin(*next)["server_error"], "");
}

// A client that stops reading while replies pile up fails once a send to
// it makes no progress for three idle ping periods; the others are served.
TEST_F(ControlHostTest, ClientThatStopsReadingFailsAndOthersAreServed) {
  // Large replies: stored proxy settings of about half a megabyte of text
  // that does not compress much.
  std::string host;
  uint32_t seed = 12345;
  for (int i = 0; i < 512 * 1024; ++i) {
    seed = seed * 1103515245u + 12345u;
    host += static_cast<char>('!' + (seed >> 16) % 90);
  }
  Json::Value settings(Json::objectValue);
  settings["enabled"] = false;
  settings["host"] = host;
  Settings::Global::Set("proxy_settings", CompactText(settings), true);
  Host::Options options;
  options.channel.idle_ping_period_ms = 50;  // a send without progress fails the client after 150 ms
  OpenControl(options);

  constexpr int kSmallReceiveBuffer = 4096;  // bytes
  IO::Transport::Ptr tls = TlsTo(port_, kSmallReceiveBuffer);
  ASSERT_TRUE(tls);
  auto pausable = std::make_shared<PausableTransport>(tls);
  SessionControlClient stalled(pausable);
  auto other = Client();
  ASSERT_TRUE(other);
  RequestLogin(stalled);
  RequestLogin(*other);
  const size_t failures = LogCapture::Get().Find("Client connection failed 60").size();
  pausable->Pause();
  constexpr int kRequests = 40;  // far more than the socket buffers hold
  for (int i = 0; i < kRequests; ++i) {
    stalled.Send(ParseJson(R"({"cmd": "get_proxy_settings", "tag": "big)" + std::to_string(i) + R"("})"));
  }
  EXPECT_TRUE(LogCapture::Get().WaitFor("Client connection failed 60", failures + 1));
  EXPECT_TRUE(LogCapture::Get().WaitFor("left before it was identified"));
  EXPECT_EQ(other->Ask(ParseJson(R"({"cmd": "get_all_settings", "tag": "o1"})"))["err"], "OK");
  EXPECT_EQ(Host::WaitingClients(), 1u);
}

// At most so many unidentified clients wait, each for a bounded time.
TEST_F(ControlHostTest, UnidentifiedClientsWaitBoundedInNumberAndTime) {
  Host::Options options = FastOptions();
  options.maxWaitingClients = 2;
  OpenControl(options);
  auto first = Client();
  auto second = Client();
  ASSERT_TRUE(first && second);
  RequestLogin(*first);
  RequestLogin(*second);
  auto third = Client();
  ASSERT_TRUE(third);
  EXPECT_TRUE(third->WaitFailed());
  EXPECT_TRUE(third->Of("request_login").empty());
  EXPECT_EQ(LogCapture::Get().Find("Too many unidentified control clients waiting (2)").size(), 1u);
  // A place that is freed is taken again.
  first.reset();
  EXPECT_TRUE(LogCapture::Get().WaitFor("left before it was identified"));
  auto fourth = Client();
  ASSERT_TRUE(fourth);
  RequestLogin(*fourth);
  EXPECT_FALSE(fourth->Failed());
  Host::Cleanup();

  options.loginWaitMs = 100;
  OpenControl(options);
  auto late = Client();
  ASSERT_TRUE(late);
  RequestLogin(*late);
  EXPECT_TRUE(late->WaitFailed());
  EXPECT_EQ(LogCapture::Get().Find("was not identified within 100 ms; closing it.").size(), 1u);
  EXPECT_EQ(Host::WaitingClients(), 0u);
}

// Clients accepted before the TLS context exists all go on once it is made;
// it is made once, with the size for the endpoint's host.
TEST_F(ControlHostTest, EveryClientWaitingForTheContextGoesOnWhenItIsMade) {
  StoreIdentity();
  std::mutex mutex;
  std::condition_variable released;
  bool release = false;
  std::vector<int> made;
  Host::Options options = FastOptions();
  options.contexts = Host::ContextSource::Create([&](int bits) {
    std::unique_lock<std::mutex> lock(mutex);
    made.push_back(bits);
    released.wait(lock, [&] { return release; });
    return SSL::CreateContextDH(bits);
  });
  ASSERT_TRUE(Host::SetupWithOptions("localhost", "0", handOvers_.ControlCallback(), options));
  port_ = Host::ControlPort();
  constexpr size_t kClients = 6;
  std::vector<std::unique_ptr<SessionControlClient>> clients(kClients);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] { clients[i] = Client(); });
  }
  EXPECT_TRUE(LogCapture::Get().WaitFor("waits for the endpoint's TLS context.", kClients));
  {
    std::lock_guard<std::mutex> lock(mutex);
    release = true;
  }
  released.notify_all();
  for (std::thread& thread : threads) thread.join();
  for (const auto& client : clients) EXPECT_TRUE(client);
  EXPECT_TRUE(handOvers_.WaitControls(kClients));
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(made, std::vector<int>{1024});
}

// A client of another user that closes its end at once, before the endpoint
// looks at it, leaves a socket without an owner (which the kernel reports as
// root's): it is refused as it is accepted, quietly, and never reaches the
// handshake or the log's warnings and errors.
TEST_F(ControlHostTest, ClientsThatCloseAtOnceAreRefusedQuietly) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  WriteFacts("root");  // uid 65534 is neither root nor the console user
  Host::Options options = FastOptions();
  options.acceptor.logSummaryMs = kShortSummaryMs;
  OpenControl(options);
  constexpr int kClients = 20;
  const uint16_t port = static_cast<uint16_t>(std::stoi(port_));
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only async-signal-safe calls: the parent has other threads.
    alarm(20);
    if (!BecomeOtherUser()) _exit(2);
    for (int i = 0; i < kClients; ++i) {
      const int fd = ConnectLoopback(port);
      if (fd < 0) _exit(4);
      close(fd);
    }
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  // Each client refused, whether it was looked at before or after its
  // close: the first of a kind logged, the rest counted.
  auto refused = [] {
    return LogCapture::Get().Find("Refused control connection from ").size() +
           LogCapture::Get().Summed("Refused control connections of uid 65534: ") +
           LogCapture::Get().Summed("Refused control connections of clients already gone from [127.0.0.1]: ");
  };
  EXPECT_TRUE(Eventually([&] { return refused() >= static_cast<size_t>(kClients); }));
  EXPECT_EQ(refused(), static_cast<size_t>(kClients));
  EXPECT_TRUE(LogCapture::Get().Find("Connection from '").empty());
  EXPECT_TRUE(LogCapture::Get().Find("TLS handshake").empty());
  for (const LogCapture::Line& line : LogCapture::Get().Lines()) {
    EXPECT_NE(line.level, Core::Logging::kError) << line.text;
    // A refusal above debug level names the client's own user.
    if (line.level <= Core::Logging::kWarning && line.text.find("Refused control connection") != std::string::npos) {
      EXPECT_NE(line.text.find("uid 65534"), std::string::npos) << line.text;
    }
  }
  EXPECT_TRUE(handOvers_.Controls().empty());
}

// The control connections of one user are bounded, identified or not: one
// beyond is closed as it comes, before its handshake, and a connection that
// is gone (its channel released by the daemon) gives its place back.
TEST_F(ControlHostTest, ControlConnectionsOfOneUserAreBounded) {
  StoreIdentity();  // handed over at once
  Host::Options options = FastOptions();
  options.maxClientsPerUser = 2;
  OpenControl(options);
  auto first = Client();
  auto second = Client();
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(handOvers_.WaitControls(2));
  const std::string refusal = "Too many control clients of uid " + std::to_string(geteuid()) + " (2)";
  EXPECT_FALSE(TlsTo(port_));  // closed before the handshake
  EXPECT_EQ(LogCapture::Get().Find(refusal).size(), 1u);
  handOvers_.DropFirstControl();
  auto third = Client();
  ASSERT_TRUE(third);
  EXPECT_TRUE(handOvers_.WaitControls(3));
  EXPECT_EQ(LogCapture::Get().Find(refusal).size(), 1u);
}

// One user's unidentified clients hold at most their share of the waiting
// places: the other places stay for the other user (the refusal names the
// user whose share is full).
TEST_F(ControlHostTest, WaitingPlacesAreSharedOutPerUser) {
  Host::Options options = FastOptions();
  options.maxWaitingClients = 4;
  options.maxWaitingClientsPerUser = 2;
  OpenControl(options);
  auto first = Client();
  auto second = Client();
  ASSERT_TRUE(first && second);
  RequestLogin(*first);
  RequestLogin(*second);
  auto third = Client();
  ASSERT_TRUE(third);
  EXPECT_TRUE(third->WaitFailed());
  EXPECT_TRUE(third->Of("request_login").empty());
  EXPECT_EQ(LogCapture::Get()
                .Find("Too many unidentified control clients of uid " + std::to_string(geteuid()) + " waiting (2)")
                .size(),
            1u);
  EXPECT_EQ(Host::WaitingClients(), 2u);
}

// The logout reason reaches the first client that answers "request_login",
// even while a client asked before it still waits without answering; once
// answered it is gone for the next.
TEST_F(ControlHostTest, LogoutReasonReachesTheFirstClientThatAnswersWhileOthersWait) {
  Settings::UserDb::GetUser(console_, std::string())->SetLogoutReason("server said bye");
  OpenControl();
  IO::Transport::Ptr silent = TlsTo(port_);  // asked, never answers
  ASSERT_TRUE(silent);
  auto arrived = std::make_shared<std::promise<void>>();
  ASSERT_TRUE(silent->RecvExact(4, [arrived](const char*, size_t, int) { arrived->set_value(); }));
  ASSERT_EQ(arrived->get_future().wait_for(kWait), std::future_status::ready);
  auto answering = Client();
  ASSERT_TRUE(answering);
  EXPECT_EQ(RequestLogin(*answering)["server_error"], "server said bye");
  ASSERT_TRUE(LogCapture::Get().WaitFor("answered 'request_login'."));
  silent->Shutdown();
  EXPECT_TRUE(LogCapture::Get().WaitFor("left before it was identified"));
  auto next = Client();
  ASSERT_TRUE(next);
  EXPECT_EQ(RequestLogin(*next)["server_error"], "");
}

// Local processes that connect in a loop fill no log: a user who is not let
// in, on both endpoints, and an allowed user past its places, each
// connecting thousands of times, leave a bounded number of lines at every
// level. The first refusal of each user and endpoint is logged at once;
// the rest are counted and summed up (here when the endpoints go, the
// interval being longer than the test), every connection accounted for.
TEST_F(ControlHostTest, ClientsConnectingInALoopLeaveABoundedLog) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  constexpr int kConnections = 1500;  // per endpoint and user
  constexpr size_t kPlaces = 2;
  // Far fewer than one per connection: the endpoints' and the held clients'
  // own lines, and one or two per user and endpoint.
  constexpr size_t kMostLines = 100;
  StoreIdentity();  // the test's user (root, the console user) is handed over at once
  Host::Options options = FastOptions();
  options.maxClientsPerUser = kPlaces;
  options.acceptor.logSummaryMs = 600000;
  OpenControl(options);
  ASSERT_TRUE(Host::SetupRdpWithOptions(kHost, "0", handOvers_.RdpCallback(), options));
  std::vector<std::unique_ptr<SessionControlClient>> held;
  for (size_t i = 0; i < kPlaces; ++i) held.push_back(Client());
  ASSERT_TRUE(handOvers_.WaitControls(kPlaces));
  const uint16_t controlPort = static_cast<uint16_t>(std::stoi(port_));
  const uint16_t rdpPort = static_cast<uint16_t>(std::stoi(Host::RdpPort()));
  LogCapture::Get().Clear();
  const pid_t child = Testing::ForkOtherUserFlood({controlPort, rdpPort}, kConnections, 120);
  ASSERT_GE(child, 0);
  int pastPlaces = 0;
  while (pastPlaces < kConnections && Testing::ConnectSayingAByte(controlPort)) ++pastPlaces;
  EXPECT_EQ(pastPlaces, kConnections);
  ASSERT_EQ(Testing::ExitStatusOf(child), 0);
  EXPECT_EQ(handOvers_.Controls().size(), kPlaces);
  EXPECT_TRUE(handOvers_.Rdps().empty());

  const size_t during = LogCapture::Get().Lines().size();
  EXPECT_LE(during, kMostLines) << LogTail(kMostLines);
  const std::string myUid = std::to_string(geteuid());
  const std::vector<std::string> firsts = {
      "Refused control connection from ",
      "Refused RDP channel connection from ",
      "Too many control clients of uid " + myUid + " (" + std::to_string(kPlaces) + ")",
  };
  for (const std::string& first : firsts) EXPECT_EQ(LogCapture::Get().Find(first).size(), 1u) << first;
  // The user's first connection was logged with the held clients.
  EXPECT_TRUE(LogCapture::Get().Find("Connection from '").empty());

  // Once the endpoints went, each count was said: with its first line,
  // every connection.
  Host::Cleanup();
  const std::vector<std::pair<std::string, std::string>> told = {
      {"Refused control connection from ", "Refused control connections of uid 65534: "},
      {"Refused RDP channel connection from ", "Refused RDP channel connections of uid 65534: "},
      {firsts[2], "Control clients refused for their user's places of uid " + myUid + ": "},
  };
  for (const auto& [first, counted] : told) {
    EXPECT_TRUE(Eventually([&] {
      return LogCapture::Get().Find(first).size() + LogCapture::Get().Summed(counted) >=
             static_cast<size_t>(kConnections);
    }))
        << counted << "\n"
        << LogTail(kMostLines);
    EXPECT_EQ(LogCapture::Get().Find(first).size() + LogCapture::Get().Summed(counted),
              static_cast<size_t>(kConnections))
        << counted;
  }
  // The held clients' connections after the first, and the ones past the
  // places.
  const std::string accepted = "Connections from 'uid " + myUid + "': ";
  const size_t accepts = kConnections + kPlaces - 1;
  EXPECT_TRUE(Eventually([&] { return LogCapture::Get().Summed(accepted) >= accepts; })) << LogTail(kMostLines);
  EXPECT_EQ(LogCapture::Get().Summed(accepted), accepts);
  EXPECT_LE(LogCapture::Get().Lines().size(), kMostLines) << LogTail(kMostLines);
}

// Clients of an allowed user (root, the console user) connecting in a loop
// to both endpoints: each kind of line their connections make is told for
// the user's first client on each endpoint, the rest counted, so the log
// stays short whatever the clients do.
TEST_F(ControlHostTest, AllowedClientsConnectingInALoopLeaveABoundedLog) {
  constexpr int kConnections = 300;  // per endpoint
  constexpr int kBatch = 10;         // silent clients open at once: no more than the listen backlog
  constexpr size_t kMostLines = 40;
  const std::string me = "uid " + std::to_string(geteuid());
  const std::string ofMe = " of " + me + ": ";
  // One kind of line: its first text, and the fragments of its counts.
  struct Told {
    std::string first;
    std::vector<std::string> counted;
  };
  auto onBoth = [&](const std::string& first, const std::string& what) {
    return Told{first, {what + " control clients" + ofMe, what + " RDP channel clients" + ofMe}};
  };
  const Told accepted{"Connection from '", {"Connections from '" + me + "': "}};
  const Told console = onBoth("Console user: " + console_, "Console user looked up for");
  const Told failed = onBoth("TLS handshake with the client from ", "Failed TLS handshakes of");
  const Told identified{"Incomming Control identified as: ", {"Identified control clients" + ofMe}};
  const Told unidentified{"Failed to identify Incomming Control connection from: ",
                          {"Unidentified control clients" + ofMe}};
  const Told unserved{"left before it was identified", {"Unidentified control clients closed" + ofMe}};
  const Told waiting{"Too many unidentified control clients of " + me + " waiting",
                     {"Unidentified control clients refused for their user's waiting places" + ofMe}};
  const Told silent{"sent nothing within ", {"Clients that sent nothing from '" + me + "': "}};
  const Told crowded{"Too many connections in progress from '" + me + "'",
                     {"Connections closed for too many in progress from '" + me + "': "}};
  // Kinds of lines that together tell each connection to so many
  // endpoints once; the first of them is told once per endpoint.
  struct Group {
    std::vector<Told> kinds;
    size_t endpoints;
  };
  auto waitForEnd = [](int fd) {
    char byte = 0;
    while (read(fd, &byte, 1) > 0) {
    }
    close(fd);
  };
  // What a client does: `connect` makes one connection (or, batch, kBatch
  // at once) and waits for its end.
  struct Case {
    const char* name;
    bool identity;  // the console user has one
    bool batch;
    std::function<bool(uint16_t port, bool control)> connect;
    std::vector<Group> groups;
    size_t controls;  // clients handed over per connection, on each endpoint
    size_t rdps;
    // The least level counted: at least info, the daemon's own level; a
    // transport's own debug lines come with each connection.
    int level;
  };
  auto tlsThenEnd = [&](uint16_t port, bool control) {
    IO::Transport::Ptr transport = TlsTo(std::to_string(port));
    if (!transport) return false;
    if (control) {
      // An unidentified client ends once it is asked to log in, or is
      // refused: its wait was counted either way.
      auto said = std::make_shared<std::promise<void>>();
      if (!transport->Recv(1, [said](const char*, size_t, int) { said->set_value(); })) return false;
      if (said->get_future().wait_for(kWait) != std::future_status::ready) return false;
    }
    transport->Shutdown();
    return true;
  };
  const std::vector<Case> cases = {
      {"a full handshake without an identity, then the end", false, false, tlsThenEnd,
       {{{accepted}, 2}, {{console}, 2}, {{unidentified}, 1}, {{unserved, waiting}, 1}}, 0, 1,
       Core::Logging::kInfo},
      {"a few bytes that are no TLS", true, false,
       [&](uint16_t port, bool) {
         const int fd = ConnectLoopback(port);
         if (fd < 0) return false;
         const char request[] = "GET / HTTP/1.0\r\n\r\n";
         const bool said = write(fd, request, sizeof(request) - 1) == static_cast<ssize_t>(sizeof(request) - 1);
         waitForEnd(fd);
         return said;
       },
       {{{accepted}, 2}, {{console}, 2}, {{failed}, 2}}, 0, 0, Core::Logging::kVerbose},
      {"a full handshake, then the end", true, false, tlsThenEnd,
       {{{accepted}, 2}, {{console}, 2}, {{identified}, 1}}, 1, 1, Core::Logging::kInfo},
      {"nothing", true, true,
       [&](uint16_t port, bool) {
         int fds[kBatch];
         for (int& fd : fds) fd = ConnectLoopback(port);
         bool all = true;
         for (int fd : fds) {
           if (fd < 0) {
             all = false;
             continue;
           }
           waitForEnd(fd);
         }
         return all;
       },
       {{{silent, crowded}, 2}}, 0, 0, Core::Logging::kVerbose},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("clients that send ") + c.name);
    if (c.identity) StoreIdentity();  // the control clients are handed over at once
    Host::Options options = FastOptions();
    options.maxClientsPerUser = kConnections + 1;  // the places bound is another test's
    options.acceptor.logSummaryMs = 600000;        // counts said only when the endpoints go
    options.acceptor.firstBytesTimeoutMs = 20;
    options.acceptor.maxHandOversPerAddress = kBatch / 2;
    // The daemon object lets every client go at once.
    std::atomic<size_t> controls{0};
    std::atomic<size_t> rdps{0};
    ASSERT_TRUE(Host::SetupWithOptions(
        kHost, "0",
        [&](Settings::User::Ptr, JSON::Connection::Ptr connection) {
          ++controls;
          connection->Terminate();
        },
        options));
    ASSERT_TRUE(Host::SetupRdpWithOptions(
        kHost, "0",
        [&](Settings::User::Ptr, RDP::Connection::Ptr connection) {
          ++rdps;
          connection->Shutdown();
        },
        options));
    const uint16_t controlPort = static_cast<uint16_t>(std::stoi(Host::ControlPort()));
    const uint16_t rdpPort = static_cast<uint16_t>(std::stoi(Host::RdpPort()));
    LogCapture::Get().Clear();
    // The endpoints' lines: not those of this test's own TLS clients.
    auto counted = [](int level) {
      size_t lines = 0;
      for (const LogCapture::Line& line : LogCapture::Get().Lines()) {
        lines += line.level <= level && line.thread.find("test-client") == std::string::npos ? 1 : 0;
      }
      return lines;
    };
    const int rounds = c.batch ? kConnections / kBatch : kConnections;
    for (int i = 0; i < rounds; ++i) {
      ASSERT_TRUE(c.connect(controlPort, true)) << "round " << i;
      ASSERT_TRUE(c.connect(rdpPort, false)) << "round " << i;
    }
    // Every client is gone: none waits to be counted as it leaves.
    EXPECT_TRUE(Eventually([] { return Host::WaitingClients() == 0; }));
    EXPECT_LE(counted(c.level), kMostLines) << LogTail(kMostLines);

    // Once the endpoints went, each count was said: with the first lines,
    // every connection.
    Host::Cleanup();
    auto told = [](const std::vector<Told>& kinds) {
      size_t sum = 0;
      for (const Told& kind : kinds) {
        sum += LogCapture::Get().Find(kind.first).size();
        for (const std::string& fragment : kind.counted) sum += LogCapture::Get().Summed(fragment);
      }
      return sum;
    };
    for (const Group& group : c.groups) {
      const std::string& first = group.kinds[0].first;
      for (const Told& kind : group.kinds) EXPECT_LE(LogCapture::Get().Find(kind.first).size(), group.endpoints);
      if (!c.batch) {
        EXPECT_EQ(LogCapture::Get().Find(first).size(), group.endpoints) << first;
      }
      const size_t connections = group.endpoints * static_cast<size_t>(kConnections);
      EXPECT_TRUE(Eventually([&] { return told(group.kinds) >= connections; })) << first;
      EXPECT_EQ(told(group.kinds), connections) << first << "\n" << LogTail(kMostLines);
    }
    if (c.batch) {
      EXPECT_EQ(LogCapture::Get().Find(silent.first).size(), 2u);
    }
    EXPECT_LE(counted(c.level), kMostLines) << LogTail(kMostLines);
    EXPECT_EQ(controls.load(), c.controls * kConnections);
    EXPECT_EQ(rdps.load(), c.rdps * kConnections);
  }
}

}  // namespace
}  // namespace nexalis::Testing
