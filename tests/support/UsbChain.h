// Test and benchmark support: the whole road of one redirected USB device
// between two computers in one process, as the system builds it:
//
//   using side    host stack (testbed/hoststack) -> user-space controller
//                 (platform/usbhost) -> driver bridge (nexalis::USB::Driver)
//                 -> client hub -> MacClient -> NuvoLinkTransport (client)
//   link          a byte stream: loopback TCP unless the caller gives another
//                 (TLS, a relay pair)
//   sharing side  NuvoLinkTransport (server) -> hub -> MacServer -> usbsim
//                 proxies -> simulated device on bus port 1 (or the record
//                 the caller makes of it, with the device layer's proxies)
//
// The driver bridge is the real one (process-wide: one chain at a time).
// The caller plays the physical-device watcher on the sharing side.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/core/WorkLoop.h"
#include "common/io/TCPSocket.h"
#include "common/io/Transport.h"
#include "daemon/usb/driver/Driver.h"
#include "daemon/usb/link/NuvoLinkHub.h"
#include "daemon/usb/link/NuvoLinkTransport.h"
#include "daemon/usb/link/Transport.h"
#include "daemon/usb/local/MacTools.h"
#include "testbed/hoststack/HostStack.h"
#include "testbed/usbsim/Bus.h"
#include "testbed/usbsim/proxy/SharedDevice.h"

namespace nexalis::USB::testing {

// Two byte streams joined over loopback TCP: (client side, server side).
inline std::pair<IO::Transport::Ptr, IO::Transport::Ptr> LoopbackStreams() {
  IO::TCPSocket::Ptr client, server;
  if (!IO::TCPSocket::CreateLoopbackPair(client, server)) return {};
  return {IO::Transport::Create(client), IO::Transport::Create(server)};
}

// What one side's transport told its owner.
class ChainDelegate : public Transport::Delegate {
 public:
  void UTLaunched(uint32_t, bool, int status) override { Add(launched_, status); }
  void UTUpdated(uint32_t, const Json::Value&) override {}
  void UTClosed(uint32_t, int) override { Add(closed_, 0); }
  void UTTerminated(uint32_t, bool, int) override { Add(terminated_, 0); }
  bool UTReconnect(uint32_t) override { return false; }
  void UTDisconnect(uint32_t) override {}

  // Waits until the transport reported its launch `count` times; the last status.
  bool WaitLaunched(size_t count, std::chrono::milliseconds bound, int* status = nullptr) {
    std::unique_lock<std::mutex> lock(mutex_);
    const bool done = changed_.wait_for(lock, bound, [&] { return launched_.size() >= count; });
    if (done && status != nullptr) *status = launched_[count - 1];
    return done;
  }
  bool WaitTerminated(std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, bound, [&] { return !terminated_.empty(); });
  }

 private:
  void Add(std::vector<int>& list, int status) {
    std::lock_guard<std::mutex> lock(mutex_);
    list.push_back(status);
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<int> launched_;
  std::vector<int> closed_;
  std::vector<int> terminated_;
};

struct ChainOptions {
  uint32_t connectionId = 7001;
  int compression = 0;   // 0 none, 1 zlib, 2 LZ4
  std::string key;       // RC4 key of the parcel bodies; empty: none
  bool keepDevice = false;  // numbered parcels and reconnection ("keepdev")
  usbsim::FrameClock::Mode clock = usbsim::FrameClock::Mode::kManual;
  // The link; loopback TCP when empty.
  std::function<std::pair<IO::Transport::Ptr, IO::Transport::Ptr>()> streams;
  hoststack::HostStack::Options host;
  // Whether the chain runs its own host stack; without one, the caller's
  // enumerates the device (use Connect instead of Share).
  bool hostStack = true;
  // The sharing side's record of the device at the bus port; the proxy
  // adapters' record (usbsim::SharedDevice) when empty.
  std::function<Device::Ptr(const usbsim::Bus::Ptr& bus, uint8_t port)> record;
  NuvoLinkHub::Timing hubTiming = Shortened();
  std::chrono::milliseconds bound{20000};

  static NuvoLinkHub::Timing Shortened() {
    NuvoLinkHub::Timing timing;
    timing.claimWaitMs = 2000;
    timing.removeWaitMs = 2000;
    timing.adapterIdleMs = 30;
    timing.attachTimeoutMs = 5000;
    return timing;
  }
};

class UsbChain {
 public:
  explicit UsbChain(ChainOptions options = ChainOptions()) : options_(std::move(options)) {
    settle_ = Driver::SetControllerSettleMs(0);
    timing_ = NuvoLinkHub::SetTiming(options_.hubTiming);
    MacTools::ForgetBackendChoice();
    Driver::Startup();
    if (options_.hostStack) stack = hoststack::HostStack::Create(options_.host);
    owner_->Launch(1);
  }

  // Ends everything in the system's order: the operating system lets the
  // device go, both transports end, the bridge stops.
  ~UsbChain() {
    if (stack) stack->Terminate();
    if (client) client->Terminate();
    if (client) clientDelegate.WaitTerminated(options_.bound);
    if (server) server->Terminate();
    if (server) serverDelegate.WaitTerminated(options_.bound);
    ReleaseWaited(client);
    ReleaseWaited(server);
    owner_->Terminate(false);
    stack.reset();
    Driver::Shutdown();
    NuvoLinkHub::SetTiming(timing_);
    Driver::SetControllerSettleMs(settle_);
    MacTools::ForgetBackendChoice();
  }
  UsbChain(const UsbChain&) = delete;
  UsbChain& operator=(const UsbChain&) = delete;

  // Plugs the device into the sharing computer, starts the connection and
  // waits until the using computer's system has enumerated it; null when
  // anything on the way failed.
  hoststack::HostDevice::Ptr Share(usbsim::Device::Ptr device) {
    if (!stack || !stack->WaitForControllers(2, options_.bound)) return nullptr;
    return Connect(std::move(device)) ? stack->Plug(options_.bound) : nullptr;
  }

  // Plugs the device in and starts the connection; true once the driver
  // bridge has made the virtual device (a host stack enumerates it next).
  bool Connect(usbsim::Device::Ptr device) {
    usbsim::Bus::Options busOptions;
    busOptions.clock = options_.clock;
    bus = usbsim::Bus::Create(busOptions);
    simulated = std::move(device);
    if (!bus->Plug(kPort, simulated)) return false;
    record = usbsim::SharedDevice::Create(bus, kPort);
    shared = options_.record ? options_.record(bus, kPort) : record;
    if (!shared) return false;
    auto [clientIo, serverIo] = options_.streams ? options_.streams() : LoopbackStreams();
    if (!clientIo || !serverIo) return false;
    clientIo_ = clientIo;
    serverIo_ = serverIo;
    // The using side writes towards the device, the sharing side back.
    if (IO::Socket::Ptr socket = clientIo->GetSocket()) socket->SetWriteDirection(PathCounters::Direction::kOut);
    if (IO::Socket::Ptr socket = serverIo->GetSocket()) socket->SetWriteDirection(PathCounters::Direction::kIn);
    server = NuvoLinkTransport::Create(options_.connectionId, options_.compression, options_.keepDevice, serverIo,
                                       serverDelegate, owner_);
    client = NuvoLinkTransport::Create(options_.connectionId, options_.compression, options_.keepDevice, clientIo,
                                       clientDelegate, owner_);
    if (!options_.key.empty()) {
      server->SetEncryptionKey(options_.key);
      client->SetEncryptionKey(options_.key);
    }
    if (!server->LaunchUSBServer(shared, 0, 0) || !client->LaunchUSBClient(0)) return false;
    int status = -1;
    return clientDelegate.WaitLaunched(1, options_.bound, &status) && status == 0;
  }

  static constexpr uint8_t kPort = 1;

  hoststack::HostStack::Ptr stack;
  usbsim::Bus::Ptr bus;
  usbsim::Device::Ptr simulated;
  usbsim::SharedDevice::Ptr record;
  Device::Ptr shared;  // the record the server was given
  ChainDelegate clientDelegate;
  ChainDelegate serverDelegate;
  NuvoLinkTransport::Ptr client;
  NuvoLinkTransport::Ptr server;

 private:
  template <class T>
  void ReleaseWaited(std::shared_ptr<T>& object) {
    std::weak_ptr<T> weak = object;
    object.reset();
    // The transports' threads and tasks hold them until they end.
    const auto deadline = std::chrono::steady_clock::now() + options_.bound;
    while (!weak.expired() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  const ChainOptions options_;
  Core::WorkLoop::Ptr owner_ = Core::WorkLoop::Create("owner");
  IO::Transport::Ptr clientIo_;
  IO::Transport::Ptr serverIo_;
  int settle_ = 0;
  NuvoLinkHub::Timing timing_;
};

}  // namespace nexalis::USB::testing
