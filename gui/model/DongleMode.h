// How this computer's USB devices are offered for sharing: not a dongle, a
// dongle one computer uses at a time, or a dongle several computers use at
// once. Devices store their mode (Device::dongleMode); the sharing window and
// the multi-connection request read it.
#pragma once

#include <cstdint>
#include <functional>

namespace nexalis::gui {

enum class DongleMode : int {
  notDongle = 0,        // the device's class excludes it, or a deny rule matches
  singleConnection = 1, // no rule matches
  multiConnection = 2,  // an allow rule matches
};

// Answers the rule lookup by vendor id, product id and revision.
// NXDongleList implements it; a device asks through it (UsbDevice::mode).
class DongleModeUpdaterProtocol {
 public:
  virtual ~DongleModeUpdaterProtocol() = default;
  virtual DongleMode modeForVendor(uint16_t vendor, uint16_t product, uint16_t revision) const = 0;
};

// Bit of the "debug_flags" user default that offers devices the rules call
// "not a dongle" as single-connection dongles.
constexpr int kDebugFlagNotDongleAsSingle = 4;

// The mode a device stores: a device shared as multi-connection is a
// multi-connection dongle without asking `classify`; otherwise the answer of
// `classify`, where "not a dongle" becomes "single connection" when
// `debugFlags` has kDebugFlagNotDongleAsSingle set.
DongleMode StoredDongleMode(bool multiconnect, const std::function<DongleMode()>& classify, int debugFlags);

}  // namespace nexalis::gui
