#include "files/file_set.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "common/failure.h"
#include "common/secrets.h"

namespace files {
namespace {

[[noreturn]] void fail(const char* name, int err) { throw system_failure(name, err); }

bool exists(const char* name) {
  struct stat st {};
  return lstat(name, &st) == 0;
}

// A directory at the final name would make the rename fail after the other
// file was already replaced; anything else there is replaced whole.
void check_replaceable(const char* name) {
  struct stat st {};
  if (lstat(name, &st) == 0) {
    if (S_ISDIR(st.st_mode)) fail(name, EISDIR);
  } else if (errno != ENOENT) {
    fail(name, errno);
  }
}

constexpr const char temporary_infix[] = ".tmp.";

// Tries `take` on "<name>.tmp.<pid>.<k>" for k = 0, 1, ... while it fails
// only because the name is taken, so that nothing already there is ever
// reused or written through.  The name it took, or empty with errno set.
template <typename Take>
std::string take_private_name(const char* name, Take take) {
  const std::string stem = std::string(name) + temporary_infix + std::to_string(getpid()) + ".";
  for (unsigned k = 0; k < 100; ++k) {
    std::string path = stem + std::to_string(k);
    if (take(path.c_str())) return path;
    if (errno != EEXIST) return {};
  }
  errno = EEXIST;
  return {};
}

// The pid in "<name>.tmp.<pid>.<k>", or 0 when `entry` is no such name.
pid_t maker_of(const char* entry, const char* name) {
  const std::size_t length = std::strlen(name);
  if (std::strncmp(entry, name, length) != 0) return 0;
  entry += length;
  if (std::strncmp(entry, temporary_infix, sizeof temporary_infix - 1) != 0) return 0;
  const char* digits = entry + sizeof temporary_infix - 1;
  const auto number_at = [](const char*& at) {
    if (*at < '0' || *at > '9') return -1L;
    char* end;
    errno = 0;
    const long value = std::strtol(at, &end, 10);
    at = end;
    return errno == 0 && value <= INT_MAX ? value : -1L;
  };
  const long pid = number_at(digits);
  if (pid <= 0 || *digits != '.') return 0;
  ++digits;
  if (number_at(digits) < 0 || *digits != '\0') return 0;
  return static_cast<pid_t>(pid);
}

// Removes the temporaries of any run that is gone: one killed while its
// files had names left them.  A live maker keeps its own, and one we may
// not signal (EPERM) is alive.
void remove_stale(int directory, const std::vector<const char*>& names) {
  const int fd = dup(directory);
  if (fd < 0) return;
  DIR* listing = fdopendir(fd);
  if (listing == nullptr) {
    close(fd);
    return;
  }
  rewinddir(listing);
  while (const dirent* entry = readdir(listing)) {
    for (const char* name : names) {
      const pid_t pid = maker_of(entry->d_name, name);
      if (pid > 0 && kill(pid, 0) != 0 && errno == ESRCH) unlinkat(directory, entry->d_name, 0);
    }
  }
  closedir(listing);
}

// Where O_TMPFILE cannot work: an old kernel (EISDIR) or a file system
// without it (EOPNOTSUPP, or EINVAL from some).
bool anonymous_unsupported(int err) { return err == EOPNOTSUPP || err == EISDIR || err == EINVAL; }

// Gives an anonymous file the name `path`; never replaces what is there.
bool link_anonymous(int fd, const char* path) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path, AT_SYMLINK_FOLLOW) == 0) return true;
  if (errno == EEXIST) return false;
  // Without /proc; this one needs CAP_DAC_READ_SEARCH.
  const int err = errno;
  if (linkat(fd, "", AT_FDCWD, path, AT_EMPTY_PATH) == 0) return true;
  if (errno != EEXIST) errno = err;
  return false;
}

bool exchange(const std::string& from, const char* to) {
  return renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to, RENAME_EXCHANGE) == 0;
}

// Keeps the old file at `name` reachable under a private name while the new
// one takes its place: a second hard link, so that the name never goes
// missing, or where the file system has no hard links, a rename.
std::string keep_reachable(const char* name) {
  std::string old = take_private_name(name, [name](const char* path) { return link(name, path) == 0; });
  if (old.empty() && errno != EEXIST) {
    // rename() would replace a file at the private name, so look first; the
    // directory lock keeps our other runs away meanwhile.
    old = take_private_name(name, [name](const char* path) {
      if (exists(path)) {
        errno = EEXIST;
        return false;
      }
      return std::rename(name, path) == 0;
    });
  }
  if (old.empty()) fail(name, errno);
  return old;
}

// Puts the old file back at `name`.  Its hard link may still be there as
// well, when rename() had nothing to do, so the private name goes too.
void restore(const std::string& old, const char* name) {
  std::rename(old.c_str(), name);
  unlink(old.c_str());
}

// Temporary files that an interrupt must not leave behind: a fatal signal
// runs no destructors.  The handler sees a slot only once its path is whole.
struct pending_slot {
  char path[PATH_MAX];
  volatile std::sig_atomic_t in_use;
};
pending_slot pending[8];

void remove_pending_and_die(int sig) {
  for (auto& slot : pending)
    if (slot.in_use) unlink(slot.path);
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

constexpr int fatal_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

void watch_fatal_signals() {
  static bool watching = false;
  if (watching) return;
  watching = true;
  // A size limit then fails the write with EFBIG, which is reported and
  // cleaned up like any other write error, instead of killing the run.
  std::signal(SIGXFSZ, SIG_IGN);
  for (int sig : fatal_signals) {
    struct sigaction old {};
    sigaction(sig, nullptr, &old);
    if (old.sa_handler == SIG_IGN) continue;  // e.g. started with nohup
    struct sigaction act {};
    act.sa_handler = remove_pending_and_die;
    sigfillset(&act.sa_mask);
    sigaction(sig, &act, nullptr);
  }
}

// Holds the fatal signals back while a temporary is created and tracked, and
// while the set changes hands, so that an interrupt finds either the old
// set or the new one and no untracked temporary.
class fatal_signals_held {
 public:
  fatal_signals_held() {
    sigset_t held;
    sigemptyset(&held);
    for (int sig : fatal_signals) sigaddset(&held, sig);
    sigprocmask(SIG_BLOCK, &held, &before_);
  }
  ~fatal_signals_held() { sigprocmask(SIG_SETMASK, &before_, nullptr); }
  fatal_signals_held(const fatal_signals_held&) = delete;
  fatal_signals_held& operator=(const fatal_signals_held&) = delete;

 private:
  sigset_t before_;
};

void track(const std::string& path) {
  for (auto& slot : pending) {
    if (slot.in_use || path.size() >= sizeof slot.path) continue;
    std::memcpy(slot.path, path.c_str(), path.size() + 1);
    slot.in_use = 1;
    return;
  }
}

void untrack(const std::string& path) {
  for (auto& slot : pending)
    if (slot.in_use && path == slot.path) slot.in_use = 0;
}

constexpr std::size_t stream_buffer_size = 4096;

}  // namespace

directory_lock::directory_lock(const char* subject)
    : fd_(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
  if (fd_ < 0) fail(subject, errno);
  // Any other failure (ENOLCK, or EBADF from NFS, which emulates flock with
  // write locks) means the file system cannot lock: go on without.
  while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
  }
}

directory_lock::~directory_lock() { close(fd_); }

file_set::file_set(std::initializer_list<file_request> requests) {
  files_.reserve(requests.size());
  try {
    for (const file_request& request : requests) {
      files_.emplace_back().name = request.name;
      create(files_.back(), request.mode);
    }
  } catch (...) {
    discard_all();
    throw;
  }
}

file_set::~file_set() { discard_all(); }

void file_set::create(temporary& t, int mode) {
  check_replaceable(t.name);
  watch_fatal_signals();
  const fatal_signals_held held;
  // Anonymous, a killed run leaves nothing; it gets a name only at commit.
  t.fd = open(".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
  if (t.fd < 0 && anonymous_unsupported(errno)) {
    t.path = take_private_name(t.name, [&t, mode](const char* path) {
      t.fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
      return t.fd >= 0;
    });
    if (!t.path.empty()) track(t.path);
  }
  if (t.fd < 0) fail(t.name, errno);
  const int stream_fd = dup(t.fd);
  if (stream_fd < 0) fail(t.name, errno);
  t.stream = fdopen(stream_fd, "w");
  if (t.stream == nullptr) {
    const int err = errno;
    close(stream_fd);
    fail(t.name, err);
  }
  // Our own buffer, so that the text that passed through it can be wiped.
  t.buffer = std::make_unique<char[]>(stream_buffer_size);
  setvbuf(t.stream, t.buffer.get(), _IOFBF, stream_buffer_size);
}

void file_set::finish() {
  for (temporary& t : files_) finish(t);
}

void file_set::finish(temporary& t) {
  std::FILE* stream = t.stream;
  t.stream = nullptr;
  int err = 0;
  if (std::fflush(stream) != 0) err = errno;
  if (err == 0 && fsync(fileno(stream)) != 0) err = errno;
  if (std::fclose(stream) != 0 && err == 0) err = errno;
  secrets::wipe(t.buffer.get(), stream_buffer_size);
  if (err != 0) fail(t.name, err);
}

void file_set::give_name(temporary& t) {
  if (!t.path.empty()) return;
  t.path = take_private_name(t.name, [&t](const char* path) { return link_anonymous(t.fd, path); });
  if (t.path.empty()) fail(t.name, errno);
  track(t.path);
}

file_set::placement file_set::place(temporary& t) {
  if (exchange(t.path, t.name)) return {placement::swapped, {}};  // t.path now holds the old one
  if (errno != ENOENT && errno != EINVAL) fail(t.name, errno);
  // EINVAL: the file system cannot swap.
  placement p{placement::created, {}};
  if (errno == EINVAL && exists(t.name)) p = {placement::kept, keep_reachable(t.name)};
  if (std::rename(t.path.c_str(), t.name) != 0) {
    const int err = errno;
    if (p.how == placement::kept) restore(p.old, t.name);
    fail(t.name, err);
  }
  forget(t);
  return p;
}

void file_set::put_back(const std::vector<placement>& done) {
  for (std::size_t k = done.size(); k-- > 0;) {
    temporary& t = files_[k];
    switch (done[k].how) {
      case placement::swapped:
        exchange(t.path, t.name);
        break;
      case placement::kept:
        restore(done[k].old, t.name);
        break;
      case placement::created:
        unlink(t.name);
        break;
    }
  }
}

void file_set::commit(const directory_lock& held) {
  const fatal_signals_held signals_held;
  std::vector<const char*> names;
  for (const temporary& t : files_) names.push_back(t.name);
  remove_stale(held.directory(), names);
  for (const temporary& t : files_) check_replaceable(t.name);
  for (temporary& t : files_) give_name(t);

  std::vector<placement> done;
  try {
    for (temporary& t : files_) done.push_back(place(t));
  } catch (...) {
    put_back(done);
    throw;
  }
  // Success is reported only for a set that survives a crash: a directory
  // that cannot be synced may come back with the old names or none, so the
  // old set goes back in and the run fails.
  if (fsync(held.directory()) != 0) {
    const int err = errno;
    put_back(done);
    fsync(held.directory());
    fail(files_.front().name, err);
  }
  for (const placement& p : done)
    if (p.how == placement::kept) unlink(p.old.c_str());
  discard_all();  // the old files that were swapped out
}

void file_set::forget(temporary& t) {
  untrack(t.path);
  t.path.clear();
}

void file_set::discard(temporary& t) {
  if (t.stream != nullptr) {
    std::fclose(t.stream);
    secrets::wipe(t.buffer.get(), stream_buffer_size);
  }
  t.stream = nullptr;
  if (t.fd >= 0) close(t.fd);
  t.fd = -1;
  if (!t.path.empty()) {
    unlink(t.path.c_str());
    untrack(t.path);
  }
  t.path.clear();
}

void file_set::discard_all() {
  for (temporary& t : files_) discard(t);
}

}  // namespace files
