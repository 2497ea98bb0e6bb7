#include "testbed/demo/Walkthrough.h"

#include <signal.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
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
constexpr size_t kLogTailLines = 15;                          // shown from a daemon's output on failure
constexpr auto kStatusWait = std::chrono::seconds(5);         // for a daemon's "connection_status"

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
  std::string Output() const { return (root / "daemon.out").string(); }
  std::filesystem::path Logs() const { return root / "Library/Logs/Tarvelon"; }
  // The console user's home on the computer, as a program there has HOME.
  std::filesystem::path Home() const { return root / "Users" / kConsoleUser; }
};

class Walkthrough {
 public:
  explicit Walkthrough(const WalkthroughOptions& options) : options_(options) {
    a_.letter = "A", a_.host = "computer-a", a_.uuid = "6D2E1C0A-0000-4A00-8000-00000000000A";
    b_.letter = "B", b_.host = "computer-b", b_.uuid = "6D2E1C0A-0000-4B00-8000-00000000000B";
    a_.root = options.top / "computer-a";
    b_.root = options.top / "computer-b";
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

    Step("2. Computers A and B are provisioned without identity: each is still to be logged in");
    if (!Provision()) return false;

    Step("3. Both daemons start with their simulated hardware; each asks for a login, the control library "
         "logs it in through the account web service, and it logs in to the master");
    if (!StartDaemon(a_) || !StartDaemon(b_) || !LogIn(a_) || !LogIn(b_) || !WaitOnline()) return false;

    Step("4. A simulated dongle and a bulk loopback device are plugged into A, and shared");
    if (!PlugAndShare()) return false;

    Step("5. B connects A's dongle through its daemon, with a raw control client");
    if (!Connect(dongleDevid_, "the dongle", kDongleProduct, dongleId_, dongleCid_)) return false;

    Step("6. B reads the dongle: the licence check answers through the link");
    if (!LicenceCheck(dongleId_)) return false;

    Step("7. Bulk throughput through the loopback device");
    if (!Connect(loopbackDevid_, "the bulk loopback device", kLoopbackProduct, loopbackId_, loopbackCid_) || !Bulk()) return false;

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
    return true;
  }

  bool Failed(const std::string& why) {
    Fail("%s", why.c_str());
    return false;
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
    if (!master_->ReadLine(line, options_.bound) || std::sscanf(line.c_str(), "ports %d %d", &masterPort_, &masterPortAlt_) != 2) {
      return Failed("the test master server did not start: " + line);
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
    if (!webServer_->ReadLine(line, options_.bound) || std::sscanf(line.c_str(), "port %d", &webPort_) != 1) {
      return Failed("the account web service did not start: " + line);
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
           std::to_string(c->p2pPort)},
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

  // The daemon asks its control client for a login; nx-login, a program of
  // the control library, answers it with the account's e-mail and password.
  bool LogIn(Computer& c) {
    Say(c.letter.c_str(), "nx-login --port %d --web-port %d --email %s --password (not shown)", c.guiPort, webPort_,
        kEmail);
    const long seconds = std::max<long>(1, static_cast<long>(options_.bound.count() / 1000));
    const auto start = Clock::now();
    const ProgramRun run = RunProgram(
        options_.login,
        {"--port", std::to_string(c.guiPort), "--web-port", std::to_string(webPort_), "--ca-cert",
         (options_.top / "ca.pem").string(), "--email", kEmail, "--password", kPassword, "--timeout",
         std::to_string(seconds)},
        {{"TARVELON_ROOT", c.root.string()}, {"HOME", c.Home().string()}}, options_.bound + kProgramSlack);
    const size_t at = run.out.find("\nnode ");
    char nid[32] = {};
    if (run.status != 0 || at == std::string::npos || std::sscanf(run.out.c_str() + at + 1, "node %31s", nid) != 1) {
      return Failed("nx-login for computer " + c.letter + ": " + (run.err.empty() ? run.out : run.err));
    }
    c.nid = nid;
    Say(c.letter.c_str(), "  %s", run.out.substr(0, at).c_str());
    Say(c.letter.c_str(), "  the library added the computer at the web service (\"/nodes/add\" with the daemon's "
        "certificate request) and handed the daemon its certificate: node %s, online at the master (%.1f s)", nid,
        Seconds(Clock::now() - start));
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

  // ---- The raw control client

  // Runs nx-control against the computer's daemon; the reply (null when it
  // failed, with the reason in *error). Shown unless `quiet`.
  Json::Value Control(Computer& c, const Json::Value& request, std::string* error, bool quiet = false) {
    const std::string text = Compact(request);
    if (!quiet) Say(c.letter.c_str(), "nx-control --port %d '%s'", c.guiPort, text.c_str());
    const long seconds = std::max<long>(1, static_cast<long>(options_.bound.count() / 1000));
    const ProgramRun run = RunProgram(options_.control,
                               {"--port", std::to_string(c.guiPort), "--timeout", std::to_string(seconds), text}, {},
                               options_.bound + kProgramSlack);
    Json::Value reply;
    const size_t at = run.out.find("reply ");
    if (at == std::string::npos ||
        !JSON::ParseText(run.out.substr(at + 6, run.out.find('\n', at) - at - 6), reply) || !reply.isObject()) {
      *error = "nx-control: " + (run.err.empty() ? std::string("no reply") : run.err.substr(0, run.err.find('\n')));
      return Json::Value();
    }
    if (!quiet) {
      Json::Value shown = reply;
      shown.removeMember("cmd");
      shown.removeMember("tag");
      const std::string members = Compact(shown);
      Say(c.letter.c_str(), "  reply %s", members.size() > 160 ? (members.substr(0, 157) + "...").c_str() : members.c_str());
    }
    return reply;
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
    Json::Value list;
    list["cmd"] = "get_local_list_dev";
    const auto start = Clock::now();
    Json::Value reply;
    for (;;) {
      std::string error;
      reply = Control(a_, list, &error, true);
      if (reply.isNull()) return Failed("get_local_list_dev on A: " + error);
      FindDevices(reply["devs"]);
      if (!dongleDevid_.empty() && !loopbackDevid_.empty()) break;
      if (Clock::now() - start >= options_.bound) return Failed("A's daemon does not list both devices");
      std::this_thread::sleep_for(kRetryStep);
    }
    Say("A", "nx-control --port %d '%s'", a_.guiPort, Compact(list).c_str());
    Say("A", "  reply \"OK\", node %s \"%s\", its local devices (%.1f s after they were plugged in):",
        reply["nid"].asCString(), reply["name"].asCString(), Seconds(Clock::now() - start));
    for (const std::string* devid : {&dongleDevid_, &loopbackDevid_}) {
      const Json::Value& device = reply["devs"][*devid];
      Say("A", "  \"%s\" %04x:%04x, device id %s, state \"%s\"", device["info"]["name"].asCString(),
          device["info"]["usb"]["vid"].asUInt(), device["info"]["usb"]["pid"].asUInt(), devid->c_str(),
          device["st"].asCString());
    }
    for (const std::string* devid : {&dongleDevid_, &loopbackDevid_}) {
      Json::Value share;
      share["cmd"] = "set_access_device";
      share["devid"] = *devid;
      share["st"] = "onl";
      share["multi"] = false;
      std::string error;
      const Json::Value shared = Control(a_, share, &error);
      if (shared["err"].asString() != "OK") return Failed("set_access_device on A: " + error + shared["err"].asString());
    }
    return true;
  }

  void FindDevices(const Json::Value& devs) {
    if (!devs.isObject()) return;
    for (const std::string& devid : devs.getMemberNames()) {
      const Json::Value& usb = devs[devid]["info"]["usb"];
      if (usb["vid"].asUInt() != kVendor) continue;
      if (usb["pid"].asUInt() == kDongleProduct) dongleDevid_ = devid;
      if (usb["pid"].asUInt() == kLoopbackProduct) loopbackDevid_ = devid;
    }
  }

  // B asks its daemon for the device; true once B's host stack has it
  // enumerated (its id in `id`).
  bool Connect(const std::string& devid, const char* what, uint16_t product, int& id, std::string& cid) {
    Json::Value request;
    request["cmd"] = "connect_remote_dev";
    request["devid"] = devid;
    request["nid_server"] = a_.nid;
    request["nid_client"] = b_.nid;
    request["zip"] = ZipWord(options_.compression);
    request["restore"] = false;
    request["keepdev"] = true;
    request["link"].append("direct");
    const auto start = Clock::now();
    Json::Value reply;
    for (bool first = true;; first = false) {
      std::string error;
      reply = Control(b_, request, &error, !first);
      if (reply.isNull()) return Failed("connect_remote_dev on B: " + error);
      // Until B's session is active it answers "offline".
      if (reply["err"].asString() != "offline") break;
      if (Clock::now() - start >= options_.bound) return Failed("B's daemon stays offline");
      std::this_thread::sleep_for(kRetryStep);
    }
    if (reply["err"].asString() != "OK") return Failed("connect_remote_dev: " + reply["err"].asString());
    cid = reply["cid"].asString();
    Say("B", "the test master brokers connection %s: B dials A at 127.0.0.1:%d, both daemons start their ends",
        reply["cid"].asCString(), a_.p2pPort);
    Json::Value found;
    if (!WaitEnumeratedOnB(product, found)) return false;
    const Json::Value& device = found["device"];
    id = device["id"].asInt();
    lastId_ = std::max(lastId_, id);
    Say("B", "B's host stack enumerated %s %.1f s after the request: \"%s\" on virtual controller %d port %d, "
        "address %d, %s speed", what, Seconds(Clock::now() - start), device["name"].asCString(),
        device["controller"].asInt(), device["port"].asInt(), device["address"].asInt(), device["speed"].asCString());
    for (const Json::Value& line : device["descriptors"]) Say("B", "    %s", line.asCString());
    return true;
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
    Say("B", "connection parameters: \"zip\" \"%s\" (compression \"%s\"%s), \"link\" [\"direct\"] (a TCP link on "
        "loopback), RC4 with the key the test master gave both daemons, numbered parcels (\"keepdev\" true)",
        zip.c_str(), options_.compression.c_str(),
        options_.compression == "bestspeed" ? ", the control library's default" : "");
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

  // An nftables rule in the demo's own namespace resets every TCP packet to
  // or from A's peer port, so each daemon's end of the device connections
  // fails as soon as it sends on it: B's at an application's transfer, A's
  // at its next keep-alive probe of the idle link. (The daemons' dead-link
  // bound, 20 s and not a setting, would notice a silent drop only after
  // it.) The master holds "reconnect_dev" while the rule is in place, so the
  // new link is brokered once the cable is back. The table goes with the
  // namespace however the demo ends.
  bool CutLinkAndComeBack() {
    const std::string nft = FindProgram("nft");
    if (nft.empty()) {
      Say("net", "nft is not installed (scripts/setup installs nftables): the link is not cut, step 9 shows only "
          "the device leaving and coming back");
      return true;
    }
    if (!Hold(true)) return false;
    Say("master", "holds the daemons' \"reconnect_dev\" from now on: it brokers a new link once the cable is back");
    const std::string port = std::to_string(a_.p2pPort);
    if (!Nft(nft, "add table inet nx-demo") ||
        !Nft(nft, "add chain inet nx-demo out { type filter hook output priority 0 ; policy accept ; }")) {
      return false;
    }
    // Resets are let through: the one answering a packet to A's port goes
    // out from A's port.
    for (const std::string& rule :
         {"add rule inet nx-demo out tcp dport " + port + " tcp flags & rst == 0 reject with tcp reset",
          "add rule inet nx-demo out tcp sport " + port + " tcp flags & rst == 0 reject with tcp reset"}) {
      if (!Nft(nft, rule)) return false;
      Say("net", "nft %s", rule.c_str());
    }
    const auto cut = Clock::now();
    Say("net", "the TCP link between B and A (B dialled A at 127.0.0.1:%s for both device connections) is cut: "
        "each end fails when its daemon next sends on it", port.c_str());
    return NoticeAndComeBack(nft, cut);
  }

  bool NoticeAndComeBack(const std::string& nft, Clock::time_point cut) {
    // An application on B reads the dongle meanwhile: its transfer is what
    // B's daemon sends into the cut link. It has a connection of its own to
    // B's simulated hardware and ends within the host stack's bound.
    std::string error;
    std::unique_ptr<JsonLineClient> application = JsonLineClient::Connect(b_.HardwareSocket(), &error);
    if (!application) return Failed("the simulated hardware of computer B: " + error);
    Json::Value read;
    read["op"] = "dongle";
    read["id"] = dongleId_;
    Say("B", "an application on B starts a licence check on the dongle");
    std::thread reader([this, &application, read, cut] {
      std::string failure;
      const Json::Value answer = application->Ask(read, options_.bound + kProgramSlack, &failure);
      if (answer["ok"].asBool()) {
        Say("B", "the application's licence check answered %.1f s after the cut: %s", Seconds(Clock::now() - cut),
            answer["verified"].asBool() ? "granted" : "a wrong response");
      } else {
        Say("B", "the application's licence check failed %.1f s after the cut: %s", Seconds(Clock::now() - cut),
            answer.isNull() ? failure.c_str() : answer["error"].asCString());
      }
    });
    const bool noticed = BothNotice(cut);
    reader.join();
    if (!noticed) return false;
    for (Computer* c : {&b_, &a_}) ShowStatus(*c, dongleCid_);

    if (!Nft(nft, "delete table inet nx-demo")) return false;
    const auto restored = Clock::now();
    Say("net", "nft delete table inet nx-demo: the cable is back, %.1f s after the cut", Seconds(restored - cut));
    if (!Hold(false)) return false;
    Json::Value record;
    for (;;) {
      record = Connection(dongleCid_);
      if (record.isNull()) return false;
      if (record["reconnects"].asInt() >= 1 && record["state"].asString() == "shared") break;
      if (Clock::now() - restored >= options_.bound) return Failed("the master did not broker a new link");
      std::this_thread::sleep_for(kRetryStep);
    }
    Say("master", "released: B dialled A again and both daemons took the new link (\"chan_use\" \"reconnect_dev\"); "
        "connection %s is \"%s\" again %.1f s after the cable came back", dongleCid_.c_str(),
        record["state"].asCString(), Seconds(Clock::now() - restored));
    for (Computer* c : {&b_, &a_}) ShowStatus(*c, dongleCid_);

    if (!LicenceCheck(dongleId_)) return false;
    const double outage = Seconds(Clock::now() - cut);
    Json::Value bulk;
    bulk["op"] = "bulk";
    bulk["id"] = loopbackId_;
    bulk["mib"] = 1;
    Json::Value answer;
    if (!Hardware(b_, bulk, answer)) return false;
    Say("B", "a bulk round trip through the loopback device: %s out and back, every byte checked, in %.2f s",
        Bytes(answer["bytes"].asDouble()).c_str(), answer["seconds"].asDouble());
    // No device left B's host stack or came to it meanwhile.
    Json::Value wait;
    wait["op"] = "wait";
    wait["after"] = lastId_;
    wait["timeout_ms"] = 0;
    const Json::Value arrived = b_.hardware->Ask(wait, options_.bound + kProgramSlack, &error);
    if (arrived.isNull()) return Failed("the simulated hardware of computer B: " + error);
    if (arrived["ok"].asBool() || arrived["error"].asString() != "no such device was enumerated in time") {
      return Failed("B's host stack enumerated a device after the cut link: " + Compact(arrived));
    }
    Say("B", "the devices came back through the same virtual devices (dongle %d, loopback device %d; B's host "
        "stack saw no device leave or arrive): the dongle was out of reach for %.1f s, from the cut to the licence "
        "check's answer", dongleId_, loopbackId_, outage);
    return true;
  }

  // Until both daemons asked the master for the dongle connection's new
  // link (their "reconnect_dev" waits there while it holds them).
  bool BothNotice(Clock::time_point cut) {
    std::set<std::string> noticed;
    for (;;) {
      const Json::Value record = Connection(dongleCid_);
      if (record.isNull()) return false;
      for (const Json::Value& nid : record["waiting"]) {
        if (!noticed.insert(nid.asString()).second) continue;
        Say("master", "computer %s asks \"reconnect_dev\" for connection %s, %.1f s after the cut",
            nid.asString() == a_.nid ? "A" : "B", dongleCid_.c_str(), Seconds(Clock::now() - cut));
      }
      if (noticed.count(a_.nid) != 0 && noticed.count(b_.nid) != 0) return true;
      if (Clock::now() - cut >= options_.bound) return Failed("the daemons did not both notice the cut link");
      std::this_thread::sleep_for(kRetryStep);
    }
  }

  void ShowStatus(Computer& c, const std::string& cid) {
    const Json::Value status = ConnectionStatus(c, cid);
    if (!status.isObject()) {
      Say(c.letter.c_str(), "no \"connection_status\" for connection %s", cid.c_str());
      return;
    }
    Say(c.letter.c_str(), "connection_status \"%s\" of connection %s (stats %s)", status["status"].asCString(),
        cid.c_str(), Compact(status["stats"]).c_str());
  }

  bool Hold(bool hold) {
    Json::Value command;
    command["op"] = "hold_reconnections";
    command["hold"] = hold;
    const Json::Value answer = Admin(command);
    if (!answer["ok"].asBool()) return Failed("hold_reconnections: " + answer["error"].asString());
    return true;
  }

  // The master's record of a brokered connection; null after a failure.
  Json::Value Connection(const std::string& cid) {
    Json::Value command;
    command["op"] = "connection";
    command["cid"] = cid;
    const Json::Value answer = Admin(command);
    if (answer.isNull()) return answer;
    if (!answer["ok"].asBool()) {
      Failed("the master's record of connection " + cid + ": " + answer["error"].asString());
      return Json::Value();
    }
    return answer["connection"];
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
    Say("B", "the old virtual dongle left B's host stack and the dongle came back as address %d, %.1f s after it "
        "was pulled out", found["device"]["address"].asInt(), Seconds(Clock::now() - start));
    return LicenceCheck(dongleId_);
  }

  // ---- The end

  // Stops the daemons and the master (SIGTERM, each must exit with 0); on a
  // failure already reported, whatever still runs is killed.
  bool Stop(bool orderly) {
    if (orderly) Step("10. Everything stops");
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

int RunWalkthrough(const WalkthroughOptions& options) {
  Walkthrough walkthrough(options);
  return walkthrough.Run();
}

}  // namespace nexalis::Demo
