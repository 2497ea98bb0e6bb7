// hoststack::HostStack: the operating system's USB stack in front of the
// user-space virtual host controllers (platform/usbhost). It takes every
// controller interface published in the registry, powers it on, starts it
// and powers its ports; it answers a connected port by resetting it,
// creating the device and its default endpoint and enumerating the device
// with real control transfers (device descriptor, configuration
// descriptors, product string, SET_CONFIGURATION), then creates the
// endpoints of the first alternate settings. A port that disconnects has
// its device's endpoints paused and destroyed and the device destroyed.
// Every reply, transfer completion, interrupt message, port change and
// frame update is recorded.
//
// The small API for tests and the demo:
//   Plug(bound)            the next device enumerated and configured
//   Read(device, ep, n)    a bulk or interrupt IN transfer
//   Write(device, ep, b)   a bulk or interrupt OUT transfer
//   Reset(device)          port reset, then the device addressed and
//                          configured again (HostDevice::Reset)
//   Unplug(device)         the system lets the device go (teardown)
// HostDevice offers the rest (control and isochronous transfers, endpoint
// commands, alternate settings).
//
// Threads: bring-up, enumeration and teardown run on the stack's own loop
// "hoststack"; events arrive on each controller's queue and are only
// recorded and handed on there; API calls may come from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <vector>

#include "common/core/WorkLoop.h"
#include "platform/usbhost/ControllerInterface.h"
#include "platform/usbhost/Types.h"
#include "testbed/hoststack/HostDevice.h"

namespace hoststack {

class HostStack : public std::enable_shared_from_this<HostStack> {
 public:
  using Ptr = std::shared_ptr<HostStack>;

  struct Options {
    // How long a command reply or a transfer is waited for.
    std::chrono::milliseconds bound{5000};
    // How long a teardown waits for a pause of an endpoint whose transfer
    // is still with the controller's owner.
    std::chrono::milliseconds pauseBound{2000};
    // Messages per endpoint ring (a link message follows them).
    size_t ringSlots = 64;
    // Enumerate devices on connected ports.
    bool enumerate = true;
    // Bring up controllers as they are published.
    bool bringUp = true;
    // Events kept in the record (oldest dropped first); 0 keeps none.
    size_t eventLimit = 100000;
  };

  // The reply to a command.
  struct Reply {
    bool answered = false;  // a reply came within the bound
    bool bounced = false;   // the command came back as an interrupt message
    int status = 0;
    uint8_t deviceAddress = 0;
    uint64_t frame = 0;
    uint64_t timestamp = 0;
  };

  // Starts the stack; it takes the controllers published now and later.
  static Ptr Create(Options options);
  static Ptr Create() { return Create(Options()); }
  ~HostStack();
  HostStack(const HostStack&) = delete;
  HostStack& operator=(const HostStack&) = delete;
  // Lets every device and controller go and stops the loop. Call it before
  // dropping the stack: a task of the loop may hold the last reference, and
  // the teardown needs the controllers still answering.
  void Terminate();

  const Options& GetOptions() const { return options_; }

  // Controllers taken and brought up, in the order they were published.
  std::vector<usbhost::ControllerInterface::Ptr> Controllers();
  bool WaitForControllers(size_t count, std::chrono::milliseconds bound);

  // The small API.
  HostDevice::Ptr Plug(std::chrono::milliseconds bound);
  Result Read(const HostDevice::Ptr& device, uint8_t endpoint, uint32_t length);
  Result Write(const HostDevice::Ptr& device, uint8_t endpoint, std::span<const uint8_t> data);
  // On the stack's loop, after the attaches and detaches before it.
  bool Reset(const HostDevice::Ptr& device);
  bool Unplug(const HostDevice::Ptr& device);

  // Devices enumerated and not gone.
  std::vector<HostDevice::Ptr> Devices();
  // Waits until no device is present any more (after a detach).
  bool WaitForNoDevices(std::chrono::milliseconds bound);

  // Commands. `controller` is an index into Controllers().
  Reply Command(int controller, const usbhost::Message& command);
  Reply Command(const usbhost::ControllerInterface::Ptr& controller, const usbhost::Message& command);
  // Sends a command and does not wait.
  bool Send(int controller, const usbhost::Message& command);
  bool PowerPort(int controller, uint8_t port, bool on);

  // The record.
  struct Recorded {
    uint64_t controllerId = 0;
    usbhost::Event event;
  };
  std::vector<Recorded> Events();
  void ClearEvents();
  // Waits until an event matches.
  bool WaitForEvent(const std::function<bool(const Recorded&)>& match, std::chrono::milliseconds bound);

 private:
  friend class HostDevice;

  struct Controller {
    usbhost::ControllerInterface::Ptr interface;
    int index = 0;
    bool up = false;
    std::map<uint8_t, bool> connected;  // port -> last connect state seen
    std::map<uint8_t, HostDevice::Ptr> devices;  // port -> device
  };
  struct PendingCommand {
    uint64_t controllerId = 0;
    usbhost::Message command;
    bool done = false;
    Reply reply;
  };

  explicit HostStack(Options options);
  void Start();
  void OnPublished(const usbhost::ControllerInterface::Ptr& controller);
  void OnWithdrawn(uint64_t controllerId);
  void OnEvent(uint64_t controllerId, const usbhost::Event& event);
  // Loop tasks.
  void BringUp(uint64_t controllerId);
  void OnPortChange(uint64_t controllerId, const usbhost::Event& event);
  void Attach(uint64_t controllerId, uint8_t port, uint32_t speed);
  void Detach(uint64_t controllerId, uint8_t port);
  Controller* Find(uint64_t controllerId);
  HostDevice::Ptr DeviceAt(uint64_t controllerId, uint8_t address);
  Reply CommandOn(const usbhost::ControllerInterface::Ptr& controller, const usbhost::Message& command,
                  std::chrono::milliseconds bound);

  // What the controllers' event sinks reach the stack through: valid until
  // Terminate has let every controller go (also while the stack is being
  // destroyed, when its teardown still waits for replies).
  struct SinkTarget {
    std::shared_mutex lock;
    HostStack* stack = nullptr;
  };

  const Options options_;
  nexalis::Core::WorkLoop::Ptr loop_;
  std::shared_ptr<SinkTarget> sinkTarget_;
  uint64_t watcher_ = 0;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Controller> controllers_;
  std::deque<HostDevice::Ptr> plugged_;  // configured and not handed out by Plug yet
  std::deque<std::shared_ptr<PendingCommand>> pending_;
  std::deque<Recorded> events_;
  bool terminated_ = false;
};

}  // namespace hoststack
