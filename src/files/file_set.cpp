#include "files/file_set.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace files {
namespace {

[[noreturn]] void fail(const char* name, int err) {
  throw std::runtime_error(std::string(name) + ": " + std::strerror(err));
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

// Swaps `from` with an existing `to`, so the old file can be put back.  False
// when there is nothing to swap with, or the file system cannot swap.
bool swap_with(const std::string& from, const char* to) {
  return renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to, RENAME_EXCHANGE) == 0;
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
// while the pair changes hands, so that an interrupt finds either the old
// pair or the new one and no untracked temporary.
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

void sync_directory() {
  const int fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

}  // namespace

file_set::file_set(std::initializer_list<file_spec> specs) {
  files_.reserve(specs.size());
  try {
    for (const file_spec& spec : specs) {
      files_.push_back({spec.name, {}});
      create(files_.back(), spec.mode);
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
  // O_EXCL never follows or reuses what is already at the name.
  for (unsigned k = 0;; ++k) {
    std::string path =
        std::string(t.name) + ".tmp." + std::to_string(getpid()) + "." + std::to_string(k);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
      if (errno == EEXIST && k < 100) continue;
      fail(t.name, errno);
    }
    t.path = std::move(path);
    track(t.path);
    t.stream = fdopen(fd, "w");
    if (t.stream == nullptr) {
      const int err = errno;
      close(fd);
      fail(t.name, err);
    }
    return;
  }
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
  if (err != 0) fail(t.name, err);
}

void file_set::commit() {
  const fatal_signals_held held;
  for (const temporary& t : files_) check_replaceable(t.name);

  // How each file went in.  After a swap its temporary path holds the old
  // file, to be put back if a later one cannot follow.
  enum class placed { swapped, created, replaced };
  std::vector<placed> done;
  for (temporary& t : files_) {
    if (swap_with(t.path, t.name)) {
      done.push_back(placed::swapped);
      continue;
    }
    const bool had_old = errno != ENOENT;
    if (std::rename(t.path.c_str(), t.name) != 0) {
      const int err = errno;
      for (std::size_t k = done.size(); k-- > 0;) {
        if (done[k] == placed::swapped)
          swap_with(files_[k].path, files_[k].name);
        else if (done[k] == placed::created)
          unlink(files_[k].name);
        // else a file system that cannot swap: that old file is gone already.
      }
      fail(t.name, err);
    }
    forget(t);
    done.push_back(had_old ? placed::replaced : placed::created);
  }
  discard_all();  // the old files that were swapped out
  sync_directory();
}

void file_set::forget(temporary& t) {
  untrack(t.path);
  t.path.clear();
}

void file_set::discard(temporary& t) {
  if (t.stream != nullptr) std::fclose(t.stream);
  t.stream = nullptr;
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
