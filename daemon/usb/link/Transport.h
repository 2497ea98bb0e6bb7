// nexalis::USB::Transport: the USB side of one device connection between two
// daemons. It carries one redirected device's request packets as parcels over
// the connection's byte stream (an IO::Transport that its owner establishes
// and, after a network failure, replaces), on the sharing side ("server",
// where the physical device is attached) or the using side ("client", where
// a virtual device is presented). Its owner is the device-connection table,
// or the session for a loopback connection; it reports through Delegate.
// The only implementation is NuvoLinkTransport.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <json/value.h>

#include "common/devid/BaseDevice.h"
#include "common/io/Transport.h"

namespace nexalis::USB {

class Transport {
 public:
  using Ptr = std::shared_ptr<Transport>;
  // UTC, microsecond resolution.
  using TimePoint = std::chrono::sys_time<std::chrono::microseconds>;

  // Compression of the parcels this side sends.
  enum Compression : int { kCompressionNone = 0, kCompressionZlib = 1, kCompressionLz4 = 2 };

  // Implemented by the transport's owner. Every call names the connection
  // first. UTLaunched, UTUpdated and UTClosed are queued to the owner's work
  // loop; UTTerminated, UTReconnect and UTDisconnect run on the transport's
  // own loop.
  class Delegate {
   public:
    virtual ~Delegate() = default;
    // The USB side is up: on the sharing side right after launch (status 0);
    // on the using side when the virtual device was created (the driver's
    // status) or could not be (2 or 22).
    virtual void UTLaunched(uint32_t connectionId, bool server, int status) = 0;
    // After every compression change, own or the peer's: {"zip": "zlib" / "lz4" / "no"}.
    virtual void UTUpdated(uint32_t connectionId, const Json::Value& parameters) = 0;
    // The device side is closed: the physical device was released (sharing
    // side) or the virtual device removed (using side).
    virtual void UTClosed(uint32_t connectionId, int status) = 0;
    // The second termination stage has ended; status is always 0.
    virtual void UTTerminated(uint32_t connectionId, bool server, int status) = 0;
    // The network stream failed and a reconnect window opened: obtain a new
    // stream and hand it over with SetIoTransport. False disconnects.
    virtual bool UTReconnect(uint32_t connectionId) = 0;
    // The inactivity limit passed without a received parcel: end the connection.
    virtual void UTDisconnect(uint32_t connectionId) = 0;
  };

  virtual ~Transport() = default;

  // Operations in the order of their virtual slots.

  // Serves a local USB device on this connection (sharing side).
  // inactivitySeconds 0: no limit. multiconn 1: the device is shared by
  // several connections at once, served one at a time.
  virtual bool LaunchUSBServer(const BaseDevice::Ptr& device, int inactivitySeconds, int multiconn) = 0;
  // Presents the remote device locally (using side).
  virtual bool LaunchUSBClient(int inactivitySeconds) = 0;
  // Serial-port counterparts; the USB transport refuses them (false).
  virtual bool LaunchCOMServer(const BaseDevice::Ptr& device, int inactivitySeconds) = 0;
  virtual bool LaunchCOMClient(const std::string& portName, int inactivitySeconds) = 0;
  // Ends the connection's USB side in two stages.
  virtual void Terminate() = 0;
  // Changes the compression of the parcels this side sends and tells the peer.
  virtual void SetCompression(int algorithm) = 0;
  // Serial-port setting; does nothing here.
  virtual void SetComportName(const std::string& name) = 0;
  // Stores the RC4 key and enciphers parcel bodies from now on.
  virtual void SetEncryptionKey(const std::string& key) = 0;
  // Stops numbering parcels; no reconnect window opens from then on.
  virtual void DisableReconnect() = 0;
  // Bytes of the connection, including byte streams already replaced.
  virtual void GetStatistics(uint64_t& received, uint64_t& sent) = 0;
  // Whether a parcel arrived since the previous poll (the flag is cleared),
  // and the inactivity limit in seconds.
  virtual void PollActivity(bool& hadTraffic, uint32_t& inactivitySeconds) = 0;
  // Hands over a new byte stream after a reconnect (key empty: no
  // encryption) and resends the parcels the peer has not acknowledged.
  virtual bool SetIoTransport(const IO::Transport::Ptr& io, const std::string& key) = 0;
  // Parcels are numbered and a failure opens a reconnect window.
  virtual bool IsReconnectEnabled() = 0;
  // A reconnect window is open.
  virtual bool IsReconnecting() = 0;
  // False, outputs untouched, when no window is open; else its start and
  // its length in seconds.
  virtual bool GetReconnectInfo(TimePoint& start, uint64_t& seconds) = 0;
};

}  // namespace nexalis::USB
