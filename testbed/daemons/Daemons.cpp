/*
 * Sets up one or two simulated computers for a test, each a real daemon under its own root in a
 * temporary directory, all served by one test master server. Start runs in stages that feed each
 * other: the master's ports and account go into each computer's provisioning, the provisioned root
 * into the daemon's environment, and polling then tells when the daemons are ready. Afterwards
 * tests reach the master through its admin socket, a computer's devices through its simulated
 * hardware socket, and a daemon through control clients on guiPort. Stop ends the programs with
 * SIGTERM and reports how they ended, while the destructor cleans up whatever is left, directory
 * included. ScopedDaemonEndpoint separately points the test process itself at one computer's root
 * and control port.
 */
#include "testbed/daemons/Daemons.h"

#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include <json/writer.h>

#include "common/jsontext/TextReader.h"
#include "common/platform/Platform.h"
#include "common/settings/Global.h"
#include "common/settings/UserDb.h"
#include "platform/prefs/Preferences.h"
#include "testbed/control/RawControlClient.h"
#include "testbed/programs/JsonLineClient.h"
#include "testbed/programs/Processes.h"

namespace nexalis::testbed {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kMasterProgram = NX_MASTER_SERVER;
constexpr const char* kProvisionProgram = NX_PROVISION;
#ifdef NX_DAEMONS_DAEMON
constexpr const char* kDaemonProgram = NX_DAEMONS_DAEMON;
#else
// An empty path marks a daemon this build does not have. The two "Built" queries below just look
// at the first character, so the fallback has to stay an empty string.
constexpr const char* kDaemonProgram = "";
#endif
#ifdef NX_DAEMONS_KEXT_DAEMON
constexpr const char* kKextDaemonProgram = NX_DAEMONS_KEXT_DAEMON;
#else
constexpr const char* kKextDaemonProgram = "";
#endif

constexpr const char* kEmail = "fixture@example.test";
constexpr const char* kSeedUid = "5001";  // the account's user id when a seed file files it
constexpr const char* kConsoleUser = "demo";
constexpr const char* kDaemonLog = "Library/Logs/Tarvelon/daemon.log";  // in a computer's root
// Backups the daemon keeps of its log, with room to spare.
constexpr int kDaemonLogBackups = 9;
constexpr const char* kMasterHost = "localhost";  // the name the master's certificate carries
constexpr const char* kLoopbackHost = "127.0.0.1";
// The daemon's settings domain and the store file of its any-user scope
// under a root: the daemon writes the control port it finally opened there.
constexpr const char* kDaemonStore = "Library/Preferences/ByHost/us.velmaric.tarvelon.json";
constexpr auto kPollStep = std::chrono::milliseconds(20);     // between polls of a daemon's or the master's state
constexpr auto kProgramSlack = std::chrono::seconds(10);      // a helper program beyond the bound
constexpr size_t kTailLines = 20;                             // of a daemon's output in a failure message
constexpr const char* kNoNode = "0";  // "node_info"'s node id before the master gave one

struct ComputerNames {
  const char* host;
  const char* uuid;
};
// Indexed by a computer's place in computers_, and the host name doubles as the directory name of
// its root. The entries must differ, and raising kMaxComputers needs a new one here, since a
// missing entry would hold null pointers.
constexpr ComputerNames kNames[Daemons::kMaxComputers] = {
    {"computer-a", "6D2E1C0A-0000-4A00-8000-00000000000A"},
    {"computer-b", "6D2E1C0A-0000-4B00-8000-00000000000B"},
};

// Clamped at zero, so a deadline that has passed gives a wait of 0 ms instead of a negative one.
// The cast drops fractions: 0.9 ms left also becomes 0.
std::chrono::milliseconds Remaining(Clock::time_point deadline) {
  return std::max(std::chrono::milliseconds(0),
                  std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
}

// The port the daemon wrote as its "gui_port" (0 when the store has none
// yet or cannot be read).
int StoredGuiPort(const std::filesystem::path& root) {
  std::ifstream in(root / kDaemonStore, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  Json::Value store;
  // Copying through rdbuf() leaves the state of the stream itself alone, so the test of it tells
  // whether the file opened. Bad contents are left to the parse.
  if (!in || !JSON::ParseText(text.str(), store) || !store.isObject()) return 0;
  const Json::Value& port = store["gui_port"];
  // The port may be stored as text or as a number. Text that is no number gives 0 from atoi, which
  // ReadyPort treats like a port not stored yet.
  if (port.isString()) return std::atoi(port.asCString());
  return port.isInt() ? port.asInt() : 0;
}

// An empty indentation makes the writer put everything on one line, which keeps a value readable
// inside an error message.
std::string Compact(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

void SetOrUnset(const char* name, const std::optional<std::string>& value) {
  if (value) {
    setenv(name, value->c_str(), 1);
  } else {
    unsetenv(name);
  }
}

// Keeps an unset variable (nullopt) apart from one set to an empty string, so that SetOrUnset can
// restore either exactly. The value is copied because a later setenv may invalidate the pointer
// getenv returned.
std::optional<std::string> Variable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

// The console user's home on the computer, as a process there has HOME.
std::filesystem::path ConsoleHome(const Daemons::Computer& computer) {
  return computer.root / "Users" / computer.consoleUser;
}

// Needed after each change of TARVELON_ROOT and HOME: facts and users cached under the old
// environment would otherwise still be used under the new one.
void ForgetCachedState() {
  Platform::ForgetCachedFacts();
  Settings::UserDb::ForgetCachedUsers();
}

}  // namespace

bool Daemons::DaemonBuilt() { return kDaemonProgram[0] != '\0'; }

bool Daemons::KernelExtensionDaemonBuilt() { return kKextDaemonProgram[0] != '\0'; }

Daemons::Daemons(const Options& options) : options_(options), email_(kEmail) {}

// Returns null with the reason in error when a stage fails. Each stage runs only if the ones
// before it succeeded, and a failed start destroys the half-built fixture on return, which ends
// the children already started and removes the directory.
std::unique_ptr<Daemons> Daemons::Start(const Options& options, std::string* error) {
  std::string reason;
  auto fail = [&](const std::string& why) -> std::unique_ptr<Daemons> {
    if (error != nullptr) *error = why;
    return nullptr;
  };
  // A program named in the options replaces either built daemon, as StartDaemon prefers it too, so
  // then it does not matter what this tree has built.
  if (!(options.kernelExtensions ? KernelExtensionDaemonBuilt() : DaemonBuilt()) && options.daemonProgram.empty()) {
    return fail("the daemon program is not built in this tree");
  }
  if (options.computers < 1 || options.computers > kMaxComputers) return fail("the fixture runs 1 or 2 computers");
  std::unique_ptr<Daemons> daemons(new Daemons(options));
  std::error_code code;
  std::string pattern = (std::filesystem::temp_directory_path(code) / "nx-daemons.XXXXXX").string();
  // mkdtemp replaces the X's in place, so afterwards pattern is the name of the new directory. The
  // error code is tested first, because without a temporary directory there is no sensible path to
  // create it in.
  if (code || mkdtemp(pattern.data()) == nullptr) return fail("cannot make a temporary directory: " + pattern);
  daemons->top_ = pattern;
  daemons->computers_.resize(options.computers);
  for (size_t i = 0; i < options.computers; ++i) {
    Computer& spec = daemons->computers_[i].spec;
    spec.hostName = kNames[i].host;
    spec.hardwareUuid = kNames[i].uuid;
    spec.consoleUser = kConsoleUser;
    spec.root = daemons->top_ / spec.hostName;
  }
  // The master has to be first: Provision hands its two ports, its admin socket and the account's
  // uid to the helper program. All computers are provisioned before the first daemon starts.
  bool ok = daemons->StartMaster(reason);
  for (size_t i = 0; ok && i < daemons->computers_.size(); ++i) ok = daemons->Provision(daemons->computers_[i], reason);
  for (size_t i = 0; ok && i < daemons->computers_.size(); ++i) ok = daemons->StartDaemon(daemons->computers_[i], reason);
  // These pointers stay good because computers_ got its final size above. Resizing it later would
  // leave them dangling.
  std::vector<Running*> all;
  for (Running& computer : daemons->computers_) all.push_back(&computer);
  for (Running* computer : all) {
    if (!ok) break;
    // Without identities a daemon has no node to introduce, so being asked for a login is the sign
    // that it is up. The online check below is skipped then as well, since it asks the master by
    // node id.
    ok = options.identities ? daemons->WaitIntroduced(*computer, reason) : daemons->WaitAsked(*computer, reason);
  }
  if (ok && options.identities) ok = daemons->WaitOnline(all, reason);
  // The tails are read while the fixture still exists; returning null destroys it together with
  // its directory.
  if (!ok) return fail(reason + "\n" + daemons->OutputTails());
  return daemons;
}

Daemons::~Daemons() {
  // Children still running are killed and reaped first.
  for (Running& computer : computers_) {
    computer.hardware.reset();
    computer.daemon.reset();
  }
  master_.reset();
  std::error_code ignored;
  // top_ is still empty when Start could not make the directory, and then there is nothing to
  // remove. The programs are gone by now, so none of them writes into the tree while it is
  // deleted. Errors are dropped, as a destructor has nowhere to report them.
  if (!top_.empty()) std::filesystem::remove_all(top_, ignored);
}

bool Daemons::StartMaster(std::string& error) {
  admin_ = (top_ / "master.sock").string();
  // Port 0 leaves the choice of free ports to the master. It names them in the line read below:
  // "ports 40001 40002" would set masterPort_ to 40001 and masterPortAlt_ to 40002.
  std::vector<std::string> args = {"--port", "0", "--port-alt", "0", "--host", kMasterHost, "--ca-cert",
                                   AuthorityCertificate().string(), "--ca-key", AuthorityKey().string(),
                                   "--admin", admin_, "--broker"};
  if (options_.accountNodes > 0) {
    // The account and its further computers come from a seed file: one
    // admin command each would take long for many.
    Json::Value account;
    account["email"] = email_;
    account["uid"] = kSeedUid;
    Json::Value& nodes = account["nodes"] = Json::Value(Json::arrayValue);
    // append returns a reference to the new element, so the name is set in place. With
    // accountNodes 2 the array becomes [{"name":"node-0"},{"name":"node-1"}].
    for (size_t n = 0; n < options_.accountNodes; ++n) nodes.append(Json::Value())["name"] = "node-" + std::to_string(n);
    Json::Value seed;
    seed["accounts"].append(account);
    const std::filesystem::path file = top_ / "seed.json";
    std::ofstream out(file);
    out << Json::writeString(Json::StreamWriterBuilder(), seed);
    // Closed before the check, so that an error in writing the last buffered bytes shows in the
    // stream's state, and the master finds the whole file when it starts.
    out.close();
    if (!out) {
      error = "cannot write " + file.string();
      return false;
    }
    args.insert(args.end(), {"--seed", file.string()});
  }
  master_ = std::make_unique<Child>();
  if (!master_->Start(kMasterProgram, args, {}, std::string(), &error)) return false;
  std::string line;
  if (!master_->ReadLine(line, options_.bound) ||
      std::sscanf(line.c_str(), "ports %d %d", &masterPort_, &masterPortAlt_) != 2) {
    error = "the test master server did not start: \"" + line + "\"";
    return false;
  }
  if (options_.accountNodes > 0) {
    // The seed filed the account under this id, so it is known without asking. An account added by
    // command gets its uid from the master's answer instead.
    uid_ = kSeedUid;
    return true;
  }
  Json::Value account;
  account["op"] = "add_account";
  account["email"] = email_;
  const Json::Value added = Admin(account, &error);
  if (!added["ok"].asBool() || !added["uid"].isString()) {
    // A null answer means that Admin has already put the socket's failure into error. Only an
    // answer that did arrive has a reason of its own to report.
    if (!added.isNull()) error = "add_account: " + added["error"].asString();
    return false;
  }
  uid_ = added["uid"].asString();
  return true;
}

bool Daemons::Provision(Running& computer, std::string& error) {
  Computer& c = computer.spec;
  // The ports are found free but not held until the daemon opens them. guiPort is therefore set
  // again once the daemon is seen listening, while p2pPort stays as provisioned and is checked in
  // WaitIntroduced.
  c.guiPort = FreeLoopbackPort(), c.rdpPort = FreeLoopbackPort(), c.p2pPort = FreeLoopbackPort();
  if (c.guiPort == 0 || c.rdpPort == 0 || c.p2pPort == 0) {
    error = "no free loopback port";
    return false;
  }
  std::vector<std::string> args = {
      "--root", c.root.string(), "--email", email_, "--host-name", c.hostName, "--hardware-uuid", c.hardwareUuid,
      "--console-user", c.consoleUser, "--ca-cert", AuthorityCertificate().string(), "--master-port",
      std::to_string(masterPort_), "--master-port-alt", std::to_string(masterPortAlt_), "--gui-port",
      std::to_string(c.guiPort), "--rdp-port", std::to_string(c.rdpPort), "--p2p-port", std::to_string(c.p2pPort),
      "--wait-device", std::to_string(options_.waitDeviceSeconds)};
  if (options_.identities) {
    args.insert(args.end(), {"--admin", admin_, "--uid", uid_});
  } else {
    args.emplace_back("--no-identity");
  }
  if (options_.kernelExtensions) args.emplace_back("--kernel-extensions");
  if (options_.reconnectBackoffMs > 0) {
    args.insert(args.end(), {"--reconnect-backoff-ms", std::to_string(options_.reconnectBackoffMs)});
  }
  const ProgramRun run = RunProgram(kProvisionProgram, args, {}, options_.bound + kProgramSlack);
  // Room for the 31 characters that %31s reads and the terminator. Without identities it stays
  // empty, and an empty nid is what later tells WaitIntroduced and AwaitLogin that the node id is
  // not known yet.
  char nid[32] = {};
  // Exit status 0 alone is not enough: the output must also match the mode asked for, a node id
  // with identities or exactly the login line without them.
  const bool provisioned = run.ended && run.status == 0 &&
                           (options_.identities ? std::sscanf(run.out.c_str(), "node %31s", nid) == 1
                                                : run.out == "login needed\n");
  if (!provisioned) {
    error = "nx-provision for " + c.hostName + " (exit status " + std::to_string(run.status) + "): " + run.err;
    return false;
  }
  c.nid = nid;
  std::error_code code;
  // StartDaemon gives the daemon this directory as its HOME.
  std::filesystem::create_directories(c.root / "var/root", code);
  if (code) {
    error = "cannot make the home of " + c.hostName + "'s daemon: " + code.message();
    return false;
  }
  return true;
}

// Succeeds as soon as the process is started, which says nothing yet about its ports; the Wait
// methods find that out. The output goes to OutputFile, where OutputTails reads it for failure
// messages.
bool Daemons::StartDaemon(Running& computer, std::string& error) {
  Computer& c = computer.spec;
  computer.daemon = std::make_unique<Child>();
  const std::map<std::string, std::string> env = {{"TARVELON_ROOT", c.root.string()},
                                                  {"TARVELON_SIMHW", c.HardwareSocket()},
                                                  {"HOME", (c.root / "var/root").string()}};
  const std::string program = !options_.daemonProgram.empty() ? options_.daemonProgram
                               : options_.kernelExtensions   ? kKextDaemonProgram
                                                             : kDaemonProgram;
  return computer.daemon->Start(program, {}, env, c.OutputFile(), &error);
}

// A wait of zero only polls. The daemon must have been created by StartDaemon, and error is
// touched only when it has ended.
bool Daemons::Ended(const Running& computer, std::string& error) const {
  if (!computer.daemon->Wait(std::chrono::milliseconds(0))) return false;
  error = "the daemon of " + computer.spec.hostName + " ended (" + computer.daemon->Outcome() + ")";
  return true;
}

// The port the daemon opened for control clients (the provisioned one, or
// another when that was taken meanwhile), once its simulated hardware
// answers; 0 while either is not there yet. The store holds the provisioned
// port until the daemon writes the one it opened, and another process (a
// daemon of another test, even with the same node id from its own master) may
// listen there: only a port the daemon itself listens on is taken.
int Daemons::ReadyPort(Running& computer, std::string& last) {
  // A kernel-extension computer has no simulated hardware to wait for.
  if (!options_.kernelExtensions && !computer.hardware) {
    // The connection is kept for the later Hardware calls. While it cannot be made, the reason
    // stays in last and ends up in the time-out message.
    computer.hardware = JsonLineClient::Connect(computer.spec.HardwareSocket(), &last);
  }
  if (!options_.kernelExtensions && !computer.hardware) return 0;
  // Read anew at each poll, because the daemon may replace the provisioned port with the one it
  // really opened.
  const int port = StoredGuiPort(computer.spec.root);
  if (port <= 0) {
    last = "no \"gui_port\" stored yet";
    return 0;
  }
  if (!ListensOn(computer.daemon->Pid(), port)) {
    last = "the daemon does not listen on the stored port " + std::to_string(port) + " (yet)";
    return 0;
  }
  return port;
}

// Polls until a control client on the port the computer's daemon opened
// gets the answer look wants; `waited_for` names it in the time-out error.
bool Daemons::WaitControlClient(Running& computer, const char* waited_for, const ClientLook& look,
                                std::string& error) {
  Computer& c = computer.spec;
  const auto deadline = Clock::now() + options_.bound;
  std::string last;
  for (;;) {
    // Checked first in each round, so that a daemon that died is reported at once with its outcome
    // instead of after the whole bound.
    if (Ended(computer, error)) return false;
    const int port = ReadyPort(computer, last);
    if (port > 0) {
      RawControlClient::Options options;
      options.host = kLoopbackHost;
      options.port = std::to_string(port);
      options.bound = options_.bound;
      std::unique_ptr<RawControlClient> client = RawControlClient::Connect(options, &last);
      if (client) {
        // The look decides how the polling goes on: kDone ends it with success, kFailed ends it at
        // once with the error the look set, and kAgain tries again with a new client, leaving its
        // reason in last.
        switch (look(*client, port, Remaining(deadline), last, error)) {
          case Look::kDone:
            return true;
          case Look::kFailed:
            return false;
          case Look::kAgain:
            break;
        }
      }
    }
    // Tested after the attempt, so that even a very short bound gets one full try.
    if (Clock::now() >= deadline) {
      error = "the daemon of " + c.hostName + " did not " + waited_for + " within " +
              std::to_string(options_.bound.count()) + " ms: " + last;
      return false;
    }
    std::this_thread::sleep_for(kPollStep);
  }
}

// Up once its simulated hardware answers and a control client on the port it
// opened is told its node id (any, and kept, while it is not known yet).
bool Daemons::WaitIntroduced(Running& computer, std::string& error) {
  Computer& c = computer.spec;
  auto introduced = [&c](RawControlClient& client, int port, std::chrono::milliseconds remaining, std::string& last,
                         std::string& error) {
    // Logged in without identity, the daemon introduces its node as "0"
    // until the master took the new certificate: its node id follows.
    const bool known = !c.nid.empty();
    const Json::Value info = client.WaitPush(
        [known](const Json::Value& push) {
          // With the node id known, the first introduction is taken and compared below. With it
          // unknown, the placeholder "0" is passed over and the same client waits on for the real
          // id.
          return push["cmd"].asString() == "node_info" && (known || push["nid"].asString() != kNoNode);
        },
        remaining);
    const std::string nid = info["nid"].asString();
    const std::string address = "127.0.0.1:" + std::to_string(port);
    // An empty nid also covers a wait that ran out, as a null answer reads as an empty string. For
    // a computer provisioned as node 7 whose daemon introduces 0, last says so and the next round
    // asks again.
    if (nid.empty() || (!c.nid.empty() && nid != c.nid)) {
      last = info.isNull() ? "no \"node_info\" from " + address
                           : address + " introduced node " + info["nid"].asString();
      return Look::kAgain;
    }
    c.guiPort = port;
    // The daemon reports before its node whether it listens on its peer port
    // (another process may have taken it meanwhile).
    const Json::Value status = client.WaitPush(
        [](const Json::Value& push) { return push["cmd"].asString() == "service_status"; },
        std::chrono::milliseconds(0));
    // A missing report is null and reads as false, so it fails like a closed port. This ends the
    // wait instead of polling on, because the broker is later given exactly this p2pPort.
    if (!status["status"]["usb"]["listen_port"].asBool()) {
      error = "the daemon of " + c.hostName + " does not listen on its peer port " + std::to_string(c.p2pPort) +
              ": " + (status.isNull() ? "no \"service_status\"" : Compact(status));
      return Look::kFailed;
    }
    // Stored only after both checks, so a failed attempt leaves an unknown node id unknown.
    c.nid = nid;
    return Look::kDone;
  };
  return WaitControlClient(computer, "start", introduced, error);
}

// A computer without identity is up once a control client on the port its
// daemon opened is asked for a login.
bool Daemons::WaitAsked(Running& computer, std::string& error) {
  Computer& c = computer.spec;
  auto asked = [&c](RawControlClient& client, int port, std::chrono::milliseconds remaining, std::string& last,
                    std::string&) {
    const Json::Value request = client.WaitPush(
        [](const Json::Value& push) { return push["cmd"].asString() == "request_login"; }, remaining);
    if (!request.isObject()) {
      last = "no \"request_login\" from 127.0.0.1:" + std::to_string(port);
      return Look::kAgain;
    }
    // The port is recorded here too, but nid stays empty: AwaitLogin uses that to see that the
    // login is still to come.
    c.guiPort = port;
    return Look::kDone;
  };
  return WaitControlClient(computer, "ask for a login", asked, error);
}

// For computers started without identities, once the test has logged them in: it makes up for the
// two waits Start left out. A computer whose node id is known returns at once, without asking the
// master.
bool Daemons::AwaitLogin(size_t index, std::string* error) {
  std::string reason;
  if (index >= computers_.size()) {
    reason = "no computer " + std::to_string(index);
  } else if (!computers_[index].spec.nid.empty()) {
    return true;
  } else if (WaitIntroduced(computers_[index], reason) && WaitOnline({&computers_[index]}, reason)) {
    return true;
  }
  if (error != nullptr) *error = reason + "\n" + OutputTails();
  return false;
}

// Every computer passed must have its nid by now, since the master is asked about all of them in
// one command. Endpoints are registered only after all are online.
bool Daemons::WaitOnline(const std::vector<Running*>& computers, std::string& error) {
  Json::Value state;
  state["op"] = "state";
  for (const Running* computer : computers) state["nids"].append(computer->spec.nid);
  const auto deadline = Clock::now() + options_.bound;
  for (;;) {
    const Json::Value answer = Admin(state, &error);
    if (answer.isNull()) return false;
    bool all = true;
    // A node the master's answer leaves out reads as null and so counts as offline.
    for (const Running* computer : computers) all = all && answer["online"][computer->spec.nid].asBool();
    if (all) break;
    for (const Running* computer : computers) {
      if (Ended(*computer, error)) return false;
    }
    if (Clock::now() >= deadline) {
      error = "the daemons were not online at the test master within " + std::to_string(options_.bound.count()) +
              " ms";
      return false;
    }
    std::this_thread::sleep_for(kPollStep);
  }
  // The broker dials each computer on loopback, at its peer port.
  for (const Running* computer : computers) {
    Json::Value endpoints;
    endpoints["op"] = "endpoints";
    endpoints["nid"] = computer->spec.nid;
    endpoints["endpoints"].append(std::string(kLoopbackHost) + ":" + std::to_string(computer->spec.p2pPort));
    const Json::Value answer = Admin(endpoints, &error);
    if (!answer["ok"].asBool()) {
      if (!answer.isNull()) error = "the broker did not take the endpoints: " + answer["error"].asString();
      return false;
    }
  }
  return true;
}

// For programs that run as the console user, hence the home under Users; the daemon itself gets
// var/root instead.
std::map<std::string, std::string> Daemons::ProcessEnvironment(size_t index) const {
  const Computer& c = At(index);
  return {{"TARVELON_ROOT", c.root.string()}, {"HOME", ConsoleHome(c).string()}};
}

// Passes on guiPort, so it belongs after Start, when that is the port the daemon really opened.
// The helper must echo the domain: for "example.app" only "client example.app" and a newline count
// as success.
bool Daemons::ProvisionClient(size_t index, const std::string& domain, const std::string& webHost, int webPort,
                              std::string* error) {
  const Computer& c = At(index);
  const ProgramRun run = RunProgram(kProvisionProgram,
                                    {"--client", domain, "--root", c.root.string(), "--gui-port",
                                     std::to_string(c.guiPort), "--web-host", webHost, "--web-port",
                                     std::to_string(webPort), "--ca-cert", AuthorityCertificate().string()},
                                    {}, options_.bound + kProgramSlack);
  if (run.ended && run.status == 0 && run.out == "client " + domain + "\n") return true;
  if (error != nullptr) {
    *error = "nx-provision --client for " + c.hostName + " (exit status " + std::to_string(run.status) + "): " + run.err;
  }
  return false;
}

// Each command uses a connection of its own. Null stands for a failure to get an answer; a refusal
// by the master comes back as an ordinary object, so callers have to look at "ok" themselves.
Json::Value Daemons::Admin(const Json::Value& command, std::string* error) {
  std::string reason;
  Json::Value answer = JsonLineClient::AskOnce(admin_, command, options_.bound, &reason);
  if (answer.isNull() && error != nullptr) *error = "the test master's admin socket: " + reason;
  return answer;
}

// Unlike Admin, returns null for a refused command as well as for a broken connection, so callers
// such as Plug need only test for null. A refusal keeps the connection open, and a bad index
// throws from at().
Json::Value Daemons::Hardware(size_t index, const Json::Value& command, std::string* error) {
  Running& computer = computers_.at(index);
  std::string reason;
  if (options_.kernelExtensions) {
    if (error != nullptr) *error = computer.spec.hostName + " has no simulated hardware (a kernel-extension computer)";
    return Json::Value();
  }
  if (!computer.hardware) computer.hardware = JsonLineClient::Connect(computer.spec.HardwareSocket(), &reason);
  Json::Value answer = computer.hardware ? computer.hardware->Ask(command, options_.bound + kProgramSlack, &reason)
                                         : Json::Value();
  if (answer.isNull()) {
    // The connection is unusable after a failure: the next command makes a new one.
    computer.hardware.reset();
    if (error != nullptr) *error = "the simulated hardware of " + computer.spec.hostName + ": " + reason;
    return answer;
  }
  if (!answer["ok"].asBool()) {
    if (error != nullptr) {
      *error = computer.spec.hostName + ", \"" + command["op"].asString() + "\": " + answer["error"].asString();
    }
    return Json::Value();
  }
  return answer;
}

bool Daemons::Plug(size_t index, int port, const std::string& device, std::string* error) {
  Json::Value plug;
  plug["op"] = "plug";
  plug["port"] = port;
  plug["device"] = device;
  return !Hardware(index, plug, error).isNull();
}

bool Daemons::Unplug(size_t index, int port, std::string* error) {
  Json::Value unplug;
  unplug["op"] = "unplug";
  unplug["port"] = port;
  return !Hardware(index, unplug, error).isNull();
}

// "devs" is an object keyed by device id. The first entry with the simulated dongle's vendor and
// product ids wins, and an empty string means that none is listed.
std::string Daemons::DongleOf(const Json::Value& list) {
  const Json::Value& devs = list["devs"];
  if (!devs.isObject()) return std::string();
  for (const std::string& devid : devs.getMemberNames()) {
    const Json::Value& usb = devs[devid]["info"]["usb"];
    if (usb["vid"].asInt() == kSimVendor && usb["pid"].asInt() == kDongleProduct) return devid;
  }
  return std::string();
}

std::string Daemons::PlugAndShareDongle(size_t index, int port, std::string* error) {
  std::string reason;
  std::string devid;
  auto failed = [&](const std::string& why) {
    if (error != nullptr) *error = why;
    return std::string();
  };
  // Checked here because Hardware and At would not report a bad index through error.
  if (index >= computers_.size()) return failed("no computer " + std::to_string(index));
  if (!Plug(index, port, "dongle", &reason)) return failed(reason);
  RawControlClient::Options options;
  options.host = kLoopbackHost;
  options.port = std::to_string(At(index).guiPort);
  options.bound = options_.bound;
  std::unique_ptr<RawControlClient> raw = RawControlClient::Connect(options, &reason);
  if (!raw) return failed(reason);
  Json::Value list;
  list["cmd"] = "get_local_list_dev";
  const auto deadline = Clock::now() + options_.bound;
  // The daemon may list the dongle some time after it was plugged in, so the list is asked for
  // until it appears. A failed request gives an empty id too and is simply repeated until the
  // deadline.
  while ((devid = DongleOf(raw->Ask(list, &reason))).empty()) {
    if (Clock::now() >= deadline) return failed("the daemon of " + At(index).hostName + " does not list the dongle");
    std::this_thread::sleep_for(kPollStep);
  }
  Json::Value share;
  share["cmd"] = "set_access_device";
  share["devid"] = devid;
  share["st"] = "onl";
  share["multi"] = false;
  const Json::Value shared = raw->Ask(share, &reason);
  // Without an answer "err" reads as an empty string, so a broken connection fails here as well,
  // with its cause in reason.
  if (shared["err"].asString() != "OK") return failed(reason + " set_access_device: " + shared["err"].asString());
  return devid;
}

bool Daemons::Stop(std::string* error) {
  std::string reasons;
  auto end = [&](Child& child, const std::string& what) {
    if (child.Pid() <= 0) return;  // never started
    if (child.Running()) child.Signal(SIGTERM);
    // A child that ended before Stop comes through here too, so an earlier crash is reported even
    // though no signal was sent. Each child gets the full bound: two computers and the master can
    // take up to three times that.
    if (!child.Wait(options_.bound)) {
      reasons += what + " did not end on SIGTERM within " + std::to_string(options_.bound.count()) + " ms; ";
    } else if (!child.ExitedWith(0)) {
      reasons += what + " ended with " + child.Outcome() + "; ";
    }
  };
  // The last computer first: it is the one that uses the others' devices.
  for (auto computer = computers_.rbegin(); computer != computers_.rend(); ++computer) {
    computer->hardware.reset();
    if (computer->daemon) end(*computer->daemon, "the daemon of " + computer->spec.hostName);
  }
  // Last, so that the daemons still have their master while they shut down.
  if (master_) end(*master_, "the test master server");
  // The directory stays until the destructor, so logs can still be read after Stop.
  if (reasons.empty()) return true;
  if (error != nullptr) *error = reasons + "\n" + OutputTails();
  // Whatever still runs is killed and reaped.
  for (Running& computer : computers_) computer.daemon.reset();
  master_.reset();
  return false;
}

// Gives -1 both for a daemon not started and for one that has ended. Test for it before
// signalling, as kill() takes -1 to mean every process it may reach.
pid_t Daemons::DaemonPid(size_t index) const {
  const Running& computer = computers_.at(index);
  return computer.daemon && computer.daemon->Running() ? computer.daemon->Pid() : -1;
}

std::vector<std::string> Daemons::LogLines(size_t index) const {
  const std::filesystem::path log = At(index).root / kDaemonLog;
  std::vector<std::string> lines;
  // Counts down from the highest backup to the current log, so lines come out in the order
  // daemon.9.log, daemon.8.log and so on to daemon.log. A backup that does not exist fails to open
  // and adds nothing.
  for (int n = kDaemonLogBackups; n >= 0; --n) {
    std::filesystem::path path = log;
    if (n > 0) path = log.parent_path() / (log.stem().string() + "." + std::to_string(n) + log.extension().string());
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
  }
  return lines;
}

std::string Daemons::OutputTails() const {
  std::string text;
  for (const Running& computer : computers_) {
    std::ifstream in(computer.spec.OutputFile());
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    if (lines.empty()) continue;
    text += "the last output of " + computer.spec.hostName + "'s daemon:\n";
    // With 50 lines the start is 30, and with 12 it is 0. The comparison keeps the unsigned
    // subtraction from wrapping round for short outputs.
    for (size_t i = lines.size() > kTailLines ? lines.size() - kTailLines : 0; i < lines.size(); ++i) {
      text += "  " + lines[i] + "\n";
    }
  }
  return text;
}

// The old values are saved in the initializers, before the body overwrites them. The environment
// belongs to the whole process, so other threads must not use it meanwhile, and nested scopes have
// to end in reverse order. Failure does not throw but is left in error_.
ScopedDaemonEndpoint::ScopedDaemonEndpoint(const Daemons::Computer& computer, Scope scope, const std::string& domain)
    : root_(Variable("TARVELON_ROOT")), home_(Variable("HOME")) {
  const std::filesystem::path home = ConsoleHome(computer);
  std::error_code code;
  std::filesystem::create_directories(home, code);
  setenv("TARVELON_ROOT", computer.root.c_str(), 1);
  setenv("HOME", home.c_str(), 1);
  ForgetCachedState();
  const bool anyUser = scope == Scope::kAnyUser;
  const std::map<std::string, std::string> endpoint = {{"gui_host", kLoopbackHost},
                                                       {"gui_port", std::to_string(computer.guiPort)}};
  bool written = !code;
  if (domain.empty()) {
    for (const auto& [key, value] : endpoint) Settings::Global::Set(key.c_str(), value, anyUser);
    // Read back because Set's outcome is not looked at here. The default is an empty string, which
    // equals neither value, so a missing entry counts as not written.
    for (const auto& [key, value] : endpoint) written = written && Settings::Global::Get(key.c_str(), "", anyUser) == value;
  } else {
    using nxplatform::Preferences;
    const Preferences::Scope where = anyUser ? Preferences::Scope::kAnyUser : Preferences::Scope::kCurrentUser;
    for (const auto& [key, value] : endpoint) written = written && Preferences::SetValue(key, Json::Value(value), domain, where);
    // Synchronized before the values are read back. The && chain skips everything after the first
    // failure, so one failed write also leaves out this step.
    written = written && Preferences::Synchronize(domain, where);
    for (const auto& [key, value] : endpoint) {
      const std::optional<Json::Value> stored = Preferences::CopyValue(key, domain, where);
      written = written && stored && *stored == Json::Value(value);
    }
  }
  if (!written) {
    error_ = "the endpoint settings of " + computer.root.string() + " could not be written" +
             (domain.empty() ? std::string() : " in " + domain);
  }
}

// Puts back the environment only: the endpoint settings already written are left in place.
ScopedDaemonEndpoint::~ScopedDaemonEndpoint() {
  SetOrUnset("TARVELON_ROOT", root_);
  SetOrUnset("HOME", home_);
  ForgetCachedState();
}

}  // namespace nexalis::testbed
