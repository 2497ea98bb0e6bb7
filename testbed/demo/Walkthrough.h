// The demo's walk-through of the real system on one machine:
//
//   nx-master-server --broker (127.0.0.1, admin socket)
//      ^ TLS                          ^ TLS
//   daemon A (root A)  <-- peer link, 127.0.0.1 -->  daemon B (root B)
//   simulated bus: dongle, bulk loopback         host stack on B's virtual
//   (TARVELON_SIMHW socket of A)                 controllers (B's socket)
//      ^ nxcli (control library)                     ^ nxcli (control library)
//
// It starts the test master server and the account web service double
// beside it (nx-web-server, on the master's authority), provisions both
// computers' roots without identity (nx-provision --no-identity) and writes
// nxcli's settings on each (nx-provision --client: the computer's daemon,
// the web service and its authority), starts the two daemon processes with
// their simulated hardware, and drives the computers with nxcli, the
// command-line tool over the control library: it logs each computer in
// when its daemon asks (nxcli login, the password on its standard input:
// the library adds the computer at the web service and hands the daemon its
// certificate, with which it logs in to the master), lists A's devices
// (nxcli show-local) after a dongle and a bulk loopback device are plugged
// into A and shares them (nxcli unlock-device), lists them on B (nxcli
// show-remote) and connects them (nxcli connect-device), shows them
// enumerated by B's host stack and used (the dongle's licence check, bulk
// throughput with the connection's parameters), cuts every path between A
// and B with nftables rules (in a network namespace of its own only) and
// shows the devices leave, B's daemon ask the master for them again a few
// times with growing waits, and the devices come back by themselves once
// the rules are gone, pulls the dongle out on A and plugs it in again (B's host stack
// sees it leave and come back), disconnects both devices (nxcli
// disconnect-device) and stops everything, checking each exit status. A
// raw control client (nx-control) only watches the daemons' reports of a
// connection. Every step checks its outcome and every wait is bounded.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace nexalis::Demo {

// The compression word of "connect_remote_dev" ("lz4", "zlib", "no") for the
// setting a user picks ("bestspeed", "bestsize", "no"; the words themselves
// are taken too); empty for any other text.
std::string ZipWord(const std::string& setting);
// The same setting as nxcli's --compression takes it ("bestspeed",
// "bestsize", "no"); empty for any other text.
std::string CliCompression(const std::string& setting);

struct WalkthroughOptions {
  // The programs.
  std::string daemon;
  std::string master;
  std::string provision;
  std::string control;  // nx-control, which watches the daemons' connection reports
  std::string webServer;
  std::string cli;  // nxcli
  // nxcli's settings domain, where nx-provision --client writes its settings.
  std::string cliDomain;
  // The temporary folder everything goes in (made by the caller).
  std::filesystem::path top;
  size_t bulkMiB = 32;  // payload of the bulk transfer, each way
  // The connections' compression setting; the control library's default.
  std::string compression = "bestspeed";
  // Bound of every single wait (a step that takes longer fails).
  std::chrono::milliseconds bound{30000};
  // How long the dongle stays out on A (within "wait_device_timeout").
  std::chrono::milliseconds outage{500};
  // The demo runs in a network namespace of its own: the link between the
  // computers may be cut there with an nftables rule.
  bool ownNetwork = false;
};

// The files the daemons wrote in the temporary folder `top` (each
// computer's standard output and error, daemon.out, and its log,
// Library/Logs/Tarvelon/daemon.log) that exist, relative to `top`, A's
// first: what a person reads after a failure.
std::vector<std::filesystem::path> DaemonFiles(const std::filesystem::path& top);

// 0 when every step succeeded; otherwise 1 after a "FAILED: " line. Every
// process it started has ended when it returns.
int RunWalkthrough(const WalkthroughOptions& options);

}  // namespace nexalis::Demo
