// The main of both daemon programs: `tarvelond-IOUSBHost` and `tarvelond`
// differ in the USB backend library they link (daemon/CMakeLists.txt); the
// kernel-extension program `tarvelond` also carries the kernel extensions,
// which run in the process's user-space kernel: their modules are
// registered at start, so that loading their bundles starts them (the
// interrupt controller's first, so the root finds it).
// The daemon has no command-line options: given any argument it prints its
// usage and exits with a non-zero status before anything else happens.
//
// On this platform a computer's USB hardware is simulated: in
// `tarvelond-IOUSBHost`, when TARVELON_SIMHW names a local socket, the
// simulated bus and host stack start in the process and take their orders
// there (the demo plugs its devices that way); unset, nothing is simulated.
#include "daemon/main/DaemonEntry.h"

#if NX_SIMULATED_HARDWARE
#include "testbed/simhw/SimHardware.h"
#endif
#if NX_KERNEL_EXTENSIONS
#include "kext/nuproxy/NuproxyModule.h"
#include "kext/nuvhci/NuvhciModule.h"
#include "kext/nuvic/NuvicModule.h"
#endif

int main(int argc, char* argv[]) {
  if (const int usage = nexalis::RefuseArguments(argc, argv); usage >= 0) return usage;
#if NX_KERNEL_EXTENSIONS
  nuvolink::RegisterNuvicModule();
  nuvolink::RegisterNuproxyModule();
  nuvolink::RegisterNuvhciModule();
#endif
#if NX_SIMULATED_HARDWARE
  if (!nexalis::testbed::SimHardware::StartFromEnvironment()) return 1;
  const int code = nexalis::RunDaemon();
  nexalis::testbed::SimHardware::StopFromEnvironment();
  return code;
#else
  return nexalis::RunDaemon();
#endif
}
