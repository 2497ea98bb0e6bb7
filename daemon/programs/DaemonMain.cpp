// The main of both daemon programs: `tarvelond-IOUSBHost` and `tarvelond`
// differ only in the USB backend library they link (daemon/CMakeLists.txt).
// The daemon has no command-line options.
#include "daemon/main/DaemonEntry.h"

int main() { return nexalis::RunDaemon(); }
