// What a tool tells this library about the files it keeps in a directory:
// the library itself knows no tool and no file name.
#pragma once

#include <string>
#include <vector>

namespace files {

// A file's access.  A secret is read and written by its owner alone,
// whatever the umask; a shared file takes 0666 less the umask.
enum class access { secret, shared };

// One file of a set: its final name, in the current directory, and the
// access its new file is given.
struct file_request {
  const char* name;
  access kind;
};

// One set of files that a tool replaces whole, as the recovery and the
// sweep look for it: its final names, in the order they are committed, and
// the stem of its commit journal's name, "<journal>.commit.<pid>.<k>".
struct set_names {
  std::string journal;
  std::vector<std::string> names;
};

// Every set that runs in a directory may leave behind: a run finishes the
// dead commits and sweeps the temporaries of each, so that either tool's
// run clears what a dead run of the other left.
using directory_sets = std::vector<set_names>;

// A set as a tool describes it, once: its files (one or more) in the order they are
// committed, the first of which gives the journal its stem.  The commit
// (file_set) and the names the recovery and the sweep look for (names())
// are both built from this one value, so they cannot name different files.
struct set_description {
  std::vector<file_request> files;

  std::string journal() const { return files.front().name; }
  set_names names() const {
    set_names out{journal(), {}};
    for (const file_request& f : files) out.names.emplace_back(f.name);
    return out;
  }
};

}  // namespace files
