#include "files/recovery.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

#include "common/signals.h"
#include "files/directory.h"
#include "files/private_names.h"
#include "files/proof.h"

namespace files {
namespace {

// No journal we write comes near this.
constexpr std::size_t longest_journal = 16 * 1024;

// A commit journals every file of its set, in the set's order: a journal
// naming fewer would have the recovery settle part of a set as if whole.
bool names_its_set(const set_names& set, const std::vector<journal_entry>& entries) {
  if (entries.size() != set.names.size()) return false;
  for (std::size_t k = 0; k < entries.size(); ++k)
    if (entries[k].name != set.names[k]) return false;
  return true;
}

// Up to `limit` bytes of the file open at `fd` into `text`; false on a
// read error.
bool read_up_to(const descriptor& fd, std::size_t limit, std::string& text) {
  text.assign(limit, '\0');
  const ssize_t size = pread(fd.get(), text.data(), text.size(), 0);
  if (size < 0) return false;
  text.resize(static_cast<std::size_t>(size));
  return true;
}

// What reading the journal at a name found.
enum class journal_read {
  absent,    // not a regular file of our own, or one a live run holds: not judged
  text,      // read, and what a run of ours makes
  too_long,  // longer than any journal we write
  not_made,  // a file of ours, but with a link or a mode that no run of ours gives it
};

// A run creates its journal with one link, and alone with it: a second
// link is another name of some file of the user's, such as one another user
// may write and hard-linked here, and another mode is not ours either.
bool made_by_a_run(const descriptor& fd, std::string& why) {
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) {
    why = "cannot be looked at";
    return false;
  }
  if (st.st_nlink == 1 && (st.st_mode & 07777) == journal_mode) return true;
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  why = "not a journal a run of this tool made (" + std::to_string(st.st_nlink) + " links, mode " +
        mode + ")";
  return false;
}

// The text of the journal `entry`, judged only if it is a regular file of
// our own that no live run holds.
journal_read read_dead_journal(int directory, const std::string& entry, std::string& text,
                               std::string& why) {
  const descriptor fd = open_own_file(directory, entry.c_str());
  if (!fd.valid() || taken_by_a_live_run(fd.get())) return journal_read::absent;
  if (!read_up_to(fd, longest_journal + 1, text)) return journal_read::absent;
  if (text.size() > longest_journal) return journal_read::too_long;
  return made_by_a_run(fd, why) ? journal_read::text : journal_read::not_made;
}

// recover_from_journal, on a journal already parsed.
bool recover_parsed(int directory, const set_names& set, const std::string& journal,
                    const parsed_journal& parsed, std::ostream& report) {
  switch (parsed.state) {
    case journal_state::not_ours:
      return false;
    case journal_state::torn:
      // Synced whole before the first name changed hands: a torn one
      // changed nothing, and its temporaries are the sweep's to judge.
      return true;
    case journal_state::corrupt:
      report << journal << ": left as it is: not a commit journal this tool wrote\n";
      return false;
    case journal_state::whole:
      break;
  }
  if (!names_its_set(set, parsed.entries)) {
    report << journal << ": left as it is: it does not name the files of a set of this tool\n";
    return false;
  }
  const bool settled = settle(directory, parsed.entries, report);
  if (!settled) report << journal << ": left as it is, with the files it names\n";
  return settled;
}

}  // namespace

bool recover_from_journal(int directory, std::string_view maker, const set_names& set,
                          const std::string& journal, std::string_view text, std::ostream& report) {
  return recover_parsed(directory, set, journal, parse_journal(maker, text), report);
}

bool recover_dead_commits(int directory, std::string_view maker, const directory_sets& sets,
                          std::ostream& report) {
  // A settling cut in two by a signal is only done again by the next run,
  // but with the signals waiting it is never cut.
  const signals::ending_held signals_waiting;
  bool clear = true;
  for (const std::string& entry : entries_of(directory)) {
    for (const set_names& set : sets) {
      if (!is_private_name(entry, set.journal, journal_infix)) continue;
      std::string text, why;
      const journal_read read = read_dead_journal(directory, entry, text, why);
      if (read == journal_read::absent) continue;
      if (read == journal_read::too_long) {
        report << entry << ": left as it is: longer than any commit journal\n";
        clear = false;
        continue;
      }
      const parsed_journal parsed = parse_journal(maker, text);
      if (parsed.state == journal_state::not_ours) continue;
      if (read == journal_read::not_made) {
        report << entry << ": left as it is: " << why << "\n";
        clear = false;
        continue;
      }
      if (!recover_parsed(directory, set, entry, parsed, report)) {
        clear = false;
        continue;
      }
      // Unsynced, or not removed, the journal only has the next run settle
      // the same set again, which changes nothing.
      (void)fsync(directory);
      (void)unlinkat(directory, entry.c_str(), 0);
    }
  }
  return clear;
}

recovered recover(const directory_lock& lock, std::string_view maker, const directory_sets& sets,
                  const std::string& subject, std::ostream& report) {
  if (!recover_dead_commits(lock.directory(), maker, sets, report))
    throw std::runtime_error(
        subject + ": not replaced while a dead run's files are left; see the lines above");
  return recovered(lock, maker, sets);
}

std::vector<std::string> names_in_journals(int directory, std::string_view maker,
                                           const directory_sets& sets) {
  std::vector<std::string> named;
  for (const std::string& entry : entries_of(directory)) {
    for (const set_names& set : sets) {
      if (!is_private_name(entry, set.journal, journal_infix)) continue;
      const descriptor fd = open_own_file(directory, entry.c_str());
      if (!fd.valid()) continue;
      std::string text;
      if (!read_up_to(fd, longest_journal, text)) continue;
      for (const journal_entry& e : parse_journal(maker, text).entries) {
        named.push_back(e.fresh);
        if (e.had_old) named.push_back(e.old);
      }
    }
  }
  return named;
}

}  // namespace files
