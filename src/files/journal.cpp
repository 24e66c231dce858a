#include "files/journal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>

#include "common/failure.h"
#include "files/private_names.h"

namespace files {
namespace {

constexpr std::string_view journal_header = "rsa-keygen commit journal 2";
constexpr std::string_view journal_end = "end";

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

std::optional<journal_entry> parse_entry(std::string_view line) {
  const std::vector<std::string_view> f = fields_of(line);
  journal_entry e;
  if (f.size() != 5 || !is_final_name(f[0])) return std::nullopt;
  e.name = f[0];
  if (!is_private_name(f[1], f[0], temporary_infix) || !parse_identity(f[2], e.fresh_id))
    return std::nullopt;
  e.fresh = f[1];
  if (f[3] == "-" && f[4] == "-") return e;
  if (!is_private_name(f[3], f[0], temporary_infix) || f[3] == f[1] ||
      !parse_identity(f[4], e.old_id))
    return std::nullopt;
  e.old = f[3];
  e.had_old = true;
  return e;
}

}  // namespace

std::string journal_text(const std::vector<journal_entry>& entries) {
  std::string text = std::string(journal_header) + "\n";
  for (const journal_entry& e : entries)
    text += e.name + " " + e.fresh + " " + identity_text(e.fresh_id) + " " +
            (e.had_old ? e.old + " " + identity_text(e.old_id) : std::string("- -")) + "\n";
  return text + std::string(journal_end) + "\n";
}

parsed_journal parse_journal(std::string_view text) {
  parsed_journal got;
  const std::size_t first = text.find('\n');
  const std::string_view header = text.substr(0, first);
  if (first == std::string_view::npos) {
    // Cut short in its first line, or empty: a kill between the journal's
    // creation and its write leaves one.
    if (journal_header.substr(0, header.size()) == header) got.state = journal_state::torn;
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

// ---- Forward: what a commit does, one file at a time ------------------

journal_entry prepare_entry(int directory, const std::string& name, const std::string& fresh,
                            int fresh_fd) {
  journal_entry e{name, fresh, {}, {}, {}, false};
  if (!identity_of(fresh_fd, e.fresh_id)) fail(name, "reading its new file's identity", errno);
  struct stat st {};
  if (fstatat(directory, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) fail(name, "looking at the old file", errno);
    return e;
  }
  {
    const descriptor old(openat(directory, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!old.valid() || !identity_of(old.get(), e.old_id))
      fail(name, "reading the old file's identity", errno);
  }
  e.had_old = true;
  e.old = take_private_name(name, temporary_infix, [directory, &name](const char* path) {
    return linkat(directory, name.c_str(), directory, path, 0) == 0;
  });
  if (e.old.empty() && errno != EEXIST) {
    // rename() would replace a file at the private name, so look first; the
    // directory lock keeps our other runs away meanwhile.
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

bool place(int directory, const journal_entry& e) {
  const char* name = e.name.c_str();
  if (renameat2(directory, e.fresh.c_str(), directory, name, RENAME_EXCHANGE) == 0) return false;
  // EINVAL: the file system cannot swap; ENOENT: no file at the final name.
  if (errno != ENOENT && errno != EINVAL) fail(e.name, "putting it in place", errno);
  struct stat st {};
  if (e.had_old && fstatat(directory, e.old.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 &&
      renameat(directory, name, directory, e.old.c_str()) != 0)
    fail(e.name, "moving the old file aside", errno);
  if (renameat(directory, e.fresh.c_str(), directory, name) != 0)
    fail(e.name, "putting it in place", errno);
  return true;
}

// ---- Back: what the next run, or a failing one, makes of it ----------

namespace {

// What one name of an entry holds.
enum class holding { nothing, fresh, old, other };

struct looked {
  holding what = holding::nothing;
  std::string why;  // for `other`
};

// With `own_run`, the files are this run's own, held by it: only their
// identity is asked.
looked look(int directory, const std::string& entry, const journal_entry& e, bool own_run) {
  struct stat st {};
  if (entry.empty() ||
      (fstatat(directory, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT))
    return {};
  std::string why_fresh, why_old;
  descriptor fd;
  if (own_run) {
    const descriptor at(openat(directory, entry.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    file_identity id;
    std::uint64_t device = 0;
    if (at.valid() && identity_of(at.get(), id) && device_of(directory, device)) {
      if (is_recorded_file(id, e.fresh_id, device)) return {holding::fresh, {}};
      if (e.had_old && is_recorded_file(id, e.old_id, device)) return {holding::old, {}};
    }
    return {holding::other, "not a file of this commit"};
  }
  why_fresh = prove(directory, entry, e.fresh_id, fd);
  if (why_fresh.empty()) return {holding::fresh, {}};
  if (e.had_old) {
    why_old = prove(directory, entry, e.old_id, fd);
    if (why_old.empty()) return {holding::old, {}};
  }
  return {holding::other, why_fresh};
}

struct entry_plan {
  looked at_name, at_fresh, at_old;
};

bool unlink_if(int directory, const std::string& entry, bool holds) {
  return !holds || unlinkat(directory, entry.c_str(), 0) == 0 || errno == ENOENT;
}

}  // namespace

bool settle(int directory, const std::vector<journal_entry>& entries, bool own_run,
            std::ostream& report) {
  std::vector<entry_plan> plans;
  bool proven = true;
  const auto name_it = [&](const std::string& entry, const looked& l) {
    report << entry << ": left as it is: " << l.why << "\n";
    proven = false;
  };
  bool complete = true;
  for (const journal_entry& e : entries) {
    entry_plan p{look(directory, e.name, e, own_run), look(directory, e.fresh, e, own_run),
                 look(directory, e.old, e, own_run)};
    if (p.at_name.what == holding::other) name_it(e.name, p.at_name);
    if (p.at_fresh.what == holding::other) name_it(e.fresh, p.at_fresh);
    if (p.at_old.what == holding::other) name_it(e.old, p.at_old);
    // A commit moves its new file from its fresh name to the final one
    // alone: at the old file's name, the journal has the files' roles wrong,
    // and acting on it would take a new file for old.
    if (p.at_old.what == holding::fresh)
      name_it(e.old, {holding::other, "the new file, where a commit never puts it"});
    // The run that fails undoes even a set that was whole: what failed
    // after it, the directory's sync, is why it may not stay.
    complete = complete && !own_run && p.at_name.what == holding::fresh;
    plans.push_back(std::move(p));
  }
  // A commit puts its new files in place in order, and undoing it takes
  // them back in reverse: those in place are always the first ones.
  for (std::size_t k = 1; k < entries.size(); ++k)
    if (plans[k].at_name.what == holding::fresh && plans[k - 1].at_name.what != holding::fresh)
      name_it(entries[k].name, {holding::other, "in place before the file committed ahead of it"});
  if (!proven) return false;
  bool whole = true;
  if (!complete) {
    // Back in the reverse order: nothing moved yet, the old one moved
    // aside, or the new one in place (the old one then at `old`, or after
    // a swap at `fresh`).
    for (std::size_t k = entries.size(); k-- > 0;) {
      const journal_entry& e = entries[k];
      entry_plan& p = plans[k];
      const char* name = e.name.c_str();
      const std::string* source = p.at_old.what == holding::old     ? &e.old
                                  : p.at_fresh.what == holding::old ? &e.fresh
                                                                    : nullptr;
      if (p.at_name.what == holding::old) continue;
      if (e.had_old && source == nullptr) {
        report << e.name << ": left as it is: its old file is at none of its names\n";
        whole = false;
        continue;
      }
      if (e.had_old) {
        if (renameat(directory, source->c_str(), directory, name) != 0) {
          whole = false;
          continue;
        }
        (source == &e.old ? p.at_old : p.at_fresh).what = holding::nothing;
      } else if (p.at_name.what == holding::fresh && unlinkat(directory, name, 0) != 0) {
        whole = false;
        continue;
      }
      p.at_name.what = e.had_old ? holding::old : holding::nothing;
    }
  }
  if (!whole) return false;
  // The rest are second names of files that have a final name now, or new
  // files that did not get one.
  for (std::size_t k = 0; k < entries.size(); ++k) {
    const journal_entry& e = entries[k];
    const entry_plan& p = plans[k];
    const bool old_kept = complete || p.at_name.what == holding::old || !e.had_old;
    whole = unlink_if(directory, e.fresh,
                      p.at_fresh.what == holding::fresh ||
                          (p.at_fresh.what == holding::old && old_kept)) &&
            whole;
    whole = unlink_if(directory, e.old, p.at_old.what == holding::old && old_kept) && whole;
  }
  return whole;
}

void drop_old(int directory, const std::vector<journal_entry>& entries) {
  // A second name that stays is a temporary of ours, removed by the next run.
  for (const journal_entry& e : entries)
    if (e.had_old) (void)unlinkat(directory, e.old.c_str(), 0);
}

// ---- The journal's own file ------------------------------------------

journal_file::journal_file(int directory, const std::string& stem,
                           const std::vector<journal_entry>& entries)
    : directory_(directory), stem_(stem) {
  path_ = take_private_name(stem, journal_infix, [this](const char* path) {
    fd_ = descriptor(
        openat(directory_, path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    return fd_.valid();
  });
  if (path_.empty()) fail(stem, "creating the commit journal", errno);
  (void)flock(fd_.get(), LOCK_EX);  // a fresh file: nobody else can hold it, nor refuse it
  // Readable by the next run of ours whatever the umask.
  if (fchmod(fd_.get(), 0600) != 0) fail_and_remove("creating the commit journal", errno);
  const std::string text = journal_text(entries);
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

// A journal that cannot be removed is finished and removed by the next
// run: it names nothing that is not in place.
journal_file::~journal_file() {
  if (!kept_) (void)unlinkat(directory_, path_.c_str(), 0);
}

// The failure `err` is the one reported; nothing has moved yet, so a
// journal left behind finishes nothing and the next run removes it.
void journal_file::fail_and_remove(const char* step, int err) {
  (void)unlinkat(directory_, path_.c_str(), 0);
  fail(stem_, step, err);
}

}  // namespace files
