/* Preloaded into the program by the end-to-end failure tests. TOLO_FAIL_AT
 * ("openat:12", "unlink,unlinkat:3", "fsync,fdatasync:4") names the watched
 * functions and N: the Nth call of any one of them, each function counted
 * apart, fails with the error TOLO_FAIL_ERRNO names ("ENOSPC", the default,
 * "EIO", "EACCES", "EMFILE", "ENOMEM", "EINTR", "ENOENT" or "ENOLCK") before
 * it does anything; "openat:12+" fails the 12th and every later
 * call, as a disk that stays full does. With TOLO_FAIL_COUNTS naming a
 * file, the calls seen and the failures injected are written there at exit,
 * one "name count failed matched" a line (matched: the calls that
 * TOLO_FAIL_NAMED below names), then "at NAME PATH" naming what the first
 * failed call was given.
 * With TOLO_FAIL_NAMED ("written-fields.json"), only the calls whose path
 * (or descriptor's path) holds that text count towards N, so that a case
 * can name the call it fails by what it is given; a text ending in "$"
 * ("/records.sqlite3$") must end the path. With TOLO_FAIL_BENEATH set too,
 * a path given relative to a directory descriptor is named by the
 * directory's path and itself, so that the calls beneath a directory can
 * be told by its name.
 * TOLO_FAIL_TRACE set prints the stack of each failed call (a sanitized
 * build's own stack printer), to find where a failure goes unheeded.
 * TOLO_FAIL_ERRNO=STOP stops the process with SIGSTOP on entering the
 * chosen call instead of failing it, the counts file written first (so it
 * names the call), and the call runs as usual once the process is
 * continued: a test can change what the call meets. TOLO_FAIL_LOG names a
 * file that gets a line "NAME PATH" for every call TOLO_FAIL_NAMED names.
 * Only the calls the program makes through libc's symbols are seen, its
 * records store's among them: not the dynamic linker's nor the sanitizer
 * runtime's own, which make their calls raw. The link-free opens are raw
 * system calls made through syscall(), seen here as openat2. Writes to the
 * standard descriptors are neither counted nor failed: they carry the
 * answer, not the disk's contents; nor are reads from them. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

/* The calls that read (read, pread, fstat, fstatat, fcntl, flock) are
 * counted and failed as the ones that change the disk are, so that a
 * failure met while a record is only examined can be injected too. */
enum {
  WRITE, PWRITE, RENAME, RENAMEAT, RENAMEAT2, UNLINK, UNLINKAT, MKDIR, MKDIRAT, OPEN, OPENAT, OPENAT2, FSYNC, FDATASYNC,
  PREAD, FSTAT, FSTATAT, FCNTL, FLOCK, READ, CALLS
};
static const char* const names[CALLS] = {"write",   "pwrite",  "rename",    "renameat", "renameat2", "unlink",
                                         "unlinkat", "mkdir",  "mkdirat",   "open",     "openat",    "openat2",
                                         "fsync",   "fdatasync", "pread",   "fstat",    "fstatat",   "fcntl",
                                         "flock",   "read"};
static int watched[CALLS];
static long when;
static int onwards;
static int error_number;
static long seen[CALLS];
static long failed[CALLS];
static char first_failure[512];
static int trace;
static const char* named;
static int beneath;
static long matched[CALLS];
void __sanitizer_print_stack_trace(void) __attribute__((weak));

__attribute__((constructor)) static void read_watch(void) {
  const char* spec = getenv("TOLO_FAIL_AT");
  const char* colon = spec ? strrchr(spec, ':') : NULL;
  const char* error = getenv("TOLO_FAIL_ERRNO");
  static const struct {
    const char* name;
    int number;
  } errors[] = {{"EIO", EIO}, {"EACCES", EACCES}, {"EMFILE", EMFILE}, {"ENOMEM", ENOMEM}, {"EINTR", EINTR},
                 {"ENOENT", ENOENT}, {"ENOLCK", ENOLCK}};
  error_number = ENOSPC;
  for (size_t i = 0; error && i < sizeof errors / sizeof errors[0]; ++i)
    if (strcmp(error, errors[i].name) == 0) error_number = errors[i].number;
  if (error && strcmp(error, "STOP") == 0) error_number = 0;
  named = getenv("TOLO_FAIL_NAMED");
  beneath = getenv("TOLO_FAIL_BENEATH") != NULL;
  if (!colon) return;
  for (const char* p = spec; p < colon;) {
    const char* end = memchr(p, ',', (size_t)(colon - p));
    if (!end) end = colon;
    for (int i = 0; i < CALLS; ++i)
      if (strlen(names[i]) == (size_t)(end - p) && memcmp(names[i], p, (size_t)(end - p)) == 0) watched[i] = 1;
    p = end + 1;
  }
  when = atol(colon + 1);
  trace = getenv("TOLO_FAIL_TRACE") != NULL;
  onwards = strchr(colon, '+') != NULL;
}

/* Whether `path` holds TOLO_FAIL_NAMED; one ending in "$" must end the path. */
static int holds_name(const char* path) {
  const size_t length = strlen(named);
  if (length == 0 || named[length - 1] != '$') return strstr(path, named) != NULL;
  const size_t size = strlen(path);
  return size >= length - 1 && memcmp(path + size - (length - 1), named, length - 1) == 0;
}

static void write_counts(void);

/* Appends "NAME PATH" to TOLO_FAIL_LOG. */
static void log_call(int call, const char* path) {
  const char* log = getenv("TOLO_FAIL_LOG");
  FILE* out = log ? fopen(log, "a") : NULL;
  if (!out) return;
  fprintf(out, "%s %s\n", names[call], path);
  fclose(out);
}

/* Counts a call given `path` (or the descriptor `fd`); nonzero when it is
 * to fail, errno then set. */
static int failing(int call, const char* path, int fd) {
  long n = __atomic_add_fetch(&seen[call], 1, __ATOMIC_SEQ_CST);
  if (!named && (!watched[call] || when <= 0)) return 0;
  char link[64], resolved[400] = "";
  if (!path) {
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t size = readlink(link, resolved, sizeof resolved - 1);
    resolved[size > 0 ? size : 0] = 0;
    path = resolved;
  }
  if (named) {
    if (!holds_name(path)) return 0;
    n = __atomic_add_fetch(&matched[call], 1, __ATOMIC_SEQ_CST);
    log_call(call, path);
  }
  if (!watched[call] || when <= 0) return 0;
  if (onwards ? n < when : n != when) return 0;
  if (__atomic_add_fetch(&failed[call], 1, __ATOMIC_SEQ_CST) == 1 && !first_failure[0]) {
    snprintf(first_failure, sizeof first_failure, "at %s %s", names[call], path);
  }
  if (trace && __sanitizer_print_stack_trace) __sanitizer_print_stack_trace();
  if (error_number == 0) {
    write_counts();
    kill(getpid(), SIGSTOP);
    return 0;
  }
  errno = error_number;
  return 1;
}

/* failing() for a call given `path` beneath the directory `dir`, named as
 * TOLO_FAIL_BENEATH says. */
static int failing_at(int call, int dir, const char* path) {
  if (!named || !beneath || path[0] == '/') return failing(call, path[0] ? path : NULL, path[0] ? -1 : dir);
  char link[64], resolved[800] = "";
  snprintf(link, sizeof link, dir == AT_FDCWD ? "/proc/self/cwd" : "/proc/self/fd/%d", dir);
  const ssize_t size = readlink(link, resolved, 400);
  resolved[size > 0 ? size : 0] = 0;
  if (path[0]) snprintf(resolved + strlen(resolved), sizeof resolved - strlen(resolved), "/%s", path);
  return failing(call, resolved, -1);
}

__attribute__((destructor)) static void write_counts(void) {
  const char* path = getenv("TOLO_FAIL_COUNTS");
  FILE* out = path ? fopen(path, "w") : NULL;
  if (!out) return;
  for (int i = 0; i < CALLS; ++i)
    fprintf(out, "%s %ld %ld %ld\n", names[i], __atomic_load_n(&seen[i], __ATOMIC_SEQ_CST),
            __atomic_load_n(&failed[i], __ATOMIC_SEQ_CST), __atomic_load_n(&matched[i], __ATOMIC_SEQ_CST));
  if (first_failure[0]) fprintf(out, "%s\n", first_failure);
  fclose(out);
}

/* The next definition of `name`, looked up once. */
#define REAL(name)                                                                 \
  ({                                                                               \
    static __typeof__(&name) real;                                                 \
    __typeof__(&name) found = __atomic_load_n(&real, __ATOMIC_ACQUIRE);            \
    if (!found) {                                                                  \
      found = (__typeof__(&name))dlsym(RTLD_NEXT, #name);                          \
      __atomic_store_n(&real, found, __ATOMIC_RELEASE);                            \
    }                                                                              \
    found;                                                                         \
  })

ssize_t write(int fd, const void* data, size_t size) {
  if (fd > 2 && failing(WRITE, NULL, fd)) return -1;
  return REAL(write)(fd, data, size);
}

ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) {
  if (failing(PWRITE, NULL, fd)) return -1;
  return REAL(pwrite)(fd, data, size, offset);
}

ssize_t pwrite64(int fd, const void* data, size_t size, off64_t offset) {
  if (failing(PWRITE, NULL, fd)) return -1;
  return REAL(pwrite64)(fd, data, size, offset);
}

ssize_t read(int fd, void* data, size_t size) {
  if (fd > 2 && failing(READ, NULL, fd)) return -1;
  return REAL(read)(fd, data, size);
}

int fsync(int fd) {
  if (failing(FSYNC, NULL, fd)) return -1;
  return REAL(fsync)(fd);
}

int fdatasync(int fd) {
  if (failing(FDATASYNC, NULL, fd)) return -1;
  return REAL(fdatasync)(fd);
}

int rename(const char* from, const char* to) {
  if (failing(RENAME, from, -1)) return -1;
  return REAL(rename)(from, to);
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  if (failing_at(RENAMEAT, from_dir, from)) return -1;
  return REAL(renameat)(from_dir, from, to_dir, to);
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) {
  if (failing_at(RENAMEAT2, from_dir, from)) return -1;
  return REAL(renameat2)(from_dir, from, to_dir, to, flags);
}

int unlink(const char* path) {
  if (failing(UNLINK, path, -1)) return -1;
  return REAL(unlink)(path);
}

int unlinkat(int dir, const char* path, int flags) {
  if (failing_at(UNLINKAT, dir, path)) return -1;
  return REAL(unlinkat)(dir, path, flags);
}

int mkdir(const char* path, mode_t mode) {
  if (failing(MKDIR, path, -1)) return -1;
  return REAL(mkdir)(path, mode);
}

int mkdirat(int dir, const char* path, mode_t mode) {
  if (failing_at(MKDIRAT, dir, path)) return -1;
  return REAL(mkdirat)(dir, path, mode);
}

/* The mode is there only when the flags create a file. */
static mode_t mode_of(int flags, va_list modes) {
  return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? (mode_t)va_arg(modes, int) : 0;
}

int open(const char* path, int flags, ...) {
  va_list modes;
  va_start(modes, flags);
  const mode_t mode = mode_of(flags, modes);
  va_end(modes);
  if (failing(OPEN, path, -1)) return -1;
  return REAL(open)(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  va_list modes;
  va_start(modes, flags);
  const mode_t mode = mode_of(flags, modes);
  va_end(modes);
  if (failing(OPEN, path, -1)) return -1;
  return REAL(open64)(path, flags, mode);
}

int openat(int dir, const char* path, int flags, ...) {
  va_list modes;
  va_start(modes, flags);
  const mode_t mode = mode_of(flags, modes);
  va_end(modes);
  if (failing_at(OPENAT, dir, path)) return -1;
  return REAL(openat)(dir, path, flags, mode);
}

int openat64(int dir, const char* path, int flags, ...) {
  va_list modes;
  va_start(modes, flags);
  const mode_t mode = mode_of(flags, modes);
  va_end(modes);
  if (failing_at(OPENAT, dir, path)) return -1;
  return REAL(openat64)(dir, path, flags, mode);
}

long syscall(long number, ...) {
  va_list args;
  va_start(args, number);
  long a[6];
  for (int i = 0; i < 6; ++i) a[i] = va_arg(args, long);
  va_end(args);
  if (number == SYS_openat2 && failing_at(OPENAT2, (int)a[0], (const char*)a[1])) return -1;
  return REAL(syscall)(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

ssize_t pread(int fd, void* data, size_t size, off_t offset) {
  if (failing(PREAD, NULL, fd)) return -1;
  return REAL(pread)(fd, data, size, offset);
}

ssize_t pread64(int fd, void* data, size_t size, off64_t offset) {
  if (failing(PREAD, NULL, fd)) return -1;
  return REAL(pread64)(fd, data, size, offset);
}

int fstat(int fd, struct stat* st) {
  if (failing(FSTAT, NULL, fd)) return -1;
  return REAL(fstat)(fd, st);
}

int fstat64(int fd, struct stat64* st) {
  if (failing(FSTAT, NULL, fd)) return -1;
  return REAL(fstat64)(fd, st);
}

int fstatat(int dir, const char* path, struct stat* st, int flags) {
  if (failing_at(FSTATAT, dir, path)) return -1;
  return REAL(fstatat)(dir, path, st, flags);
}

int fstatat64(int dir, const char* path, struct stat64* st, int flags) {
  if (failing_at(FSTATAT, dir, path)) return -1;
  return REAL(fstatat64)(dir, path, st, flags);
}

int fcntl(int fd, int command, ...) {
  va_list args;
  va_start(args, command);
  void* argument = va_arg(args, void*);
  va_end(args);
  if (failing(FCNTL, NULL, fd)) return -1;
  return REAL(fcntl)(fd, command, argument);
}

int fcntl64(int fd, int command, ...) {
  va_list args;
  va_start(args, command);
  void* argument = va_arg(args, void*);
  va_end(args);
  if (failing(FCNTL, NULL, fd)) return -1;
  return REAL(fcntl64)(fd, command, argument);
}

int flock(int fd, int operation) {
  if (failing(FLOCK, NULL, fd)) return -1;
  return REAL(flock)(fd, operation);
}
