// Finishing what runs that died in the middle of a commit left: an explicit
// step of every run that writes or reads a set, under the directory's lock.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "files/journal.h"
#include "files/lock.h"
#include "files/sets.h"

namespace files {

// For each journal "<journal>.commit.<pid>.<k>" of a set in `sets` that is a
// regular file of our own and no live run holds: a whole one has its
// commit settled (journal.h), if it names that set's final names, all of
// them in order, and their temporaries; an empty or torn one (nothing had
// changed hands) is removed alone.  A journal that is not ours is left
// alone.  A journal or file that fails its proof is left, and named in a
// line on `report`.  True when nothing was left so: only then may a set
// here be replaced.
bool recover_dead_commits(int directory, const directory_sets& sets, std::ostream& report);

// The decision for one journal's text, from recover_dead_commits: what it
// does with `text`, read from `journal` of the set `set`.  True when the
// journal may go.
bool recover_from_journal(int directory, const set_names& set, const std::string& journal,
                          std::string_view text, std::ostream& report);

// recover_dead_commits under `held`, for a tool: throws std::runtime_error
// "<subject>: not replaced while a dead run's files are left; see above"
// when something was left.
void recover(const directory_lock& held, const directory_sets& sets, const std::string& subject,
             std::ostream& report);

// The final names and temporaries every journal in `directory` names,
// which the sweep leaves to their journal.
std::vector<std::string> names_in_journals(int directory, const directory_sets& sets);

}  // namespace files
