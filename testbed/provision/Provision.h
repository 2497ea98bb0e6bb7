// Prepares a simulated computer's system root for a daemon of the demo: a
// stored, logged-in user whose daemon logs in to the test master server on
// this machine at once, and keeps all its traffic on loopback.
//
// What goes into the root (TARVELON_ROOT of the calling process):
//   etc/tarvelon-facts.json    host name, hardware UUID, console user and
//                              system version of the computer
//   the test authority's certificate, in the daemon's data folder, named by
//   the setting "root_ca_file" (the daemon's built-in root CA)
//   settings: the master server ("server_host", "server_port",
//   "server_port_alt"), the local endpoints ("gui_host", "gui_port",
//   "rdp_port"), the external-address probe and the puncher's decoy on
//   loopback, no gateway search ("upnp_flags" 0), "wait_device_timeout",
//   and when asked "auto_reconnect_backoff_ms" (a shorter back-off of
//   automatic reconnection after links that failed)
//   the user store: the console user's record with the account's e-mail,
//   the node identity (certificate chain and key) and the peer port; or,
//   for a computer still to be logged in, the record without identity, so
//   that its daemon asks its control client for a login ("request_login")
//   and keeps the peer port once the identity arrives
//
// The identity is a secret: it is written to the store and never printed.
//
// A client program of the computer (the command-line tool) reads its own
// settings domain: ProvisionClient writes there where the computer's daemon
// and the account web service are, and the authority the service's
// certificate chains to, as deployment configuration would.
#pragma once

#include <string>

namespace nexalis::testbed {

struct ComputerSpec {
  // Facts.
  std::string hostName;
  std::string hardwareUuid;  // also the hardware id the identity names
  std::string consoleUser = "demo";
  std::string systemVersion = "13.4.0";
  // A computer before macOS 12 whose remote devices the kernel extensions
  // serve: the extension bundles and the kernel file go into its root too
  // (KernelExtensions.h), and its system version is kKernelExtensionsVersion.
  bool kernelExtensions = false;
  // The test master server.
  std::string masterHost = "localhost";  // the name its certificate carries
  int masterPort = 0;
  int masterPortAlt = 0;
  std::string authorityPem;  // the test authority's certificate
  // Local endpoints and the peer port (loopback ports chosen free).
  int guiPort = 0;
  int rdpPort = 0;
  int p2pPort = 0;
  int waitDeviceSeconds = 3;
  // "auto_reconnect_backoff_ms"; 0: not written (the daemon's default).
  int reconnectBackoffMs = 0;
  // The account and the node's identity; without one (withIdentity false,
  // identity empty) the computer waits for a login.
  std::string email;
  std::string identity;
  bool withIdentity = true;
};

// Where the authority's certificate goes, as an absolute path of the system
// (the root prefixes it).
inline constexpr const char* kAuthorityPath = "/Library/Application Support/Tarvelon/test-root-ca.pem";
inline constexpr const char* kFactsPath = "/etc/tarvelon-facts.json";
inline constexpr const char* kKernelExtensionsVersion = "11.7.10";

// Writes the facts, the authority file, the settings and the user record
// into the current system root; false with the reason when a part could not
// be written (what was written stays).
bool ProvisionRoot(const ComputerSpec& spec, std::string* error);

struct ClientSpec {
  // The program's settings domain (its "GlobalSettingsDomain").
  std::string domain;
  // The daemon's control endpoint on 127.0.0.1 ("gui_host", "gui_port").
  int guiPort = 0;
  // The account web service ("server_host", "https_port"): an address or a
  // name its certificate carries.
  std::string webHost = "127.0.0.1";
  int webPort = 0;
  // The authority the service's certificate chains to: written to
  // kAuthorityPath and named by "root_ca_file".
  std::string authorityPem;
};

// Writes the client's settings, in the any-user scope of its domain, and
// the authority file into the current system root; false with the reason
// when a part could not be written or read back.
bool ProvisionClient(const ClientSpec& spec, std::string* error);

}  // namespace nexalis::testbed
