// The commit journal: what a commit is about to do, on disk before the
// first name changes hands, so that the next run can undo or finish it.
// The steps forward and the steps back are written side by side here.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "common/descriptor.h"
#include "files/proof.h"

namespace files {

// One file of a commit: its final name; where the new file is named
// meanwhile (`fresh`) and its identity; and, when a file was at the final
// name before, its identity and the private name it is kept under (`old`):
// a second hard link made before the first name changes hands, or where
// there are no hard links, a free name that the old file is renamed to
// just before the new one takes its place.
struct journal_entry {
  std::string name, fresh, old;
  file_identity fresh_id, old_id;
  bool had_old = false;
};

enum class journal_state {
  not_ours,  // not a journal this library writes: left alone
  torn,      // cut short before its end line: nothing had changed hands
  corrupt,   // ours, but not a journal we write
  whole,
};

struct parsed_journal {
  journal_state state = journal_state::not_ours;
  std::vector<journal_entry> entries;
};

// The journal's text as written, and read back.  Nothing but a final name
// without "/" and temporaries of that name is ever taken from it.
std::string journal_text(const std::vector<journal_entry>& entries);
parsed_journal parse_journal(std::string_view text);

// The entry for the new file open at `fresh_fd`, named `fresh`, for the
// final name `name`, with the old file there kept reachable under a
// private name.  Throws "<name>: <step>: <error>".
journal_entry prepare_entry(int directory, const std::string& name, const std::string& fresh,
                            int fresh_fd);
// Moves the new file to its final name.  True when it was renamed, so that
// `fresh` no longer names it; after a swap `fresh` holds the old file.
bool place(int directory, const journal_entry& e);
// After a commit that held: the old files' other names go.
void drop_old(int directory, const std::vector<journal_entry>& entries);

// Undoes or finishes the commit of `entries`: the new set stays if every
// file of it reached its final name, otherwise the old set goes back, and
// the temporaries go.  Every file is proved (proof.h) before anything is
// touched; if one fails, or a new file is where no commit puts it (at the
// old file's name, or in place before an earlier file of the set: which
// only a journal with the files' roles wrong says), nothing is, and each
// such file is named in a line on `report`.  `own_run` is the committing run undoing its own
// failure: its files are its own and held by it, and its old set always goes back. True when the
// set is whole again.
bool settle(int directory, const std::vector<journal_entry>& entries, bool own_run,
            std::ostream& report);

// The journal of a commit, written and synced when made, removed when it
// goes unless kept.  Its name is "<stem>.commit.<pid>.<k>".
class journal_file {
 public:
  journal_file(int directory, const std::string& stem, const std::vector<journal_entry>& entries);
  ~journal_file();
  journal_file(const journal_file&) = delete;
  journal_file& operator=(const journal_file&) = delete;
  // Left for the next run, which finishes the commit from it.
  void keep() { kept_ = true; }

 private:
  [[noreturn]] void fail_and_remove(const char* step, int err);
  int directory_;
  std::string stem_, path_;
  descriptor fd_;
  bool kept_ = false;
};

}  // namespace files
