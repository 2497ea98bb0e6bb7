// The fixture against the real programs, seen through the raw control
// client as the control library sees a daemon:
//
//   test --raw control client, 127.0.0.1--> daemon a, daemon b
//   test --admin socket--> nx-master-server --TLS--> both daemons
//   test --simulated hardware socket--> daemon a's bus
//
// Each daemon introduces its own node to a new client and answers a request
// under the request's tag; each lists the other computer's node; a device
// plugged into a's bus reaches a's client; this process's settings store
// pointed at a daemon leads to that daemon (and another program's domain
// gets the endpoint on that computer); one computer alone starts and
// stops with exit status 0. The two computers are started once for the
// suite and stopped after it (each exit status checked).
#include "testbed/daemons/Daemons.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>

#include "common/settings/Global.h"
#include "platform/prefs/Preferences.h"
#include "testbed/control/RawControlClient.h"
#include "tests/support/ProcessState.h"

namespace nexalis::testbed {
namespace {

constexpr auto kBound = std::chrono::seconds(30);
constexpr int kDonglePort = 1;  // a bus port of computer a

std::unique_ptr<RawControlClient> ClientOf(const Daemons::Computer& computer, const std::string& host, int port) {
  RawControlClient::Options options;
  options.host = host;
  options.port = std::to_string(port);
  options.bound = kBound;
  std::string error;
  std::unique_ptr<RawControlClient> client = RawControlClient::Connect(options, &error);
  EXPECT_NE(client, nullptr) << computer.hostName << ": " << error;
  return client;
}

std::unique_ptr<RawControlClient> ClientOf(const Daemons::Computer& computer) {
  return ClientOf(computer, "127.0.0.1", computer.guiPort);
}

auto Push(const std::string& cmd, const std::string& nid) {
  return [cmd, nid](const Json::Value& push) { return push["cmd"].asString() == cmd && push["nid"].asString() == nid; };
}

// Whether a device list ("devs": devid -> record) holds a simulated device
// of that product.
bool Lists(const Json::Value& devs, int product) {
  if (!devs.isObject()) return false;
  for (const std::string& devid : devs.getMemberNames()) {
    const Json::Value& usb = devs[devid]["info"]["usb"];
    if (usb["vid"].asInt() == Daemons::kSimVendor && usb["pid"].asInt() == product) return true;
  }
  return false;
}

std::optional<std::string> Variable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

class DaemonsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (geteuid() != 0 || !Daemons::DaemonBuilt()) return;
    Daemons::Options options;
    options.computers = 2;
    daemons_ = Daemons::Start(options, &startError_).release();
  }

  static void TearDownTestSuite() {
    if (daemons_ == nullptr) return;
    std::string error;
    EXPECT_TRUE(daemons_->Stop(&error)) << error;
    delete daemons_;
    daemons_ = nullptr;
  }

  void SetUp() override {
    if (!Daemons::DaemonBuilt()) GTEST_SKIP() << "the daemon program is not built in this tree";
    if (geteuid() != 0) GTEST_SKIP() << "the daemon runs only as root";
    ASSERT_NE(daemons_, nullptr) << startError_;
  }

  const Daemons::Computer& A() const { return daemons_->At(0); }
  const Daemons::Computer& B() const { return daemons_->At(1); }

  static Daemons* daemons_;
  static std::string startError_;
};

Daemons* DaemonsTest::daemons_ = nullptr;
std::string DaemonsTest::startError_;

TEST_F(DaemonsTest, EachDaemonIntroducesItsNodeAndAnswersUnderTheTag) {
  ASSERT_EQ(daemons_->Count(), 2u);
  EXPECT_NE(A().nid, B().nid);
  for (size_t i = 0; i < daemons_->Count(); ++i) {
    const Daemons::Computer& computer = daemons_->At(i);
    SCOPED_TRACE(computer.hostName);
    std::unique_ptr<RawControlClient> client = ClientOf(computer);
    ASSERT_NE(client, nullptr);
    const Json::Value info = client->WaitPush(Push("node_info", computer.nid), kBound);
    ASSERT_TRUE(info.isObject()) << client->Failure();
    EXPECT_EQ(info["name"].asString(), computer.hostName);
    EXPECT_EQ(info["email"].asString(), daemons_->Email());

    Json::Value list;
    list["cmd"] = "get_local_list_dev";
    list["tag"] = "fixture-" + std::to_string(i);
    std::string error;
    const Json::Value reply = client->Ask(list, &error);
    ASSERT_TRUE(reply.isObject()) << error;
    EXPECT_EQ(reply["cmd"].asString(), "get_local_list_dev");
    EXPECT_EQ(reply["tag"].asString(), list["tag"].asString());
    EXPECT_EQ(reply["err"].asString(), "OK");
    EXPECT_EQ(reply["nid"].asString(), computer.nid);
  }
}

TEST_F(DaemonsTest, EachDaemonListsTheOtherComputersNode) {
  for (const auto& [self, other] : {std::pair{0, 1}, std::pair{1, 0}}) {
    const Daemons::Computer& computer = daemons_->At(self);
    SCOPED_TRACE(computer.hostName);
    std::unique_ptr<RawControlClient> client = ClientOf(computer);
    ASSERT_NE(client, nullptr);
    const Json::Value node = client->WaitPush(Push("notify_list_devs", daemons_->At(other).nid), kBound);
    ASSERT_TRUE(node.isObject()) << client->Failure();
    EXPECT_EQ(node["name"].asString(), daemons_->At(other).hostName);
  }
}

// Asks for the daemon's local devices each time it notifies its own node's
// list from push `from` on (it does after each change of its local
// devices), until the answer lists a simulated device of that product or
// not, as `listed` says; false when that did not happen within kBound.
bool WaitLocalList(RawControlClient& client, const std::string& nid, int product, bool listed, size_t from,
                   std::string& last) {
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  for (;;) {
    Json::Value list;
    list["cmd"] = "get_local_list_dev";
    const size_t seen = client.Pushes().size();
    const Json::Value reply = client.Ask(list, &last);
    if (reply.isObject()) last = reply.toStyledString();
    if (reply["err"].asString() == "OK" && Lists(reply["devs"], product) == listed) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // The next notification of the own node's list, after the one that
    // came before this answer.
    if (client.WaitPush(Push("notify_list_devs", nid), left, std::max(from, seen)).isNull()) return false;
    from = client.Pushes().size();
  }
}

// The device goes out again at the end: the suite's computers stay as they
// were for the other tests.
TEST_F(DaemonsTest, ADevicePluggedIntoTheBusIsListedByItsDaemon) {
  std::unique_ptr<RawControlClient> client = ClientOf(A());
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(client->WaitPush(Push("node_info", A().nid), kBound).isObject()) << client->Failure();
  std::string error;
  std::string last;
  size_t from = client->Pushes().size();
  ASSERT_TRUE(daemons_->Plug(0, kDonglePort, "dongle", &error)) << error;
  EXPECT_TRUE(WaitLocalList(*client, A().nid, Daemons::kDongleProduct, true, from, last)) << last;
  from = client->Pushes().size();
  ASSERT_TRUE(daemons_->Unplug(0, kDonglePort, &error)) << error;
  EXPECT_TRUE(WaitLocalList(*client, A().nid, Daemons::kDongleProduct, false, from, last)) << last;
}

// Pointed at a daemon, this process reads that daemon's endpoint from its
// own settings domain for the scope written (the current user's settings
// come first when they hold it) and reaches that daemon there; afterwards
// its environment is as before.
TEST_F(DaemonsTest, ThisProcessPointedAtADaemonFindsItThroughItsSettings) {
  using Scope = ScopedDaemonEndpoint::Scope;
  const std::optional<std::string> root = Variable("TARVELON_ROOT");
  const std::optional<std::string> home = Variable("HOME");
  for (const Scope scope : {Scope::kAnyUser, Scope::kCurrentUser}) {
    for (size_t i = 0; i < daemons_->Count(); ++i) {
      const Daemons::Computer& computer = daemons_->At(i);
      const bool anyUser = scope == Scope::kAnyUser;
      SCOPED_TRACE(computer.hostName + (anyUser ? ", any user" : ", current user"));
      {
        ScopedDaemonEndpoint pointed(computer, scope);
        ASSERT_EQ(pointed.Error(), "");
        EXPECT_EQ(Variable("TARVELON_ROOT"), daemons_->ProcessEnvironment(i).at("TARVELON_ROOT"));
        EXPECT_EQ(Variable("HOME"), daemons_->ProcessEnvironment(i).at("HOME"));
        // The current user's settings have the endpoint only when written there.
        EXPECT_EQ(Settings::Global::Exists("gui_port", false), !anyUser);
        const std::string host = Settings::Global::Get("gui_host", Settings::Default::gui_host, anyUser);
        const int port = Settings::Global::GetInt("gui_port", 0, anyUser);
        EXPECT_EQ(port, computer.guiPort);
        std::unique_ptr<RawControlClient> client = ClientOf(computer, host, port);
        ASSERT_NE(client, nullptr);
        EXPECT_TRUE(client->WaitPush(Push("node_info", computer.nid), kBound).isObject()) << client->Failure();
      }
      EXPECT_EQ(Variable("TARVELON_ROOT"), root);
      EXPECT_EQ(Variable("HOME"), home);
    }
  }
}

// For a program of another settings domain started with the computer's
// environment, the endpoint goes into that domain's store on the computer.
TEST_F(DaemonsTest, TheEndpointGoesIntoAnotherProgramsDomainOnTheComputer) {
  using nxplatform::Preferences;
  constexpr const char* kOtherDomain = "us.velmaric.nexalis";
  for (const auto& [scope, where] :
       {std::pair{ScopedDaemonEndpoint::Scope::kAnyUser, Preferences::Scope::kAnyUser},
        std::pair{ScopedDaemonEndpoint::Scope::kCurrentUser, Preferences::Scope::kCurrentUser}}) {
    ScopedDaemonEndpoint pointed(B(), scope, kOtherDomain);
    ASSERT_EQ(pointed.Error(), "");
    const std::string store = Preferences::StorePath(kOtherDomain, where);
    EXPECT_EQ(store.rfind(B().root.string() + "/", 0), 0u) << store;
    EXPECT_EQ(Preferences::CopyValue("gui_port", kOtherDomain, where), Json::Value(std::to_string(B().guiPort)));
    EXPECT_EQ(Preferences::CopyValue("gui_host", kOtherDomain, where), Json::Value("127.0.0.1"));
  }
}

// A client program's own settings on the computer (nx-provision --client):
// the daemon's endpoint, the web service and the master's authority as its
// root CA, in that program's domain only.
TEST_F(DaemonsTest, AClientProgramsSettingsGoIntoItsDomainOnTheComputer) {
  using nxplatform::Preferences;
  constexpr const char* kClientDomain = "nx-fixture-client";
  std::string error;
  ASSERT_TRUE(daemons_->ProvisionClient(1, kClientDomain, "localhost", 40443, &error)) << error;
  Testing::ScopedEnv root("TARVELON_ROOT", B().root.c_str());
  Testing::ScopedFreshCaches fresh;
  const Preferences::Scope scope = Preferences::Scope::kAnyUser;
  Preferences::Synchronize(kClientDomain, scope);
  EXPECT_EQ(Preferences::CopyValue("gui_port", kClientDomain, scope), Json::Value(std::to_string(B().guiPort)));
  EXPECT_EQ(Preferences::CopyValue("server_host", kClientDomain, scope), Json::Value("localhost"));
  EXPECT_EQ(Preferences::CopyValue("https_port", kClientDomain, scope), Json::Value("40443"));
  const std::optional<Json::Value> authority = Preferences::CopyValue("root_ca_file", kClientDomain, scope);
  ASSERT_TRUE(authority && authority->isString());
  EXPECT_EQ(authority->asString().rfind(B().root.string() + "/", 0), 0u) << authority->asString();
  // A domain that is no file name is refused, with the reason.
  EXPECT_FALSE(daemons_->ProvisionClient(1, "a/b", "localhost", 40443, &error));
  EXPECT_NE(error.find("is not a settings domain"), std::string::npos) << error;
}

// One computer of its own, stopped here: the daemon and the master exit
// with status 0.
TEST_F(DaemonsTest, OneComputerStartsAndStopsWithExitStatusZero) {
  Daemons::Options options;
  options.computers = 1;
  std::string error;
  std::unique_ptr<Daemons> alone = Daemons::Start(options, &error);
  ASSERT_NE(alone, nullptr) << error;
  ASSERT_EQ(alone->Count(), 1u);
  const std::filesystem::path top = alone->Top();
  std::unique_ptr<RawControlClient> client = ClientOf(alone->At(0));
  ASSERT_NE(client, nullptr);
  EXPECT_TRUE(client->WaitPush(Push("node_info", alone->At(0).nid), kBound).isObject()) << client->Failure();
  EXPECT_TRUE(alone->Stop(&error)) << error;
  alone.reset();
  EXPECT_FALSE(std::filesystem::exists(top));
}

// A kernel-extension computer: its daemon (the kernel-extension program)
// introduces its node, its driver bridge is attached to the kernel
// extensions (its log says which driver serves and that it found it), it
// has no simulated hardware, and it stops with status 0.
TEST_F(DaemonsTest, AKernelExtensionComputerRunsTheKernelExtensionProgram) {
  if (!Daemons::KernelExtensionDaemonBuilt()) GTEST_SKIP() << "the kernel-extension program is not built in this tree";
  Daemons::Options options;
  options.computers = 1;
  options.kernelExtensions = true;
  std::string error;
  std::unique_ptr<Daemons> alone = Daemons::Start(options, &error);
  ASSERT_NE(alone, nullptr) << error;
  std::unique_ptr<RawControlClient> client = ClientOf(alone->At(0));
  ASSERT_NE(client, nullptr);
  EXPECT_TRUE(client->WaitPush(Push("node_info", alone->At(0).nid), kBound).isObject()) << client->Failure();
  const std::filesystem::path log = alone->At(0).root / "Library/Logs/Tarvelon/daemon.log";
  std::ifstream in(log);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("'nuvhci' driver will be used."), std::string::npos) << text;
  EXPECT_EQ(text.find("Driver is not loaded"), std::string::npos) << text;
  EXPECT_EQ(text.find("no logger service"), std::string::npos) << text;
  EXPECT_FALSE(alone->Plug(0, kDonglePort, "dongle", &error));
  EXPECT_NE(error.find("no simulated hardware"), std::string::npos) << error;
  EXPECT_TRUE(alone->Stop(&error)) << error;
}

// A daemon that ends at start-up fails the start at once with its exit
// status; the fixture's folder (under TMPDIR) is gone with it.
TEST(DaemonsStartTest, ADaemonThatEndsAtStartUpIsReported) {
  std::string scratch = (std::filesystem::temp_directory_path() / "nx-daemons-test.XXXXXX").string();
  ASSERT_NE(mkdtemp(scratch.data()), nullptr);
  Testing::ScopedEnv tmpdir("TMPDIR", scratch.c_str());
  for (const char* program : {"/bin/false", "/nonexistent/daemon"}) {
    SCOPED_TRACE(program);
    Daemons::Options options;
    options.computers = 1;
    options.daemonProgram = program;
    std::string error;
    EXPECT_EQ(Daemons::Start(options, &error), nullptr);
    // exec fails in the child with status 127.
    const std::string status = std::string(program) == "/bin/false" ? "1" : "127";
    EXPECT_EQ(error.rfind("the daemon of computer-a ended (exit status " + status + ")", 0), 0u) << error;
    EXPECT_TRUE(std::filesystem::is_empty(scratch));
  }
  std::filesystem::remove(scratch);
}

TEST(DaemonsStartTest, MoreComputersThanTwoAreRefused) {
  if (!Daemons::DaemonBuilt()) GTEST_SKIP() << "the daemon program is not built in this tree";
  for (const size_t computers : {size_t{0}, size_t{3}}) {
    Daemons::Options options;
    options.computers = computers;
    std::string error;
    EXPECT_EQ(Daemons::Start(options, &error), nullptr);
    EXPECT_EQ(error, "the fixture runs 1 or 2 computers");
  }
}

}  // namespace
}  // namespace nexalis::testbed
