/*
 * Finds vendor names by binary search in a table compiled into the program.
 */
#include "daemon/usb/local/UsbVendors.h"

#include <algorithm>
#include <iterator>

namespace nexalis::USB {

namespace {

struct Vendor {
  uint16_t id;
  const char* name;
};

// Ascending ids, as usb.ids lists them.
constexpr Vendor kVendors[] = {
#include "UsbVendors.inc"
    {0, nullptr}};
// Leaves out the closing entry, whose null name must not reach std::string.
constexpr size_t kVendorCount = std::size(kVendors) - 1;

}  // namespace

std::string UsbVendorName(uint16_t vendorId) {
  const Vendor* end = kVendors + kVendorCount;
  // Gives the first id not below vendorId: with ids 3 and 7, 5 lands on 7, hence the equality
  // check.
  const Vendor* it = std::lower_bound(kVendors, end, vendorId, [](const Vendor& v, uint16_t id) { return v.id < id; });
  return it != end && it->id == vendorId ? std::string(it->name) : std::string();
}

size_t UsbVendorCount() { return kVendorCount; }

}  // namespace nexalis::USB
