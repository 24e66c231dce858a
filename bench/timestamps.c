// Timestamping shim for bench/split: preloaded into rsa-keygen, it wraps the
// library calls that mark the phases of a run (timer arming and restoring,
// file creation, writing, syncing and renaming, locks) and logs when each
// was entered and returned, on CLOCK_MONOTONIC, to the file named by
// RSA_KEYGEN_TIMESTAMPS.  Without that variable it only forwards the calls.
//
// Events go to a fixed buffer and are written out by an exit handler, so
// logging costs a clock read and a store per call and no system call.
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
  fprintf(f, "logged %llu %llu 0 0 0\n", (unsigned long long)exit_ns,
          (unsigned long long)now_ns());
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

#define REAL(ret, name, ...)                                 \
  static ret (*real)(__VA_ARGS__);                           \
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

int open64(const char* path, int flags, ...) {
  REAL(int, "open64", const char*, int, ...);
  va_list ap;
  va_start(ap, flags);
  const int mode = mode_arg(flags, ap);
  va_end(ap);
  const uint64_t t = now_ns();
  const int r = real(path, flags, mode);
  record("open", t, flags, mode, r);
  return r;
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

int openat64(int dir, const char* path, int flags, ...) {
  REAL(int, "openat64", int, const char*, int, ...);
  va_list ap;
  va_start(ap, flags);
  const int mode = mode_arg(flags, ap);
  va_end(ap);
  const uint64_t t = now_ns();
  const int r = real(dir, path, flags, mode);
  record("open", t, flags, mode, r);
  return r;
}

// What calls to open become under _FORTIFY_SOURCE when no mode is passed.
int __open_2(const char* path, int flags) {
  REAL(int, "__open_2", const char*, int);
  const uint64_t t = now_ns();
  const int r = real(path, flags);
  record("open", t, flags, 0, r);
  return r;
}

int __openat_2(int dir, const char* path, int flags) {
  REAL(int, "__openat_2", int, const char*, int);
  const uint64_t t = now_ns();
  const int r = real(dir, path, flags);
  record("open", t, flags, 0, r);
  return r;
}

static long stream_fd(FILE* f) { return f != NULL ? fileno(f) : -1; }

// fopen's mode is logged as O_* flags, so that the analysis sees one kind of open.
static int fopen_flags(const char* mode) {
  if (mode[0] == 'r') return strchr(mode, '+') ? O_RDWR : O_RDONLY;
  return (strchr(mode, '+') ? O_RDWR : O_WRONLY) | O_CREAT | (strchr(mode, 'x') ? O_EXCL : 0);
}

FILE* fopen(const char* path, const char* mode) {
  REAL(FILE*, "fopen", const char*, const char*);
  const uint64_t t = now_ns();
  FILE* r = real(path, mode);
  record("open", t, fopen_flags(mode), 0, stream_fd(r));
  return r;
}

FILE* fopen64(const char* path, const char* mode) {
  REAL(FILE*, "fopen64", const char*, const char*);
  const uint64_t t = now_ns();
  FILE* r = real(path, mode);
  record("open", t, fopen_flags(mode), 0, stream_fd(r));
  return r;
}

// Calls on a descriptor: a = the descriptor.
FILE* fdopen(int fd, const char* mode) {
  REAL(FILE*, "fdopen", int, const char*);
  const uint64_t t = now_ns();
  FILE* r = real(fd, mode);
  record("fdopen", t, fd, 0, r != NULL);
  return r;
}

ssize_t write(int fd, const void* buf, size_t n) {
  REAL(ssize_t, "write", int, const void*, size_t);
  const uint64_t t = now_ns();
  const ssize_t r = real(fd, buf, n);
  record("write", t, fd, (long)n, r);
  return r;
}

size_t fwrite(const void* buf, size_t size, size_t n, FILE* f) {
  REAL(size_t, "fwrite", const void*, size_t, size_t, FILE*);
  const uint64_t t = now_ns();
  const size_t r = real(buf, size, n, f);
  record("write", t, stream_fd(f), (long)(size * n), (long)r);
  return r;
}

int fprintf(FILE* f, const char* format, ...) {
  REAL(int, "vfprintf", FILE*, const char*, va_list);
  va_list ap;
  va_start(ap, format);
  const uint64_t t = now_ns();
  const int r = real(f, format, ap);
  va_end(ap);
  record("write", t, stream_fd(f), 0, r);
  return r;
}

int dprintf(int fd, const char* format, ...) {
  REAL(int, "vdprintf", int, const char*, va_list);
  va_list ap;
  va_start(ap, format);
  const uint64_t t = now_ns();
  const int r = real(fd, format, ap);
  va_end(ap);
  record("write", t, fd, 0, r);
  return r;
}

int fputs(const char* s, FILE* f) {
  REAL(int, "fputs", const char*, FILE*);
  const uint64_t t = now_ns();
  const int r = real(s, f);
  record("write", t, stream_fd(f), (long)strlen(s), r);
  return r;
}

int __gmp_fprintf(FILE* f, const char* format, ...) {
  REAL(int, "__gmp_vfprintf", FILE*, const char*, va_list);
  va_list ap;
  va_start(ap, format);
  const uint64_t t = now_ns();
  const int r = real(f, format, ap);
  va_end(ap);
  record("write", t, stream_fd(f), 0, r);
  return r;
}

int fflush(FILE* f) {
  REAL(int, "fflush", FILE*);
  const uint64_t t = now_ns();
  const int r = real(f);
  record("fflush", t, stream_fd(f), 0, r);
  return r;
}

int fclose(FILE* f) {
  REAL(int, "fclose", FILE*);
  const long fd = stream_fd(f);
  const uint64_t t = now_ns();
  const int r = real(f);
  record("close", t, fd, 0, r);
  return r;
}

int close(int fd) {
  REAL(int, "close", int);
  const uint64_t t = now_ns();
  const int r = real(fd);
  record("close", t, fd, 0, r);
  return r;
}

int fsync(int fd) {
  REAL(int, "fsync", int);
  const uint64_t t = now_ns();
  const int r = real(fd);
  record("fsync", t, fd, 0, r);
  return r;
}

int fdatasync(int fd) {
  REAL(int, "fdatasync", int);
  const uint64_t t = now_ns();
  const int r = real(fd);
  record("fsync", t, fd, 0, r);
  return r;
}

int flock(int fd, int op) {
  REAL(int, "flock", int, int);
  const uint64_t t = now_ns();
  const int r = real(fd, op);
  record("lock", t, fd, op, r);
  return r;
}

// fcntl's third argument is an int or a pointer; both travel in one register.
typedef int fcntl_fn(int, int, ...);
static int fcntl_through(fcntl_fn* real, int fd, int cmd, va_list ap) {
  void* arg = va_arg(ap, void*);
  const uint64_t t = now_ns();
  const int r = real(fd, cmd, arg);
  const int locking = cmd == F_SETLK || cmd == F_SETLKW || cmd == F_OFD_SETLK || cmd == F_OFD_SETLKW;
  if (locking) record("lock", t, fd, cmd, r);
  return r;
}

int fcntl(int fd, int cmd, ...) {
  REAL(int, "fcntl", int, int, ...);
  va_list ap;
  va_start(ap, cmd);
  const int r = fcntl_through(real, fd, cmd, ap);
  va_end(ap);
  return r;
}

int fcntl64(int fd, int cmd, ...) {
  REAL(int, "fcntl64", int, int, ...);
  va_list ap;
  va_start(ap, cmd);
  const int r = fcntl_through(real, fd, cmd, ap);
  va_end(ap);
  return r;
}

// Name changes: a = the descriptor involved, or -1.
int rename(const char* from, const char* to) {
  REAL(int, "rename", const char*, const char*);
  const uint64_t t = now_ns();
  const int r = real(from, to);
  record("rename", t, -1, 0, r);
  return r;
}

int renameat(int fd1, const char* from, int fd2, const char* to) {
  REAL(int, "renameat", int, const char*, int, const char*);
  const uint64_t t = now_ns();
  const int r = real(fd1, from, fd2, to);
  record("rename", t, -1, 0, r);
  return r;
}

int renameat2(int fd1, const char* from, int fd2, const char* to, unsigned flags) {
  REAL(int, "renameat2", int, const char*, int, const char*, unsigned);
  const uint64_t t = now_ns();
  const int r = real(fd1, from, fd2, to, flags);
  record("rename", t, -1, flags, r);
  return r;
}

int linkat(int fd1, const char* from, int fd2, const char* to, int flags) {
  REAL(int, "linkat", int, const char*, int, const char*, int);
  const uint64_t t = now_ns();
  const int r = real(fd1, from, fd2, to, flags);
  record("rename", t, fd1, flags, r);
  return r;
}

int unlink(const char* path) {
  REAL(int, "unlink", const char*);
  const uint64_t t = now_ns();
  const int r = real(path);
  record("unlink", t, -1, 0, r);
  return r;
}

int unlinkat(int dir, const char* path, int flags) {
  REAL(int, "unlinkat", int, const char*, int);
  const uint64_t t = now_ns();
  const int r = real(dir, path, flags);
  record("unlink", t, -1, flags, r);
  return r;
}
