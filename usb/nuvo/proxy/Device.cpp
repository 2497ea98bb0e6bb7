/*
 * Answers three questions from a device record's fields: its id text, whether it counts as an
 * input device, and how its location is written. The id text and its parsing go through DevId.
 */
#include "usb/nuvo/proxy/Device.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "common/devid/DevId.h"

namespace nexalis::USB {

namespace {

// Vendors whose HID-class devices are not input devices (dongles, keys and
// readers that present themselves as HID).
constexpr std::array<uint16_t, 9> kNonInputHidVendors = {0x0403, 0x0529, 0x064F, 0x0925, 0x096E,
                                                         0x0A89, 0x1547, 0x3689, 0x465A};

}  // namespace

Device::~Device() = default;

std::string Device::GetDevId() const {
  return DevId(vendorId, productId, release, serial, locationSuffix).ToIdString();
}

bool Device::SetDevId(const std::string& id) {
  DevId parsed;
  // Parsed into a local first, so a refused id leaves the record unchanged.
  if (!DevId::Parse(id, parsed)) return false;
  vendorId = parsed.vid;
  productId = parsed.pid;
  release = parsed.rev;
  serial = parsed.serial;
  return true;
}

bool Device::IsInputDevice() const {
  if (deviceClass != kClassHid) return false;
  // Tested before the vendor list, so a boot keyboard of listed vendor 0x096E still counts as
  // input.
  if (deviceProtocol == kProtocolBootKeyboard || deviceProtocol == kProtocolBootMouse) return true;
  return std::find(kNonInputHidVendors.begin(), kNonInputHidVendors.end(), vendorId) == kNonInputHidVendors.end();
}

std::string Device::MakeLocationSuffix(uint32_t locationId) {
  char text[32];
  std::snprintf(text, sizeof text, "USBPORT%x", static_cast<unsigned>(locationId));
  return text;
}

}  // namespace nexalis::USB
