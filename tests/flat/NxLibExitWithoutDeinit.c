/* A program that ends without DeinitNexalisLib while its link to the daemon
 * is up: it starts the library against the daemon its settings name, waits
 * for the daemon's proxy settings over that link and returns from main.
 * With the argument "fork", once the settings came, it forks a child that
 * ends by exit() with the library started, as a host that forks a helper
 * does; once the child has ended it sends the daemon a request over the same
 * link ("disconnect_all") and waits for its "command_result" (the events on
 * its standard output).
 * Exit status 0; 2 when the daemon's answer never came; 3 when the forked
 * child did not exit with status 0; 4 when the link no longer answered
 * after the child's end. The library must end cleanly at each exit. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "control/flat/NxLib.h"

enum { kAnswerLimitMs = 20000, kLookMs = 10 };

/* Set in the forked child. There the library's threads are gone with what
 * they held (their stacks, the descriptors they wait on), which the leak
 * checker of a sanitizer build would take for leaks at the child's exit;
 * the parent's exit is checked as usual. */
static int forked_child = 0;

int __lsan_is_turned_off(void);
int __lsan_is_turned_off(void) { return forked_child; }

/* The forked child's end: 0 when it exited with status 0. */
static int ForkExitingChild(void) {
  const pid_t child = fork();
  if (child < 0) {
    perror("fork");
    return -1;
  }
  if (child == 0) {
    forked_child = 1;
    exit(0);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) {
      perror("waitpid");
      return -1;
    }
  }
  if (WIFSIGNALED(status)) {
    fprintf(stderr, "the forked child ended on signal %d\n", WTERMSIG(status));
    return -1;
  }
  if (WEXITSTATUS(status) != 0) {
    fprintf(stderr, "the forked child exited with status %d\n", WEXITSTATUS(status));
    return -1;
  }
  return 0;
}

/* Whether the events text holds the "command_result" of command `id`. */
static int HoldsResult(const char* events, int id) {
  char mark[32];
  snprintf(mark, sizeof mark, "\"id_cmd\":%d", id);
  if (strstr(events, "\"command_result\"") == NULL) return 0;
  for (const char* at = strstr(events, mark); at != NULL; at = strstr(at + 1, mark)) {
    const char next = at[strlen(mark)];
    if (next < '0' || next > '9') return 1;
  }
  return 0;
}

/* Whether the "command_result" of command `id` came within the answer
 * limit; the events are written to the standard output. */
static int AnsweredOverTheLink(int id) {
  for (int waited = 0; id > 0 && waited < kAnswerLimitMs; waited += kLookMs) {
    char* events = NULL;
    if (NX_GetEvents(-1, &events)) {
      const int found = HoldsResult(events, id);
      printf("%s\n", events);
      free(events);
      if (found) return 1;
    }
    usleep(kLookMs * 1000);
  }
  return 0;
}

int main(int argc, char** argv) {
  const int forking = argc > 1 && strcmp(argv[1], "fork") == 0;
  char* settings = NULL;
  InitNexalisLib();
  if (NX_GetProxySettings(&settings, kAnswerLimitMs) != 1) {
    fprintf(stderr, "the daemon's proxy settings did not come\n");
    return 2;
  }
  free(settings);
  if (!forking) return 0;
  if (ForkExitingChild() != 0) return 3;
  if (!NX_EnableEventsQueue(1) || !AnsweredOverTheLink(NX_DisconnectAll())) {
    fprintf(stderr, "the daemon's answer did not come after the forked child's end\n");
    return 4;
  }
  return 0;
}
