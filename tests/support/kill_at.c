/* Preloaded into the program by the end-to-end crash tests. TOLO_KILL_AT
 * ("fsync:12", "rename,renameat,renameat2:3") names the watched functions and
 * N: the process is killed with SIGKILL on entering its Nth call of any one
 * of them, each function counted apart, before the call does anything.
 * TOLO_STOP_AT, in the same form, stops the process with SIGSTOP instead, on
 * entering the Nth and every later call of each function it names, so that
 * a test can act while the program stands between two of its steps and let
 * it go on with SIGCONT.
 * Tracing every system call to reach the same point costs the test far more
 * than the change it interrupts. A call made around the dynamic linker (a raw
 * syscall) is not seen here, so the tests count each change's calls under
 * strace once with TOLO_KILL_COUNTS naming a file, where every call seen here
 * is counted at exit, and require both counts to agree.
 * With TOLO_KILL_SITES naming a file too, each watched call's site (a
 * digest of the return addresses on its stack) is written there at exit by
 * its name and number, so that a test can kill a call the program repeats
 * at one place over many files once rather than at every repetition.
 * With TOLO_NO_EXCHANGE set, every renameat2 asked to exchange two names
 * fails with EINVAL, as on a filesystem that cannot exchange: the kernel is
 * asked for an exchange that may not replace, which it refuses so, so that
 * strace still sees the call. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <stdint.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

enum { FSYNC, FDATASYNC, SYNCFS, SYNC_FILE_RANGE, RENAME, RENAMEAT, RENAMEAT2, CALLS };
static const char* const names[CALLS] = {"fsync",  "fdatasync", "syncfs",   "sync_file_range",
                                         "rename", "renameat",  "renameat2"};
static int watched[CALLS];
static long when;
static int stopped_at[CALLS];
static long stop_from;
static long seen[CALLS];
static int no_exchange;
/* The site of each watched call by its number, while TOLO_KILL_SITES is set. */
enum { MAX_SITES = 1 << 16 };
static int note_sites;
static uint64_t sites[CALLS][MAX_SITES];

static uint64_t site_of_caller(void) {
  void* frames[64];
  const int depth = backtrace(frames, 64);
  uint64_t h = 1469598103934665603ull;
  for (int i = 2; i < depth; ++i) { /* past this library's own two frames */
    h ^= (uint64_t)(uintptr_t)frames[i];
    h *= 1099511628211ull;
  }
  return h;
}

/* Reads "name,name:N" from `variable` into `marks` and gives N (0 unset). */
static long read_spec(const char* variable, int* marks) {
  const char* spec = getenv(variable);
  const char* colon = spec ? strrchr(spec, ':') : NULL;
  if (!colon) return 0;
  for (const char* p = spec; p < colon;) {
    const char* end = memchr(p, ',', (size_t)(colon - p));
    if (!end) end = colon;
    for (int i = 0; i < CALLS; ++i)
      if (strlen(names[i]) == (size_t)(end - p) && memcmp(names[i], p, (size_t)(end - p)) == 0) marks[i] = 1;
    p = end + 1;
  }
  return atol(colon + 1);
}

__attribute__((constructor)) static void read_watch(void) {
  when = read_spec("TOLO_KILL_AT", watched);
  stop_from = read_spec("TOLO_STOP_AT", stopped_at);
  no_exchange = getenv("TOLO_NO_EXCHANGE") != NULL;
  note_sites = getenv("TOLO_KILL_SITES") != NULL;
}

static void entering(int call) {
  const long n = __atomic_add_fetch(&seen[call], 1, __ATOMIC_SEQ_CST);
  if (note_sites && n <= MAX_SITES) sites[call][n - 1] = site_of_caller();
  if (n == when && watched[call]) kill(getpid(), SIGKILL);
  if (stop_from > 0 && n >= stop_from && stopped_at[call]) kill(getpid(), SIGSTOP);
}

__attribute__((destructor)) static void write_counts(void) {
  const char* path = getenv("TOLO_KILL_COUNTS");
  FILE* out = path ? fopen(path, "w") : NULL;
  if (!out) return;
  for (int i = 0; i < CALLS; ++i) fprintf(out, "%s %ld\n", names[i], __atomic_load_n(&seen[i], __ATOMIC_SEQ_CST));
  fclose(out);
  const char* site_path = getenv("TOLO_KILL_SITES");
  FILE* site_out = site_path ? fopen(site_path, "w") : NULL;
  if (!site_out) return;
  for (int i = 0; i < CALLS; ++i) {
    const long count = __atomic_load_n(&seen[i], __ATOMIC_SEQ_CST);
    for (long n = 0; n < count && n < MAX_SITES; ++n) fprintf(site_out, "%s %ld %016llx\n", names[i], n + 1, (unsigned long long)sites[i][n]);
  }
  fclose(site_out);
}

#define REAL(name) ((__typeof__(&name))dlsym(RTLD_NEXT, #name))

int fsync(int fd) {
  entering(FSYNC);
  return REAL(fsync)(fd);
}

int fdatasync(int fd) {
  entering(FDATASYNC);
  return REAL(fdatasync)(fd);
}

int syncfs(int fd) {
  entering(SYNCFS);
  return REAL(syncfs)(fd);
}

int sync_file_range(int fd, off64_t offset, off64_t nbytes, unsigned int flags) {
  entering(SYNC_FILE_RANGE);
  return REAL(sync_file_range)(fd, offset, nbytes, flags);
}

int rename(const char* from, const char* to) {
  entering(RENAME);
  return REAL(rename)(from, to);
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  entering(RENAMEAT);
  return REAL(renameat)(from_dir, from, to_dir, to);
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) {
  entering(RENAMEAT2);
  if (no_exchange && (flags & RENAME_EXCHANGE)) flags |= RENAME_NOREPLACE;
  return REAL(renameat2)(from_dir, from, to_dir, to, flags);
}
