// Removing the temporaries that runs which are gone left behind.
#pragma once

#include <string_view>

#include "files/sets.h"

namespace files {

// Removes every "<name>.tmp.<pid>.<k>" of a final name in `sets` that is a
// regular file of our own, that no live run holds and that no journal of
// `maker` in the directory names.  Another user's files, anything that is not a
// regular file, and names with our own pid stay: ours are in use, and any
// other was planted or is another namespace's, which a run of another pid
// judges.
void sweep(int directory, std::string_view maker, const directory_sets& sets);

}  // namespace files
