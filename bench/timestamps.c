// Timestamping shim for bench/split: preloaded into rsa-keygen, it wraps the
// library calls that mark the phases of a run (timer arming and restoring,
// file creation, writing, syncing and renaming, locks) and logs when each
// was entered and returned, on CLOCK_MONOTONIC, to the file named by
// RSA_KEYGEN_TIMESTAMPS.  Without that variable it only forwards the calls.
//
// Events go to a fixed buffer and are written out by an exit handler, so
// logging costs two clock reads and a store per call and no system call.
//
// Only calls that leave the executable through the dynamic linker can be
// seen: those into glibc and GMP.  Calls glibc makes to itself (fopen's own
// open, fflush's write) are not, so the outer call stands for them.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

struct event {
  const char* kind;
  uint64_t enter_ns, return_ns;
  long a, b, result;
};

// A 4096-bit key with a drawn exponent takes about 2,100 harvests after a
// start-up of a few hundred; this leaves room for slow periods and retries.
#define MAX_EVENTS (1 << 16)
static struct event events[MAX_EVENTS];
static unsigned n_events;
static unsigned dropped;
static int logging;

static uint64_t now_ns(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (uint64_t)t.tv_sec * 1000000000u + (uint64_t)t.tv_nsec;
}

static void record(const char* kind, uint64_t enter, long a, long b, long result) {
  if (!logging) return;
  if (n_events == MAX_EVENTS) {
    ++dropped;
    return;
  }
  events[n_events++] = (struct event){kind, enter, now_ns(), a, b, result};
}

static void write_log(void) {
  if (!logging) return;
  const uint64_t exit_ns = now_ns();
  record("exit", exit_ns, 0, 0, 0);
  logging = 0;
  const char* name = getenv("RSA_KEYGEN_TIMESTAMPS");
  FILE* f = fopen(name, "w");
  if (f == NULL) return;
  fprintf(f, "# kind enter_ns return_ns a b result\n");
  for (unsigned k = 0; k < n_events; ++k) {
    const struct event* e = &events[k];
    fprintf(f, "%s %llu %llu %ld %ld %ld\n", e->kind, (unsigned long long)e->enter_ns,
            (unsigned long long)e->return_ns, e->a, e->b, e->result);
  }
  if (dropped) fprintf(f, "dropped 0 0 %u 0 0\n", dropped);
  // What writing this log cost, so that it can be taken off the run.
  fprintf(f, "logged %llu %llu 0 0 0\n", (unsigned long long)exit_ns, (unsigned long long)now_ns());
  fclose(f);
}

// Registered before main's own static objects, so it runs after their
// destructors, as the last thing the program does before _exit.
__attribute__((constructor)) static void start(void) {
  const uint64_t t = now_ns();
  if (getenv("RSA_KEYGEN_TIMESTAMPS") == NULL) return;
  logging = 1;
  record("start", t, 0, 0, 0);
  atexit(write_log);
}

#define REAL(ret, name, ...)       \
  static ret (*real)(__VA_ARGS__); \
  if (real == NULL) real = (ret(*)(__VA_ARGS__))dlsym(RTLD_NEXT, name)

static long usec(const struct timeval* tv) { return tv->tv_sec * 1000000L + tv->tv_usec; }

// a = interval, b = first expiry, both in microseconds: an arming call has
// b > 0, a disarming or restoring call (of a process with no timer) b = 0.
int setitimer(__itimer_which_t which, const struct itimerval* new_value, struct itimerval* old) {
  REAL(int, "setitimer", __itimer_which_t, const struct itimerval*, struct itimerval*);
  const uint64_t t = now_ns();
  const int r = real(which, new_value, old);
  if (which == ITIMER_REAL && new_value != NULL)
    record("setitimer", t, usec(&new_value->it_interval), usec(&new_value->it_value), r);
  return r;
}

// The same for a POSIX timer, should the source ever use one.
int timer_settime(timer_t id, int flags, const struct itimerspec* new_value,
                  struct itimerspec* old) {
  REAL(int, "timer_settime", timer_t, int, const struct itimerspec*, struct itimerspec*);
  const uint64_t t = now_ns();
  const int r = real(id, flags, new_value, old);
  if (new_value != NULL) {
    const struct timespec* i = &new_value->it_interval;
    const struct timespec* v = &new_value->it_value;
    // A value below a microsecond still arms: round it up, never to 0.
    record("setitimer", t, i->tv_sec * 1000000L + (i->tv_nsec + 999) / 1000,
           v->tv_sec * 1000000L + (v->tv_nsec + 999) / 1000, r);
  }
  return r;
}

// Opens: a = flags, b = mode, result = the descriptor.
static int mode_arg(int flags, va_list ap) {
  return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(ap, int) : 0;
}

int openat(int dir, const char* path, int flags, ...) {
  REAL(int, "openat", int, const char*, int, ...);
  va_list ap;
  va_start(ap, flags);
  const int mode = mode_arg(flags, ap);
  va_end(ap);
  const uint64_t t = now_ns();
  const int r = real(dir, path, flags, mode);
  record("open", t, flags, mode, r);
  return r;
}

int open(const char* path, int flags, ...) {
  REAL(int, "open", const char*, int, ...);
  va_list ap;
  va_start(ap, flags);
  const int mode = mode_arg(flags, ap);
  va_end(ap);
  const uint64_t t = now_ns();
  const int r = real(path, flags, mode);
  record("open", t, flags, mode, r);
  return r;
}

// fcntl's third argument is an int or a pointer; both travel in one register.
int fcntl(int fd, int cmd, ...) {
  REAL(int, "fcntl", int, int, ...);
  va_list ap;
  va_start(ap, cmd);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  const uint64_t t = now_ns();
  const int r = real(fd, cmd, arg);
  if (cmd == F_SETLK || cmd == F_SETLKW || cmd == F_OFD_SETLK || cmd == F_OFD_SETLKW)
    record("lock", t, fd, cmd, r);
  return r;
}

// On 64-bit glibc the large-file forms are the same functions.
extern __typeof(open) open64 __attribute__((alias("open")));
extern __typeof(openat) openat64 __attribute__((alias("openat")));
extern __typeof(fcntl) fcntl64 __attribute__((alias("fcntl")));

static long stream_fd(FILE* f) { return f != NULL ? fileno(f) : -1; }

// fopen's mode is logged as O_* flags, so that the analysis sees one kind of open.
static int fopen_flags(const char* mode) {
  if (mode[0] == 'r') return strchr(mode, '+') ? O_RDWR : O_RDONLY;
  return (strchr(mode, '+') ? O_RDWR : O_WRONLY) | O_CREAT | (strchr(mode, 'x') ? O_EXCL : 0);
}

// A wrapper that forwards to the next `name` and logs `kind` with the values
// a and b, taken before the call, and `result`, taken from r after it.
#define WRAP(ret, name, kind, params, args, a, b, result)            \
  ret name params {                                                  \
    static ret(*real) params;                                        \
    if (real == NULL) real = (ret(*) params)dlsym(RTLD_NEXT, #name); \
    const long a_ = (long)(a), b_ = (long)(b);                       \
    const uint64_t t = now_ns();                                     \
    ret const r = real args;                                         \
    record(kind, t, a_, b_, (long)(result));                         \
    return r;                                                        \
  }

WRAP(FILE*, fopen, "open", (const char* path, const char* mode), (path, mode), fopen_flags(mode), 0,
     stream_fd(r))
extern __typeof(fopen) fopen64 __attribute__((alias("fopen")));

// Calls on a descriptor or stream: a = the descriptor.
WRAP(FILE*, fdopen, "fdopen", (int fd, const char* mode), (fd, mode), fd, 0, r != NULL)
WRAP(ssize_t, write, "write", (int fd, const void* buf, size_t n), (fd, buf, n), fd, n, r)
WRAP(size_t, fwrite, "write", (const void* buf, size_t size, size_t n, FILE* f), (buf, size, n, f),
     stream_fd(f), size* n, r)
WRAP(int, fputs, "write", (const char* s, FILE* f), (s, f), stream_fd(f), strlen(s), r)
WRAP(int, fflush, "fflush", (FILE * f), (f), stream_fd(f), 0, r)
WRAP(int, fclose, "close", (FILE * f), (f), stream_fd(f), 0, r)
WRAP(int, close, "close", (int fd), (fd), fd, 0, r)
WRAP(int, fsync, "fsync", (int fd), (fd), fd, 0, r)
WRAP(int, fdatasync, "fsync", (int fd), (fd), fd, 0, r)
WRAP(int, flock, "lock", (int fd, int op), (fd, op), fd, op, r)

// Name changes: a = -1, b = the flags.
WRAP(int, rename, "rename", (const char* from, const char* to), (from, to), -1, 0, r)
WRAP(int, renameat, "rename", (int fd1, const char* from, int fd2, const char* to),
     (fd1, from, fd2, to), -1, 0, r)
WRAP(int, renameat2, "rename", (int fd1, const char* from, int fd2, const char* to, unsigned flags),
     (fd1, from, fd2, to, flags), -1, flags, r)
WRAP(int, linkat, "rename", (int fd1, const char* from, int fd2, const char* to, int flags),
     (fd1, from, fd2, to, flags), -1, flags, r)
WRAP(int, unlink, "unlink", (const char* path), (path), -1, 0, r)
WRAP(int, unlinkat, "unlink", (int dir, const char* path, int flags), (dir, path, flags), -1, flags,
     r)

// Formatted writes, through the va_list form of each.
#define WRAP_PRINTF(name, vname, target, fd_of)     \
  int name(target to, const char* format, ...) {    \
    REAL(int, vname, target, const char*, va_list); \
    va_list ap;                                     \
    va_start(ap, format);                           \
    const uint64_t t = now_ns();                    \
    const int r = real(to, format, ap);             \
    va_end(ap);                                     \
    record("write", t, fd_of, 0, r);                \
    return r;                                       \
  }

WRAP_PRINTF(fprintf, "vfprintf", FILE*, stream_fd(to))
WRAP_PRINTF(dprintf, "vdprintf", int, to)
// gmp_fprintf, as GMP's header names it.
WRAP_PRINTF(__gmp_fprintf, "__gmp_vfprintf", FILE*, stream_fd(to))
