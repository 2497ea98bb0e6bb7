// The built-in list of USB vendor names (the vendors of the public USB ID
// repository, generated at build time), for devices that report no name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace nexalis::USB {

// The vendor's name, or an empty text when the id is not in the list.
std::string UsbVendorName(uint16_t vendorId);
// Entries in the list.
size_t UsbVendorCount();

}  // namespace nexalis::USB
