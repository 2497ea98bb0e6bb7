// usbsim::Bus: a simulated USB bus with one root hub of up to 15 ports. It
// owns the frame clock, gives plugged devices their address (as the host's
// enumeration would), keeps each port's state for the hub (connection,
// enable, suspend, power, change bits), and tells watchers about every plug
// and unplug, in order, on the bus's own notification thread.
//
// Location ids follow the platform's scheme: the bus number in the top byte,
// then one nibble per hub tier: port p of the root hub is
// busNumber << 24 | p << 20.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "testbed/usbsim/CompletionQueue.h"
#include "testbed/usbsim/Device.h"
#include "testbed/usbsim/FrameClock.h"

namespace usbsim {

class Hub;

class Bus : public std::enable_shared_from_this<Bus> {
 public:
  using Ptr = std::shared_ptr<Bus>;

  static constexpr uint8_t kMaxPorts = 15;
  static constexpr uint8_t kFirstDeviceAddress = 2;  // 1 is the root hub's
  static constexpr uint8_t kMaxAddress = 127;

  struct Options {
    std::string name = "usbsim";
    uint8_t busNumber = 0x14;  // top byte of the location ids
    uint8_t ports = 8;         // 1 .. kMaxPorts
    FrameClock::Mode clock = FrameClock::Mode::kManual;
    uint64_t firstFrame = 1000;
    // How far ahead of the current frame an isochronous transfer may start.
    uint64_t maxIsochLeadFrames = 1024;  // frames
  };

  enum class EventKind { kAttached, kDetached };
  struct Event {
    EventKind kind = EventKind::kAttached;
    uint8_t port = 0;
    uint32_t locationId = 0;
    Device::Ptr device;
  };
  using Watcher = std::function<void(const Event&)>;

  // What the hub reports of a port.
  struct PortStatus {
    bool connected = false;
    bool enabled = false;
    bool suspended = false;
    bool powered = true;
    bool overCurrent = false;
    Speed speed = Speed::kFull;
    uint16_t change = 0;  // kChange* bits
  };
  static constexpr uint16_t kChangeConnection = 1u << 0;
  static constexpr uint16_t kChangeEnable = 1u << 1;
  static constexpr uint16_t kChangeSuspend = 1u << 2;
  static constexpr uint16_t kChangeOverCurrent = 1u << 3;
  static constexpr uint16_t kChangeReset = 1u << 4;

  static Ptr Create(Options options);
  static Ptr Create();
  // Unplugs every device (no events) and ends the notification thread.
  ~Bus();
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  const Options& GetOptions() const { return options_; }
  const std::shared_ptr<FrameClock>& GetClock() const { return clock_; }
  std::shared_ptr<Hub> GetHub() const { return hub_; }
  uint32_t LocationId(uint8_t port) const;
  std::optional<uint8_t> FindPort(uint32_t locationId) const;

  // Attaches a device to a free port: it is reset and addressed, a
  // connection change is flagged and watchers hear of it. False when the
  // port is not free or does not exist, or the device is on a bus already.
  bool Plug(uint8_t port, const Device::Ptr& device);
  // Detaches the port's device: its pending transfers end with kAborted and
  // its links die. Returns the device (empty when the port was free).
  Device::Ptr Unplug(uint8_t port);
  // Unplug and plug the same device again (a new attachment).
  bool Replug(uint8_t port);
  // Plug and Unplug by location id (the port's busNumber << 24 | port << 20).
  bool PlugAt(uint32_t locationId, const Device::Ptr& device);
  Device::Ptr UnplugAt(uint32_t locationId);
  Device::Ptr GetDevice(uint8_t port) const;
  // Devices by port.
  std::map<uint8_t, Device::Ptr> GetDevices() const;

  // Manual clock: moves it on and completes the isochronous transfers whose
  // frames have passed (their completions are posted when this returns).
  void AdvanceFrames(uint64_t frames);
  void AdvanceMicroFrames(uint64_t microFrames);

  // Adds a watcher; with replayAttached it first hears an attach event for
  // each device plugged in at that moment. Events arrive on the bus's
  // notification thread, in the order of the plugs and unplugs.
  uint64_t Watch(Watcher watcher, bool replayAttached = true);
  // After it returns the watcher is not called again (unless called from
  // the watcher itself, where the current call is the last).
  void Unwatch(uint64_t id);
  // Waits until every event posted so far has been delivered.
  void DrainEvents();

  // Hub side (the root hub's class requests and the device links).
  std::optional<PortStatus> GetPortStatus(uint8_t port) const;
  // Port reset: the device loses its configuration and pending transfers,
  // keeps its address; the port is enabled and flags a reset change.
  bool ResetPort(uint8_t port);
  bool SetPortSuspended(uint8_t port, bool suspended);
  bool SetPortEnabled(uint8_t port, bool enabled);
  bool SetPortPowered(uint8_t port, bool powered);
  bool ClearPortChange(uint8_t port, uint16_t bits);

 private:
  struct Port {
    Device::Ptr device;
    uint8_t address = 0;
    bool enabled = false;
    bool suspended = false;
    bool powered = true;
    uint16_t change = 0;
  };

  explicit Bus(Options options);
  bool ValidPort(uint8_t port) const { return port >= 1 && port <= options_.ports; }
  uint8_t AllocateAddressLocked() const;
  void PostEventLocked(const Event& event);

  const Options options_;
  std::shared_ptr<FrameClock> clock_;
  std::shared_ptr<Hub> hub_;

  mutable std::mutex mutex_;
  std::vector<Port> ports_;  // index = port number (0 unused)

  std::unique_ptr<CompletionQueue> events_;
  std::mutex deliverMutex_;  // held while an event is delivered
  std::map<uint64_t, Watcher> watchers_;
  std::set<uint64_t> unwatched_;  // removed before their start task ran
  std::atomic<uint64_t> nextWatcherId_{1};
};

}  // namespace usbsim
