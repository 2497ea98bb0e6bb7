// The main of both daemon programs: `tarvelond-IOUSBHost` and `tarvelond`
// differ only in the USB backend library they link (daemon/CMakeLists.txt).
// The daemon has no command-line options.
//
// On this platform every computer's USB hardware is simulated: when
// TARVELON_SIMHW names a local socket, the simulated bus and host stack start
// in the process and take their orders there (the demo plugs its devices
// that way); unset, nothing is simulated.
#include "daemon/main/DaemonEntry.h"
#include "testbed/simhw/SimHardware.h"

int main() {
  if (!nexalis::testbed::SimHardware::StartFromEnvironment()) return 1;
  const int code = nexalis::RunDaemon();
  nexalis::testbed::SimHardware::StopFromEnvironment();
  return code;
}
