#include "files/sweep.h"

#include <unistd.h>

#include <algorithm>

#include "files/directory.h"
#include "files/private_names.h"
#include "files/proof.h"
#include "files/recovery.h"

namespace files {
namespace {

// Removes `entry` if it is a regular file of our own that no live run
// holds.  The file judged is the one open: one swapped in at the name
// after the look is not removed, nor one renamed over it after the lock
// was probed.
void remove_if_abandoned(int directory, const std::string& entry) {
  const descriptor fd = open_own_file(directory, entry.c_str());
  if (!fd.valid()) return;
  // Gone meanwhile or not removable: either way nothing is left to do.
  if (!taken_by_a_live_run(fd.get()) && still_named(directory, entry.c_str(), fd.get()))
    (void)unlinkat(directory, entry.c_str(), 0);
}

}  // namespace

void sweep(int directory, std::string_view maker, const directory_sets& sets) {
  const std::vector<std::string> kept = names_in_journals(directory, maker, sets);
  for (const std::string& entry : entries_of(directory)) {
    if (std::find(kept.begin(), kept.end(), entry) != kept.end()) continue;
    for (const set_names& set : sets)
      for (const std::string& name : set.names)
        if (is_private_name(entry, name, temporary_infix) && !is_own_temporary(entry, name))
          remove_if_abandoned(directory, entry);
  }
}

}  // namespace files
