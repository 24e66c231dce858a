// Settling what runs that died in the middle of a commit left: an explicit
// step of every run that writes or reads a set, under the directory's lock.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "files/journal.h"
#include "files/lock.h"
#include "files/sets.h"

namespace files {

// For each journal "<journal>.commit.<pid>.<k>" of a set in `sets` whose
// first line names `maker` and that no live run holds: if it is what a run
// makes (a regular file of our own, with one link and journal_mode), a
// whole one has its commit settled (journal.h) if it names that set's final
// names, all of them in order, and their temporaries, and an empty or torn
// one (nothing had changed hands) is removed alone.  A file there that is
// not a journal at all is left without a word.  Any other journal, and a
// journal or file that fails its proof, is left, and named in a line on
// `report`.  True when nothing was left so: only then may a set here be
// replaced.
bool recover_dead_commits(int directory, std::string_view maker, const directory_sets& sets,
                          std::ostream& report);

// The decision for one journal's text, from recover_dead_commits: what it
// does with `text`, read from `journal` of the set `set`.  True when the
// journal may go.
bool recover_from_journal(int directory, std::string_view maker, const set_names& set,
                          const std::string& journal, std::string_view text, std::ostream& report);

// What a run's recovery hands its commit: that recover() found nothing left
// under `lock`, with what it was told.  Only recover() makes one, so that a
// commit cannot run before its run's recovery.
class recovered {
 public:
  const directory_lock& lock() const { return *lock_; }
  std::string_view maker() const { return maker_; }
  const directory_sets& sets() const { return sets_; }

 private:
  friend recovered recover(const directory_lock&, std::string_view, const directory_sets&,
                           const std::string&, std::ostream&);
  recovered(const directory_lock& lock, std::string_view maker, const directory_sets& sets)
      : lock_(&lock), maker_(maker), sets_(sets) {}
  const directory_lock* lock_;
  std::string maker_;
  directory_sets sets_;
};

// recover_dead_commits under `lock`, for a tool: throws std::runtime_error
// "<subject>: not replaced while a dead run's files are left; see above"
// when something was left.  The value lives no longer than `lock`.
recovered recover(const directory_lock& lock, std::string_view maker, const directory_sets& sets,
                  const std::string& subject, std::ostream& report);

// The final names and temporaries every journal of `maker` in `directory`
// names, which the sweep leaves to their journal.
std::vector<std::string> names_in_journals(int directory, std::string_view maker,
                                           const directory_sets& sets);

}  // namespace files
