/* Preloaded into the program by the end-to-end launch test. When the program
 * puts SIGPIPE back to its default disposition, which launch does after it
 * verified the exposure and before it starts the program, the link
 * TOLO_SWITCH_LINK is pointed at TOLO_SWITCH_TARGET, a new link renamed over
 * it as a switch to another version does. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

static void switch_link(void) {
  const char* link = getenv("TOLO_SWITCH_LINK");
  const char* target = getenv("TOLO_SWITCH_TARGET");
  if (!link || !target) return;
  char staged[4096];
  if (snprintf(staged, sizeof staged, "%s.switching", link) >= (int)sizeof staged) abort();
  if (symlink(target, staged) != 0 || rename(staged, link) != 0) abort();
}

int sigaction(int signal, const struct sigaction* action, struct sigaction* previous) {
  if (signal == SIGPIPE && action && action->sa_handler == SIG_DFL) switch_link();
  return ((__typeof__(&sigaction))dlsym(RTLD_NEXT, "sigaction"))(signal, action, previous);
}
