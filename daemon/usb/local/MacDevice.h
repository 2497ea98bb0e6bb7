// nexalis::USB::MacDevice: a USB device plugged into this computer, as the
// watcher of physical devices keeps it: one object per location id for the
// life of the process, given the location's registry service each time a
// device is attached there, and probed again from it (names, serial,
// location suffix, class codes, ids, speed, hub port, composite flag and
// root hub). It opens the device and its parent hub's port through the
// proxies of the backend the operating-system version calls for (IOUSBHost
// from macOS 12, the IOKit plug-ins before).
//
// Probing runs under the watcher's lock; the proxies are made on demand by
// the server translator, which owns them.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/usbdev/Registry.h"
#include "usb/nuvo/proxy/Device.h"

namespace nexalis::USB {

class MacDevice : public Device {
 public:
  using Ptr = std::shared_ptr<MacDevice>;

  static constexpr uint8_t kClassComposite = 0xEF;  // interface association (with subclass 2, protocol 1)
  static constexpr uint16_t kVendorApple = 0x05AC;
  static constexpr uint8_t kClassHub = 9;

  static Ptr Create();
  ~MacDevice() override;

  // Holds the new service (letting the old one go) and probes the device.
  void SetService(nxplatform::usbdev::Entry service);
  nxplatform::usbdev::Entry GetService() const;
  bool HasService() const override;
  // The service's IOService-plane path ("???" when it could not be read).
  std::string GetPath() const;
  // A shared pointer to this object.
  Ptr GetPtr() const { return self_.lock(); }

  // Fills the record from the current service (see the class comment).
  void Probe();

  DeviceProxy::Ptr CreateDeviceProxy() override;
  HubProxy::Ptr CreateHubProxy() override;

  // The process-wide class cache: (vendor id << 16 | product id) ->
  // (class << 16 | subclass << 8 | protocol). Tests forget it.
  static void ForgetClassCache();

 private:
  MacDevice() = default;

  // Finds a class triple among the device's interfaces (steps 6 and 7 of
  // probing): the first interface with a non-zero class, from the
  // interface plug-ins or else from the first readable configuration.
  void FindInterfaceClass(uint8_t& cls, uint8_t& subclass, uint8_t& protocol, uint32_t& interfaces);
  void ProbeRootHub();

  mutable std::mutex mutex_;
  nxplatform::usbdev::Entry service_;
  std::string path_;
  std::weak_ptr<MacDevice> self_;
};

}  // namespace nexalis::USB
