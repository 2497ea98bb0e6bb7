/* A program that ends without DeinitNexalisLib while its link to the daemon
 * is up: it starts the library against the daemon its settings name, waits
 * for the daemon's proxy settings over that link and returns from main.
 * Exit status 0, or 2 when the daemon's answer never came; the library must
 * end cleanly at the exit. */
#include <stdio.h>
#include <stdlib.h>

#include "control/flat/NxLib.h"

enum { kAnswerLimitMs = 20000 };

int main(void) {
  char* settings = NULL;
  InitNexalisLib();
  if (NX_GetProxySettings(&settings, kAnswerLimitMs) != 1) {
    fprintf(stderr, "the daemon's proxy settings did not come\n");
    return 2;
  }
  free(settings);
  return 0;
}
