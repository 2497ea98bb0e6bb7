// Stand-ins for the library's query functions until their build is linked:
// every query answers "nothing".
#include "control/query/NxQuery.h"

extern "C" {
int NX_IsLoggedIn(void) { return 0; }
int NX_GetStatus(char**) { return 0; }
int NX_GetComputers(const char*, char**) { return -1; }
int NX_GetComputerInfo(const char*, char**) { return 0; }
int NX_GetComputerDevices(const char*, char**) { return -1; }
int NX_GetDeviceInfo(const char*, const char*, char**) { return 0; }
int NX_GetInviteInfo(const char*, char**) { return 0; }
int NX_GetEmail(char**) { return 0; }
int NX_GetVersion(char**) { return 0; }
}
