/*
 * Asks the bus anew on each call, so a proxy made here belongs to whatever sits on the port at
 * that moment, and no device is remembered between calls.
 */
#include "testbed/usbsim/proxy/DeviceRecord.h"

#include <cstdio>

#include "testbed/usbsim/proxy/DeviceProxyAdapter.h"
#include "testbed/usbsim/proxy/HubProxyAdapter.h"

namespace usbsim {

DeviceRecord::DeviceRecord(Bus::Ptr bus, uint8_t port, ProxyOptions options)
    : bus_(std::move(bus)), port_(port), options_(options) {}

nexalis::USB::DeviceProxy::Ptr DeviceRecord::CreateDeviceProxy() const {
  return DeviceProxyAdapter::Open(GetDevice(), options_);
}

nexalis::USB::HubProxy::Ptr DeviceRecord::CreateHubProxy() const { return HubProxyAdapter::Open(bus_, options_); }

// Without a bus the id is 0, and GetLocationText then yields USBPORT0.
uint32_t DeviceRecord::GetLocationId() const { return bus_ ? bus_->LocationId(port_) : 0; }

std::string DeviceRecord::GetLocationText() const {
  char text[32];
  std::snprintf(text, sizeof(text), "USBPORT%x", GetLocationId());
  return text;
}

Device::Ptr DeviceRecord::GetDevice() const { return bus_ ? bus_->GetDevice(port_) : nullptr; }

}  // namespace usbsim
