/*
 * Plays computer A: it plugs two simulated USB devices into a simulated bus and serves them to B
 * over loopback TCP, as orders on a control channel tell it. A share order opens a listener for
 * one connection; the first link accepted there creates the transport that serves the device, and
 * later links replace that transport's stream. Orders are handled one at a time, while links and
 * transport reports come in through callbacks, so each connection has a mutex for its transport
 * and a delegate that records its end. Stop takes it down in order: listeners, transports, the
 * shared work loop, then the driver.
 */
#include "testbed/demo/SharingComputer.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/core/WorkLoop.h"
#include "common/io/TCPSocket.h"
#include "common/io/Transport.h"
#include "common/net/TCPAcceptor.h"
#include "common/settings/Global.h"
#include "daemon/usb/driver/Driver.h"
#include "daemon/usb/link/NuvoLinkHub.h"
#include "daemon/usb/link/NuvoLinkTransport.h"
#include "platform/facts/Facts.h"
#include "testbed/demo/ControlChannel.h"
#include "testbed/demo/Narrator.h"
#include "testbed/usbsim/BulkLoopback.h"
#include "testbed/usbsim/Bus.h"
#include "testbed/usbsim/HidDongle.h"
#include "testbed/usbsim/proxy/SharedDevice.h"

namespace nexalis::Demo {
namespace {

constexpr auto kBound = std::chrono::seconds(20);          // no wait of A's is longer
constexpr auto kOrderBound = std::chrono::seconds(120);    // B gives an order at least this often

const char* SpeedText(int32_t speed) {
  switch (speed) {
    case USB::Device::kSpeedLow: return "low speed";
    case USB::Device::kSpeedFull: return "full speed";
    case USB::Device::kSpeedHigh: return "high speed";
    case USB::Device::kSpeedSuper: return "SuperSpeed";
    default: return "unknown speed";
  }
}

// What one served connection's transport reports.
class ServerDelegate : public USB::Transport::Delegate {
 public:
  void UTLaunched(uint32_t id, bool, int status) override {
    Say("A", "connection %u: serving the device (status %d)", id, status);
  }
  void UTUpdated(uint32_t, const Json::Value&) override {}
  void UTClosed(uint32_t id, int) override { Say("A", "connection %u: device released", id); }
  // The flag is set under the mutex and never cleared, so a wait that begins after the end returns
  // at once instead of missing the notification.
  void UTTerminated(uint32_t id, bool, int) override {
    Say("A", "connection %u: ended", id);
    std::lock_guard<std::mutex> lock(mutex_);
    terminated_ = true;
    changed_.notify_all();
  }
  // A lost link is not an end: terminated_ stays false, so Accept still takes the next link for
  // this connection.
  bool UTReconnect(uint32_t id) override {
    Say("A", "connection %u: link lost; reconnect window open, the device stays claimed for B", id);
    return true;
  }
  void UTDisconnect(uint32_t) override {}

  // False when the bound passes first. The predicate covers both an end that came before the call
  // and a spurious wake-up.
  bool WaitTerminated(std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, bound, [&] { return terminated_; });
  }
  bool Terminated() {
    std::lock_guard<std::mutex> lock(mutex_);
    return terminated_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool terminated_ = false;
};

// A device of A and the bus port it belongs to. Unplugging leaves both pointers in place, so
// Replug can put the same device back; a null record means that it could not be plugged in or
// shared at start-up.
struct Local {
  uint8_t port = 0;
  std::string kind;
  usbsim::Device::Ptr device;  // also while it is off the bus
  usbsim::SharedDevice::Ptr record;
};

// One connection offered to B. The mutex guards transport and links, which the acceptor's callback
// changes while orders read the transport. The transport reports to the delegate in here, so this
// object must outlive it.
struct Served {
  uint32_t id = 0;
  int compression = 0;
  std::string key;
  Local* local = nullptr;
  Net::TCPAcceptor::Ptr acceptor;
  ServerDelegate delegate;
  std::mutex mutex;
  USB::NuvoLinkTransport::Ptr transport;
  int links = 0;
};

class Computer {
 public:
  explicit Computer(int controlFd) : channel_(controlFd) {}

  // Sends "ready" or "error" once, then works through the orders until "quit", which is answered
  // only after Stop has returned. An empty order is skipped without a reply. When Receive gives
  // nothing more within its bound, A stops as well, but returns 1.
  int Run() {
    if (!Start()) {
      channel_.Send({"error", "computer A could not start"});
      Stop();
      return 1;
    }
    channel_.Send({"ready"});
    std::vector<std::string> order;
    while (channel_.Receive(order, kOrderBound)) {
      if (order.empty()) continue;
      if (order[0] == "quit") {
        Stop();
        channel_.Send({"ok"});
        return 0;
      }
      Handle(order);
    }
    Say("A", "the control channel closed; ending");
    Stop();
    return 1;
  }

 private:
  bool Start() {
    const std::string host = nxplatform::Facts::HostName(nullptr).value_or("?");
    Settings::Global::Set("wait_device_timeout", std::to_string(SharingComputer::kWaitDeviceSeconds), true);
    // The value is read back because the reconnect window rests on it: A refuses to start if the
    // setting in force differs from the one just set.
    const int wait = Settings::Global::GetInt("wait_device_timeout", USB::NuvoLinkHub::kDefaultWaitDeviceTimeout, true);
    Say("A", "computer \"%s\" (system root %s), wait_device_timeout %d s", host.c_str(),
        std::getenv("TARVELON_ROOT") ? std::getenv("TARVELON_ROOT") : "/", wait);
    if (wait != SharingComputer::kWaitDeviceSeconds) return false;
    USB::Driver::Startup();
    owner_->Launch(1);
    usbsim::Bus::Options options;
    options.name = "computer A";
    bus_ = usbsim::Bus::Create(options);
    Add(SharingComputer::kDonglePort, "dongle", usbsim::HidDongle::Create());
    Add(SharingComputer::kLoopbackPort, "loopback", usbsim::BulkLoopback::Create());
    for (auto& [port, local] : locals_) {
      if (!local.record) return false;
      const USB::Device& r = *local.record;
      Say("A", "found on port %u: %04x:%04x \"%s\" by \"%s\", serial %s, %s", port, r.vendorId, r.productId,
          r.productName.c_str(), r.vendorName.c_str(), r.serial.c_str(), SpeedText(r.speed));
      Say("A", "    device id %s", r.GetDevId().c_str());
    }
    return true;
  }

  // The record is made only for a device that is on the bus. A failed Plug leaves it null, which
  // Start turns into a failed start.
  void Add(uint8_t port, const std::string& kind, usbsim::Device::Ptr device) {
    Local& local = locals_[port];
    local.port = port;
    local.kind = kind;
    local.device = device;
    if (bus_->Plug(port, device)) local.record = usbsim::SharedDevice::Create(bus_, port);
  }

  // Two passes: first each connection is told to end, then its transport is waited for until
  // nothing holds it. The work loop and the driver go last, since the transports were created with
  // that loop and may use it until they are gone.
  void Stop() {
    for (auto& [id, served] : served_) {
      if (served->acceptor) served->acceptor->Terminate();
      USB::NuvoLinkTransport::Ptr transport;
      {
        // The pointer is copied under the lock but used outside it, so an Accept that needs the
        // mutex is not held up for as long as the wait lasts.
        std::lock_guard<std::mutex> lock(served->mutex);
        transport = served->transport;
      }
      if (transport && !served->delegate.Terminated()) {
        transport->Terminate();
        served->delegate.WaitTerminated(kBound);
      }
    }
    for (auto& [id, served] : served_) {
      std::weak_ptr<USB::NuvoLinkTransport> weak;
      {
        std::lock_guard<std::mutex> lock(served->mutex);
        // Dropping this reference leaves only those held elsewhere, and the weak pointer shows
        // when the last one goes. A connection that was never linked has an expired pointer from
        // the start and is passed at once.
        weak = served->transport;
        served->transport.reset();
      }
      // The transport's own threads and tasks hold it until they end.
      const auto deadline = std::chrono::steady_clock::now() + kBound;
      while (!weak.expired() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    owner_->Terminate(false);
    USB::Driver::Shutdown();
  }

  // Text that is not a number becomes 0, an id that Share refuses, so it finds nothing.
  Served* Find(const std::string& id) {
    auto it = served_.find(static_cast<uint32_t>(std::strtoul(id.c_str(), nullptr, 10)));
    return it == served_.end() ? nullptr : it->second.get();
  }
  Local* FindLocal(const std::string& port) {
    auto it = locals_.find(static_cast<uint8_t>(std::strtoul(port.c_str(), nullptr, 10)));
    return it == locals_.end() ? nullptr : &it->second;
  }

  // The size counts the order's name too: "unplug" with its port is 2. A known name with the wrong
  // number of words gets "unknown order".
  void Handle(const std::vector<std::string>& order) {
    const std::string& what = order[0];
    if (what == "share" && order.size() == 5) {
      Share(order);
    } else if (what == "unplug" && order.size() == 2) {
      Unplug(order[1]);
    } else if (what == "replug" && order.size() == 2) {
      Replug(order[1]);
    } else if (what == "ended" && order.size() == 2) {
      // Waits for a connection that ends for its own reasons; nothing here tells the transport to
      // end. The listener is closed only once that has happened, so B can still link again until
      // then.
      Served* served = Find(order[1]);
      if (served && served->delegate.WaitTerminated(kBound)) {
        if (served->acceptor) served->acceptor->Terminate();
        channel_.Send({"ok"});
      } else {
        channel_.Send({"error", "the connection did not end"});
      }
    } else if (what == "stop" && order.size() == 2) {
      Served* served = Find(order[1]);
      if (!served) {
        channel_.Send({"error", "no such connection"});
        return;
      }
      // Unlike "ended", this brings the end about: the listener closes first so that no new link
      // comes in, then the transport is terminated and waited for.
      if (served->acceptor) served->acceptor->Terminate();
      USB::NuvoLinkTransport::Ptr transport;
      {
        std::lock_guard<std::mutex> lock(served->mutex);
        transport = served->transport;
      }
      if (transport) transport->Terminate();
      channel_.Send({served->delegate.WaitTerminated(kBound) ? "ok" : "error"});
    } else {
      channel_.Send({"error", "unknown order"});
    }
  }

  // The words are the name, port, connection id, compression and key. An id is good for one share:
  // entries stay in served_ after the connection has ended, so using 7 again is an error. The
  // reply carries the TCP port B must connect to.
  void Share(const std::vector<std::string>& order) {
    Local* local = FindLocal(order[1]);
    const uint32_t id = static_cast<uint32_t>(std::strtoul(order[2].c_str(), nullptr, 10));
    if (!local || !local->record || id == 0 || served_.count(id)) {
      channel_.Send({"error", "bad share order"});
      return;
    }
    auto served = std::make_unique<Served>();
    served->id = id;
    served->compression = std::atoi(order[3].c_str());
    served->key = order[4];
    served->local = local;
    served->acceptor = Net::TCPAcceptor::Create();
    // The callback keeps this plain pointer. Moving the unique_ptr into served_ below does not
    // move the object, and Accept never looks in the map, so a link may arrive before the entry is
    // stored.
    Served* raw = served.get();
    auto onAccept = [this, raw](int fd, const std::string& from) { Accept(*raw, fd, from); };
    // Port "0" lets the system choose a free port, which GetPort then tells.
    if (!served->acceptor->Launch(onAccept, "127.0.0.1", "0", false)) {
      channel_.Send({"error", "cannot listen"});
      return;
    }
    const std::string port = served->acceptor->GetPort();
    Say("A", "offering the %s (port %u) for connection %u on 127.0.0.1:%s", local->kind.c_str(), local->port, id,
        port.c_str());
    served_[id] = std::move(served);
    channel_.Send({"ok", port});
  }

  // A link from B: the first starts the connection's transport, a later one
  // replaces the stream of a connection in its reconnect window.
  void Accept(Served& served, int fd, const std::string& from) {
    IO::TCPSocket::Ptr socket = IO::TCPSocket::Create(fd, "tcp:" + from);
    if (!socket) return;
    IO::Transport::Ptr io = IO::Transport::Create(socket);
    std::lock_guard<std::mutex> lock(served.mutex);
    // A link that comes after the end is shut down rather than given to a finished transport.
    if (served.delegate.Terminated()) {
      io->Shutdown();
      return;
    }
    ++served.links;
    if (!served.transport) {
      Say("A", "connection %u: link from %s", served.id, from.c_str());
      served.transport = USB::NuvoLinkTransport::Create(served.id, served.compression, true, io, served.delegate,
                                                        owner_);
      // The key has to be in place before the launch, which starts the serving.
      if (!served.key.empty()) served.transport->SetEncryptionKey(served.key);
      if (!served.transport->LaunchUSBServer(served.local->record, 0, 0)) {
        Say("A", "connection %u: the device could not be served", served.id);
      }
      return;
    }
    Say("A", "connection %u: link %d from %s, resending what B has not acknowledged", served.id, served.links,
        from.c_str());
    served.transport->SetIoTransport(io, served.key);
  }

  void Unplug(const std::string& port) {
    Local* local = FindLocal(port);
    if (!local || !local->record || !bus_->GetDevice(local->port)) {
      channel_.Send({"error", "nothing plugged in there"});
      return;
    }
    // The order matters: the owner is looked up, the device leaves the bus, and then the owner
    // hears of it. Without an owner no connection holds the device, and only the bus changes.
    BaseDevice::Owner* owner = local->record->GetOwner();
    bus_->Unplug(local->port);
    Say("A", "the %s was pulled out of port %u", local->kind.c_str(), local->port);
    if (owner != nullptr) {
      // The callback takes its own copy of the name, so it does not depend on the order being
      // handled or on the Local.
      std::string kind = local->kind;
      owner->DeviceWasDetached([kind] { Say("A", "the %s's hub gave the device up", kind.c_str()); });
    }
    channel_.Send({"ok"});
  }

  void Replug(const std::string& port) {
    Local* local = FindLocal(port);
    // The checks run left to right and stop at the first failure: a device still on the port is
    // refused before Plug is tried, and Probe runs only once the device is back on the bus.
    if (!local || !local->record || bus_->GetDevice(local->port) || !bus_->Plug(local->port, local->device) ||
        !local->record->Probe()) {
      channel_.Send({"error", "cannot plug the device in again"});
      return;
    }
    Say("A", "the %s was plugged into port %u again", local->kind.c_str(), local->port);
    bool handled = false;
    int status = 0;
    if (BaseDevice::Owner* owner = local->record->GetOwner()) status = owner->DeviceWasAttached(handled);
    Say("A", "its connection takes it back (status %d) and tells B to start over", status);
    channel_.Send({"ok"});
  }

  ControlChannel channel_;
  Core::WorkLoop::Ptr owner_ = Core::WorkLoop::Create("demo:A");
  usbsim::Bus::Ptr bus_;
  // Served keeps pointers into this map; std::map leaves its elements where they are when others
  // are added.
  std::map<uint8_t, Local> locals_;
  // Nothing is erased while A runs, so an ended connection can still be asked about and the
  // pointers held by the accept callbacks stay valid.
  std::map<uint32_t, std::unique_ptr<Served>> served_;
};

}  // namespace

int SharingComputer::Run(int controlFd) {
  Computer computer(controlFd);
  return computer.Run();
}

}  // namespace nexalis::Demo
