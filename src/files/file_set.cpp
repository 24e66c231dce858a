#include "files/file_set.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include "common/descriptor.h"
#include "common/failure.h"
#include "common/signals.h"
#include "secrets/secrets.h"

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
constexpr const char journal_infix[] = ".commit.";

// Tries `take` on "<name><infix><pid>.<k>" for k = 0, 1, ... while it fails
// only because the name is taken, so that nothing already there is ever
// reused or written through.  The name it took, or empty with errno set.
// A name with our pid is taken only by our own other files, by one that an
// earlier process of the same pid left, or by one planted there: a few at
// most.  The bound of 100 ends the search in a directory filled with
// planted names, which then fails as EEXIST instead of going on for ever.
template <typename Take>
std::string take_private_name(const char* name, const char* infix, Take take) {
  const std::string stem = std::string(name) + infix + std::to_string(getpid()) + ".";
  for (unsigned k = 0; k < 100; ++k) {
    std::string path = stem + std::to_string(k);
    if (take(path.c_str())) return path;
    if (errno != EEXIST) return {};
  }
  errno = EEXIST;
  return {};
}

// Whether `rest` is "<pid>.<k>": a pid that fits in a pid_t (no other can
// be one of ours) and a number.
bool is_pid_and_number(std::string_view rest) {
  const auto number = [&rest](long limit) {
    std::size_t digits = 0;
    long value = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') {
      value = value * 10 + (rest[digits] - '0');
      if (value > limit) return -1L;
      ++digits;
    }
    rest.remove_prefix(digits);
    return digits > 0 ? value : -1L;
  };
  const long pid = number(INT_MAX);
  if (pid <= 0 || rest.empty() || rest.front() != '.') return false;
  rest.remove_prefix(1);
  return number(LONG_MAX / 10 - 9) >= 0 && rest.empty();
}

// Whether `entry` is "<name><infix><pid>.<k>".
bool is_private_name(std::string_view entry, std::string_view name, std::string_view infix) {
  if (entry.substr(0, name.size()) != name) return false;
  entry.remove_prefix(name.size());
  if (entry.substr(0, infix.size()) != infix) return false;
  return is_pid_and_number(entry.substr(infix.size()));
}

// Whether `entry` is the journal of some set: "<name>.commit.<pid>.<k>".
bool is_journal_name(std::string_view entry) {
  for (std::size_t at = entry.find(journal_infix); at != std::string_view::npos;
       at = entry.find(journal_infix, at + 1))
    if (at > 0 && is_private_name(entry, entry.substr(0, at), journal_infix)) return true;
  return false;
}

// `entry` opened for reading if it is a regular file of our own, else
// nothing.  Nothing else is ever opened: a FIFO or device may act on an open.
descriptor open_own_file(int directory, const char* entry) {
  struct stat before {};
  if (fstatat(directory, entry, &before, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(before.st_mode) ||
      before.st_uid != geteuid())
    return {};
  descriptor fd(openat(directory, entry, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return {};
  struct stat opened {};
  if (fstat(fd.get(), &opened) != 0 || opened.st_ino != before.st_ino ||
      opened.st_dev != before.st_dev)
    return {};
  return fd;
}

// Whether `entry` in `directory` still names the file open at `fd`.
bool still_named(int directory, const char* entry, int fd) {
  struct stat named {}, opened {};
  return fstatat(directory, entry, &named, AT_SYMLINK_NOFOLLOW) == 0 && fstat(fd, &opened) == 0 &&
         named.st_ino == opened.st_ino && named.st_dev == opened.st_dev;
}

// Every temporary, and the journal of a commit, carries an exclusive flock
// for as long as the run that made it lives; the kernel drops it when that
// run ends, however it ends.  This tells a live run from a dead one across
// pid namespaces and, through the lock manager, across machines, where a
// pid tells nothing.  Where flock does not work, nobody can tell: the file
// counts as alive and stays.
bool taken_by_a_live_run(int fd) { return flock(fd, LOCK_SH | LOCK_NB) != 0; }

// Calls `visit(entry)` for every name in `directory`.
template <typename Visit>
void each_entry(int directory, Visit visit) {
  descriptor fd(dup(directory));
  if (!fd.valid()) return;
  DIR* listing = fdopendir(fd.get());
  if (listing == nullptr) return;
  fd.release();  // the listing's now
  rewinddir(listing);
  std::vector<std::string> names;
  while (const dirent* entry = readdir(listing)) names.emplace_back(entry->d_name);
  closedir(listing);
  for (const std::string& name : names) visit(name);
}

// Removes `entry` if it is a regular file of our own that no live run
// holds.
void remove_if_abandoned(int directory, const char* entry) {
  const descriptor fd = open_own_file(directory, entry);
  if (!fd.valid()) return;
  // Gone meanwhile or not removable: either way nothing is left to do.
  if (!taken_by_a_live_run(fd.get()) && still_named(directory, entry, fd.get()))
    (void)unlinkat(directory, entry, 0);
}

// The final names of every set the tools write.
constexpr const char* every_set_name[] = {"seckey.rsa", "pubkey.rsa", "seckey.pem", "pubkey.pem",
                                          "seckey.pem.pub"};

// Removes the temporaries of any run that is gone: one killed while its
// files had names left them.  Another user's files, and anything that is
// not a regular file, stay whatever their names.
// Names with our own pid are left alone too: ours are in use, and any other
// was planted or is another namespace's, which a run of another pid judges.
void remove_stale(int directory, std::vector<const char*> names) {
  // Either tool's next run clears what a dead run of the other left.
  for (const char* name : every_set_name)
    if (std::find_if(names.begin(), names.end(), [name](const char* n) {
          return std::strcmp(n, name) == 0;
        }) == names.end())
      names.push_back(name);
  const std::string own = temporary_infix + std::to_string(getpid()) + ".";
  each_entry(directory, [&](const std::string& entry) {
    for (const char* name : names)
      if (is_private_name(entry, name, temporary_infix) &&
          entry.compare(std::strlen(name), own.size(), own) != 0)
        remove_if_abandoned(directory, entry.c_str());
  });
}

// One file of a commit: where the new file is named meanwhile (`fresh`) and
// its inode, which tells whether the final name holds it yet, and the
// private name the old file is kept under (`old`, empty when there was
// none).  `old` is a second hard link to the old file from before the first
// name changes hands, or where there are no hard links, a name it is
// renamed to just before the new file takes its place.
struct journal_entry {
  std::string name, fresh, old;
  ino_t fresh_inode = 0;
};

constexpr const char journal_header[] = "rsa-keygen commit journal";
constexpr const char journal_end[] = "end";
constexpr std::size_t longest_journal = 16 * 1024;

std::string journal_text(const std::vector<journal_entry>& entries) {
  std::string text = std::string(journal_header) + "\n";
  for (const journal_entry& e : entries)
    text += e.name + " " + e.fresh + " " + std::to_string(e.fresh_inode) + " " +
            (e.old.empty() ? "-" : e.old) + "\n";
  return text + journal_end + "\n";
}

// The entries of a journal, and whether it was written whole.  Nothing but
// names of one of our temporaries' shapes is ever taken from it, so that a
// journal can remove nothing else.
struct journal_contents {
  bool ours = false, whole = false;
  std::vector<journal_entry> entries;
};

journal_contents parse_journal(const std::string& text) {
  journal_contents got;
  std::istringstream lines(text);
  std::string line;
  if (!std::getline(lines, line) || line != journal_header) return got;
  got.ours = true;
  while (std::getline(lines, line) && !lines.eof()) {  // a last line without '\n' is torn
    if (line == journal_end) {
      got.whole = !got.entries.empty();
      return got;
    }
    std::istringstream fields(line);
    journal_entry e;
    std::string old, rest;
    if (!(fields >> e.name >> e.fresh >> e.fresh_inode >> old) || (fields >> rest)) break;
    if (e.name.find('/') != std::string::npos || e.name == "." || e.name == ".." ||
        !is_private_name(e.fresh, e.name, temporary_infix) ||
        (old != "-" && !is_private_name(old, e.name, temporary_infix)))
      break;
    if (old != "-") e.old = old;
    got.entries.push_back(std::move(e));
  }
  return got;
}

bool inode_at(int directory, const std::string& name, ino_t& inode) {
  struct stat st {};
  if (fstatat(directory, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  inode = st.st_ino;
  return true;
}

bool holds_fresh(int directory, const journal_entry& e) {
  ino_t inode;
  return inode_at(directory, e.name, inode) && inode == e.fresh_inode;
}

// Puts the old file of `e` back at its final name, whichever step of the
// commit was the last: nothing moved yet, the old one moved aside, or the
// new one in place (the old one then at `old`, or after a swap at `fresh`).
// False when it could not.
bool restore_old(int directory, const journal_entry& e) {
  ino_t inode;
  const char* name = e.name.c_str();
  if (holds_fresh(directory, e)) {
    if (!e.old.empty() && inode_at(directory, e.old, inode))
      return renameat(directory, e.old.c_str(), directory, name) == 0;
    if (inode_at(directory, e.fresh, inode) && inode != e.fresh_inode)
      return renameat(directory, e.fresh.c_str(), directory, name) == 0;
    return unlinkat(directory, name, 0) == 0;  // there was none
  }
  if (!inode_at(directory, e.name, inode) && errno == ENOENT && !e.old.empty() &&
      inode_at(directory, e.old, inode))
    return renameat(directory, e.old.c_str(), directory, name) == 0;
  return true;
}

// What cannot be removed now stays a temporary of a dead run, which the
// next run removes.
void remove_leftovers(int directory, const journal_entry& e) {
  (void)unlinkat(directory, e.fresh.c_str(), 0);
  if (!e.old.empty()) (void)unlinkat(directory, e.old.c_str(), 0);
}

// Finishes the commit a dead run left in `entry`: the new set stays if
// every file of it reached its final name, otherwise the old set goes back,
// and the temporaries go.  A journal cut short means nothing had changed
// hands yet.  The journal goes last, so that a death meanwhile leaves it
// for the next run.
void finish_dead_commit(int directory, const char* entry) {
  ssize_t size = -1;
  std::string text(longest_journal + 1, '\0');
  {
    const descriptor fd = open_own_file(directory, entry);
    if (!fd.valid()) return;
    if (!taken_by_a_live_run(fd.get())) size = pread(fd.get(), text.data(), text.size(), 0);
  }
  if (size < 0 || static_cast<std::size_t>(size) > longest_journal) return;
  text.resize(static_cast<std::size_t>(size));
  const journal_contents journal = parse_journal(text);
  if (!journal.ours) return;
  bool complete = journal.whole;
  for (const journal_entry& e : journal.entries) complete = complete && holds_fresh(directory, e);
  if (journal.whole && !complete) {
    bool restored = true;
    for (std::size_t k = journal.entries.size(); k-- > 0;)
      restored = restore_old(directory, journal.entries[k]) && restored;
    if (!restored) return;  // nothing that may still be needed goes: the next run tries again
  }
  for (const journal_entry& e : journal.entries) remove_leftovers(directory, e);
  // Unsynced, or not removed, the journal only has the next run finish the
  // same set again, which changes nothing.
  (void)fsync(directory);
  (void)unlinkat(directory, entry, 0);
}

void finish_dead_commits(int directory) {
  each_entry(directory, [directory](const std::string& entry) {
    if (is_journal_name(entry)) finish_dead_commit(directory, entry.c_str());
  });
}

// The journal of this run's commit, removed with it.
class journal {
 public:
  journal(int directory, const char* first, const std::vector<journal_entry>& entries)
      : directory_(directory) {
    path_ = take_private_name(first, journal_infix, [this](const char* path) {
      fd_ = descriptor(openat(directory_, path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      return fd_.valid();
    });
    if (path_.empty()) fail(first, errno);
    (void)flock(fd_.get(), LOCK_EX);  // a fresh file: nobody else can hold it, nor refuse it
    // Readable by the next run of ours whatever the umask.
    if (fchmod(fd_.get(), 0600) != 0) fail_and_remove(first, errno);
    const std::string text = journal_text(entries);
    std::size_t written = 0;
    while (written < text.size()) {
      const ssize_t n = write(fd_.get(), text.data() + written, text.size() - written);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) fail_and_remove(first, errno);
      written += static_cast<std::size_t>(n);
    }
    // On disk, name and all, before the first name changes hands.
    if (fsync(fd_.get()) != 0) fail_and_remove(first, errno);
    if (fsync(directory_) != 0) fail_and_remove(first, errno);
  }
  // A journal that cannot be removed is finished and removed by the next
  // run: it names nothing that is not in place.
  ~journal() {
    if (!kept_) (void)unlinkat(directory_, path_.c_str(), 0);
  }
  // Left for the next run, which finishes the commit from it.
  void keep() { kept_ = true; }
  journal(const journal&) = delete;
  journal& operator=(const journal&) = delete;

 private:
  // The failure `err` is the one reported; nothing has moved yet, so a
  // journal left behind finishes nothing and the next run removes it.
  [[noreturn]] void fail_and_remove(const char* first, int err) {
    (void)unlinkat(directory_, path_.c_str(), 0);
    fail(first, err);
  }

  int directory_;
  descriptor fd_;
  std::string path_;
  bool kept_ = false;
};

// Where O_TMPFILE cannot work: an old kernel (EISDIR) or a file system
// without it (EOPNOTSUPP, or EINVAL from some).
bool anonymous_unsupported(int err) { return err == EOPNOTSUPP || err == EISDIR || err == EINVAL; }

// Gives an anonymous file the name `path`; never replaces what is there.
bool link_anonymous(int fd, const char* path) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path, AT_SYMLINK_FOLLOW) == 0) return true;
  if (errno == EEXIST) return false;
  // Without /proc; older kernels allow this one only with CAP_DAC_READ_SEARCH.
  const int err = errno;
  if (linkat(fd, "", AT_FDCWD, path, AT_EMPTY_PATH) == 0) return true;
  if (errno != EEXIST) errno = err;
  return false;
}

bool exchange(const std::string& from, const char* to) {
  return renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to, RENAME_EXCHANGE) == 0;
}

// The private name the old file at `name` is kept under while the commit
// runs (empty when there is none): a second hard link made now, or where
// there are no hard links, a free name that the old file is renamed to in
// place().
std::string keep_reachable(const char* name) {
  if (!exists(name)) return {};
  std::string old = take_private_name(name, temporary_infix,
                                      [name](const char* path) { return link(name, path) == 0; });
  if (old.empty() && errno != EEXIST) {
    // rename() would replace a file at the private name, so look first; the
    // directory lock keeps our other runs away meanwhile.
    old = take_private_name(name, temporary_infix, [](const char* path) {
      if (!exists(path)) return true;
      errno = EEXIST;
      return false;
    });
  }
  if (old.empty()) fail(name, errno);
  return old;
}

ino_t inode_of(int fd, const char* name) {
  struct stat st {};
  if (fstat(fd, &st) != 0) fail(name, errno);
  return st.st_ino;
}

// Temporary files that an interrupt must not leave behind: a fatal signal
// runs no destructors.  The handler sees a slot only once its path is whole.
// A run has one set at a time, of at most three files (the export's), each
// with one named temporary: 8 slots leave room.  Were one ever missing, the
// temporary it would hold is only left to the next run, which removes it
// as stale.
struct pending_slot {
  char path[PATH_MAX];
  volatile sig_atomic_t in_use;
};
pending_slot pending[8];

void remove_pending_and_die(int sig) {
  for (auto& slot : pending)
    if (slot.in_use) (void)unlink(slot.path);
  // A handler has nowhere to report a failure, and the default action of a
  // signal being handled is never refused.
  (void)signals::set_action(sig, SIG_DFL);
  raise(sig);
}

constexpr int fatal_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

void watch_fatal_signals() {
  static bool watching = false;
  if (watching) return;
  // A size limit then fails the write with EFBIG, which is reported and
  // cleaned up like any other write error, instead of killing the run.
  signals::install(SIGXFSZ, SIG_IGN);
  for (int sig : fatal_signals) {
    if (signals::current_action(sig).sa_handler == SIG_IGN) continue;  // e.g. started with nohup
    signals::install(sig, remove_pending_and_die, true);
  }
  watching = true;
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

std::string current_directory() {
  char path[PATH_MAX];
  return getcwd(path, sizeof path) != nullptr ? path : ".";
}

std::string in_seconds(std::chrono::milliseconds bound) {
  std::ostringstream text;
  text << std::chrono::duration<double>(bound).count() << " s";
  return text.str();
}

// Takes the lock on `fd`, waiting for at most `bound` and saying so once
// when another holds it.  False where the file system cannot lock: any
// failure but EWOULDBLOCK (ENOLCK, or EBADF from NFS, which emulates flock
// with write locks).
bool take_lock(int fd, std::ostream& progress, std::chrono::milliseconds bound) {
  using clock = std::chrono::steady_clock;
  const clock::time_point deadline = clock::now() + bound;
  bool told = false;
  for (;;) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return false;
    if (!told) progress << "waiting for the lock on \"" << current_directory() << "\"\n" << std::flush;
    told = true;
    if (clock::now() >= deadline)
      throw std::runtime_error("gave up waiting for the lock on \"" + current_directory() +
                               "\" after " + in_seconds(bound));
    const timespec pause{0, 10 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
}

}  // namespace

directory_lock::directory_lock(const char* subject, std::ostream& progress,
                               std::chrono::milliseconds bound)
    : fd_(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
  if (!fd_.valid()) fail(subject, errno);
  held_ = take_lock(fd_.get(), progress, bound);
  // Nobody else can be committing here now.  Without a working lock a
  // journal may be a live run's; its own flock tells, where flock works.
  const fatal_signals_held signals_held;
  finish_dead_commits(fd_.get());
}

directory_lock::~directory_lock() = default;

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
  t.fd = descriptor(open(".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode));
  if (t.fd.valid()) {
    (void)flock(t.fd.get(), LOCK_EX);  // nobody else can reach it yet, nor refuse it
  } else if (anonymous_unsupported(errno)) {
    t.path = take_private_name(t.name, temporary_infix, [&t, mode](const char* path) {
      descriptor created(open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
      if (!created.valid()) return false;
      const int fd = created.get();
      // A sweeping run may have found it before the lock was on: then the
      // name is gone, or that run still holds it and is about to remove it.
      const bool locked = flock(fd, LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK;
      if (!locked || !still_named(AT_FDCWD, path, fd)) {
        // Ours to remove if it still names our file; if not, it is gone.
        if (still_named(AT_FDCWD, path, fd)) (void)unlink(path);
        created.reset();
        errno = EEXIST;
        return false;
      }
      t.fd = std::move(created);
      return true;
    });
    if (!t.path.empty()) track(t.path);
  }
  if (!t.fd.valid()) fail(t.name, errno);
  // The umask may take the owner's own access away from a secret.
  if (mode == secret_mode && fchmod(t.fd.get(), secret_mode) != 0) fail(t.name, errno);
  descriptor stream_fd(dup(t.fd.get()));
  if (!stream_fd.valid()) fail(t.name, errno);
  t.stream = fdopen(stream_fd.get(), "w");
  if (t.stream == nullptr) fail(t.name, errno);
  stream_fd.release();  // the stream's now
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
  t.path = take_private_name(t.name, temporary_infix,
                             [&t](const char* path) { return link_anonymous(t.fd.get(), path); });
  if (t.path.empty()) fail(t.name, errno);
  track(t.path);
}

namespace {

// Moves the new file at `t_path` to its final name.  A swap leaves the old
// file at `t_path`; without swaps the old one is moved aside to its private
// name first, unless a hard link already keeps it there.  True when the new
// file was renamed, so that `t_path` no longer names it.
bool place(const std::string& t_path, const journal_entry& e) {
  const char* name = e.name.c_str();
  if (exchange(t_path, name)) return false;
  // EINVAL: the file system cannot swap; ENOENT: no file at the final name.
  if (errno != ENOENT && errno != EINVAL) fail(name, errno);
  if (!e.old.empty() && !exists(e.old.c_str()) && std::rename(name, e.old.c_str()) != 0)
    fail(name, errno);
  if (std::rename(t_path.c_str(), name) != 0) fail(name, errno);
  return true;
}

}  // namespace

void file_set::commit(const directory_lock& held) {
  const fatal_signals_held signals_held;
  const int directory = held.directory();
  std::vector<const char*> names;
  for (const temporary& t : files_) names.push_back(t.name);
  remove_stale(directory, names);
  // A directory may have appeared at a final name since the files were
  // made: a swap would move it aside.
  for (const temporary& t : files_) check_replaceable(t.name);
  for (temporary& t : files_) give_name(t);

  std::vector<journal_entry> entries;
  // A second name that stays is a temporary of ours, removed by the next run.
  const auto drop_old_links = [&entries] {
    for (const journal_entry& e : entries)
      if (!e.old.empty()) (void)unlink(e.old.c_str());
  };
  try {
    for (temporary& t : files_) {
      const ino_t inode = inode_of(t.fd.get(), t.name);
      entries.push_back({t.name, t.path, keep_reachable(t.name), inode});
    }
  } catch (...) {
    drop_old_links();
    throw;
  }
  std::optional<journal> written;
  try {
    written.emplace(directory, files_.front().name, entries);
  } catch (...) {
    drop_old_links();
    throw;
  }
  try {
    for (std::size_t k = 0; k < files_.size(); ++k)
      if (place(files_[k].path, entries[k])) forget(files_[k]);
    // Success is reported only for a set that survives a crash: a
    // directory that cannot be synced may come back with the old names or
    // none, so the old set goes back in and the run fails.
    if (fsync(directory) != 0) fail(files_.front().name, errno);
  } catch (...) {
    bool restored = true;
    for (std::size_t k = entries.size(); k-- > 0;)
      restored = restore_old(directory, entries[k]) && restored;
    // The failure being reported is the one that matters; the journal,
    // still on disk, has the next run redo this if the sync did not hold.
    (void)fsync(directory);
    if (!restored) {
      // An old file may have no other name now: the journal stays, and so
      // does every file it names, for the next run to put back.
      written->keep();
      for (temporary& t : files_) forget(t);
      entries.clear();
    }
    drop_old_links();
    discard_all();
    throw;
  }
  drop_old_links();
  discard_all();  // the old files that were swapped out
}

void file_set::forget(temporary& t) {
  untrack(t.path);
  t.path.clear();
}

// On the way out of a failure, which is the one reported: a stream that
// cannot be flushed holds nothing anyone will read, and a temporary that
// cannot be removed now is a stale one that the next run removes.
void file_set::discard(temporary& t) {
  if (t.stream != nullptr) {
    (void)std::fclose(t.stream);
    secrets::wipe(t.buffer.get(), stream_buffer_size);
  }
  t.stream = nullptr;
  t.fd.reset();
  if (!t.path.empty()) {
    (void)unlink(t.path.c_str());
    untrack(t.path);
  }
  t.path.clear();
}

void file_set::discard_all() {
  for (temporary& t : files_) discard(t);
}

}  // namespace files
