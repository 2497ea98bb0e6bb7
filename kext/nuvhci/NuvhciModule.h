// Registration of the virtual USB extension with the kernel: its identifier,
// its classes (root, stub, PCI bridge and nub) and its matching
// personalities (root on IOResources, bridge driver on the bridge nub, stub
// on host- and older-family USB devices and interfaces).
#pragma once

namespace nuvolink {

inline constexpr const char* kNuvhciIdentifier = "us.velmaric.kext.vusb";

void RegisterNuvhciModule();

}  // namespace nuvolink
