// usbsim::SharedDevice: the device layer's record of a shared device
// (nexalis::USB::Device) over a port of a simulated bus, as the watcher of
// physical devices would make it: Probe() fills the record from whatever is
// plugged in at the port (names, serial, location suffix, class codes, ids,
// speed, hub port, composite flag, root hub), and the two factories open the
// device and its hub port through the proxy adapters. The redirection server
// reaches the simulated device only through this record, as it reaches a
// real one.
#pragma once

#include <cstdint>
#include <memory>

#include "testbed/usbsim/Bus.h"
#include "testbed/usbsim/proxy/DeviceRecord.h"
#include "testbed/usbsim/proxy/ProxyOptions.h"
#include "usb/nuvo/proxy/Device.h"

namespace usbsim {

class SharedDevice : public nexalis::USB::Device {
 public:
  using Ptr = std::shared_ptr<SharedDevice>;

  // A record of the port, probed at once when a device is plugged in there.
  static Ptr Create(Bus::Ptr bus, uint8_t port, ProxyOptions options = {});

  // Fills the record from the device plugged in at the port now; false (the
  // record unchanged) when the port is free.
  bool Probe();

  nexalis::USB::DeviceProxy::Ptr CreateDeviceProxy() override { return record_.CreateDeviceProxy(); }
  nexalis::USB::HubProxy::Ptr CreateHubProxy() override { return record_.CreateHubProxy(); }
  bool HasService() const override { return probed_; }

  const DeviceRecord& GetRecord() const { return record_; }

 private:
  SharedDevice(Bus::Ptr bus, uint8_t port, ProxyOptions options);

  DeviceRecord record_;
  bool probed_ = false;
};

}  // namespace usbsim
