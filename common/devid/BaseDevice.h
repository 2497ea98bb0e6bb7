// The base of every local device that can be shared (USB or serial port),
// known to the rest of the system by its device id text. The USB device layer
// implements it per physical device; the party that takes a device for a
// connection (the per-device hub) installs itself as the device's Owner and
// is told when the physical device appears again or goes away.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace nexalis {

class BaseDevice {
 public:
  using Ptr = std::shared_ptr<BaseDevice>;

  class Owner {
   public:
    // Run by the owner once it has given the device up.
    using Completion = std::function<void()>;

    virtual ~Owner() = default;
    // The owned physical device has appeared (again). The owner sets
    // `handled` when it took the device back itself, so the caller leaves
    // its device table alone.
    virtual int DeviceWasAttached(bool& handled) = 0;
    // The owned physical device has disappeared; the owner runs `completion`
    // once it no longer uses the device.
    virtual void DeviceWasDetached(Completion completion) = 0;
  };

  BaseDevice() = default;
  BaseDevice(const BaseDevice&) = delete;
  BaseDevice& operator=(const BaseDevice&) = delete;
  virtual ~BaseDevice() = default;

  // The device id text (DevId::ToIdString of the device's numbers, serial
  // and location).
  virtual std::string GetDevId() const = 0;
  // Takes vid, pid, rev and serial from a device id text; false and no
  // change when the text does not parse.
  virtual bool SetDevId(const std::string& id) = 0;
  // Whether the device counts as an input device (keyboard, mouse); the rule
  // belongs to the USB device layer.
  virtual bool IsInputDevice() const = 0;
  // The location text used as the extra part of the id.
  virtual std::string GetIdSuffix() const = 0;

  // The current owner, null when none. Set and cleared by the party that
  // takes the device, read by the device's watcher from its own loop.
  Owner* GetOwner() const { return owner_.load(std::memory_order_acquire); }
  void SetOwner(Owner* owner) { owner_.store(owner, std::memory_order_release); }

 private:
  std::atomic<Owner*> owner_{nullptr};
};

// The local devices as the device watcher reports them, keyed by device id
// text; the daemon hands every new list to each session.
using Devices = std::map<std::string, BaseDevice::Ptr>;

}  // namespace nexalis
