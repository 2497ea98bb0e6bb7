// The far end of a remote-desktop channel between two computers: in the
// system, the remote-desktop client's channel plug-in on one computer and
// the channel application on the other each hold a link to their daemon's
// RDP endpoint and carry its frames across the remote-desktop session. This
// double joins the far sides of two daemons' RDP links inside one process:
// every frame one daemon sends reaches the other unchanged (hellos, JSON,
// IRP data), except that an IRP frame without data (the sender closed that
// channel) reaches the other side as a close notice of the channel.
//
// Frames (common/rdp/Frame.h): u8 type, u32 payload length (little-endian),
// payload; IRP payload: u32 channel, then the channel's bytes; close notice
// payload: u32 channel.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "common/io/Socket.h"
#include "common/io/Transport.h"
#include "common/rdp/Connection.h"

namespace nexalis::testbed {

class RdpChannelEnd {
 public:
  // One daemon's RDP link over loopback TCP: the daemon's side as a
  // transport (for its RDP::Connection) and the far side the channel end
  // reads and writes.
  struct Link {
    IO::Transport::Ptr daemonSide;
    IO::Socket::Ptr farSide;
  };
  static bool MakeLink(Link& link);

  // Joins two far sides; frames flow at once, each direction on a thread of
  // its own.
  static std::unique_ptr<RdpChannelEnd> Join(IO::Socket::Ptr a, IO::Socket::Ptr b);
  // Closes both far sides and ends the threads.
  ~RdpChannelEnd();
  RdpChannelEnd(const RdpChannelEnd&) = delete;
  RdpChannelEnd& operator=(const RdpChannelEnd&) = delete;

  // Ends the remote-desktop session now: both daemons see their RDP links
  // close.
  void Cut();
  uint64_t Frames() const { return frames_; }
  uint64_t IrpBytes() const { return irpBytes_; }

 private:
  RdpChannelEnd(IO::Socket::Ptr a, IO::Socket::Ptr b);
  void Forward(const IO::Socket::Ptr& from, const IO::Socket::Ptr& to, std::mutex& toMutex);
  static bool WriteAll(const IO::Socket::Ptr& socket, const std::vector<uint8_t>& bytes);

  IO::Socket::Ptr a_;
  IO::Socket::Ptr b_;
  std::mutex aMutex_;  // writes to a_
  std::mutex bMutex_;  // writes to b_
  std::atomic<bool> stopping_{false};
  std::atomic<uint64_t> frames_{0};
  std::atomic<uint64_t> irpBytes_{0};
  std::thread aToB_;
  std::thread bToA_;
};

// Two daemons' RDP connections joined by one channel end, launched with
// handlers that do nothing (the tests drive the IRP channels).
struct RdpSession {
  RDP::Connection::Ptr first;
  RDP::Connection::Ptr second;
  std::unique_ptr<RdpChannelEnd> end;
  // False when a link could not be made.
  bool Open();
  // Shuts both connections down and ends the channel end.
  void Close();
  ~RdpSession() { Close(); }
};

}  // namespace nexalis::testbed
