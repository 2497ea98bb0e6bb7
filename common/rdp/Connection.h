// One RDP channel link: several IRP channels (one device connection's bytes
// each), JSON text and small commands multiplexed over one transport (the
// TLS link of the RDP endpoint). A reader thread of its own unframes what
// arrives (common/rdp/Frame.h) and hands it to the channel observers, the
// JSON observers or the command callback; senders write whole frames under
// one lock, so frames of different channels never interleave.
//
// Users: the daemon makes and launches it for a client of the RDP endpoint;
// the session core answers hellos and sends JSON; device connections open
// an RdpIRPSocket per channel.
#pragma once

#include "common/io/Transport.h"
#include "common/rdp/DataObserver.h"
#include "common/rdp/RdpHello.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace nexalis::RDP {

class Connection {
 public:
  using Ptr = std::shared_ptr<Connection>;
  // (frame type, payload) of a frame of a type the channel does not handle.
  using OnCommand = std::function<void(uint8_t type, const std::vector<uint8_t>& payload)>;
  // The link ended: 54. Called at most once.
  using OnClose = std::function<void(int error)>;

  // A connection that is not yet active; nothing is read before Launch.
  static Ptr Create(IO::Transport::Ptr transport, int sessionId, const std::string& userName, bool flag);

  // Stores the handlers and starts the reader; a second Launch while the
  // link is up only replaces the handlers. False, keeping no handler, once
  // the link has ended.
  virtual bool Launch(OnCommand onCommand, OnClose onClose) = 0;
  // Closes every channel with 54, shuts the transport down, ends the reader
  // and calls OnClose(54) once. One side ends the link: the first Shutdown
  // of an active connection (OnClose then runs on its thread), or the reader
  // when the link broke first (the observers' OnClose and OnClose on the
  // reader thread). Once Shutdown has begun no callback starts on the
  // reader, and a Shutdown on another thread waits until the link is down,
  // but never for a callback running on the reader (OnCommand, an
  // observer's OnData or OnClose, OnClose): such a callback finishes after
  // Shutdown returns, so it must hold what it uses. An owner may thus hold
  // a lock across Shutdown that its callbacks take (a recursive one when
  // OnClose takes it, since OnClose may run inside Shutdown).
  virtual void Shutdown() = 0;

  // Observers are held weakly: one that is destroyed is never called again.
  // Adding is ignored while the connection is not active.
  virtual void AddObserver(uint32_t channel, std::weak_ptr<DataObserver> observer) = 0;
  virtual void RemoveObserver(uint32_t channel) = 0;
  virtual bool HasObserver(uint32_t channel) = 0;
  virtual void AddJsonObserver(std::weak_ptr<DataObserver> observer) = 0;
  virtual void RemoveJsonObserver(const DataObserver* observer) = 0;
  virtual bool HasJsonObserver(const DataObserver* observer) = 0;

  // True when the whole frame was written.
  virtual bool SendHello(const protocolv3::daemon::Rdp::RdpHello& hello) = 0;
  virtual bool SendHelloAck(const protocolv3::daemon::Rdp::RdpHelloAck& ack) = 0;
  virtual bool SendIrp(uint32_t channel, const void* data, size_t length) = 0;
  virtual bool SendJson(const char* text, size_t length) = 0;
  // An IRP frame without data: this side closed the channel.
  virtual bool SendDisconnect(uint32_t channel) = 0;

  virtual void SetPeerId(int peerId) = 0;
  virtual int GetPeerId() = 0;
  virtual int GetSessionId() = 0;
  virtual std::string GetUserName() = 0;
  virtual bool GetFlag() = 0;

  virtual ~Connection() = default;
};

}  // namespace nexalis::RDP
