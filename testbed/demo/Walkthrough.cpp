#include "testbed/demo/Walkthrough.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <json/writer.h>

#include "common/jsontext/TextReader.h"
#include "testbed/demo/Narrator.h"
#include "testbed/programs/JsonLineClient.h"
#include "testbed/programs/Processes.h"

namespace nexalis::Demo {
namespace {

using Clock = std::chrono::steady_clock;
using testbed::Child;
using testbed::JsonLineClient;
using testbed::ProgramRun;
using testbed::RunProgram;

constexpr const char* kEmail = "demo@example.test";
constexpr const char* kPassword = "demo-password";  // the account's at the web service double
constexpr const char* kConsoleUser = "demo";
constexpr const char* kMasterHost = "localhost";  // the name the master's certificate carries
constexpr uint16_t kVendor = 0x1209;              // the simulated devices' vendor
constexpr uint16_t kDongleProduct = 0x0001;
constexpr uint16_t kLoopbackProduct = 0x0002;
constexpr int kDonglePort = 1;                    // A's bus ports
constexpr int kLoopbackPort = 2;
constexpr auto kRetryStep = std::chrono::milliseconds(200);  // between polls of a daemon's state
constexpr auto kProgramSlack = std::chrono::seconds(10);     // a helper program beyond its own bound
constexpr const char* kStatusUnknown = "ERROR: internal error: can't get status from library";
constexpr int kStatusUnknownRuns = 5;  // runs of a command that met it
constexpr auto kStatusUnknownPause = std::chrono::milliseconds(200);  // between them
constexpr size_t kLogTailLines = 15;                          // shown from a daemon's output on failure
constexpr auto kStatusWait = std::chrono::seconds(5);         // for a daemon's "connection_status"
// Automatic reconnection's first wait after a connection that could not
// link ("auto_reconnect_backoff_ms"), shorter than the daemon's default so
// that the cut shows a few of them; the longest wait is kBackoffSpan times it.
constexpr int64_t kBackoffMs = 1000;
constexpr int64_t kBackoffSpan = 6;
// How long the cable stays out once B's first requests after the cut failed.
constexpr auto kCutHold = std::chrono::seconds(8);
constexpr const char* kNoNode = "0";  // the node id a daemon tells before the master gave one
constexpr const char* kLoginRequired = "Login required in order to connect local computer to central server.";
// Parts of nxcli's verbose listings.
constexpr const char* kRealIdLine = "\t\tReal device id: ";
constexpr const char* kConnectedLine = "\t\tConnected to computer ";
constexpr const char* kConnectionIdPart = "connection id=";
// The simulated devices' ids (their vendor and product).
constexpr const char* kDongleIdPart = "VID_1209&PID_0001&";
constexpr const char* kLoopbackIdPart = "VID_1209&PID_0002&";
// Computers A and B: their system roots in the temporary folder, and the
// files their daemons write there.
constexpr const char* kComputerRoots[] = {"computer-a", "computer-b"};
constexpr const char* kDaemonOutput = "daemon.out";                     // its standard output and error
constexpr const char* kDaemonLog = "Library/Logs/Tarvelon/daemon.log";  // its own log

std::string Compact(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A loopback TCP port nobody listens on now (the demo runs in a network
// namespace of its own when it can, where nobody else takes one meanwhile).
int FreePort() { return testbed::FreeLoopbackPort(); }

// A system program's path (nft), empty when it is not installed.
std::string FindProgram(const std::string& name) {
  for (const char* dir : {"/usr/local/sbin", "/usr/sbin", "/sbin", "/usr/local/bin", "/usr/bin", "/bin"}) {
    const std::string path = std::string(dir) + "/" + name;
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return std::string();
}

struct Computer {
  std::string letter;  // "A", "B"
  std::string host;
  std::string uuid;
  std::filesystem::path root;
  int guiPort = 0;
  int rdpPort = 0;
  int p2pPort = 0;
  std::string nid;
  std::unique_ptr<Child> daemon;
  std::unique_ptr<JsonLineClient> hardware;

  std::string HardwareSocket() const { return (root / "simhw.sock").string(); }
  std::string Output() const { return (root / kDaemonOutput).string(); }
  // The console user's home on the computer, as a program there has HOME.
  std::filesystem::path Home() const { return root / "Users" / kConsoleUser; }
};

class Walkthrough {
 public:
  explicit Walkthrough(const WalkthroughOptions& options) : options_(options) {
    a_.letter = "A", a_.host = "computer-a", a_.uuid = "6D2E1C0A-0000-4A00-8000-00000000000A";
    b_.letter = "B", b_.host = "computer-b", b_.uuid = "6D2E1C0A-0000-4B00-8000-00000000000B";
    a_.root = options.top / kComputerRoots[0];
    b_.root = options.top / kComputerRoots[1];
  }

  int Run() {
    const bool ok = Steps();
    if (!ok) ShowDaemonOutput();
    const bool stopped = Stop(ok);
    if (!ok || !stopped) return 1;
    Step("Done: every step succeeded");
    return 0;
  }

 private:
  bool Steps() {
    Step("1. The test master server starts (connection brokering on, direct links), and the account web "
         "service beside it");
    if (!StartMaster() || !StartWebServer()) return false;

    Step("2. Computers A and B are provisioned without identity: each is still to be logged in; nxcli on each "
         "finds its daemon and the account web service through its own settings");
    if (!Provision()) return false;

    Step("3. Both daemons start with their simulated hardware; each asks for a login, nxcli logs it in through "
         "the control library and the account web service, and it logs in to the master");
    if (!StartDaemon(a_) || !StartDaemon(b_) || !LogIn(a_) || !LogIn(b_) || !WaitOnline()) return false;

    Step("4. A simulated dongle and a bulk loopback device are plugged into A; nxcli on A lists and shares them");
    if (!PlugAndShare()) return false;

    Step("5. nxcli on B lists A's devices and connects the dongle");
    if (!ListOnB() || !Connect(dongleAlias_, "the dongle", kDongleProduct, dongleId_, dongleCid_)) return false;

    Step("6. B reads the dongle: the licence check answers through the link");
    if (!LicenceCheck(dongleId_)) return false;

    Step("7. Bulk throughput through the loopback device");
    if (!Connect(loopbackAlias_, "the bulk loopback device", kLoopbackProduct, loopbackId_, loopbackCid_) ||
        !Bulk()) {
      return false;
    }

    if (options_.ownNetwork) {
      Step("8. The network link between B and A is cut, and comes back");
      if (!CutLinkAndComeBack()) return false;
    } else {
      Step("8. The network link between B and A is not cut here");
      Say("net", "the demo does not run in a network namespace of its own (it makes one as root): cutting the "
          "link would cut this machine's loopback traffic, so step 9 shows only the device leaving and coming back");
    }

    Step("9. The dongle is pulled out on A and plugged in again");
    if (!UnplugAndReplug()) return false;

    Step("10. nxcli on B disconnects both devices: they leave B's host stack");
    if (!Disconnect()) return false;
    return true;
  }

  bool Failed(const std::string& why) {
    Fail("%s", why.c_str());
    return false;
  }

  // Why a test server gave no first line saying where it listens: the line
  // it gave instead, or why none came (how it ended, or the time waited).
  std::string NotListening(Child& server, bool said, const std::string& line) {
    if (said) return "its first line was \"" + line + "\", not where it listens";
    return server.NoLineReason(options_.bound);
  }

  // ---- The test master server

  bool StartMaster() {
    admin_ = (options_.top / "master.sock").string();
    master_ = std::make_unique<Child>();
    std::string error;
    if (!master_->Start(options_.master,
                        {"--port", "0", "--port-alt", "0", "--host", kMasterHost, "--ca-cert",
                         (options_.top / "ca.pem").string(), "--ca-key", (options_.top / "ca.key").string(),
                         "--admin", admin_, "--broker"},
                        {}, std::string(), &error)) {
      return Failed(error);
    }
    std::string line;
    const bool said = master_->ReadLine(line, options_.bound);
    if (!said || std::sscanf(line.c_str(), "ports %d %d", &masterPort_, &masterPortAlt_) != 2) {
      return Failed("the test master server did not start: " + NotListening(*master_, said, line));
    }
    Say("master", "nx-master-server (pid %d) listens on 127.0.0.1:%d and :%d; its authority was made now",
        master_->Pid(), masterPort_, masterPortAlt_);
    return true;
  }

  // ---- The account web service double, on the master's authority

  bool StartWebServer() {
    webServer_ = std::make_unique<Child>();
    std::string error;
    if (!webServer_->Start(options_.webServer,
                           {"--port", "0", "--host", kMasterHost, "--ca-cert", (options_.top / "ca.pem").string(),
                            "--ca-key", (options_.top / "ca.key").string(), "--account",
                            std::string(kEmail) + ":" + kPassword},
                           {}, std::string(), &error)) {
      return Failed(error);
    }
    std::string line;
    const bool said = webServer_->ReadLine(line, options_.bound);
    if (!said || std::sscanf(line.c_str(), "port %d", &webPort_) != 1) {
      return Failed("the account web service did not start: " + NotListening(*webServer_, said, line));
    }
    Say("web", "nx-web-server (pid %d) listens on 127.0.0.1:%d with a certificate of the master's authority; "
        "account %s with its password", webServer_->Pid(), webPort_, kEmail);
    return true;
  }

  Json::Value Admin(const Json::Value& command) {
    std::string error;
    Json::Value answer = JsonLineClient::AskOnce(admin_, command, options_.bound, &error);
    if (answer.isNull()) Fail("the test master's admin socket: %s", error.c_str());
    return answer;
  }

  // ---- Provisioning

  bool Provision() {
    Json::Value account;
    account["op"] = "add_account";
    account["email"] = kEmail;
    const Json::Value added = Admin(account);
    if (!added["ok"].asBool()) return Failed("add_account: " + added["error"].asString());
    uid_ = added["uid"].asString();
    Say("master", "account %s (uid %s)", kEmail, uid_.c_str());
    for (Computer* c : {&a_, &b_}) {
      c->guiPort = FreePort(), c->rdpPort = FreePort(), c->p2pPort = FreePort();
      if (c->guiPort == 0 || c->rdpPort == 0 || c->p2pPort == 0) return Failed("no free loopback port");
      const ProgramRun run = RunProgram(
          options_.provision,
          {"--no-identity", "--root", c->root.string(), "--email", kEmail, "--host-name", c->host,
           "--hardware-uuid", c->uuid, "--console-user", kConsoleUser, "--ca-cert", (options_.top / "ca.pem").string(),
           "--master-port", std::to_string(masterPort_), "--master-port-alt", std::to_string(masterPortAlt_),
           "--gui-port", std::to_string(c->guiPort), "--rdp-port", std::to_string(c->rdpPort), "--p2p-port",
           std::to_string(c->p2pPort), "--reconnect-backoff-ms", std::to_string(kBackoffMs)},
          {}, options_.bound + kProgramSlack);
      if (run.status != 0 || run.out != "login needed\n") {
        return Failed("nx-provision for computer " + c->letter + ": " + run.err);
      }
      std::error_code ignored;
      std::filesystem::create_directories(c->root / "var/root", ignored);
      std::filesystem::create_directories(c->Home(), ignored);
      Say(c->letter.c_str(), "\"%s\", system root %s", c->host.c_str(), c->root.c_str());
      Say(c->letter.c_str(), "  console user \"%s\" of %s, no identity yet; control port %d, peer port %d",
          kConsoleUser, kEmail, c->guiPort, c->p2pPort);
      // nxcli reads where its daemon and the web service are from its own
      // settings domain on the computer.
      const ProgramRun client = RunProgram(
          options_.provision,
          {"--client", options_.cliDomain, "--root", c->root.string(), "--gui-port", std::to_string(c->guiPort),
           "--web-port", std::to_string(webPort_), "--ca-cert", (options_.top / "ca.pem").string()},
          {}, options_.bound + kProgramSlack);
      if (client.status != 0 || client.out != "client " + options_.cliDomain + "\n") {
        return Failed("nx-provision --client for computer " + c->letter + ": " + client.err);
      }
      Say(c->letter.c_str(), "  nxcli's settings (%s): its daemon at 127.0.0.1:%d, the account web service at "
          "127.0.0.1:%d and the authority its certificate chains to", options_.cliDomain.c_str(), c->guiPort, webPort_);
    }
    return true;
  }

  // ---- The daemons

  bool StartDaemon(Computer& c) {
    c.daemon = std::make_unique<Child>();
    std::string error;
    const std::map<std::string, std::string> env = {{"TARVELON_ROOT", c.root.string()},
                                                    {"TARVELON_SIMHW", c.HardwareSocket()},
                                                    {"HOME", (c.root / "var/root").string()}};
    if (!c.daemon->Start(options_.daemon, {}, env, c.Output(), &error)) return Failed(error);
    // Up once its simulated hardware answers and its control port takes connections.
    const auto deadline = Clock::now() + options_.bound;
    while (!c.hardware) {
      c.hardware = JsonLineClient::Connect(c.HardwareSocket(), &error);
      if (c.hardware) break;
      if (c.daemon->Wait(std::chrono::milliseconds(0))) {
        return Failed("the daemon of computer " + c.letter + " ended at start-up (" + c.daemon->Outcome() + ")");
      }
      if (Clock::now() >= deadline) return Failed("the simulated hardware of computer " + c.letter + " did not start");
      std::this_thread::sleep_for(kRetryStep);
    }
    Say(c.letter.c_str(), "%s (pid %d) runs as the computer's daemon; simulated hardware at %s",
        std::filesystem::path(options_.daemon).filename().c_str(), c.daemon->Pid(), c.HardwareSocket().c_str());
    return true;
  }

  // The daemon asks its control client for a login; nxcli logs the computer
  // in with the account's e-mail, the password on its standard input.
  bool LogIn(Computer& c) {
    const auto start = Clock::now();
    // Until its daemon has asked for a login, the computer cannot be logged in.
    CliRun status;
    for (;;) {
      status = Cli(c, {"status"}, std::nullopt, true);
      if (status.status == 0 && status.lines == std::vector<std::string>{kLoginRequired}) break;
      if (Clock::now() - start >= options_.bound) {
        return Failed("computer " + c.letter + "'s daemon did not ask for a login: " + status.Text());
      }
      std::this_thread::sleep_for(kRetryStep);
    }
    Show(c, status);
    const CliRun login = Cli(c, {"login", kEmail}, std::string(kPassword) + "\n");
    if (login.status != 0 || login.lines.empty() || login.lines.back() != "Successfully logged in.") {
      return Failed("nxcli login on computer " + c.letter + ": " + login.Text());
    }
    // The daemon logs in to the master with its new certificate, which
    // names its node: nxcli lists this computer under it once it is online.
    CliRun local;
    for (;;) {
      local = Cli(c, {"show-local", "--no-devices"}, std::nullopt, true);
      const std::string first = local.lines.empty() ? std::string() : local.lines[0];
      const std::string nid = first.substr(0, first.find('\t'));
      if (local.status == 0 && first.find("\tLocal computer: ") != std::string::npos && !nid.empty() &&
          nid != kNoNode) {
        c.nid = nid;
        break;
      }
      if (Clock::now() - start >= options_.bound) {
        return Failed("computer " + c.letter + " did not come online after its login: " + local.Text());
      }
      std::this_thread::sleep_for(kRetryStep);
    }
    Show(c, local);
    Say(c.letter.c_str(), "  the library added the computer at the web service (\"/nodes/add\" with the daemon's "
        "certificate request) and handed the daemon its certificate: node %s, online at the master (%.1f s)",
        c.nid.c_str(), Seconds(Clock::now() - start));
    return true;
  }

  bool WaitOnline() {
    Json::Value state;
    state["op"] = "state";
    state["nids"].append(a_.nid);
    state["nids"].append(b_.nid);
    const auto start = Clock::now();
    for (;;) {
      const Json::Value answer = Admin(state);
      if (answer.isNull()) return false;
      if (answer["online"][a_.nid].asBool() && answer["online"][b_.nid].asBool()) break;
      for (Computer* c : {&a_, &b_}) {
        if (c->daemon->Wait(std::chrono::milliseconds(0))) {
          return Failed("the daemon of computer " + c->letter + " ended (" + c->daemon->Outcome() + ")");
        }
      }
      if (Clock::now() - start >= options_.bound) return Failed("the daemons did not log in to the test master");
      std::this_thread::sleep_for(kRetryStep);
    }
    Say("master", "both nodes logged in (%.1f s)", Seconds(Clock::now() - start));
    // The broker dials each computer on loopback, at its peer port.
    for (Computer* c : {&a_, &b_}) {
      Json::Value endpoints;
      endpoints["op"] = "endpoints";
      endpoints["nid"] = c->nid;
      endpoints["endpoints"].append("127.0.0.1:" + std::to_string(c->p2pPort));
      if (!Admin(endpoints)["ok"].asBool()) return Failed("the broker did not take the endpoints");
    }
    return true;
  }

  // ---- nxcli

  struct CliRun {
    std::string command;
    int status = -1;
    std::vector<std::string> lines;  // its standard output
    std::string err;

    // For a failure message.
    std::string Text() const {
      std::string text = "\"nxcli " + command + "\" exit status " + std::to_string(status) + ":";
      for (const std::string& line : lines) text += " " + line;
      return err.empty() ? text : text + " (standard error: " + err + ")";
    }
  };

  // Runs nxcli on the computer (its root and its console user's home), with
  // `input` on its standard input; shown with its output unless `quiet`.
  CliRun Cli(Computer& c, const std::vector<std::string>& args, const std::optional<std::string>& input = std::nullopt,
             bool quiet = false) {
    CliRun cli;
    for (const std::string& arg : args) cli.command += (cli.command.empty() ? "" : " ") + arg;
    const std::map<std::string, std::string> env = {{"TARVELON_ROOT", c.root.string()}, {"HOME", c.Home().string()}};
    // A fresh process that has not heard its daemon's status within the
    // library's short waits (a loaded machine) says so and sends nothing: a
    // person would run it again, and so does the walk-through, a few times.
    ProgramRun run;
    for (int attempt = 0; attempt < kStatusUnknownRuns; ++attempt) {
      if (attempt > 0) std::this_thread::sleep_for(kStatusUnknownPause);
      run = input ? RunProgram(options_.cli, args, env, options_.bound + kProgramSlack, *input)
                  : RunProgram(options_.cli, args, env, options_.bound + kProgramSlack);
      if (run.out.find(kStatusUnknown) == std::string::npos) break;
    }
    cli.status = run.ended ? run.status : -1;
    std::istringstream out(run.out);
    for (std::string line; std::getline(out, line);) cli.lines.push_back(line);
    cli.err = run.err;
    if (!quiet) Show(c, cli);
    return cli;
  }

  void Show(Computer& c, const CliRun& cli) {
    const bool secret = !cli.lines.empty() && cli.lines[0] == "Password: ";
    Say(c.letter.c_str(), "nxcli %s%s", cli.command.c_str(),
        secret ? "   (the password on its standard input, not shown)" : "");
    for (const std::string& line : cli.lines) Say(c.letter.c_str(), "  %s", line.c_str());
  }

  // The devices of a listing: ID_DEVICE to its name, and, verbose, ID_DEVICE
  // to its real device id.
  static void ReadListing(const CliRun& cli, const std::string& nid, std::map<std::string, std::string>& names,
                          std::map<std::string, std::string>* realIds = nullptr) {
    std::string last;
    for (const std::string& line : cli.lines) {
      const size_t tabs = line.find("\t\t");
      if (line.rfind(nid + "-", 0) == 0 && tabs != std::string::npos) {
        last = line.substr(0, tabs);
        names[last] = line.substr(tabs + 2);
      } else if (realIds != nullptr && !last.empty() && line.rfind(kRealIdLine, 0) == 0) {
        (*realIds)[last] = line.substr(std::strlen(kRealIdLine));
      }
    }
  }

  // ---- Devices

  // Waits until B's host stack enumerates a device of that product newer
  // than any seen so far; `found` is the simulated hardware's answer.
  bool WaitEnumeratedOnB(int product, Json::Value& found) {
    Json::Value wait;
    wait["op"] = "wait";
    wait["vendor"] = kVendor;
    wait["product"] = product;
    wait["after"] = lastId_;
    wait["timeout_ms"] = static_cast<Json::Int64>(options_.bound.count());
    return Hardware(b_, wait, found);
  }

  bool Hardware(Computer& c, const Json::Value& command, Json::Value& answer) {
    std::string error;
    answer = c.hardware->Ask(command, options_.bound + kProgramSlack, &error);
    if (answer.isNull()) return Failed("the simulated hardware of computer " + c.letter + ": " + error);
    if (!answer["ok"].asBool()) {
      return Failed("computer " + c.letter + ", \"" + command["op"].asString() + "\": " + answer["error"].asString());
    }
    return true;
  }

  bool PlugAndShare() {
    Json::Value answer;
    for (const auto& [port, kind] : {std::pair{kDonglePort, "dongle"}, std::pair{kLoopbackPort, "loopback"}}) {
      Json::Value plug;
      plug["op"] = "plug";
      plug["port"] = port;
      plug["device"] = kind;
      if (!Hardware(a_, plug, answer)) return false;
    }
    Say("A", "plugged in: a HID dongle on bus port %d, a bulk loopback device on port %d", kDonglePort, kLoopbackPort);
    // The daemon's device watcher picks them up; its session lists them.
    const auto start = Clock::now();
    CliRun listing;
    std::map<std::string, std::string> names;
    std::map<std::string, std::string> realIds;
    for (;;) {
      listing = Cli(a_, {"show-local", "--verbose"}, std::nullopt, true);
      names.clear(), realIds.clear();
      if (listing.status == 0) ReadListing(listing, a_.nid, names, &realIds);
      for (const auto& [alias, realId] : realIds) {
        if (realId.find(kDongleIdPart) != std::string::npos) dongleAlias_ = alias, dongleDevid_ = realId;
        if (realId.find(kLoopbackIdPart) != std::string::npos) loopbackAlias_ = alias, loopbackDevid_ = realId;
      }
      if (!dongleAlias_.empty() && !loopbackAlias_.empty()) break;
      if (Clock::now() - start >= options_.bound) {
        return Failed("nxcli on A does not list both devices: " + listing.Text());
      }
      std::this_thread::sleep_for(kRetryStep);
    }
    Show(a_, listing);
    Say("A", "  (both listed %.1f s after they were plugged in; a device is locked until its owner shares it)",
        Seconds(Clock::now() - start));
    for (const std::string* alias : {&dongleAlias_, &loopbackAlias_}) {
      const CliRun shared = Cli(a_, {"unlock-device", *alias});
      if (shared.status != 0 || shared.lines != std::vector<std::string>{"Success"}) {
        return Failed("nxcli unlock-device on A: " + shared.Text());
      }
    }
    const CliRun shown = Cli(a_, {"show-local"});
    if (shown.status != 0) return Failed("nxcli show-local on A: " + shown.Text());
    return true;
  }

  // Both of A's devices as B's nxcli lists them, under the ID_DEVICE A's
  // listing gave them.
  bool ListOnB() {
    const auto start = Clock::now();
    CliRun listing;
    for (;;) {
      listing = Cli(b_, {"show-remote"}, std::nullopt, true);
      std::map<std::string, std::string> names;
      if (listing.status == 0) ReadListing(listing, a_.nid, names);
      if (names.count(dongleAlias_) != 0 && names.count(loopbackAlias_) != 0) break;
      if (Clock::now() - start >= options_.bound) {
        return Failed("nxcli on B does not list A's devices: " + listing.Text());
      }
      std::this_thread::sleep_for(kRetryStep);
    }
    Show(b_, listing);
    return true;
  }

  // nxcli on B connects the device; true once B's host stack has it
  // enumerated (its id in `id`) and B's listing shows the connection (its
  // id in `cid`).
  bool Connect(const std::string& alias, const char* what, uint16_t product, int& id, std::string& cid) {
    std::vector<std::string> args = {"connect-device", alias};
    // The library's default compression is "bestspeed".
    const std::string compression = CliCompression(options_.compression);
    if (compression != "bestspeed") args.push_back("--compression=" + compression);
    const auto start = Clock::now();
    const CliRun connected = Cli(b_, args);
    if (connected.status != 0 || connected.lines != std::vector<std::string>{"Success"}) {
      return Failed("nxcli connect-device on B: " + connected.Text());
    }
    Json::Value found;
    if (!WaitEnumeratedOnB(product, found)) return false;
    const Json::Value& device = found["device"];
    id = device["id"].asInt();
    lastId_ = std::max(lastId_, id);
    Say("B", "B's host stack enumerated %s as virtual device %d, %.1f s after the request: \"%s\" on virtual "
        "controller %d port %d, address %d, %s speed", what, id, Seconds(Clock::now() - start),
        device["name"].asCString(), device["controller"].asInt(), device["port"].asInt(), device["address"].asInt(),
        device["speed"].asCString());
    for (const Json::Value& line : device["descriptors"]) Say("B", "    %s", line.asCString());
    // B's listing shows the connection with its parameters and id.
    CliRun listing;
    for (;;) {
      listing = Cli(b_, {"show-remote", "--verbose"}, std::nullopt, true);
      cid = ConnectionOf(listing, alias);
      if (!cid.empty()) break;
      if (Clock::now() - start >= options_.bound) {
        return Failed("nxcli on B does not list the connection of " + alias + ": " + listing.Text());
      }
      std::this_thread::sleep_for(kRetryStep);
    }
    Say("B", "nxcli show-remote --verbose   (the lines of %s)", alias.c_str());
    for (const std::string& line : DeviceBlock(listing, alias)) Say("B", "  %s", line.c_str());
    return true;
  }

  // The lines of a verbose listing that belong to the device.
  static std::vector<std::string> DeviceBlock(const CliRun& listing, const std::string& alias) {
    std::vector<std::string> block;
    bool in = false;
    for (const std::string& line : listing.lines) {
      if (line.rfind(alias + "\t", 0) == 0) {
        in = true;
      } else if (line.empty() || line[0] != '\t' || line.rfind("\tDevices:", 0) == 0) {
        in = false;
      }
      if (in) block.push_back(line);
    }
    return block;
  }

  // The connection id a verbose listing shows for the device; empty when it
  // shows none.
  static std::string ConnectionOf(const CliRun& listing, const std::string& alias) {
    for (const std::string& line : DeviceBlock(listing, alias)) {
      const size_t at = line.find(kConnectionIdPart);
      if (line.rfind(kConnectedLine, 0) != 0 || at == std::string::npos) continue;
      const size_t from = at + std::strlen(kConnectionIdPart);
      return line.substr(from, line.find(')', from) - from);
    }
    return std::string();
  }

  bool Disconnect() {
    for (const auto& [alias, id] : {std::pair{&dongleAlias_, dongleId_}, std::pair{&loopbackAlias_, loopbackId_}}) {
      const CliRun disconnected = Cli(b_, {"disconnect-device", *alias});
      if (disconnected.status != 0 || disconnected.lines != std::vector<std::string>{"Success"}) {
        return Failed("nxcli disconnect-device on B: " + disconnected.Text());
      }
      Json::Value gone;
      gone["op"] = "wait_gone";
      gone["id"] = id;
      gone["timeout_ms"] = static_cast<Json::Int64>(options_.bound.count());
      Json::Value answer;
      if (!Hardware(b_, gone, answer)) return false;
      Say("B", "the virtual device %d left B's host stack", id);
    }
    // Neither shows a connection any more.
    CliRun listing;
    if (!WaitUnconnected(b_, {"show-remote"}, listing)) return false;
    Show(b_, listing);
    return true;
  }

  // Until the computer's nxcli listing (a successful one) shows no
  // connection; `listing` is the last one.
  bool WaitUnconnected(Computer& c, const std::vector<std::string>& listingArgs, CliRun& listing) {
    const auto start = Clock::now();
    for (;;) {
      listing = Cli(c, listingArgs, std::nullopt, true);
      bool connected = listing.status != 0;
      for (const std::string& line : listing.lines) {
        connected = connected || line.find(" - connected to computer ") != std::string::npos;
      }
      if (!connected) return true;
      if (Clock::now() - start >= options_.bound) {
        return Failed("nxcli on computer " + c.letter + " still lists a connection: " + listing.Text());
      }
      std::this_thread::sleep_for(kRetryStep);
    }
  }

  bool LicenceCheck(int id) {
    Json::Value check;
    check["op"] = "dongle";
    check["id"] = id;
    Json::Value answer;
    if (!Hardware(b_, check, answer)) return false;
    Say("B", "dongle firmware %s", answer["version"].asCString());
    Say("B", "challenge %s", answer["challenge"].asCString());
    Say("B", "response  %s", answer["response"].asCString());
    if (!answer["verified"].asBool()) return Failed("the dongle's response is wrong");
    Say("B", "the response is the one only the dongle can give: licence granted (%.1f ms, two control transfers "
        "over the link)", answer["ms"].asDouble());
    return true;
  }

  bool Bulk() {
    Json::Value bulk;
    bulk["op"] = "bulk";
    bulk["id"] = loopbackId_;
    bulk["mib"] = static_cast<Json::UInt64>(options_.bulkMiB);
    Json::Value answer;
    if (!Hardware(b_, bulk, answer)) return false;
    const double bytes = answer["bytes"].asDouble();
    const double seconds = answer["seconds"].asDouble();
    const std::string zip = ZipWord(options_.compression);
    Say("B", "connection parameters: \"zip\" \"%s\" (compression \"%s\"%s), automatic reconnection on (the "
        "control library's default), a TCP link on loopback (\"direct connection\" in the listing), RC4 with the key "
        "the test master gave both daemons", zip.c_str(), CliCompression(options_.compression).c_str(),
        CliCompression(options_.compression) == "bestspeed" ? ", the control library's default" : "");
    Say("B", "%s out to the device and back in 1 MiB transfers, every byte checked, in %.2f s", Bytes(bytes).c_str(),
        seconds);
    Say("B", "throughput %.1f MiB/s (%.1f MB/s) each way, %.1f MiB/s both ways together", bytes / (1 << 20) / seconds,
        bytes / 1e6 / seconds, 2 * bytes / (1 << 20) / seconds);
    // What B's daemon itself reports of the connection to a new client.
    const Json::Value status = ConnectionStatus(b_, loopbackCid_);
    if (status.isObject()) {
      Say("B", "B's daemon reports to a new control client: connection_status %s", Compact(status).c_str());
    } else {
      Say("B", "B's daemon reported no \"connection_status\" for connection %s to a new control client",
          loopbackCid_.c_str());
    }
    return true;
  }

  // The "connection_status" the computer's daemon reports of the connection
  // to a new control client ("cmd" and "tag" left out); null when it
  // reported none within kStatusWait.
  Json::Value ConnectionStatus(Computer& c, const std::string& cid) {
    const ProgramRun run = RunProgram(
        options_.control,
        {"--port", std::to_string(c.guiPort), "--timeout", std::to_string(kStatusWait.count()), "--until",
         "connection_status", "--match", "id_connection=" + cid},
        {}, kStatusWait + kProgramSlack);
    Json::Value status;
    const size_t at = run.out.find("matched ");
    if (at == std::string::npos ||
        !JSON::ParseText(run.out.substr(at + 8, run.out.find('\n', at) - at - 8), status) || !status.isObject()) {
      return Json::Value();
    }
    status.removeMember("cmd");
    status.removeMember("tag");
    return status;
  }

  // ---- The cut link

  // nftables rules in the demo's own namespace reset every TCP packet to or
  // from either computer's peer port. The master brokers direct links only
  // here (one computer dials the other's peer port, then the other way), so
  // no path between A and B is left, while their links to the master and
  // nxcli's to its daemon go on. Each daemon's end of the device
  // connections fails when it next sends on it (at the latest at its
  // keep-alive probe of the idle link). The connections nxcli asks for are
  // made without numbered parcels ("keepdev"), so a failed link ends them:
  // the devices leave B's host stack, and the master server ends the
  // connections. B's daemon keeps the devices for automatic reconnection
  // (the control library's default) and asks the master server for them
  // again: at once for a connection that had held for the longest wait
  // (it had been working), else after the first wait; those new connections
  // cannot link, and after each that fails B waits longer before it asks
  // again (the demo shortens that back-off, kBackoffMs). Once the rules are
  // gone the devices come back on B's host stack with no nxcli command. The
  // table goes with the namespace however the demo ends.
  bool CutLinkAndComeBack() {
    const std::string nft = FindProgram("nft");
    if (nft.empty()) {
      Say("net", "nft is not installed (scripts/setup installs nftables): the link is not cut, step 9 shows only "
          "the device leaving and coming back");
      return true;
    }
    if (!Nft(nft, "add table inet nx-demo") ||
        !Nft(nft, "add chain inet nx-demo out { type filter hook output priority 0 ; policy accept ; }")) {
      return false;
    }
    // Resets are let through: the one answering a packet to a peer port
    // goes out from that port.
    for (const Computer* c : {&a_, &b_}) {
      const std::string port = std::to_string(c->p2pPort);
      for (const std::string& rule :
           {"add rule inet nx-demo out tcp dport " + port + " tcp flags & rst == 0 reject with tcp reset",
            "add rule inet nx-demo out tcp sport " + port + " tcp flags & rst == 0 reject with tcp reset"}) {
        if (!Nft(nft, rule)) return false;
        Say("net", "nft %s", rule.c_str());
      }
    }
    const auto cut = Clock::now();
    const int64_t requestsAtCut = Requests(b_);
    const Json::Value servedAtCut = Served();
    if (requestsAtCut < 0 || !servedAtCut.isArray()) return false;
    Say("net", "every path between A and B is cut, in both directions: the master brokers direct links only here, "
        "and neither peer port (A's %d, B's %d) takes a connection or a packet; the links to the master stay up",
        a_.p2pPort, b_.p2pPort);
    // B's daemon ends both connections: their virtual devices go.
    Clock::time_point left[2];
    int index = 0;
    for (const auto& [id, what] : {std::pair{dongleId_, "dongle"}, std::pair{loopbackId_, "loopback device"}}) {
      Json::Value gone;
      gone["op"] = "wait_gone";
      gone["id"] = id;
      gone["timeout_ms"] = static_cast<Json::Int64>(options_.bound.count());
      Json::Value answer;
      if (!Hardware(b_, gone, answer)) return false;
      left[index++] = Clock::now();
      Say("B", "the virtual %s %d left B's host stack %.1f s after the cut: B's daemon ended its connection", what, id,
          Seconds(Clock::now() - cut));
    }
    // B asks for both devices again; their connections cannot link.
    const auto served = WaitFailedRequests(servedAtCut.size(), 2);
    if (!served) return false;
    Say("master", "B's daemon asked for the devices again by itself, at once for a connection that had held for "
        "%lld ms, else after its first wait; none of the connections brokered since the cut could link (%s)",
        static_cast<long long>(kBackoffMs * kBackoffSpan), served->c_str());
    // The cable stays out a while: B asks again only after a wait, longer
    // after each connection that failed.
    std::this_thread::sleep_for(kCutHold);
    const int64_t requests = Requests(b_);
    if (requests < 0) return false;
    Say("B", "in the %.1f s since the cut, B's daemon asked the master %lld times for the two devices: after each "
        "connection that could not link it waits longer (here %lld ms at first, doubling up to %lld ms; by default "
        "10 s up to 60 s)", Seconds(Clock::now() - cut), static_cast<long long>(requests - requestsAtCut),
        static_cast<long long>(kBackoffMs), static_cast<long long>(kBackoffMs * kBackoffSpan));
    // What B's listing shows meanwhile.
    Show(b_, Cli(b_, {"show-remote"}, std::nullopt, true));

    if (!Nft(nft, "delete table inet nx-demo")) return false;
    const auto restored = Clock::now();
    Say("net", "nft delete table inet nx-demo: the cable is back, %.1f s after the cut", Seconds(restored - cut));
    // Nobody asks for them: B's daemon asks the master server for each
    // remembered device again by itself.
    const int before = lastId_;
    index = 0;
    double away[2] = {0, 0};
    for (const auto& [product, id, what] : {std::tuple{kDongleProduct, &dongleId_, "dongle"},
                                            std::tuple{kLoopbackProduct, &loopbackId_, "loopback device"}}) {
      Json::Value found;
      lastId_ = before;
      if (!WaitEnumeratedOnB(product, found)) return false;
      *id = found["device"]["id"].asInt();
      const auto back = Clock::now();
      away[index] = Seconds(back - left[index]);
      Say("B", "the %s came back by itself as virtual device %d, %.1f s after the cable: it was out of reach for "
          "%.1f s", what, *id, Seconds(back - restored), away[index]);
      ++index;
    }
    lastId_ = std::max({before, dongleId_, loopbackId_});
    // B's listing shows the new connections automatic reconnection made.
    CliRun listing;
    for (;;) {
      listing = Cli(b_, {"show-remote", "--verbose"}, std::nullopt, true);
      dongleCid_ = ConnectionOf(listing, dongleAlias_);
      loopbackCid_ = ConnectionOf(listing, loopbackAlias_);
      if (!dongleCid_.empty() && !loopbackCid_.empty()) break;
      if (Clock::now() - restored >= options_.bound) {
        return Failed("nxcli on B does not list the devices' connections: " + listing.Text());
      }
      std::this_thread::sleep_for(kRetryStep);
    }
    Show(b_, listing);
    if (!LicenceCheck(dongleId_)) return false;
    Json::Value bulk;
    bulk["op"] = "bulk";
    bulk["id"] = loopbackId_;
    bulk["mib"] = 1;
    Json::Value answer;
    if (!Hardware(b_, bulk, answer)) return false;
    Say("B", "a bulk round trip through the loopback device: %s out and back, every byte checked, in %.2f s",
        Bytes(answer["bytes"].asDouble()).c_str(), answer["seconds"].asDouble());
    Say("B", "the devices came back by themselves through automatic reconnection (connections %s, %s), with no "
        "nxcli command, once the cable was back: the dongle was out of reach for %.1f s, the loopback device "
        "for %.1f s", dongleCid_.c_str(), loopbackCid_.c_str(), away[0], away[1]);
    return true;
  }

  // How many "connect_remote_dev" requests the computer's daemon has sent the
  // master so far; -1 after a failure.
  int64_t Requests(const Computer& c) {
    Json::Value command;
    command["op"] = "requests";
    command["nid"] = c.nid;
    command["cmd"] = "connect_remote_dev";
    const Json::Value answer = Admin(command);
    if (!answer["ok"].asBool()) {
      Failed("the test master's request count: " + answer["error"].asString());
      return -1;
    }
    return answer["count"].asInt64();
  }

  // The nodes' own requests the master has brokered so far ({"cid", "word",
  // ...} each); null after a failure.
  Json::Value Served() {
    Json::Value command;
    command["op"] = "served";
    const Json::Value answer = Admin(command);
    if (!answer["ok"].asBool() || !answer["served"].isArray()) {
      Failed("the test master's brokered requests: " + answer["error"].asString());
      return Json::Value();
    }
    return answer["served"];
  }

  // Waits until `count` of the requests brokered after the first `from`
  // have failed, none having linked; their outcomes ("cid word, ..."), or
  // nothing after a failure.
  std::optional<std::string> WaitFailedRequests(Json::ArrayIndex from, size_t count) {
    const auto start = Clock::now();
    for (;;) {
      const Json::Value served = Served();
      if (!served.isArray()) return std::nullopt;
      std::string outcomes;
      size_t failed = 0;
      for (Json::ArrayIndex i = from; i < served.size(); ++i) {
        if (served[i]["word"].asString() == "OK") {
          Failed("connection " + served[i]["cid"].asString() + " linked while the cable was cut");
          return std::nullopt;
        }
        outcomes += (outcomes.empty() ? "" : ", ") + served[i]["cid"].asString() + " " + served[i]["word"].asString();
        ++failed;
      }
      if (failed >= count) return outcomes;
      if (Clock::now() - start >= options_.bound) {
        Failed("B's daemon did not ask for the devices again while the cable was cut");
        return std::nullopt;
      }
      std::this_thread::sleep_for(kRetryStep);
    }
  }

  bool Nft(const std::string& nft, const std::string& command) {
    std::vector<std::string> args;
    std::istringstream words(command);
    for (std::string word; words >> word;) args.push_back(word);
    const ProgramRun run = RunProgram(nft, args, {}, options_.bound);
    if (run.status != 0) return Failed("nft " + command + ": " + (run.err.empty() ? "failed" : run.err));
    return true;
  }

  bool UnplugAndReplug() {
    Json::Value answer;
    Json::Value unplug;
    unplug["op"] = "unplug";
    unplug["port"] = kDonglePort;
    const auto start = Clock::now();
    if (!Hardware(a_, unplug, answer)) return false;
    Say("A", "the dongle is pulled out; it comes back %lld ms later, within \"wait_device_timeout\" (3 s)",
        static_cast<long long>(options_.outage.count()));
    std::this_thread::sleep_for(options_.outage);
    Json::Value plug;
    plug["op"] = "plug";
    plug["port"] = kDonglePort;
    if (!Hardware(a_, plug, answer)) return false;
    const int before = dongleId_;
    Json::Value found;
    if (!WaitEnumeratedOnB(kDongleProduct, found)) return false;
    Json::Value gone;
    gone["op"] = "wait_gone";
    gone["id"] = before;
    gone["timeout_ms"] = static_cast<Json::Int64>(options_.bound.count());
    if (!Hardware(b_, gone, answer)) return false;
    dongleId_ = found["device"]["id"].asInt();
    lastId_ = std::max(lastId_, dongleId_);
    Say("B", "the old virtual dongle %d left B's host stack and the dongle came back as virtual device %d (address "
        "%d), %.1f s after it was pulled out", before, dongleId_, found["device"]["address"].asInt(),
        Seconds(Clock::now() - start));
    return LicenceCheck(dongleId_);
  }

  // ---- The end

  // Stops the daemons and the master (SIGTERM, each must exit with 0); on a
  // failure already reported, whatever still runs is killed.
  bool Stop(bool orderly) {
    if (orderly) Step("11. Everything stops");
    bool ok = true;
    // The using computer first: it lets the devices go, and A then has no
    // connection left to keep for it.
    for (Computer* c : {&b_, &a_}) {
      c->hardware.reset();
      if (!c->daemon || !c->daemon->Running()) continue;
      if (!orderly) continue;
      c->daemon->Signal(SIGTERM);
      if (!c->daemon->Wait(options_.bound)) {
        ok = Failed("the daemon of computer " + c->letter + " did not end on SIGTERM");
        continue;
      }
      if (!c->daemon->ExitedWith(0)) {
        ok = Failed("the daemon of computer " + c->letter + " ended with " + c->daemon->Outcome());
        continue;
      }
      Say(c->letter.c_str(), "the daemon ended on SIGTERM with exit status 0");
    }
    if (webServer_ && webServer_->Running() && orderly) {
      webServer_->Signal(SIGTERM);
      if (!webServer_->Wait(options_.bound) || !webServer_->ExitedWith(0)) {
        ok = Failed("the account web service ended with " + webServer_->Outcome());
      } else {
        Say("web", "ended on SIGTERM with exit status 0");
      }
    }
    if (master_ && master_->Running() && orderly) {
      master_->Signal(SIGTERM);
      if (!master_->Wait(options_.bound) || !master_->ExitedWith(0)) {
        ok = Failed("the test master server ended with " + master_->Outcome());
      } else {
        Say("master", "ended on SIGTERM with exit status 0");
      }
    }
    // Anything left is killed and reaped here.
    a_.daemon.reset();
    b_.daemon.reset();
    webServer_.reset();
    master_.reset();
    if (!ok && orderly) ShowDaemonOutput();
    return ok;
  }

  void ShowDaemonOutput() {
    for (Computer* c : {&a_, &b_}) {
      std::ifstream in(c->Output());
      std::vector<std::string> lines;
      for (std::string line; std::getline(in, line);) lines.push_back(line);
      const size_t from = lines.size() > kLogTailLines ? lines.size() - kLogTailLines : 0;
      if (lines.empty()) continue;
      Say(c->letter.c_str(), "the daemon's last output (%s):", c->Output().c_str());
      for (size_t i = from; i < lines.size(); ++i) Say(c->letter.c_str(), "  %s", lines[i].c_str());
    }
  }

  const WalkthroughOptions options_;
  std::unique_ptr<Child> master_;
  std::unique_ptr<Child> webServer_;
  int webPort_ = 0;
  std::string admin_;
  int masterPort_ = 0;
  int masterPortAlt_ = 0;
  std::string uid_;
  Computer a_;
  Computer b_;
  std::string dongleDevid_;
  std::string loopbackDevid_;
  std::string dongleAlias_;  // their ID_DEVICE in nxcli's listings
  std::string loopbackAlias_;
  std::string dongleCid_;
  std::string loopbackCid_;
  int dongleId_ = 0;
  int loopbackId_ = 0;
  int lastId_ = 0;  // the highest device id B's host stack gave so far
};

}  // namespace

std::string ZipWord(const std::string& setting) {
  // The control library's aliases, and the daemon's own words.
  if (setting == "bestspeed" || setting == "lz4") return "lz4";
  if (setting == "bestsize" || setting == "zlib") return "zlib";
  if (setting == "no") return "no";
  return std::string();
}

std::string CliCompression(const std::string& setting) {
  const std::string zip = ZipWord(setting);
  if (zip == "lz4") return "bestspeed";
  if (zip == "zlib") return "bestsize";
  return zip;
}

std::vector<std::filesystem::path> DaemonFiles(const std::filesystem::path& top) {
  std::vector<std::filesystem::path> files;
  for (const char* root : kComputerRoots) {
    for (const char* file : {kDaemonOutput, kDaemonLog}) {
      const std::filesystem::path path = std::filesystem::path(root) / file;
      std::error_code ignored;
      if (std::filesystem::is_regular_file(top / path, ignored)) files.push_back(path);
    }
  }
  return files;
}

int RunWalkthrough(const WalkthroughOptions& options) {
  Walkthrough walkthrough(options);
  return walkthrough.Run();
}

}  // namespace nexalis::Demo
