// Files written as a set, so that a set already in the directory is either
// replaced whole by the new one or left exactly as it was.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "common/descriptor.h"

namespace files {

// How long a run waits for another holder of the directory's lock before
// it gives up: long enough for any commit, short enough that a holder that
// was stopped or is hostile does not hang every other run.
inline constexpr std::chrono::seconds lock_wait_bound{60};

// The advisory lock on the current directory that every writer of a set
// there holds while it commits, and that a reader of a set holds while it
// reads, so that it never sees halves of two sets.  When another holds it,
// says "waiting for the lock on \"<directory>\"" on `progress` and waits for
// at most `bound`.  Where the file system has no working locks, it holds
// nothing and runs go on as if alone.
//
// Once held, and before anything else, it finishes what a run that died in
// the middle of a commit left: the set that was in place before is put back
// unless the new one was complete, and the rest is removed.
//
// A failure, or a lock still held by another after `bound`, throws
// std::runtime_error (naming `subject` for a system error).
class directory_lock {
 public:
  directory_lock(const char* subject, std::ostream& progress,
                 std::chrono::milliseconds bound = lock_wait_bound);
  ~directory_lock();
  directory_lock(const directory_lock&) = delete;
  directory_lock& operator=(const directory_lock&) = delete;

  int directory() const { return fd_.get(); }
  bool held() const { return held_; }

 private:
  descriptor fd_;
  bool held_ = false;
};

// A secret's access: read and write for its owner alone, whatever the umask.
inline constexpr int secret_mode = 0600;

struct file_request {
  const char* name;  // the final name, in the current directory
  int mode;          // secret_mode exactly, or 0666 less the umask for the rest
};

// Creates a temporary file for each final name, in the order given:
// anonymous where the file system allows, otherwise named
// "<name>.tmp.<pid>.<k>".  Each holds an flock for as long as this run
// lives, which tells other runs that it is not stale.  Whatever is not put
// in place by commit() is removed again.  Every failure throws
// std::runtime_error whose text is the final name and the system's error.
class file_set {
 public:
  explicit file_set(std::initializer_list<file_request> requests);
  ~file_set();
  file_set(const file_set&) = delete;
  file_set& operator=(const file_set&) = delete;

  std::FILE* stream(std::size_t k) const { return files_[k].stream; }
  const char* name(std::size_t k) const { return files_[k].name; }

  // Flushes, syncs and closes every file, in order.
  void finish();
  // Under `held`: removes the temporaries of runs that are gone (of this
  // set's names and of every other set the tools write), names every
  // file, writes and syncs a journal "<first name>.commit.<pid>.<k>" of the
  // names and the files' identities, moves every file into place under its
  // final name, in order, and syncs the directory.  If a file cannot follow
  // or the directory cannot be synced, those already moved are put back as
  // they were.  A run killed meanwhile leaves the journal, from which the
  // next run's directory_lock puts the old set back.
  void commit(const directory_lock& held);

 private:
  struct temporary {
    const char* name = nullptr;  // the final name it stands for
    std::string path;  // its name while it has one and is ours to remove
    descriptor fd;     // keeps an anonymous file alive until it is named
    std::FILE* stream = nullptr;
    std::unique_ptr<char[]> buffer;  // the stream's, wiped once it is closed
  };
  static void create(temporary& t, int mode);
  static void finish(temporary& t);
  static void give_name(temporary& t);
  static void forget(temporary& t);  // it is no longer a temporary
  static void discard(temporary& t);
  void discard_all();

  std::vector<temporary> files_;
};

}  // namespace files
