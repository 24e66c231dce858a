// The advisory lock on the current directory that every writer of a set
// there holds while it commits, and that a reader of a set holds while it
// reads, so that it never sees halves of two sets.
#pragma once

#include <chrono>
#include <ostream>
#include <string>

#include "common/descriptor.h"

namespace files {

// How long a run waits for another holder of the directory's lock before
// it gives up: long enough for any commit, short enough that a holder that
// was stopped or is hostile does not hang every other run.
inline constexpr std::chrono::seconds lock_wait_bound{60};

// When another holds the lock, says "waiting for the lock on
// \"<directory>\"" on `progress` and waits for at most `bound`.  Where the
// file system has no working locks, it holds nothing and runs go on as if
// alone.  Taking it changes nothing in the directory: settling what a
// dead run left is recover()'s (recovery.h).  A failure, or a lock still
// held by another after `bound`, throws std::runtime_error (naming
// `subject` for a system error).
class directory_lock {
 public:
  directory_lock(const std::string& subject, std::ostream& progress,
                 std::chrono::milliseconds bound = lock_wait_bound);
  directory_lock(const directory_lock&) = delete;
  directory_lock& operator=(const directory_lock&) = delete;

  int directory() const { return fd_.get(); }
  bool held() const { return held_; }

 private:
  descriptor fd_;
  bool held_ = false;
};

}  // namespace files
