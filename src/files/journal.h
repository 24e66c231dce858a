// The commit journal: what a commit is about to do, on disk before the
// first name changes hands, so that the next run can undo or complete it.
// The states a commit passes through, forward and back, are listed once
// here (`commit_states`); the commit, its undoing and the next run's
// recovery all walk that list.
#pragma once

#include <array>
#include <cstddef>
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
// just before the new one takes its place.  `old_links` is the number of
// links the old file had when the commit began: names the user gave it
// besides the final one (a backup's hard link, a published copy) keep it
// throughout, so each state's count of the old file's links is that many
// higher; a link more than that is not the commit's.
struct journal_entry {
  std::string name, fresh, old;
  file_identity fresh_id, old_id;
  bool had_old = false;
  unsigned old_links = 1;
};

// ---- The commit's states -----------------------------------------------

// Which file one of an entry's three names holds.
enum class holds : unsigned char { no_file, new_file, old_file };

// Where an entry stands.  A set's entries are committed in order and undone
// in reverse, so along a set that is not whole the phases never go down in
// this order, and at most one entry is `moving` and one `undoing`.
enum class phase : unsigned char {
  placed,     // the new file at the final name
  moving,     // the old file renamed aside, the final name empty
  waiting,    // the old file (or none) at the final name, the new one at its fresh name
  undoing,    // the old file back at the final name, a second name of it left
  restored,   // as before the commit
  completed,  // the new file at the final name and the old one gone: only
              // once every file of the set was placed
};

// One step from one state to another: the names it changes.
enum class move : unsigned char {
  stay,
  link_old,       // a second name for the old file, at `old`
  exchange,       // `fresh` and the final name swap files
  move_aside,     // the old file renamed from the final name to a free `old`
  fresh_to_name,  // the file at `fresh` renamed to the final name
  old_to_name,    // the file at `old` renamed to the final name
  unlink_name,
  unlink_fresh,
  unlink_old,
};

enum class commit_step : unsigned char {
  // With an old file.
  old_linked,      // the old file has its second name
  old_alone,       // no second name (no hard links here)
  old_aside,       // the old file renamed aside
  swapped_linked,  // swapped in; the old file at `fresh` and `old`
  swapped,         // swapped in; the old file at `fresh` alone
  renamed_in,      // renamed in; the old file at `old`
  back_swapped,    // the old file back, and still at `fresh`
  back_linked,     // the old file back, and still at `old`
  old_back,        // the old file at the final name alone
  new_alone,       // the new file at the final name alone
  // Without one.
  first_waiting,
  first_placed,
  none_back,
};

// For each state: what each name holds, how many links the new and the old
// file have then (0: gone), its phase, the steps forward (tried in order,
// the second where the first cannot work here), the step back towards
// `restored`, and the step on towards `completed`.  A move leads to the
// state whose names hold what the move makes of them (state_after).
struct commit_state {
  commit_step step;
  const char* what;
  bool had_old;
  holds at_name, at_fresh, at_old;
  unsigned new_links, old_links;
  phase where;
  move ahead[2];
  move back, on;
};

inline constexpr auto commit_states = [] {
  using enum holds;
  using enum move;
  using enum phase;
  // clang-format off
  return std::array{
      //           step, what, had an old file,
      //           at the final name, at fresh, at old, links of the new and the old file,
      //           phase, ahead, back, on
      commit_state{commit_step::old_linked, "the old file kept at a second name", true,
                   old_file, new_file, old_file, 1, 2,
                   waiting, {exchange, fresh_to_name}, unlink_fresh, stay},
      commit_state{commit_step::old_alone, "the old file in place alone", true,
                   old_file, new_file, no_file, 1, 1,
                   waiting, {exchange, move_aside}, unlink_fresh, stay},
      commit_state{commit_step::old_aside, "the old file moved aside", true,
                   no_file, new_file, old_file, 1, 1,
                   moving, {fresh_to_name, stay}, old_to_name, stay},
      commit_state{commit_step::swapped_linked, "swapped in, the old file at two names", true,
                   new_file, old_file, old_file, 1, 2,
                   placed, {stay, stay}, old_to_name, unlink_old},
      commit_state{commit_step::swapped, "swapped in", true,
                   new_file, old_file, no_file, 1, 1,
                   placed, {stay, stay}, fresh_to_name, unlink_fresh},
      commit_state{commit_step::renamed_in, "renamed in", true,
                   new_file, no_file, old_file, 1, 1,
                   placed, {stay, stay}, old_to_name, unlink_old},
      commit_state{commit_step::back_swapped, "the old file back, still at its swapped name", true,
                   old_file, old_file, no_file, 0, 2,
                   undoing, {stay, stay}, unlink_fresh, stay},
      commit_state{commit_step::back_linked, "the old file back, still at its second name", true,
                   old_file, no_file, old_file, 0, 2,
                   undoing, {stay, stay}, unlink_old, stay},
      commit_state{commit_step::old_back, "the old file back", true,
                   old_file, no_file, no_file, 0, 1,
                   restored, {stay, stay}, stay, stay},
      commit_state{commit_step::new_alone, "the new file in place", true,
                   new_file, no_file, no_file, 1, 0,
                   completed, {stay, stay}, stay, stay},
      commit_state{commit_step::first_waiting, "the new file waiting", false,
                   no_file, new_file, no_file, 1, 0,
                   waiting, {fresh_to_name, stay}, unlink_fresh, stay},
      commit_state{commit_step::first_placed, "the new file in place", false,
                   new_file, no_file, no_file, 1, 0,
                   placed, {stay, stay}, unlink_name, stay},
      commit_state{commit_step::none_back, "nothing", false,
                   no_file, no_file, no_file, 0, 0,
                   restored, {stay, stay}, stay, stay},
  };
  // clang-format on
}();

const commit_state& state_of(commit_step step);
// The state an entry is in once `m` is made from `from`, if it is a listed one.
std::optional<commit_step> state_after(commit_step from, move m);
// The state whose names hold what is given, if one is listed.
std::optional<commit_step> state_holding(bool had_old, holds at_name, holds at_fresh, holds at_old);
// Whether a set whose entries are, in order, at `steps` is one a commit or
// its undoing leaves.
bool is_set_state(const std::vector<commit_step>& steps);
// Whether every entry is placed: the set is the new one, and stays.
bool is_set_complete(const std::vector<commit_step>& steps);

// ---- The journal's text ------------------------------------------------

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

// The journal's text as written, and read back.  Its first line names
// `maker`, the tool whose runs write it.  Nothing but a final name without
// "/" and temporaries of that name is ever taken from it.
std::string journal_text(std::string_view maker, const std::vector<journal_entry>& entries);
parsed_journal parse_journal(std::string_view maker, std::string_view text);

// ---- The commit, forward -------------------------------------------------

// The entry for the new file open at `fresh_fd`, named `fresh`, for the
// final name `name`, with the old file there kept reachable under a
// private name; `step` is the state that leaves.  Throws
// "<name>: <step>: <error>".
journal_entry prepare_entry(int directory, const std::string& name, const std::string& fresh,
                            int fresh_fd, commit_step& step);
// Walks the entry at `step` forward until its new file is at its final
// name.  `step` follows every move made, also when one fails.
void place(int directory, const journal_entry& e, commit_step& step);
// Once the set is in place and synced: walks every entry on to `completed`,
// the old files' other names going.  A name that stays is the next run's.
void complete(int directory, const std::vector<journal_entry>& entries,
              std::vector<commit_step>& steps);
// The committing run undoing its own failure: every entry walked back from
// the state `steps` gives to `restored`, the last one first.  The names
// that state says hold a file are asked for its identity (the run's own
// files, held by it); where they do not hold it, as after a move that failed
// but was made, the entry is taken to the listed state its names do hold.
// True when the old set is whole again.
bool undo_own_commit(int directory, const std::vector<journal_entry>& entries,
                     std::vector<commit_step>& steps);

// ---- The next run ------------------------------------------------------

// A dead run's commit of `entries`: each name is proved (proof.h) and must
// hold what one listed state says, each file with that state's link count
// (the old file's with the names the commit found it had), and the states
// together must be one a commit leaves (is_set_state).  If
// so, a complete set is walked on and any other back, the last entry
// first; if not, nothing is touched and each file or entry in the way is
// named in a line on `report`.  True when the set is whole again.
bool settle(int directory, const std::vector<journal_entry>& entries, std::ostream& report);

// The mode a run gives its journals; a journal of any other mode, or with
// more than one link, is not one a run of ours made.
inline constexpr unsigned journal_mode = 0600;

// The journal of a commit, written and synced when made, removed when it
// goes unless kept.  Its name is "<stem>.commit.<pid>.<k>".
class journal_file {
 public:
  journal_file(int directory, std::string_view maker, const std::string& stem,
               const std::vector<journal_entry>& entries);
  ~journal_file();
  journal_file(const journal_file&) = delete;
  journal_file& operator=(const journal_file&) = delete;
  // Left for the next run, which settles the commit from it.
  void keep() { kept_ = true; }

 private:
  [[noreturn]] void fail_and_remove(const char* step, int err);
  int directory_;
  std::string stem_, path_;
  descriptor fd_;
  bool kept_ = false;
};

}  // namespace files
