// Files written as a set, so that a set already in the directory is either
// replaced whole by the new one or left exactly as it was.
#pragma once

#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "common/signals.h"
#include "files/recovery.h"
#include "files/sets.h"
#include "files/temporary_file.h"

namespace files {

// A temporary file for each final name, in the order given (temporary_file.h).
// Whatever is not put in place by commit() is removed again, also when an
// ending signal cuts the run short.  `journal` is the stem of the commit
// journal's name; a tool gives its set_description (sets.h), which says
// both.  Every failure throws std::runtime_error naming the file,
// and the step where it is not the file's opening.
class file_set {
 public:
  file_set(std::string journal, const std::vector<file_request>& requests);
  explicit file_set(const set_description& set) : file_set(set.journal(), set.files) {}
  ~file_set();
  file_set(const file_set&) = delete;
  file_set& operator=(const file_set&) = delete;

  std::FILE* stream(std::size_t k) const { return files_[k]->stream(); }
  const std::string& name(std::size_t k) const { return files_[k]->name(); }

  // Flushes, syncs and closes every file, in order.
  void finish();
  // Once recover() has found nothing left, under the lock it was given
  // (`done` says both): sweeps the temporaries of every set it recovered
  // (sweep.h), names every file, writes and syncs the journal of the names
  // and the files' identities, moves every file into place under its final
  // name, in order, syncs the directory and removes the old files' other
  // names, each step as journal.h lists it.  If a file cannot follow or the
  // directory cannot be synced, the set is walked back to the old one;
  // where even that fails, the journal and every file it names stay for the
  // next run.
  void commit(const recovered& done);

 private:
  static void remove_pending();

  std::string journal_;
  std::unique_ptr<pending_slot[]> slots_;
  std::vector<std::unique_ptr<temporary_file>> files_;
  signals::cleanup_on_ending cleanup_;
};

}  // namespace files
