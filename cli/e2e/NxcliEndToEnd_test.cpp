// nxcli as a person runs it, end to end: the program as a process on each
// of two computers of one account (testbed/daemons without identities: the
// test master server and two daemon processes with simulated hardware), and
// the account web service double in this process:
//
//   nxcli (TARVELON_ROOT of computer x; its settings domain written by
//          nx-provision --client)
//      --TCP 127.0.0.1, TLS--> daemon x --TLS--> nx-master-server --broker
//      --HTTPS 127.0.0.1-----> web service double (the master's authority)
//
// Both computers start without identity: nxcli logs each in with the
// password on its standard input. Then A's simulated dongle is shared with
// nxcli on A, listed by nxcli on B, connected from B (B's simulated
// operating system enumerates it), its compression changed, its connection
// forgotten, disconnected; commands the library refuses show its reason; A
// locks, describes and renames; the dongle is offered to another account
// by an invite, B logs out, logs in to that account and accepts the
// invitation, and logs out again. Every run is checked whole: its exit
// status, its standard output line by line, and nothing on standard error.
// Waits for state that a new nxcli process sees only once the daemon has
// reported it are bounded polls of the same command.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <json/value.h>

#include "common/ssl/SSL.h"
#include "testbed/accounts/WebServer.h"
#include "testbed/daemons/Daemons.h"
#include "testbed/programs/Processes.h"
#include "tests/support/AccountDaemons.h"
#include "tests/support/ControlDaemonDouble.h"
#include "tests/support/Eventually.h"
#include "tests/support/Json.h"
#include "tests/support/ScriptedServer.h"

namespace nexalis::cli {
namespace {

using testbed::Daemons;

constexpr const char* kNxcli = NX_CLI;
constexpr const char* kCliDomain = NX_CLI_SETTINGS_DOMAIN;
constexpr auto kBound = std::chrono::seconds(30);          // a wait that fails the test, not a timing
constexpr auto kRecheck = std::chrono::milliseconds(100);  // between runs of a polled command
constexpr const char* kWebHost = "127.0.0.1";              // the double's certificate names it
constexpr const char* kPassword = "pw-cli-e2e-7";
constexpr const char* kOtherAccount = "friend@example.test";
constexpr const char* kOtherPassword = "pw-friend-e2e-3";
constexpr const char* kProxyUser = "proxy-user-e2e";
constexpr const char* kProxyPassword = "proxy-pw-e2e-5";
constexpr int kDonglePort = 1;  // a bus port of computer A
constexpr size_t kA = 0;
constexpr size_t kB = 1;

constexpr const char* kLoginRequired = "Login required in order to connect local computer to central server.";
// The testbed's daemon has no serial-port driver: logged in, the tool says
// so from the status, without "all drivers are OK".
constexpr const char* kLoggedIn = "Computer is logged in to central server.";

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// One run of nxcli.
struct CliRun {
  std::string command;
  testbed::ProgramRun run;

  int Status() const { return run.status; }
  std::vector<std::string> Out() const { return Lines(run.out); }
  // For failure messages.
  std::string Transcript() const {
    return "nxcli " + command + (run.ended ? "" : " (did not end)") + ", exit status " +
           std::to_string(run.status) + "\nstdout:\n" + run.out + "stderr:\n" + run.err;
  }
};

class NxcliEndToEndTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (geteuid() != 0 || !Daemons::DaemonBuilt()) return;
    services_ = Testing::AccountDaemons::Start(kPassword, &startError_).release();
    if (services_ == nullptr) return;
    daemons_ = &services_->Daemons();
    web_ = &services_->Web();
    // nxcli on each computer finds its daemon and the web service through
    // its own settings there.
    for (size_t i = 0; i < daemons_->Count(); ++i) {
      if (!daemons_->ProvisionClient(i, kCliDomain, kWebHost, web_->Port(), &startError_)) return;
    }
    ready_ = true;
  }

  static void TearDownTestSuite() {
    if (services_ != nullptr) {
      std::string error;
      EXPECT_TRUE(services_->Stop(&error)) << error;
    }
    delete services_;
    services_ = nullptr;
    daemons_ = nullptr;
    web_ = nullptr;
    ready_ = false;
  }

  void SetUp() override {
    if (!Daemons::DaemonBuilt()) GTEST_SKIP() << "the daemon program is not built in this tree";
    if (geteuid() != 0) GTEST_SKIP() << "the daemon runs only as root";
    ASSERT_TRUE(ready_) << startError_;
  }

  // nxcli with these arguments on the computer, with `input` on its
  // standard input (/dev/null without). Run once: a new process waits for
  // its link to the daemon and the daemon's first status, however loaded
  // the machine.
  static CliRun Nxcli(size_t computer, const std::vector<std::string>& args, const std::string* input = nullptr) {
    CliRun cli;
    for (const std::string& arg : args) cli.command += (cli.command.empty() ? "" : " ") + arg;
    const std::map<std::string, std::string> env = daemons_->ProcessEnvironment(computer);
    cli.run = input != nullptr ? testbed::RunProgram(kNxcli, args, env, kBound, *input)
                               : testbed::RunProgram(kNxcli, args, env, kBound);
    return cli;
  }

  // A run that ended with that status and printed exactly those lines,
  // and nothing on standard error.
  static void ExpectRun(const CliRun& cli, int status, const std::vector<std::string>& out) {
    EXPECT_TRUE(cli.run.ended) << cli.Transcript();
    EXPECT_EQ(cli.Status(), status) << cli.Transcript();
    EXPECT_EQ(cli.run.out, Joined(out)) << cli.Transcript();
    EXPECT_EQ(cli.run.err, "") << cli.Transcript();
  }

  // Runs the command until its output satisfies `done` (a new process sees
  // what its daemon has reported by then); the last run.
  static CliRun Until(size_t computer, const std::vector<std::string>& args,
                      const std::function<bool(const CliRun&)>& done) {
    CliRun last;
    Testing::Eventually(
        [&] {
          last = Nxcli(computer, args);
          return done(last);
        },
        kBound, kRecheck);
    return last;
  }

  static const Daemons::Computer& Computer(size_t index) { return daemons_->At(index); }

  static Testing::AccountDaemons* services_;
  static Daemons* daemons_;
  static std::string startError_;
  static testbed::WebServer* web_;
  static bool ready_;
};

Daemons* NxcliEndToEndTest::daemons_ = nullptr;
std::string NxcliEndToEndTest::startError_;
Testing::AccountDaemons* NxcliEndToEndTest::services_ = nullptr;
testbed::WebServer* NxcliEndToEndTest::web_ = nullptr;
bool NxcliEndToEndTest::ready_ = false;

// The device lines of a listing: "<node>-<IDx>\t\t<name>..." for the node.
std::vector<std::string> DeviceLines(const std::vector<std::string>& out, const std::string& nid) {
  std::vector<std::string> lines;
  for (const std::string& line : out) {
    if (line.rfind(nid + "-", 0) == 0 && line.find("\t\t") != std::string::npos) lines.push_back(line);
  }
  return lines;
}

// How many devices of the node `nidServer` the daemon of the computer whose
// root is `root` remembers to connect again: the "pending_connections" of
// its users' records, in the "users" text of its settings file.
size_t PendingOf(const Json::Value& value, const std::string& nidServer) {
  if (!value.isObject()) return 0;
  size_t count = 0;
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (it.name() == "pending_connections") {
      const Json::Value& devices = (*it)[nidServer];
      if (devices.isObject()) count += devices.size();
    } else {
      count += PendingOf(*it, nidServer);
    }
  }
  return count;
}

size_t RememberedDevices(const std::filesystem::path& root, const std::string& nidServer) {
  const Json::Value settings = Testing::ParseJson(
      Testing::AccountDaemons::ReadAll(root / "Library/Preferences/ByHost/us.velmaric.tarvelon.json"));
  if (!settings.isObject() || !settings["users"].isString()) return 0;
  return PendingOf(Testing::ParseJson(settings["users"].asString()), nidServer);
}

// The ID_DEVICE and the rest of a device line.
std::string IdOf(const std::string& deviceLine) { return deviceLine.substr(0, deviceLine.find('\t')); }
std::string NameOf(const std::string& deviceLine) {
  const size_t at = deviceLine.find("\t\t");
  return at == std::string::npos ? std::string() : deviceLine.substr(at + 2);
}

TEST_F(NxcliEndToEndTest, LogsInListsConnectsDisconnectsInvitesAndLogsOut) {
  const std::string email = daemons_->Email();
  const std::string password = std::string(kPassword) + "\n";

  // ---- Before the login: the tool says what is missing.
  for (size_t i : {kA, kB}) {
    SCOPED_TRACE(Computer(i).hostName);
    ExpectRun(Until(i, {"status"}, [](const CliRun& cli) { return cli.run.out == std::string(kLoginRequired) + "\n"; }),
              0, {kLoginRequired});
    ExpectRun(Nxcli(i, {"whoami"}), 1, {"ERROR: need to login to central server"});
    ExpectRun(Nxcli(i, {"show-remote"}), 1, {"ERROR: need to login to central server"});
  }
  const std::string wrong = "not-the-password\n";
  ExpectRun(Nxcli(kA, {"login", email}, &wrong), 1,
            {"Password: ", "ERROR: login command finished with error: WRONG_PASSWORD"});

  // ---- The login, the password on standard input.
  for (size_t i : {kA, kB}) {
    SCOPED_TRACE(Computer(i).hostName);
    ExpectRun(Nxcli(i, {"login", email}, &password), 0, {"Password: ", "Successfully logged in."});
    std::string error;
    ASSERT_TRUE(daemons_->AwaitLogin(i, &error)) << error;
    ExpectRun(Until(i, {"status"}, [](const CliRun& cli) { return cli.run.out == std::string(kLoggedIn) + "\n"; }), 0,
              {kLoggedIn});
    ExpectRun(Nxcli(i, {"whoami"}), 0, {email});
    // Logged in already: no password is read.
    ExpectRun(Nxcli(i, {"login", email}, &password), 1, {"ERROR: computer is logged in to central server"});
  }
  const std::string nidA = Computer(kA).nid;
  const std::string nidB = Computer(kB).nid;
  ASSERT_NE(nidA, nidB);

  // ---- A's dongle, listed on A and shared there.
  std::string error;
  ASSERT_TRUE(daemons_->Plug(kA, kDonglePort, "dongle", &error)) << error;
  const std::string localPrefix = nidA + "\tLocal computer: '";
  const std::string oneDevice = "' (1 devices)";
  auto endsWith = [](const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
  };
  CliRun local = Until(kA, {"show-local"}, [&](const CliRun& cli) {
    return cli.Status() == 0 && !cli.Out().empty() && cli.Out()[0].rfind(localPrefix, 0) == 0 &&
           endsWith(cli.Out()[0], oneDevice);
  });
  ASSERT_FALSE(local.Out().empty()) << local.Transcript();
  const std::string localHeader = local.Out()[0];
  const std::string computerName =
      localHeader.substr(localPrefix.size(), localHeader.size() - localPrefix.size() - oneDevice.size());
  std::vector<std::string> devices = DeviceLines(local.Out(), nidA);
  ASSERT_EQ(devices.size(), 1u) << local.Transcript();
  const std::string dongle = IdOf(devices[0]);
  // Two hexadecimal digits tell one device from none.
  ASSERT_EQ(dongle.size(), nidA.size() + 3) << local.Transcript();
  std::string name = NameOf(devices[0]);
  // A device plugged in is locked until its owner shares it.
  const std::string locked = " - LOCKED";
  ASSERT_TRUE(endsWith(name, locked)) << local.Transcript();
  name.resize(name.size() - locked.size());
  ASSERT_FALSE(name.empty()) << local.Transcript();
  ExpectRun(local, 0, {localHeader, "\tDevices:", devices[0]});
  ExpectRun(Nxcli(kA, {"unlock-device", dongle}), 0, {"Success"});
  ExpectRun(Until(kA, {"show-local"},
                  [&](const CliRun& cli) {
                    return DeviceLines(cli.Out(), nidA) == std::vector<std::string>{dongle + "\t\t" + name};
                  }),
            0, {localHeader, "\tDevices:", dongle + "\t\t" + name});

  // ---- B lists A's dongle under the same ID_DEVICE.
  const std::string remoteHeader = nidA + "\tRemote computer '" + computerName + "' (1 devices)";
  const std::vector<std::string> remote = {remoteHeader, "\tDevices:", dongle + "\t\t" + name, ""};
  ExpectRun(Until(kB, {"show-remote"}, [&](const CliRun& cli) { return cli.Out() == remote; }), 0, remote);

  // ---- B connects it: its simulated operating system enumerates it.
  ExpectRun(Nxcli(kB, {"connect-device", dongle}), 0, {"Success"});
  Json::Value wait;
  wait["op"] = "wait";
  wait["vendor"] = Daemons::kSimVendor;
  wait["product"] = Daemons::kDongleProduct;
  wait["timeout_ms"] = static_cast<Json::Int64>(std::chrono::milliseconds(kBound).count());
  const Json::Value enumerated = daemons_->Hardware(kB, wait, &error);
  ASSERT_TRUE(enumerated.isObject()) << error;
  const int hostId = enumerated["device"]["id"].asInt();
  const std::string connected = dongle + "\t\t" + name + " - connected to computer " + nidB;
  const std::vector<std::string> remoteConnected = {remoteHeader, "\tDevices:", connected, ""};
  ExpectRun(Until(kB, {"show-remote"}, [&](const CliRun& cli) { return cli.Out() == remoteConnected; }), 0,
            remoteConnected);
  ExpectRun(
      Until(kA, {"show-local"},
            [&](const CliRun& cli) { return DeviceLines(cli.Out(), nidA) == std::vector<std::string>{connected}; }),
      0, {localHeader, "\tDevices:", connected});
  ExpectRun(Nxcli(kB, {"connect-device", dongle}), 1, {"ERROR: device is already connected."});

  // ---- B changes the connection's compression: the connection line of
  // the verbose listing shows the new one.
  auto connectionLine = [](const CliRun& cli) {
    for (const std::string& line : cli.Out()) {
      if (line.rfind("\t\tConnected to computer ", 0) == 0) return line;
    }
    return std::string();
  };
  auto compressionShown = [&](const std::string& word) {
    return [&, word](const CliRun& cli) {
      return cli.Status() == 0 && connectionLine(cli).find("; compression=" + word + ";") != std::string::npos;
    };
  };
  for (const char* word : {"no", "bestsize"}) {
    SCOPED_TRACE(word);
    ExpectRun(Nxcli(kB, {"change-existing-connection-params", dongle, std::string("--compression=") + word}), 0,
              {"Success"});
    const CliRun verbose = Until(kB, {"show-remote", "--verbose"}, compressionShown(word));
    EXPECT_TRUE(compressionShown(word)(verbose)) << verbose.Transcript();
  }

  // ---- B forgets the connection: its daemon no longer remembers the
  // device to connect again; the connection itself goes on.
  EXPECT_TRUE(Testing::Eventually([&] { return RememberedDevices(Computer(kB).root, nidA) == 1; }, kBound, kRecheck));
  ExpectRun(Nxcli(kB, {"forget-connection", dongle}), 0, {"Success"});
  EXPECT_TRUE(Testing::Eventually([&] { return RememberedDevices(Computer(kB).root, nidA) == 0; }, kBound, kRecheck));
  ExpectRun(Nxcli(kB, {"show-remote"}), 0, remoteConnected);

  // ---- B disconnects it: it leaves B's simulated operating system.
  ExpectRun(Nxcli(kB, {"disconnect-device", dongle}), 0, {"Success"});
  Json::Value gone;
  gone["op"] = "wait_gone";
  gone["id"] = hostId;
  gone["timeout_ms"] = static_cast<Json::Int64>(std::chrono::milliseconds(kBound).count());
  EXPECT_TRUE(daemons_->Hardware(kB, gone, &error).isObject()) << error;
  ExpectRun(Until(kB, {"show-remote"}, [&](const CliRun& cli) { return cli.Out() == remote; }), 0, remote);

  // ---- A locks its dongle: B no longer lists it; unlocked, B lists it again.
  const std::string remoteNone = nidA + "\tRemote computer '" + computerName + "' (0 devices)";
  ExpectRun(Nxcli(kA, {"lock-device", dongle}), 0, {"Success"});
  ExpectRun(Until(kA, {"show-local"},
                  [&](const CliRun& cli) {
                    return DeviceLines(cli.Out(), nidA) == std::vector<std::string>{dongle + "\t\t" + name + locked};
                  }),
            0, {localHeader, "\tDevices:", dongle + "\t\t" + name + locked});
  ExpectRun(Until(kB, {"show-remote"},
                  [&](const CliRun& cli) {
                    return cli.Out() == std::vector<std::string>{remoteNone, ""};
                  }),
            0, {remoteNone, ""});
  ExpectRun(Nxcli(kA, {"unlock-device", dongle}), 0, {"Success"});
  ExpectRun(Until(kB, {"show-remote"}, [&](const CliRun& cli) { return cli.Out() == remote; }), 0, remote);

  // ---- A describes its dongle: both computers show the description; cleared,
  // neither does.
  const std::string described = dongle + "\t\t" + name + " {Desk dongle}";
  ExpectRun(Nxcli(kA, {"set-device-description", dongle, "Desk dongle"}), 0, {"Success"});
  ExpectRun(
      Until(kA, {"show-local"},
            [&](const CliRun& cli) { return DeviceLines(cli.Out(), nidA) == std::vector<std::string>{described}; }),
      0, {localHeader, "\tDevices:", described});
  const std::vector<std::string> remoteDescribed = {remoteHeader, "\tDevices:", described, ""};
  ExpectRun(Until(kB, {"show-remote"}, [&](const CliRun& cli) { return cli.Out() == remoteDescribed; }), 0,
            remoteDescribed);
  ExpectRun(Nxcli(kA, {"clear-device-description", dongle}), 0, {"Success"});
  ExpectRun(Until(kB, {"show-remote"}, [&](const CliRun& cli) { return cli.Out() == remote; }), 0, remote);

  // ---- A renames itself: both computers show the new name; then the old one
  // again.
  const std::string newName = "renamed-by-e2e";
  const std::string renamedLocal = nidA + "\tLocal computer: '" + newName + oneDevice;
  const std::string renamedRemote = nidA + "\tRemote computer '" + newName + "' (1 devices)";
  ExpectRun(Nxcli(kA, {"set-comp-name", nidA, newName}), 0, {"Success"});
  ExpectRun(
      Until(kA, {"show-local"}, [&](const CliRun& cli) { return !cli.Out().empty() && cli.Out()[0] == renamedLocal; }),
      0, {renamedLocal, "\tDevices:", dongle + "\t\t" + name});
  const std::vector<std::string> remoteRenamed = {renamedRemote, "\tDevices:", dongle + "\t\t" + name, ""};
  ExpectRun(Until(kB, {"show-remote"}, [&](const CliRun& cli) { return cli.Out() == remoteRenamed; }), 0,
            remoteRenamed);
  ExpectRun(Nxcli(kB, {"set-comp-name", nidA, computerName}), 0, {"Success"});
  ExpectRun(
      Until(kA, {"show-local"}, [&](const CliRun& cli) { return !cli.Out().empty() && cli.Out()[0] == localHeader; }),
      0, {localHeader, "\tDevices:", dongle + "\t\t" + name});
  ExpectRun(Until(kB, {"show-remote"}, [&](const CliRun& cli) { return cli.Out() == remote; }), 0, remote);

  // ---- Commands the library refuses before sending anything: the tool
  // prints the library's reason under its refusal line.
  const struct {
    size_t computer;
    std::vector<std::string> args;
    const char* reason;
  } refusals[] = {
      {kB, {"lock-device", dongle}, "error: attempt to lock/unlock device for non-local device"},
      {kA, {"set-device-description", dongle, std::string(256, 'd')}, "error: new device description is too long."},
      {kB, {"disconnect-device", dongle}, "error: device is not connected"},
      // Names nobody could mean, and what is not an address.
      {kA, {"set-comp-name", "local", "tab\there\nnewline"}, "error: new computer name holds control characters."},
      {kA, {"set-comp-name", nidA, "   "}, "error: new computer name is blank."},
      {kA, {"set-comp-name", "local", ""}, "error: new computer name is empty."},
      {kA, {"set-device-description", dongle, "two\nlines"}, "error: new device description holds control characters."},
      {kA, {"send-invite", dongle, "not-an-email"}, "error: not a valid email address."},
      {kA, {"set-comp-name", "local", "J\xFCrgen"}, "error: new computer name is not valid UTF-8."},
      {kA, {"set-comp-name", "local", "\xE2\x80\x8D"}, "error: new computer name is blank."},
      {kA, {"set-comp-name", nidA, "desk\xE2\x80\xAE" "evil"}, "error: new computer name holds control characters."},
      {kA, {"send-invite", dongle, "a@b..com"}, "error: not a valid email address."},
      {kA, {"send-invite", dongle, ".@.x.co"}, "error: not a valid email address."},
  };
  for (const auto& refusal : refusals) {
    SCOPED_TRACE(refusal.args[0]);
    ExpectRun(Nxcli(refusal.computer, refusal.args), 1, {"ERROR: Can't execute command.", refusal.reason});
  }

  // ---- A offers the dongle to another account; not to its own.
  std::string own = email;
  for (char& c : own) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ExpectRun(Nxcli(kA, {"send-invite", dongle, own}), 1, {"ERROR: Unable to send invite to yourself"});
  ExpectRun(Nxcli(kA, {"send-invite", dongle, kOtherAccount}), 0, {"Success"});
  local = Until(kA, {"show-local"}, [&](const CliRun& cli) { return cli.Out().size() == 5; });
  const std::vector<std::string> shown = local.Out();
  ASSERT_EQ(shown.size(), 5u) << local.Transcript();
  const std::string invitePrefix = "\t\t\tID:";
  const std::string inviteSuffix = std::string(" to <") + kOtherAccount + "> (sent)";
  EXPECT_EQ(shown[3], "\t\tInvites: ") << local.Transcript();
  EXPECT_EQ(shown[4].rfind(invitePrefix, 0), 0u) << local.Transcript();
  EXPECT_GT(shown[4].size(), invitePrefix.size() + inviteSuffix.size()) << local.Transcript();
  EXPECT_EQ(shown[4].substr(shown[4].size() - std::min(shown[4].size(), inviteSuffix.size())), inviteSuffix)
      << local.Transcript();
  ExpectRun(local, 0, {localHeader, "\tDevices:", dongle + "\t\t" + name, shown[3], shown[4]});

  // ---- B logs out; its daemon asks for a login again.
  ExpectRun(Nxcli(kB, {"logout", "local"}), 0, {"Success"});
  ExpectRun(Until(kB, {"status"}, [](const CliRun& cli) { return cli.run.out == std::string(kLoginRequired) + "\n"; }),
            0, {kLoginRequired});

  // ---- B logs in to the invited account: its invites from other accounts
  // list A's dongle, which its daemon accepts on its own as soon as it sees
  // the invitation; accepting it again is a success and changes nothing. A
  // shows the invite accepted.
  const std::string invitePart = shown[4].substr(invitePrefix.size());
  const std::string invid = invitePart.substr(0, invitePart.find(' '));
  ASSERT_FALSE(invid.empty()) << shown[4];
  web_->AddAccount(kOtherAccount, kOtherPassword);
  const std::string otherPassword = std::string(kOtherPassword) + "\n";
  ExpectRun(Nxcli(kB, {"login", kOtherAccount}, &otherPassword), 0, {"Password: ", "Successfully logged in."});
  ExpectRun(Until(kB, {"status"}, [](const CliRun& cli) { return cli.run.out == std::string(kLoggedIn) + "\n"; }), 0,
            {kLoggedIn});
  ExpectRun(Nxcli(kB, {"whoami"}), 0, {kOtherAccount});
  const std::vector<std::string> invitedList = {
      nidA + "\tComputer of <" + email + "> '" + computerName + "' (1 invites)",
      "\tDevices:", dongle + "\t\t" + name + " (invite ID:" + invid + " - accepted)", ""};
  ExpectRun(Until(kB, {"show-invite"}, [&](const CliRun& cli) { return cli.Out() == invitedList; }), 0, invitedList);
  ExpectRun(Nxcli(kB, {"accept-invite", invid}), 0, {"Success"});
  ExpectRun(Nxcli(kB, {"show-invite"}), 0, invitedList);
  const std::string acceptedLine = "\t\t\tID:" + invid + " to <" + kOtherAccount + "> (accepted)";
  ExpectRun(Until(kA, {"show-local"},
                  [&](const CliRun& cli) { return cli.Out().size() == 5 && cli.Out()[4] == acceptedLine; }),
            0, {localHeader, "\tDevices:", dongle + "\t\t" + name, shown[3], acceptedLine});
  ExpectRun(Nxcli(kB, {"logout", "local"}), 0, {"Success"});
  ExpectRun(Until(kB, {"status"}, [](const CliRun& cli) { return cli.run.out == std::string(kLoginRequired) + "\n"; }),
            0, {kLoginRequired});

  // ---- A's proxy settings with a password: a new process reads them back
  // from its daemon (its first call, while its link is being set up) and
  // shows the password masked.
  ExpectRun(Nxcli(kA, {"set-proxy-settings", "--auth", "--user", kProxyUser, "--passwd", kProxyPassword}), 0,
            {"Success"});
  ExpectRun(Nxcli(kA, {"get-proxy-settings"}), 0,
            {"{", "   \"proxy_auth\" : {", "      \"enabled\" : \"true\",", "      \"proxy_passwd\" : \"*****\",",
             std::string("      \"proxy_user\" : \"") + kProxyUser + "\"", "   },", "   \"proxy_settings\" : {",
             "      \"enabled\" : \"false\",", "      \"proxy_dns\" : \"true\",", "      \"proxy_host\" : \"\",",
             "      \"proxy_port\" : \"\",", "      \"proxy_type\" : \"\"", "   }", "}"});
  ExpectRun(Nxcli(kA, {"set-proxy-settings"}), 0, {"Success"});

  // A run that ends at once, its link to the daemon still being set up.
  for (size_t i : {kA, kB}) ExpectRun(Nxcli(i, {"version"}), 0, {NX_CLI_VERSION});

  // The passwords went to no log file of the tool.
  for (size_t i : {kA, kB}) {
    const std::filesystem::path logs = Computer(i).root / "Library/Logs/Tarvelon";
    std::error_code code;
    bool seen = false;
    for (const auto& entry : std::filesystem::directory_iterator(logs, code)) {
      if (entry.path().filename().string().rfind("cli", 0) != 0) continue;
      seen = true;
      const std::string log = Testing::AccountDaemons::ReadAll(entry.path());
      EXPECT_EQ(log.find(kPassword), std::string::npos) << entry.path();
      EXPECT_EQ(log.find(kOtherPassword), std::string::npos) << entry.path();
      EXPECT_EQ(log.find(kProxyPassword), std::string::npos) << entry.path();
      // Every run ended normally: none left an error line.
      for (const std::string& line : Lines(log)) {
        EXPECT_EQ(line.find(" ERR "), std::string::npos) << entry.path() << ": " << line;
      }
    }
    EXPECT_TRUE(seen) << "no log file of the tool in " << logs;
  }
  EXPECT_TRUE(daemons_->Unplug(kA, kDonglePort, &error)) << error;
}

// Every core of the machine kept busy for the object's life, as a machine
// that builds and tests other things meanwhile: one spinning thread per
// core.
class BusyCores {
 public:
  BusyCores() {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < cores; ++i) {
      threads_.emplace_back([this] {
        while (!stop_.load(std::memory_order_relaxed)) {
        }
      });
    }
  }
  ~BusyCores() {
    stop_ = true;
    for (std::thread& thread : threads_) thread.join();
  }
  BusyCores(const BusyCores&) = delete;
  BusyCores& operator=(const BusyCores&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// Several nxcli processes at once against each daemon while every core is
// busy: each new process's link to its daemon is set up late, and each run
// must still answer as a lone run does (never "can't connect to local
// service" from a daemon that is running). No run is made again.
TEST_F(NxcliEndToEndTest, RunsAtOnceOnABusyMachineEachAnswerAsALoneRun) {
  constexpr size_t kRunners = 8;  // processes at once
  constexpr int kRounds = 2;      // runs of each command per runner
  const std::vector<std::vector<std::string>> commands = {{"status"}, {"whoami"}};
  // What a lone run says on each computer, before the machine is busy.
  std::map<std::pair<size_t, size_t>, CliRun> lone;
  std::map<size_t, std::map<std::string, std::string>> environments;
  for (size_t i : {kA, kB}) {
    for (size_t c = 0; c < commands.size(); ++c) lone[{i, c}] = Nxcli(i, commands[c]);
    environments[i] = daemons_->ProcessEnvironment(i);
  }

  struct Mismatch {
    std::string expected;
    CliRun run;
  };
  std::mutex mutex;
  std::vector<Mismatch> mismatches;
  size_t runs = 0;
  {
    BusyCores busy;
    std::vector<std::thread> runners;
    for (size_t r = 0; r < kRunners; ++r) {
      runners.emplace_back([&, r] {
        const size_t computer = r % 2 == 0 ? kA : kB;
        const std::map<std::string, std::string>& env = environments.at(computer);
        for (int round = 0; round < kRounds; ++round) {
          for (size_t c = 0; c < commands.size(); ++c) {
            CliRun cli;
            cli.command = commands[c][0];
            cli.run = testbed::RunProgram(kNxcli, commands[c], env, kBound);
            const CliRun& expected = lone.at({computer, c});
            std::lock_guard<std::mutex> lock(mutex);
            ++runs;
            if (!cli.run.ended || cli.Status() != expected.Status() || cli.run.out != expected.run.out ||
                !cli.run.err.empty()) {
              mismatches.push_back({expected.Transcript(), cli});
            }
          }
        }
      });
    }
    for (std::thread& runner : runners) runner.join();
  }
  EXPECT_EQ(runs, kRunners * kRounds * commands.size());
  for (const Mismatch& mismatch : mismatches) {
    ADD_FAILURE() << "a run under load:\n" << mismatch.run.Transcript() << "a lone run:\n" << mismatch.expected;
  }
}

// A computer of its own for nxcli alone: a temporary root whose settings
// (nx-provision --client) name the control port `port`, with no daemon of
// the fixture behind it.
class LoneComputer {
 public:
  explicit LoneComputer(int port) {
    char pattern[] = "/tmp/nxcli-e2e.XXXXXX";
    if (mkdtemp(pattern) == nullptr) return;
    root_ = pattern;
    const std::filesystem::path ca = root_ / "ca.pem";
    std::ofstream(ca) << authority_.Pem();
    const testbed::ProgramRun provisioned =
        testbed::RunProgram(NX_PROVISION,
                            {"--client", kCliDomain, "--root", (root_ / "computer").string(), "--gui-port",
                             std::to_string(port), "--web-port", std::to_string(port), "--ca-cert", ca.string()},
                            {}, kBound);
    error_ = provisioned.err;
    ready_ = provisioned.status == 0;
  }
  ~LoneComputer() {
    std::error_code ignored;
    if (!root_.empty()) std::filesystem::remove_all(root_, ignored);
  }
  LoneComputer(const LoneComputer&) = delete;
  LoneComputer& operator=(const LoneComputer&) = delete;

  bool Ready() const { return ready_; }
  const std::string& Error() const { return error_; }
  const std::filesystem::path& Root() const { return root_; }
  std::map<std::string, std::string> Environment() const {
    return {{"TARVELON_ROOT", (root_ / "computer").string()}, {"HOME", (root_ / "home").string()}};
  }

  struct Expected {
    std::vector<std::string> args;
    int status;
    std::vector<std::string> out;
  };
  // Runs each and checks its status, its whole output and an empty
  // standard error.
  void ExpectRuns(const std::vector<Expected>& runs) const {
    for (const Expected& expected : runs) {
      const testbed::ProgramRun run = testbed::RunProgram(kNxcli, expected.args, Environment(), kBound);
      const std::string what = "nxcli " + expected.args[0] + "\nstdout:\n" + run.out + "stderr:\n" + run.err;
      EXPECT_TRUE(run.ended) << what;
      EXPECT_EQ(run.status, expected.status) << what;
      EXPECT_EQ(run.out, Joined(expected.out)) << what;
      EXPECT_EQ(run.err, "") << what;
    }
  }

 private:
  testbed::Authority authority_;
  std::filesystem::path root_;
  std::string error_;
  bool ready_ = false;
};

// Without its daemon (nothing listens on the control port its settings
// name) the tool says so, after its bounded polls; its version needs no
// daemon.
TEST(NxcliWithoutDaemonTest, TheToolSaysTheLocalServiceIsNotThere) {
  const int port = testbed::FreeLoopbackPort();
  ASSERT_GT(port, 0);
  LoneComputer computer(port);
  ASSERT_TRUE(computer.Ready()) << computer.Error();
  computer.ExpectRuns({
      {{"status"}, 0, {"Service is not responding or disabled."}},
      {{"whoami"}, 1, {"ERROR: can't connect to local service"}},
      {{"show-local"}, 1, {"ERROR: can't connect to local service"}},
      {{"get-proxy-settings"}, 1, {"ERROR: can't connect to local service"}},
      {{"version"}, 0, {NX_CLI_VERSION}},
  });
}

// A daemon that takes the tool's connection but is slow to answer its TLS
// set-up, as on a loaded machine (here: a double that waits before its
// handshake, then asks for a login as a daemon without identity does): the
// tool waits for the set-up and says what the daemon told, not that the
// local service is not there.
TEST(NxcliSlowDaemonTest, TheToolWaitsForADaemonSlowToAnswer) {
  if (geteuid() != 0) GTEST_SKIP() << "the tool trusts only a control port of root";
  // Longer than the tool's readiness polls and the library's status waits
  // together, far shorter than the set-up's own limit.
  constexpr auto kSlowAnswer = std::chrono::milliseconds(2500);
  Testing::ControlDaemonDouble daemon([](Testing::ControlDaemonDouble& server, const Json::Value& message) {
    if (message.isMember("err") || Testing::ControlDaemonDouble::Word(message, "cmd") != "get_proxy_settings") return;
    server.Answer(message, server.ProxySettings());
    Json::Value login(Json::objectValue);
    login["cmd"] = "request_login";
    login["tag"] = "daemon-1";
    login["name"] = "desk";
    login["platform"] = "OSX";
    login["hid"] = "H";
    login["csr"] = "C";
    login["server_error"] = "";
    server.Push(login);
  });
  daemon.SetHandshakeDelay(kSlowAnswer);
  ASSERT_TRUE(daemon.Start());
  LoneComputer computer(daemon.Port());
  ASSERT_TRUE(computer.Ready()) << computer.Error();
  computer.ExpectRuns({
      {{"status"}, 0, {kLoginRequired}},
      {{"whoami"}, 1, {"ERROR: need to login to central server"}},
  });
  EXPECT_EQ(daemon.Accepted(), 2u);
}

// A frozen daemon (stopped, or hung): the kernel still takes the tool's
// connection on the control port, but nothing ever answers its TLS set-up.
// That is a local service that does not answer, not a central server that
// cannot be reached. The double is a root-owned listener that never
// accepts, as the frozen daemon's socket is.
TEST(NxcliFrozenDaemonTest, TheToolSaysTheLocalServiceDoesNotAnswer) {
  if (geteuid() != 0) GTEST_SKIP() << "the tool trusts only a control port of root";
  int port = 0;
  const int listener = Testing::ListenLoopback(port);
  ASSERT_GE(listener, 0);
  struct Close {
    int fd;
    ~Close() { close(fd); }
  } closeListener{listener};
  LoneComputer computer(port);
  ASSERT_TRUE(computer.Ready()) << computer.Error();
  computer.ExpectRuns({
      {{"status"}, 0, {"Service is not responding or disabled."}},
      {{"show-remote"}, 1, {"ERROR: can't connect to local service"}},
      {{"whoami"}, 1, {"ERROR: can't connect to local service"}},
      // Not after the library's longer wait for the settings.
      {{"get-proxy-settings"}, 1, {"ERROR: can't connect to local service"}},
  });
}

// A hung daemon whose acceptor still takes the tool's connection, but that
// never answers its TLS set-up: status, which asks whether the service
// answers, says it does not within its own short limit, not after the
// handshake's (30 s) that other commands give a slow daemon.
TEST(NxcliHungDaemonTest, StatusSaysTheServiceDoesNotAnswerWithinItsOwnLimit) {
  if (geteuid() != 0) GTEST_SKIP() << "the tool trusts only a control port of root";
  // Status's own limit (5 s from the set-up's start) and the start of a
  // sanitized tool on a loaded machine, far below the handshake's limit.
  constexpr auto kStatusBound = std::chrono::seconds(20);
  int port = 0;
  const int listener = Testing::ListenLoopback(port);
  ASSERT_GE(listener, 0);
  std::vector<int> taken;
  std::thread acceptor([listener, &taken] {
    for (int fd; (fd = accept(listener, nullptr, nullptr)) >= 0;) taken.push_back(fd);
  });
  LoneComputer computer(port);
  ASSERT_TRUE(computer.Ready()) << computer.Error();
  const auto started = std::chrono::steady_clock::now();
  computer.ExpectRuns({{{"status"}, 0, {"Service is not responding or disabled."}}});
  EXPECT_LT(std::chrono::steady_clock::now() - started, kStatusBound);
  shutdown(listener, SHUT_RDWR);
  acceptor.join();
  close(listener);
  for (const int fd : taken) close(fd);
  EXPECT_FALSE(taken.empty());
}

// A daemon that goes away while a command waits for its answer (killed, or
// crashed): the tool says the local service went away, at once, rather than
// a time-out after its wait. The daemon is a double on the control port
// that reports the computer logged in, takes the command and then exits.
TEST(NxcliDaemonGoneTest, ACommandWhoseDaemonGoesAwaySaysSo) {
  if (geteuid() != 0) GTEST_SKIP() << "the tool trusts only a control port of root";
  // The double sets the TLS library up; it is cleaned up after the double.
  struct CleanTls {
    ~CleanTls() { SSL::Cleanup(); }
  } cleanTls;
  Testing::ControlDaemonDouble daemon([](Testing::ControlDaemonDouble& double_, const Json::Value& message) {
    if (message.isMember("err")) return;
    const std::string cmd = Testing::ControlDaemonDouble::Word(message, "cmd");
    if (cmd == "get_local_list_dev") double_.Answer(message, double_.LocalList());
    if (cmd != "get_proxy_settings") return;
    double_.Answer(message, double_.ProxySettings());
    Json::Value status(Json::objectValue);
    status["cmd"] = "service_status";
    status["tag"] = "daemon-status-1";
    status["status"]["server"]["connected"] = true;
    status["status"]["server"]["logged"] = true;
    status["status"]["ssl"]["crt_exists"] = true;
    status["status"]["ssl"]["crt_valid"] = true;
    status["status"]["usb"]["driver_usb_ok"] = true;
    status["status"]["usb"]["driver_serial_ok"] = true;
    double_.Push(status);
  });
  ASSERT_TRUE(daemon.Start());
  LoneComputer computer(daemon.Port());
  ASSERT_TRUE(computer.Ready()) << computer.Error();

  // A run that finds the service not ready yet (a loaded machine) sends
  // nothing and is made again. The tool's own wait for an answer (60 s) is
  // longer than the bound of its run: a run that ends did not wait it out.
  testbed::ProgramRun run;
  Json::Value sent;
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  while (sent.isNull() && std::chrono::steady_clock::now() < deadline) {
    const size_t from = daemon.ReceivedCount();
    std::atomic<bool> ended{false};
    std::thread tool([&] {
      run = testbed::RunProgram(kNxcli, {"logout", "200"}, computer.Environment(), kBound);
      ended = true;
    });
    while (sent.isNull() && !ended) sent = daemon.WaitForRequest("node_logout", from, kRecheck);
    if (!sent.isNull()) daemon.Stop();
    tool.join();
  }
  ASSERT_FALSE(sent.isNull()) << "the command never reached the daemon\nstdout:\n" << run.out;
  EXPECT_TRUE(run.ended);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "ERROR: local service went away before the command finished\n");
  EXPECT_EQ(run.err, "");
}

}  // namespace
}  // namespace nexalis::cli
