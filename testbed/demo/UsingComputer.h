// Computer B of the demo, the using side: the driver bridge with its
// user-space virtual host controllers, the simulated operating system's USB
// stack in front of them, and one client parcel transport per attached
// device connection, dialled to computer A over loopback TCP. A link that
// fails is dialled again (after a chosen outage) and handed to the
// transport inside its reconnect window, as the device-connection table
// does after a reconnect.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/core/WorkLoop.h"
#include "common/io/Transport.h"
#include "daemon/usb/link/NuvoLinkTransport.h"
#include "testbed/hoststack/HostStack.h"

namespace nexalis::Demo {

// One device connection of B.
class Link : public USB::Transport::Delegate {
 public:
  Link(uint32_t id, int compression, std::string key) : id_(id), compression_(compression), key_(std::move(key)) {}

  uint32_t Id() const { return id_; }
  int Compression() const { return compression_; }
  const std::string& Key() const { return key_; }

  USB::NuvoLinkTransport::Ptr transport;
  hoststack::HostDevice::Ptr device;
  uint16_t port = 0;  // A's listener

  // The next reconnect dials after this long (the network is down meanwhile).
  std::atomic<int> outageMs{0};
  // A failed link is dialled again; off once the connection is to end.
  std::atomic<bool> redial{true};

  // USB::Transport::Delegate.
  void UTLaunched(uint32_t, bool, int status) override;
  void UTUpdated(uint32_t, const Json::Value&) override {}
  void UTClosed(uint32_t, int) override {}
  void UTTerminated(uint32_t, bool, int) override;
  bool UTReconnect(uint32_t) override;
  void UTDisconnect(uint32_t) override {}

  // Waits for the n-th launch report; its status.
  bool WaitLaunched(size_t count, std::chrono::milliseconds bound, int& status);
  bool WaitTerminated(std::chrono::milliseconds bound);
  // Waits until `count` links were handed over after failures.
  bool WaitRelinked(int count, std::chrono::milliseconds bound);
  int Relinked();

 private:
  friend class UsingComputer;
  void Redial();

  const uint32_t id_;
  const int compression_;
  const std::string key_;
  Core::WorkLoop::Ptr dialer_;
  std::mutex mutex_;
  IO::Transport::Ptr io_;  // the current stream
  std::condition_variable changed_;
  std::vector<int> launched_;
  bool terminated_ = false;
  int relinked_ = 0;
};

class UsingComputer {
 public:
  explicit UsingComputer(std::chrono::milliseconds bound) : bound_(bound) {}
  ~UsingComputer();

  // Starts the driver bridge and the host stack; true once both controller
  // interfaces are up.
  bool Start();
  // Lets every device go, ends the connections still running, stops the bridge.
  void Stop();

  // Dials A, starts the client transport and waits until the host stack has
  // enumerated and configured the device. Null on failure, with the reason
  // in *why.
  hoststack::HostDevice::Ptr Attach(Link& link, std::string* why);
  // Fails the link's current stream as a broken network would.
  static void Cut(Link& link);
  // Ends the connection's USB side (the virtual device goes) and waits.
  bool End(Link& link);

  hoststack::HostStack::Ptr stack;

 private:
  const std::chrono::milliseconds bound_;
  Core::WorkLoop::Ptr owner_ = Core::WorkLoop::Create("demo:B");
  Core::WorkLoop::Ptr dialer_ = Core::WorkLoop::Create("demo:B:dialer");
  std::vector<Link*> links_;
  bool started_ = false;
};

// A stream to 127.0.0.1:port; null when the connection fails.
IO::Transport::Ptr DialLoopback(uint16_t port);

}  // namespace nexalis::Demo
