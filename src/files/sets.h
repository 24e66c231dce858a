// What a tool tells this library about the files it keeps in a directory:
// the library itself knows no tool and no file name.
#pragma once

#include <string>
#include <vector>

namespace files {

// One set of files that a tool replaces whole: its final names, in the
// order they are committed, and the stem of its commit journal's name,
// "<journal>.commit.<pid>.<k>".
struct set_names {
  std::string journal;
  std::vector<std::string> names;
};

// Every set that runs in a directory may leave behind: a run finishes the
// dead commits and sweeps the temporaries of each, so that either tool's
// run clears what a dead run of the other left.
using directory_sets = std::vector<set_names>;

// A file's access.  A secret is read and written by its owner alone,
// whatever the umask; a shared file takes 0666 less the umask.
enum class access { secret, shared };

}  // namespace files
