// Opens a direct UDP path between two daemons that both sit behind NATs.
// Each side binds a UDP socket on a local address whose NAT keeps source
// ports, tells the master server its external address and the bound port,
// and, once it knows the peer's, sends datagrams to the peer until one comes
// back from it. The connected socket then carries UDT
// (common/udt/UDTTransport.h).
//
// Datagrams, all 4 bytes, from the puncher's socket:
//   decoy   to the decoy address, port 30000 (+ attempt)   four zero bytes
//   knock   to the peer                                    four zero bytes
//   answer  to the peer, after its datagram arrived        the start of what it sent
//
// Each attempt sends the decoy and the knock, waits, then listens for the
// peer's datagram; datagrams from any other address or port met meanwhile
// are skipped, so a stranger sending first cannot use up the attempts.
// Datagrams get lost, and the side that hears first stops knocking for
// good once it has handed its socket over: so while an attempt lasts, the
// knock goes out again every resend interval, and once the peer's datagram
// came the answer goes out at once and then every resend interval, at least
// kAnswers times, so that the peer hears one of them before this side
// moves on.
//
// The peer connector of the device connections makes one per UDP channel:
// Create for the chosen local address, Bind and announce the endpoint,
// Launch with the peer's endpoint, and run UDT over the socket the
// completion hands over.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "common/natt/Tools.h"

namespace nexalis::Net::NATT {

// The decoy: an address outside every NAT that the first datagram of each
// attempt goes to, so that the NAT opens its mapping before the peer's knock
// can arrive. Nothing needs to answer there; the default lies in a range
// that is never assigned to a host (RFC 5737), and the setting moves it.
inline constexpr const char* kDecoySetting = "natt_decoy_ip";
inline constexpr const char* kDefaultDecoy = "203.0.113.1";
constexpr unsigned short kDecoyPort = 30000;

constexpr size_t kPunchBytes = 4;  // every datagram of the puncher

class UDPHolePuncher {
 public:
  using Ptr = std::shared_ptr<UDPHolePuncher>;
  // (socket, peer text "[host]:port"): on success the punched socket, which
  // then belongs to the callee; on failure -1. Called once per Launch, on the
  // puncher's thread.
  using Completion = std::function<void(int socket, std::string peer)>;

  static constexpr int kAttempts = 3;
  static constexpr int kWaitMs = 1000;     // after the knock, before listening
  static constexpr int kTimeoutMs = 500;   // socket receive and send time-outs
  static constexpr int kResendMs = 100;    // between two knocks, or two answers, of an attempt
  static constexpr int kAnswers = 3;       // answers at least, once the peer was heard

  struct Options {
    ProbeOptions probe;
    std::string decoy;  // dotted IPv4; empty: the setting, else kDefaultDecoy
    int attempts = kAttempts;
    int wait_ms = kWaitMs;
    int timeout_ms = kTimeoutMs;
    int resend_ms = kResendMs;  // 0: one knock and one answer per attempt
    int answers = kAnswers;
  };

  // Probes the external address of local; null when the probe server did
  // not answer or the NAT did not keep the port. port 0: random at Bind.
  static Ptr Create(const address_v4& local, unsigned short port);
  static Ptr Create(const address_v4& local, unsigned short port, const Options& options);

  virtual ~UDPHolePuncher() = default;
  UDPHolePuncher() = default;
  UDPHolePuncher(const UDPHolePuncher&) = delete;
  UDPHolePuncher& operator=(const UDPHolePuncher&) = delete;

  // Binds the socket (closing one held before); true with the external
  // address and the bound port to announce.
  virtual bool Bind(address_v4& external, unsigned short& port) = 0;
  // Punches towards host (dotted IPv4) and port (decimal) on a thread of its
  // own and returns once that thread runs.
  virtual void Launch(const std::string& host, const std::string& port, Completion completion) = 0;
  // Stops the punching (the completion then reports failure before Shutdown
  // returns) and closes the socket.
  virtual void Shutdown() = 0;
  // Waits for the punching thread; returns at once on that thread itself.
  virtual void Join() = 0;
};

}  // namespace nexalis::Net::NATT
