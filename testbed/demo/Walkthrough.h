// The demo's walk-through of the real system on one machine:
//
//   nx-master-server --broker (127.0.0.1, admin socket)
//      ^ TLS                          ^ TLS
//   daemon A (root A)  <-- peer link, 127.0.0.1 -->  daemon B (root B)
//   simulated bus: dongle, bulk loopback         host stack on B's virtual
//   (TARVELON_SIMHW socket of A)                 controllers (B's socket)
//      ^ control (nx-control)                       ^ control (nx-control)
//
// It starts the test master server and the account web service double
// beside it (nx-web-server, on the master's authority), provisions both
// computers' roots without identity (nx-provision --no-identity), starts the
// two daemon processes with their simulated hardware, logs each computer in
// through the control library when its daemon asks (nx-login: the library
// adds the computer at the web service and hands the daemon its
// certificate, with which it logs in to the master), plugs a dongle and a bulk loopback device into A, has B's daemon
// connect them through a raw control client ("connect_remote_dev"), shows
// them enumerated by B's host stack and used (the dongle's licence check,
// bulk throughput with the connection's parameters), cuts the TCP link
// between B and A with an nftables rule (in a network namespace of its own
// only) and shows both daemons notice and the devices come back once the
// rule is gone, pulls the dongle out on A and plugs it in again (B's host
// stack sees it leave and come back), and stops everything, checking each
// exit status. Every step checks its outcome and every wait is bounded.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>

namespace nexalis::Demo {

// The compression word of "connect_remote_dev" ("lz4", "zlib", "no") for the
// setting a user picks ("bestspeed", "bestsize", "no"; the words themselves
// are taken too); empty for any other text.
std::string ZipWord(const std::string& setting);

struct WalkthroughOptions {
  // The programs.
  std::string daemon;
  std::string master;
  std::string provision;
  std::string control;
  std::string webServer;
  std::string login;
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

// 0 when every step succeeded; otherwise 1 after a "FAILED: " line. Every
// process it started has ended when it returns.
int RunWalkthrough(const WalkthroughOptions& options);

}  // namespace nexalis::Demo
