/* Preloaded into the program by the end-to-end launch test. After launch
 * verified the exposure and before the program runs, the path
 * TOLO_SWITCH_LINK is made a link to TOLO_SWITCH_TARGET, a new link renamed
 * over it as a switch to another version does; with TOLO_SWITCH_ASIDE set,
 * what stood there (a version's directory, say, which a link cannot be
 * renamed over) is first renamed to that path. The switch is made when the
 * program puts SIGPIPE back to its default disposition, which launch does
 * before it starts the program, or, with TOLO_SWITCH_AT=start, at its first
 * call that starts a program (execveat or execvpe), just before the kernel is
 * asked. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int at_start(void) {
  const char* at = getenv("TOLO_SWITCH_AT");
  return at && strcmp(at, "start") == 0;
}

static void switch_link(void) {
  const char* link = getenv("TOLO_SWITCH_LINK");
  const char* target = getenv("TOLO_SWITCH_TARGET");
  const char* aside = getenv("TOLO_SWITCH_ASIDE");
  if (!link || !target) return;
  // Switched already: by an earlier call, or by the program that started
  // this one, whose variables it inherits.
  char seen[4096];
  const ssize_t got = readlink(link, seen, sizeof seen - 1);
  if (got >= 0 && (seen[got] = 0, strcmp(seen, target) == 0)) return;
  char staged[4096];
  if (snprintf(staged, sizeof staged, "%s.switching", link) >= (int)sizeof staged) abort();
  if (symlink(target, staged) != 0) abort();
  if (aside && rename(link, aside) != 0) abort();
  if (rename(staged, link) != 0) abort();
}

#define NEXT(name) ((__typeof__(&name))dlsym(RTLD_NEXT, #name))

int sigaction(int signal, const struct sigaction* action, struct sigaction* previous) {
  if (signal == SIGPIPE && action && action->sa_handler == SIG_DFL && !at_start()) switch_link();
  return NEXT(sigaction)(signal, action, previous);
}

int execvpe(const char* file, char* const argv[], char* const envp[]) {
  if (at_start()) switch_link();
  return NEXT(execvpe)(file, argv, envp);
}

int execveat(int dir, const char* path, char* const argv[], char* const envp[], int flags) {
  if (at_start()) switch_link();
  return NEXT(execveat)(dir, path, argv, envp, flags);
}
