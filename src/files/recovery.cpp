#include "files/recovery.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

// The text of the journal `entry` if it is a regular file of our own that
// no live run holds; false when it is not such a file, or is of a live run.
bool read_dead_journal(int directory, const std::string& entry, std::string& text, bool& too_long) {
  const descriptor fd = open_own_file(directory, entry.c_str());
  if (!fd.valid() || taken_by_a_live_run(fd.get())) return false;
  if (!read_up_to(fd, longest_journal + 1, text)) return false;
  too_long = text.size() > longest_journal;
  return true;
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
  const bool settled = settle(directory, parsed.entries, false, report);
  if (!settled) report << journal << ": left as it is, with the files it names\n";
  return settled;
}

}  // namespace

bool recover_from_journal(int directory, const set_names& set, const std::string& journal,
                          std::string_view text, std::ostream& report) {
  return recover_parsed(directory, set, journal, parse_journal(text), report);
}

bool recover_dead_commits(int directory, const directory_sets& sets, std::ostream& report) {
  // A settling cut in two by a signal is only done again by the next run,
  // but held back it is never cut.
  const signals::ending_held held;
  bool clear = true;
  for (const std::string& entry : entries_of(directory)) {
    for (const set_names& set : sets) {
      if (!is_private_name(entry, set.journal, journal_infix)) continue;
      std::string text;
      bool too_long = false;
      if (!read_dead_journal(directory, entry, text, too_long)) continue;
      if (too_long) {
        report << entry << ": left as it is: longer than any commit journal\n";
        clear = false;
        continue;
      }
      const parsed_journal parsed = parse_journal(text);
      if (parsed.state == journal_state::not_ours) continue;
      if (!recover_parsed(directory, set, entry, parsed, report)) {
        clear = false;
        continue;
      }
      // Unsynced, or not removed, the journal only has the next run finish
      // the same set again, which changes nothing.
      (void)fsync(directory);
      (void)unlinkat(directory, entry.c_str(), 0);
    }
  }
  return clear;
}

void recover(const directory_lock& held, const directory_sets& sets, const std::string& subject,
             std::ostream& report) {
  if (!recover_dead_commits(held.directory(), sets, report))
    throw std::runtime_error(
        subject + ": not replaced while a dead run's files are left; see the lines above");
}

std::vector<std::string> names_in_journals(int directory, const directory_sets& sets) {
  std::vector<std::string> named;
  for (const std::string& entry : entries_of(directory)) {
    for (const set_names& set : sets) {
      if (!is_private_name(entry, set.journal, journal_infix)) continue;
      const descriptor fd = open_own_file(directory, entry.c_str());
      if (!fd.valid()) continue;
      std::string text;
      if (!read_up_to(fd, longest_journal, text)) continue;
      for (const journal_entry& e : parse_journal(text).entries) {
        named.push_back(e.fresh);
        if (e.had_old) named.push_back(e.old);
      }
    }
  }
  return named;
}

}  // namespace files
