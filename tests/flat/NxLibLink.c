/* Links against libnx.so as a C program: every function answers 0 before
 * InitNexalisLib and after DeinitNexalisLib; nothing is started. */
#include <stdio.h>

#include "control/flat/NxLib.h"

static int Fails(const char* what, int result) {
  if (result == 0) return 0;
  fprintf(stderr, "%s answered %d, expected 0\n", what, result);
  return 1;
}

int main(void) {
  char* out = NULL;
  int failures = 0;
  failures += Fails("NX_GetEvents before InitNexalisLib", NX_GetEvents(-1, &out));
  failures += Fails("NX_EnableEventsQueue before InitNexalisLib", NX_EnableEventsQueue(1));
  failures += Fails("NX_DisconnectAll before InitNexalisLib", NX_DisconnectAll());
  InitNexalisLib();
  DeinitNexalisLib();
  failures += Fails("NX_GetEvents after DeinitNexalisLib", NX_GetEvents(-1, &out));
  failures += Fails("NX_GetDefaultConnectParameters after DeinitNexalisLib", NX_GetDefaultConnectParameters(&out));
  if (out != NULL) failures += 1;
  return failures == 0 ? 0 : 1;
}
