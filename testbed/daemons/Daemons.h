// A fixture for tests that run the real system: the test master server and
// one or two daemon processes of one account, as the demo runs them but on
// this machine's loopback (no network namespace of its own):
//
//   nx-master-server --broker (127.0.0.1, ports chosen by the system)
//      ^ TLS                          ^ TLS
//   daemon a (root a)  <-- peer link, 127.0.0.1 -->  daemon b (root b)
//   simulated bus (TARVELON_SIMHW)                   simulated bus
//      ^ control endpoint 127.0.0.1:guiPort             ^ control endpoint
//
// Start makes a temporary folder, starts the master, adds the account,
// provisions each computer's system root with nx-provision (a logged-in
// user, loopback endpoints on free ports), starts the daemon programs with
// their simulated hardware, and returns once each daemon's control endpoint
// introduces its node ("node_info" with its node id) to a raw control client
// and the master has every node online. Every wait is bounded; polls of a
// daemon's or the master's state go in short steps. Stop ends the daemons
// and the master with SIGTERM and checks that each exits with status 0; the
// destructor kills and reaps whatever still runs and removes the folder.
//
// Without identities (Options::identities false) each computer is
// provisioned as one still to be logged in: Start returns once each daemon
// asks a control client for a login ("request_login"); a test logs each in
// (through the control library and an account web service double issuing
// certificates from the master's authority, AuthorityCertificate and
// AuthorityKey) and then calls AwaitLogin, which learns the node id.
//
// The programs are the ones built in this tree (compiled in by CMake); a
// tree without the daemon program has none (DaemonBuilt false). Not
// thread-safe: one caller at a time, on the thread that started it (the
// children end when that thread ends).
#pragma once

#include <sys/types.h>

#include <json/value.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace nexalis::testbed {

class Child;
class JsonLineClient;
class RawControlClient;

class Daemons {
 public:
  static constexpr size_t kMaxComputers = 2;
  // The simulated devices' vendor and product ids (testbed/usbsim).
  static constexpr int kSimVendor = 0x1209;
  static constexpr int kDongleProduct = 0x0001;
  static constexpr int kLoopbackProduct = 0x0002;

  struct Options {
    size_t computers = 2;  // 1 or 2, of one account
    // The bound of every single wait (a daemon's start-up, a program's run,
    // the stop); a start takes seconds, several times that on a busy machine.
    std::chrono::milliseconds bound{60000};
    // "wait_device_timeout": how long a daemon keeps a device that left its
    // bus listed, waiting for it to come back (1 to 600 s).
    int waitDeviceSeconds = 1;
    // "auto_reconnect_backoff_ms": the first wait of automatic reconnection
    // after a link that failed (100 to 600000 ms; the longest wait is six
    // times it); 0 leaves the daemon's default (10 s, up to 60 s).
    int reconnectBackoffMs = 0;
    // The daemon program; empty: the one built in this tree.
    std::string daemonProgram;
    // Whether each computer gets its node and identity from the master at
    // once; false: none, its daemon asks for a login.
    bool identities = true;
    // Computers of macOS 11 whose remote devices the kernel extensions serve
    // (nx-provision --kernel-extensions): they run the kernel-extension
    // program `tarvelond` (unless daemonProgram names another), which has
    // no simulated hardware, so Plug, Unplug and Hardware fail there.
    bool kernelExtensions = false;
    // Further computers of the account, filed at the master before the
    // daemons start and never online ("node-<n>"): an account of many
    // computers, whose node lists every control client gets.
    size_t accountNodes = 0;
  };

  struct Computer {
    std::string hostName;  // also its node name
    std::string hardwareUuid;
    std::string consoleUser;
    std::string nid;  // the node id the master gave it (empty until logged in without identities)
    std::filesystem::path root;  // its TARVELON_ROOT
    // Its local control endpoint ("gui_host" 127.0.0.1, "gui_port") as the
    // daemon opened it, its RDP-channel port and its peer port.
    int guiPort = 0;
    int rdpPort = 0;
    int p2pPort = 0;

    std::string HardwareSocket() const { return (root / "simhw.sock").string(); }
    // The daemon's standard output and error.
    std::string OutputFile() const { return (root / "daemon.out").string(); }
  };

  // Whether this tree built the daemon program (else Start fails without
  // Options::daemonProgram), and the kernel-extension program.
  static bool DaemonBuilt();
  static bool KernelExtensionDaemonBuilt();

  // Everything started and ready; null with the reason (the daemons' last
  // output lines included) when a step failed, after everything started was
  // ended.
  static std::unique_ptr<Daemons> Start(const Options& options, std::string* error);
  ~Daemons();
  Daemons(const Daemons&) = delete;
  Daemons& operator=(const Daemons&) = delete;

  size_t Count() const { return computers_.size(); }
  const Computer& At(size_t index) const { return computers_.at(index).spec; }
  const std::string& Email() const { return email_; }
  const std::string& AccountUid() const { return uid_; }
  const std::filesystem::path& Top() const { return top_; }
  std::chrono::milliseconds Bound() const { return options_.bound; }
  // The test master server's authority (PEM files), which an account web
  // service double issues node certificates from.
  std::filesystem::path AuthorityCertificate() const { return top_ / "ca.pem"; }
  std::filesystem::path AuthorityKey() const { return top_ / "ca.key"; }

  // Once a computer started without identity was logged in: waits until its
  // daemon introduces its node to a control client (its nid then known),
  // listens on its peer port and is online at the master, and has the
  // broker dial it at that port. False with the reason; true at once for a
  // computer already known.
  bool AwaitLogin(size_t index, std::string* error);

  // The environment a process on that computer runs with (TARVELON_ROOT and
  // HOME), to be set over a child's own; its settings domain needs the
  // daemon's endpoint too (ScopedDaemonEndpoint, or ProvisionClient for a
  // program of its own).
  std::map<std::string, std::string> ProcessEnvironment(size_t index) const;

  // Writes into the computer's root the settings a client program there
  // reads in its settings domain (nx-provision --client): the daemon's
  // control endpoint as it opened it, the account web service at
  // webHost:webPort, and the master's authority (AuthorityCertificate) as
  // the root CA, which a web service double's certificate chains to. False
  // with the reason.
  bool ProvisionClient(size_t index, const std::string& domain, const std::string& webHost, int webPort,
                       std::string* error);

  // A command to the master's admin socket; the answer, or null with the
  // reason.
  Json::Value Admin(const Json::Value& command, std::string* error);
  // A command to the computer's simulated hardware (SimHardware.h); the
  // answer when it says "ok", else null with the reason.
  Json::Value Hardware(size_t index, const Json::Value& command, std::string* error);
  // A new simulated device ("dongle" or "loopback") on the computer's bus
  // port; Unplug takes it out again.
  bool Plug(size_t index, int port, const std::string& device, std::string* error);
  bool Unplug(size_t index, int port, std::string* error);
  // Plugs a simulated dongle into the computer's bus port, waits until its
  // daemon lists it and shares it with the account (online, one connection
  // at a time): its device id, or "" with the reason.
  std::string PlugAndShareDongle(size_t index, int port, std::string* error);
  // The simulated dongle's id in a daemon's "devs" (the answer of
  // "get_local_list_dev"); "" when it is not listed.
  static std::string DongleOf(const Json::Value& list);

  // Ends the daemons (the last one first) and the master with SIGTERM; true
  // when each exited with status 0 within the bound, else false with the
  // reasons. What did not end is killed.
  bool Stop(std::string* error);
  // The last lines of each daemon's output, for failure messages.
  std::string OutputTails() const;
  // Every line of the computer's daemon log and of its backups, the oldest
  // first.
  std::vector<std::string> LogLines(size_t index) const;
  // The computer's daemon process while it runs; -1 when it does not.
  pid_t DaemonPid(size_t index) const;

 private:
  struct Running {
    Computer spec;
    std::unique_ptr<Child> daemon;
    std::unique_ptr<JsonLineClient> hardware;
  };

  explicit Daemons(const Options& options);
  bool StartMaster(std::string& error);
  bool Provision(Running& computer, std::string& error);
  bool StartDaemon(Running& computer, std::string& error);
  int ReadyPort(Running& computer, std::string& last);
  enum class Look { kDone, kAgain, kFailed };
  // One look through a control client connected to port, within the time
  // left; `last` says why not yet, `error` why it failed for good.
  using ClientLook = std::function<Look(RawControlClient& client, int port, std::chrono::milliseconds remaining,
                                        std::string& last, std::string& error)>;
  bool WaitControlClient(Running& computer, const char* waited_for, const ClientLook& look, std::string& error);
  bool WaitIntroduced(Running& computer, std::string& error);
  bool WaitAsked(Running& computer, std::string& error);
  bool WaitOnline(const std::vector<Running*>& computers, std::string& error);
  bool Ended(const Running& computer, std::string& error) const;

  const Options options_;
  std::filesystem::path top_;
  std::string admin_;
  int masterPort_ = 0;
  int masterPortAlt_ = 0;
  std::string email_;
  std::string uid_;
  std::unique_ptr<Child> master_;
  std::vector<Running> computers_;
};

// Points this process's settings store at one daemon of the fixture for its
// lifetime, as a process of that computer finds its daemon: TARVELON_ROOT
// names the computer's root and HOME its console user's home there (as in
// Daemons::ProcessEnvironment), and "gui_host" and "gui_port" hold the
// daemon's control endpoint for any user or for the current user only, in
// a settings domain: this process's own (nexalis::Settings::Global), or the
// one named, for a program started meanwhile with that environment. The
// process's cached machine facts and user records are forgotten on the way
// in and out; both variables get their values (or their absence) back at
// the end. Make and end it while no other thread of the process reads the
// environment.
class ScopedDaemonEndpoint {
 public:
  enum class Scope { kAnyUser, kCurrentUser };

  ScopedDaemonEndpoint(const Daemons::Computer& computer, Scope scope, const std::string& domain = std::string());
  ~ScopedDaemonEndpoint();
  ScopedDaemonEndpoint(const ScopedDaemonEndpoint&) = delete;
  ScopedDaemonEndpoint& operator=(const ScopedDaemonEndpoint&) = delete;

  // Empty when both settings were written and read back.
  const std::string& Error() const { return error_; }

 private:
  std::optional<std::string> root_;
  std::optional<std::string> home_;
  std::string error_;
};

}  // namespace nexalis::testbed
