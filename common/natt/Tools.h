// UDP helpers of NAT traversal: a UDP socket bound to a local address, and
// one exchange with the external-address probe server, which tells from
// which IPv4 address and port the outside world sees a local socket.
//
// Probe request, one UDP datagram of 8 bytes:
//   0  1  0x08
//   1  1  0xE1
//   2  2  local UDP port of the probing socket, little-endian
//   4  4  zero
// Probe reply, one datagram; its first 8 bytes are read, shorter is no reply:
//   0  2  not examined
//   2  2  source port the server saw, little-endian
//   4  4  source IPv4 address the server saw, network byte order
//
// Callers: the session (through LocalInterfaceState) and the UDP hole
// puncher.
#pragma once

#include <boost/asio/ip/address_v4.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

namespace nexalis::Net::NATT {

using SOCKET = int;
using boost::asio::ip::address_v4;

// Where the probe goes. The server sits at a fixed host of the deployment
// (the master server's own host); the settings below move it, for a test
// double or another deployment.
inline constexpr const char* kProbeHostSetting = "natt_probe_host";
inline constexpr const char* kProbePortSetting = "natt_probe_port";
inline constexpr const char* kDefaultProbeHost = "master.tarvelon.net";
inline constexpr const char* kDefaultProbePort = "5002";
inline constexpr int kProbeTimeout = 1000;  // ms to wait for the reply
// Within that wait the request goes out again this often while no reply
// came, so that one lost datagram (the request or the reply) does not fail
// the probe.
inline constexpr int kProbeResend = 250;  // ms

constexpr size_t kProbeBytes = 8;              // request and reply
constexpr uint8_t kProbeMagic[2] = {0x08, 0xE1};

// Random ports of CreateBoundUDPSocket: kFirstRandomPort .. + kRandomPorts - 1.
constexpr unsigned short kFirstRandomPort = 20000;
constexpr int kRandomPorts = 30000;
// Bind attempts on taken ports before giving up.
constexpr int kMaxBindAttempts = 1000;

struct ProbeOptions {
  std::string host;  // empty: the setting, else kDefaultProbeHost
  std::string port;  // empty: the setting, else kDefaultProbePort
  int timeout_ms = kProbeTimeout;
  int resend_ms = kProbeResend;  // 0 or at least timeout_ms: one request

  // These options with empty host and port filled in from the settings.
  ProbeOptions Resolved() const;
};

namespace Tools {

// A UDP socket bound to local and port (0: a random port from 20000 to
// 49999); a taken port is replaced by a random one. A port counts as taken
// also while another socket this function bound holds it on any address
// (see KeepPortTaken). True with sock and the bound port; after a failure
// sock is closed and must not be used.
bool CreateBoundUDPSocket(const address_v4& local, SOCKET& sock, unsigned short& port);
// The port of the UDP socket at fd stays taken for CreateBoundUDPSocket while
// this descriptor is open: for a copy of such a socket under another number
// (the channel UDT reads).
void KeepPortTaken(int fd);

// One probe from a new socket on a random port of local: true when the
// server answered within the time limit, with the external address it saw
// and whether it saw the local port unchanged; the request is sent again
// every resend interval while no reply came (a reply to any of them counts);
// a request the system refused to send for a passing reason (the local
// firewall dropped it, no buffer room) counts as lost on the way, not as a
// failure.
// Only a reply from the server's own address and port counts. external is 0
// and same_port false unless it succeeds.
bool PollEIPD(const address_v4& local, address_v4& external, bool& same_port);
bool PollEIPD(const address_v4& local, address_v4& external, bool& same_port, const ProbeOptions& options);

// The 8 bytes of a request from the local port.
void MakeProbeRequest(unsigned short localPort, uint8_t out[kProbeBytes]);
// Reads a reply; false when shorter than 8 bytes. address in network order.
bool ParseProbeReply(const uint8_t* data, size_t length, unsigned short& port, uint32_t& address);

}  // namespace Tools

}  // namespace nexalis::Net::NATT
