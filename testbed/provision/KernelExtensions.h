// Prepares a simulated computer's system root as one whose remote devices
// are served by the kernel extensions (a system before macOS 12): the
// extension bundles the daemon loads, as the installer puts them into the
// framework's Resources folder, and the running kernel's file the daemon
// reads the launch routines' addresses from.
//
// What goes into the root (TARVELON_ROOT of the calling process):
//   /Library/Frameworks/Tarvelon.framework/Resources/<file>.kext for the
//     interrupt controller, the virtual host controller and the proxy
//     extension: each a bundle description (identifier, version, UUID,
//     registry path), owned by the caller and writable only by it, in a
//     folder likewise (the daemon loads only such files; the daemon runs as
//     root, so the caller must be root for it to load them)
//   /System/Library/Kernels/kernel: the synthetic kernel file of the
//     kernel stand-in
// The system version itself is a fact (Provision.h, ComputerSpec).
#pragma once

#include <string>

namespace nexalis::testbed {

// The files of the 11.x extensions (the names the daemon loads there).
inline constexpr const char* kVicBundle = "nuvic-11_0.kext";
inline constexpr const char* kVhciBundle = "nuvhci-11_0.kext";
inline constexpr const char* kProxyBundle = "nuproxy-11_0.kext";

// Writes the bundles and the kernel file into the current system root;
// false with the reason when a part could not be written (what was written
// stays).
bool ProvisionKernelExtensions(std::string* error);

}  // namespace nexalis::testbed
