#include "files/journal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <sstream>
#include <utility>

#include "common/failure.h"
#include "files/private_names.h"

namespace files {
namespace {

// The first line is "<maker> commit journal 2": the tool whose runs write
// it, and the version of this text.
constexpr std::string_view journal_title = " commit journal 2";
constexpr std::string_view journal_end = "end";

std::string header_of(std::string_view maker) {
  return std::string(maker) + std::string(journal_title);
}

[[noreturn]] void fail(const std::string& name, const char* step, int err) {
  throw system_failure(name + ": " + step, err);
}

std::string identity_text(const file_identity& id) {
  return std::to_string(id.device) + ":" + std::to_string(id.inode) + ":" +
         std::to_string(id.size) + ":" + std::to_string(id.born_s) + ":" +
         std::to_string(id.born_ns) + ":" + std::to_string(id.modified_s) + ":" +
         std::to_string(id.modified_ns);
}

template <typename Number>
bool take_number(std::string_view& text, Number& out, bool last) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (error != std::errc() || end == text.data()) return false;
  text.remove_prefix(static_cast<std::size_t>(end - text.data()));
  if (last) return text.empty();
  if (text.empty() || text.front() != ':') return false;
  text.remove_prefix(1);
  return true;
}

bool parse_identity(std::string_view text, file_identity& id) {
  return take_number(text, id.device, false) && take_number(text, id.inode, false) &&
         take_number(text, id.size, false) && take_number(text, id.born_s, false) &&
         take_number(text, id.born_ns, false) && take_number(text, id.modified_s, false) &&
         take_number(text, id.modified_ns, true);
}

std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> fields;
  while (!line.empty()) {
    const std::size_t space = line.find(' ');
    fields.push_back(line.substr(0, space));
    if (space == std::string_view::npos) break;
    line.remove_prefix(space + 1);
  }
  return fields;
}

bool is_final_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

// An old file's link count is written only where it had names besides the
// final one: the lines of every other commit read as they always have.
bool parse_old_links(const std::vector<std::string_view>& f, unsigned& links) {
  if (f.size() == 5) return true;
  std::string_view text = f[5];
  return take_number(text, links, true) && links > 1;
}

std::optional<journal_entry> parse_entry(std::string_view line) {
  const std::vector<std::string_view> f = fields_of(line);
  journal_entry e;
  if ((f.size() != 5 && f.size() != 6) || !is_final_name(f[0])) return std::nullopt;
  e.name = f[0];
  if (!is_private_name(f[1], f[0], temporary_infix) || !parse_identity(f[2], e.fresh_id))
    return std::nullopt;
  e.fresh = f[1];
  if (f[3] == "-" && f[4] == "-" && f.size() == 5) return e;
  if (!is_private_name(f[3], f[0], temporary_infix) || f[3] == f[1] ||
      !parse_identity(f[4], e.old_id) || !parse_old_links(f, e.old_links))
    return std::nullopt;
  e.old = f[3];
  e.had_old = true;
  return e;
}

}  // namespace

std::string journal_text(std::string_view maker, const std::vector<journal_entry>& entries) {
  std::string text = header_of(maker) + "\n";
  for (const journal_entry& e : entries) {
    text += e.name + " " + e.fresh + " " + identity_text(e.fresh_id) + " ";
    if (!e.had_old) {
      text += "- -\n";
      continue;
    }
    text += e.old + " " + identity_text(e.old_id);
    if (e.old_links != 1) text += " " + std::to_string(e.old_links);
    text += "\n";
  }
  return text + std::string(journal_end) + "\n";
}

parsed_journal parse_journal(std::string_view maker, std::string_view text) {
  const std::string journal_header = header_of(maker);
  parsed_journal got;
  const std::size_t first = text.find('\n');
  const std::string_view header = text.substr(0, first);
  if (first == std::string_view::npos) {
    // Cut short in its first line, or empty: a kill between the journal's
    // creation and its write leaves one.
    if (std::string_view(journal_header).substr(0, header.size()) == header)
      got.state = journal_state::torn;
    return got;
  }
  if (header != journal_header) return got;
  text.remove_prefix(first + 1);
  got.state = journal_state::corrupt;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) {  // a last line without '\n' is torn
      got.state = journal_state::torn;
      return got;
    }
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    if (line == journal_end) {
      if (!text.empty() || got.entries.empty()) return got;
      got.state = journal_state::whole;
      return got;
    }
    std::optional<journal_entry> e = parse_entry(line);
    if (!e) return got;
    for (const journal_entry& other : got.entries)
      if (other.name == e->name) return got;
    got.entries.push_back(std::move(*e));
  }
  got.state = journal_state::torn;
  return got;
}

// ---- The commit's states -------------------------------------------------

namespace {

constexpr bool listed_in_order() {
  for (std::size_t k = 0; k < commit_states.size(); ++k)
    if (static_cast<std::size_t>(commit_states[k].step) != k) return false;
  return true;
}
static_assert(listed_in_order(), "commit_states is indexed by its steps");

struct holdings {
  holds at_name, at_fresh, at_old;
};

holdings holdings_of(const commit_state& s) { return {s.at_name, s.at_fresh, s.at_old}; }

// What `m` makes of the names.
holdings after(holdings h, move m) {
  switch (m) {
    case move::stay:
      break;
    case move::link_old:
      h.at_old = h.at_name;
      break;
    case move::exchange:
      std::swap(h.at_name, h.at_fresh);
      break;
    case move::move_aside:
      h.at_old = h.at_name;
      h.at_name = holds::no_file;
      break;
    case move::fresh_to_name:
      h.at_name = h.at_fresh;
      h.at_fresh = holds::no_file;
      break;
    case move::old_to_name:
      h.at_name = h.at_old;
      h.at_old = holds::no_file;
      break;
    case move::unlink_name:
      h.at_name = holds::no_file;
      break;
    case move::unlink_fresh:
      h.at_fresh = holds::no_file;
      break;
    case move::unlink_old:
      h.at_old = holds::no_file;
      break;
  }
  return h;
}

// A set's entries are committed in order and undone in reverse: along the
// set, the phases of one that is not whole never go down in this order.
int rank_of(phase p) {
  switch (p) {
    case phase::placed:
      return 0;
    case phase::moving:
      return 1;
    case phase::waiting:
      return 2;
    case phase::undoing:
      return 3;
    case phase::restored:
      return 4;
    case phase::completed:
      break;
  }
  return -1;
}

}  // namespace

const commit_state& state_of(commit_step step) {
  return commit_states[static_cast<std::size_t>(step)];
}

std::optional<commit_step> state_holding(bool had_old, holds at_name, holds at_fresh,
                                         holds at_old) {
  for (const commit_state& s : commit_states)
    if (s.had_old == had_old && s.at_name == at_name && s.at_fresh == at_fresh &&
        s.at_old == at_old)
      return s.step;
  return std::nullopt;
}

std::optional<commit_step> state_after(commit_step from, move m) {
  const commit_state& s = state_of(from);
  const holdings h = after(holdings_of(s), m);
  return state_holding(s.had_old, h.at_name, h.at_fresh, h.at_old);
}

bool is_set_complete(const std::vector<commit_step>& steps) {
  for (const commit_step step : steps) {
    const phase p = state_of(step).where;
    if (p != phase::placed && p != phase::completed) return false;
  }
  return true;
}

bool is_set_state(const std::vector<commit_step>& steps) {
  if (is_set_complete(steps)) return true;
  int last = 0, moving = 0, undoing = 0;
  for (const commit_step step : steps) {
    const phase p = state_of(step).where;
    const int rank = rank_of(p);
    if (rank < last) return false;  // also `completed`, which only a whole set has
    last = rank;
    moving += p == phase::moving;
    undoing += p == phase::undoing;
  }
  return moving <= 1 && undoing <= 1;
}

// ---- Moves ---------------------------------------------------------------

namespace {

// Renames `from` to `to` where nothing is at `to`.  Where the file system
// cannot say so in the rename itself, it is looked at first: only our own
// runs, which the directory's lock keeps away, take such names.
int rename_into_free(int directory, const char* from, const char* to) {
  if (renameat2(directory, from, directory, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL) return errno;
  struct stat st {};
  if (fstatat(directory, to, &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
  if (errno != ENOENT) return errno;
  return renameat(directory, from, directory, to) == 0 ? 0 : errno;
}

// Moves `from` to `to`, over what the state says is there, or into a free
// name where it says none is.
int rename_in_state(int directory, const char* from, const char* to, holds at_to) {
  if (at_to == holds::no_file) return rename_into_free(directory, from, to);
  return renameat(directory, from, directory, to) == 0 ? 0 : errno;
}

// Makes `m` from the state `from`: 0, or the error.
int apply(int directory, const journal_entry& e, const commit_state& from, move m) {
  const char *name = e.name.c_str(), *fresh = e.fresh.c_str(), *old = e.old.c_str();
  int done = 0;
  switch (m) {
    case move::stay:
      return 0;
    case move::link_old:
      done = linkat(directory, name, directory, old, 0);
      break;
    case move::exchange:
      done = renameat2(directory, fresh, directory, name, RENAME_EXCHANGE);
      break;
    case move::move_aside:
      return rename_in_state(directory, name, old, from.at_old);
    case move::fresh_to_name:
      return rename_in_state(directory, fresh, name, from.at_name);
    case move::old_to_name:
      return rename_in_state(directory, old, name, from.at_name);
    case move::unlink_name:
      done = unlinkat(directory, name, 0);
      break;
    case move::unlink_fresh:
      done = unlinkat(directory, fresh, 0);
      break;
    case move::unlink_old:
      done = unlinkat(directory, old, 0);
      break;
  }
  return done == 0 ? 0 : errno;
}

// Makes `m` from `step` and moves `step` on with it: false with errno set
// when the move fails (and `step` stays).
bool take(int directory, const journal_entry& e, commit_step& step, move m) {
  const std::optional<commit_step> next = state_after(step, m);
  if (!next) {
    errno = EINVAL;
    return false;
  }
  const int err = apply(directory, e, state_of(step), m);
  if (err != 0) {
    errno = err;
    return false;
  }
  step = *next;
  return true;
}

const char* step_name(move m) {
  return m == move::move_aside ? "moving the old file aside" : "putting it in place";
}

// Walks every entry back to `restored`, the last one first.  It stops at
// the first move that fails, so that what it leaves is still a state a
// commit's undoing leaves, which the next run settles.
bool walk_back(int directory, const std::vector<journal_entry>& entries,
               std::vector<commit_step>& steps) {
  for (std::size_t k = entries.size(); k-- > 0;)
    while (state_of(steps[k]).where != phase::restored) {
      const move back = state_of(steps[k]).back;
      // A completed entry has no way back: its old file is gone.
      if (back == move::stay || !take(directory, entries[k], steps[k], back)) return false;
    }
  return true;
}

// Walks every entry of a complete set on to `completed`.
bool walk_on(int directory, const std::vector<journal_entry>& entries,
             std::vector<commit_step>& steps) {
  bool whole = true;
  for (std::size_t k = 0; k < entries.size(); ++k)
    while (state_of(steps[k]).on != move::stay)
      if (!take(directory, entries[k], steps[k], state_of(steps[k]).on)) {
        whole = false;
        break;
      }
  return whole;
}

}  // namespace

// ---- The commit, forward -------------------------------------------------

journal_entry prepare_entry(int directory, const std::string& name, const std::string& fresh,
                            int fresh_fd, commit_step& step) {
  journal_entry e{name, fresh, {}, {}, {}, false, 1};
  if (!identity_of(fresh_fd, e.fresh_id)) fail(name, "reading its new file's identity", errno);
  step = commit_step::first_waiting;
  struct stat st {};
  if (fstatat(directory, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) fail(name, "looking at the old file", errno);
    return e;
  }
  {
    const descriptor old(openat(directory, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat links {};
    if (!old.valid() || !identity_of(old.get(), e.old_id) || fstat(old.get(), &links) != 0)
      fail(name, "reading the old file's identity", errno);
    e.old_links = static_cast<unsigned>(links.st_nlink);
  }
  e.had_old = true;
  step = commit_step::old_alone;
  e.old = take_private_name(name, temporary_infix, [directory, &name](const char* path) {
    return linkat(directory, name.c_str(), directory, path, 0) == 0;
  });
  if (!e.old.empty()) {
    step = commit_step::old_linked;
    return e;
  }
  if (errno != EEXIST) {
    // Without hard links: a free name, which the old file is renamed to just
    // before the new one takes its place.
    e.old = take_private_name(name, temporary_infix, [directory](const char* path) {
      struct stat taken {};
      if (fstatat(directory, path, &taken, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT)
        return true;
      errno = EEXIST;
      return false;
    });
  }
  if (e.old.empty()) fail(name, "keeping the old file", errno);
  return e;
}

void place(int directory, const journal_entry& e, commit_step& step) {
  while (state_of(step).where != phase::placed) {
    const commit_state& s = state_of(step);
    if (s.ahead[0] == move::stay) fail(e.name, "putting it in place", EINVAL);
    if (take(directory, e, step, s.ahead[0])) continue;
    // EINVAL: the file system cannot swap; the second way does without.
    const int err = errno;
    if (s.ahead[0] != move::exchange || err != EINVAL || s.ahead[1] == move::stay)
      fail(e.name, step_name(s.ahead[0]), err);
    if (!take(directory, e, step, s.ahead[1])) fail(e.name, step_name(s.ahead[1]), errno);
  }
}

void complete(int directory, const std::vector<journal_entry>& entries,
              std::vector<commit_step>& steps) {
  // A second name that stays is a temporary of ours, which the next run's
  // sweep removes.
  (void)walk_on(directory, entries, steps);
}

// ---- Undoing, by the run itself or the next one ------------------------

namespace {

// What one name holds, as far as a state tells; `why` and `links` for
// what the proof found there.
struct looked {
  bool ours = true;  // false: not a file of this commit (why says so)
  holds what = holds::no_file;
  std::string why;
  nlink_t links = 0;
};

bool absent(int directory, const std::string& entry) {
  struct stat st {};
  return entry.empty() ||
         (fstatat(directory, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT);
}

// The run's own files, held by it: only their identity is asked.
looked look_own(int directory, const std::string& entry, const journal_entry& e) {
  if (absent(directory, entry)) return {};
  const descriptor at(openat(directory, entry.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (at.valid()) {
    if (is_recorded_file(directory, at.get(), e.fresh_id)) return {true, holds::new_file, {}, 0};
    if (e.had_old && is_recorded_file(directory, at.get(), e.old_id))
      return {true, holds::old_file, {}, 0};
  }
  return {false, holds::no_file, "not a file of this commit", 0};
}

// A dead run's files: proved (proof.h), with their link count.
looked look_proved(int directory, const std::string& entry, const journal_entry& e) {
  if (absent(directory, entry)) return {};
  descriptor fd;
  std::string why = prove(directory, entry, e.fresh_id, fd);
  holds what = holds::new_file;
  if (!why.empty() && e.had_old) {
    const std::string why_old = prove(directory, entry, e.old_id, fd);
    if (why_old.empty()) why.clear();
    what = holds::old_file;
  }
  struct stat st {};
  if (!why.empty() || fstat(fd.get(), &st) != 0)
    return {false, holds::no_file, why.empty() ? "cannot be looked at" : why, 0};
  return {true, what, {}, st.st_nlink};
}

// The state the names of `e` are in, or why none is one: each name `look`s
// at that is not the commit's, the names together in no listed state, or
// a file with another link count than the state gives, is named on `report`.
template <typename Look>
std::optional<commit_step> classify(int directory, const journal_entry& e, Look look,
                                    bool count_links, std::ostream& report) {
  const std::string* names[] = {&e.name, &e.fresh, &e.old};
  looked seen[3];
  bool ours = true;
  for (int k = 0; k < 3; ++k) {
    seen[k] = look(directory, *names[k], e);
    if (!seen[k].ours) report << *names[k] << ": left as it is: " << seen[k].why << "\n";
    ours = ours && seen[k].ours;
  }
  if (!ours) return std::nullopt;
  const std::optional<commit_step> step =
      state_holding(e.had_old, seen[0].what, seen[1].what, seen[2].what);
  if (!step) {
    report << e.name << ": left as it is: its files are where no commit leaves them\n";
    return std::nullopt;
  }
  const commit_state& s = state_of(*step);
  for (int k = 0; count_links && k < 3; ++k) {
    if (seen[k].what == holds::no_file) continue;
    // The old file's other names, which the commit found, stay throughout.
    const unsigned expected =
        seen[k].what == holds::new_file ? s.new_links : s.old_links + e.old_links - 1;
    if (seen[k].links != expected) {
      report << *names[k] << ": left as it is: " << seen[k].links << " links, where its commit ("
             << s.what << ") leaves " << expected << "\n";
      return std::nullopt;
    }
  }
  return step;
}

// Whether the names of `e` that `step` says hold a file hold that one; the
// names it says are empty are not asked: nothing of this run is there, and
// no step back replaces what is.
bool holds_as_tracked(int directory, const journal_entry& e, commit_step step) {
  const commit_state& s = state_of(step);
  const std::pair<holds, const std::string*> names[] = {
      {s.at_name, &e.name}, {s.at_fresh, &e.fresh}, {s.at_old, &e.old}};
  for (const auto& [what, name] : names) {
    if (what == holds::no_file) continue;
    const looked seen = look_own(directory, *name, e);
    if (!seen.ours || seen.what != what) return false;
  }
  return true;
}

}  // namespace

bool undo_own_commit(int directory, const std::vector<journal_entry>& entries,
                     std::vector<commit_step>& steps) {
  std::ostringstream unheard;  // the failure being reported is the commit's own
  for (std::size_t k = 0; k < entries.size(); ++k) {
    if (holds_as_tracked(directory, entries[k], steps[k])) continue;
    // A move that failed may have been made all the same: what is there.
    const std::optional<commit_step> seen =
        classify(directory, entries[k], look_own, false, unheard);
    if (!seen) return false;
    steps[k] = *seen;
  }
  return walk_back(directory, entries, steps);
}

bool settle(int directory, const std::vector<journal_entry>& entries, std::ostream& report) {
  std::vector<commit_step> steps;
  bool proven = true;
  for (const journal_entry& e : entries) {
    const std::optional<commit_step> step = classify(directory, e, look_proved, true, report);
    proven = proven && step.has_value();
    if (step) steps.push_back(*step);
  }
  if (!proven) return false;
  if (!is_set_state(steps)) {
    for (std::size_t k = 0; k < entries.size(); ++k)
      report << entries[k].name << ": left as it is: " << state_of(steps[k]).what
             << ", where no commit of its set leaves it\n";
    return false;
  }
  if (is_set_complete(steps)) return walk_on(directory, entries, steps);
  return walk_back(directory, entries, steps);
}

// ---- The journal's own file ------------------------------------------

journal_file::journal_file(int directory, std::string_view maker, const std::string& stem,
                           const std::vector<journal_entry>& entries)
    : directory_(directory), stem_(stem) {
  path_ = take_private_name(stem, journal_infix, [this](const char* path) {
    fd_ = descriptor(openat(directory_, path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                            journal_mode));
    return fd_.valid();
  });
  if (path_.empty()) fail(stem, "creating the commit journal", errno);
  (void)flock(fd_.get(), LOCK_EX);  // a fresh file: nobody else can hold it, nor refuse it
  // Readable by the next run of ours whatever the umask.
  if (fchmod(fd_.get(), journal_mode) != 0) fail_and_remove("creating the commit journal", errno);
  const std::string text = journal_text(maker, entries);
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = write(fd_.get(), text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail_and_remove("writing the commit journal", errno);
    written += static_cast<std::size_t>(n);
  }
  // On disk, name and all, before the first name changes hands.
  if (fsync(fd_.get()) != 0) fail_and_remove("syncing the commit journal", errno);
  if (fsync(directory_) != 0)
    fail_and_remove("syncing the directory for the commit journal", errno);
}

// A journal that cannot be removed is settled and removed by the next
// run: it names nothing that is not in place.
journal_file::~journal_file() {
  if (!kept_) (void)unlinkat(directory_, path_.c_str(), 0);
}

// The failure `err` is the one reported; nothing has moved yet, so a
// journal left behind settles nothing and the next run removes it.
void journal_file::fail_and_remove(const char* step, int err) {
  (void)unlinkat(directory_, path_.c_str(), 0);
  fail(stem_, step, err);
}

}  // namespace files
