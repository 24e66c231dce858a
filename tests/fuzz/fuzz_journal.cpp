// A dead run's commit journal, read and acted on as a tool's run does, in
// a scratch directory laid out afresh for every input: the key pair's
// files as a commit that died left them, the dead run's temporaries, and
// bystanders (another set's final name, an unrelated file, a symbolic
// link and a FIFO at temporaries' names, a live run's temporary, and a
// file beside the directory that "../" would reach).
//
// Byte 0 picks the layout: '0' to '4' five steps of a plain commit (see
// `layouts`), every other value one of the pairs of states that the
// commit's table (files/journal.h) lists for the two files, or from 0xde
// on, a plain step or two files in the same state where each old file has
// a name of the user's own besides (a backup's link, a published copy).  The rest is
// the journal's text, with "$s", "$p", "$S", "$P", "$L", "$N" and "$E"
// standing for the identities of the new secret and public files, the old
// ones, the live run's temporary, the unrelated file and the other set's
// file, which no input could know.
//
// Whatever the journal says: no bystander changes, the user's own names
// of the old files keep them, no file is made but at
// the pair's final names, and every file left at the pair's names holds
// what one of the four files held.  A journal that gives no file of the
// pair another's role (the new one as old, or the secret one's as the
// public one's) changes no file of the dead run unless the pair ends whole
// (both files of one set, or, where there was no earlier file, none).  One
// that swaps the roles of files that are there may, where the files are as
// a true journal would find them: the identities tell files apart, not
// which is new, and only the owner, who may change the files as well, can
// write such a journal.  The true journal of the layout does what the
// table says: where the two states are a set's state, it leaves the pair
// whole, the new one if both files were placed and the old one otherwise,
// and is removed; where they are not, it changes nothing.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "files/directory.h"
#include "files/journal.h"
#include "files/proof.h"
#include "files/recovery.h"
#include "fuzz_check.h"
#include "keysets/keysets.h"

namespace {

constexpr const char* secret = "seckey.rsa";
constexpr const char* public_key = "pubkey.rsa";
// The dead run's temporaries: its new files, and the old files kept aside.
constexpr const char* fresh_secret = "seckey.rsa.tmp.77.0";
constexpr const char* fresh_public = "pubkey.rsa.tmp.77.0";
constexpr const char* old_secret = "seckey.rsa.tmp.77.1";
constexpr const char* old_public = "pubkey.rsa.tmp.77.1";
constexpr const char* journal = "seckey.rsa.commit.77.0";
constexpr const char* run_files[] = {secret,       public_key, fresh_secret,
                                     fresh_public, old_secret, old_public};

constexpr const char* other_final = keysets::secret_pem;
constexpr const char* unrelated = "notes.txt";
constexpr const char* link_bystander = "pubkey.rsa.tmp.99.0";  // -> notes.txt
constexpr const char* fifo_bystander = "seckey.rsa.tmp.98.0";
constexpr const char* live_bystander = "seckey.rsa.tmp.97.0";  // flocked, as a live run's
constexpr const char* bystanders[] = {other_final, unrelated, link_bystander, fifo_bystander,
                                      live_bystander};

// The contents of the four key files, each telling its set by its n.
const std::string new_secret_text = "d = 1d\nn = 91\n", new_public_text = "e = 5\nn = 91\n",
                  old_secret_text = "d = 25\nn = 8f\n", old_public_text = "e = 7\nn = 8f\n";

void put(int directory, const char* name, const std::string& text) {
  const int fd = ::openat(directory, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  FUZZ_CHECK(fd >= 0);
  FUZZ_CHECK(::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()));
  FUZZ_CHECK(::close(fd) == 0);
}

std::optional<std::string> read_at(int directory, const char* name) {
  const int fd = ::openat(directory, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[256];
  for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, got);
  ::close(fd);
  return text;
}

std::string identity_text(int directory, const char* name) {
  const int fd = ::openat(directory, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  FUZZ_CHECK(fd >= 0);
  files::file_identity id;
  FUZZ_CHECK(files::identity_of(fd, id));
  ::close(fd);
  // As the journal writes it.
  return std::to_string(id.device) + ":" + std::to_string(id.inode) + ":" +
         std::to_string(id.size) + ":" + std::to_string(id.born_s) + ":" +
         std::to_string(id.born_ns) + ":" + std::to_string(id.modified_s) + ":" +
         std::to_string(id.modified_ns);
}

// What a name holds, as far as this test tells files apart.
struct seen {
  bool present = false;
  mode_t mode = 0;
  dev_t device = 0;
  ino_t inode = 0;
  nlink_t links = 0;
  std::string contents;  // a symbolic link's target
  bool operator==(const seen&) const = default;
};

seen look(int directory, const char* name) {
  struct stat st {};
  if (::fstatat(directory, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
  seen s{true, st.st_mode, st.st_dev, st.st_ino, st.st_nlink, {}};
  if (S_ISLNK(st.st_mode)) {
    char target[256];
    const ssize_t size = ::readlinkat(directory, name, target, sizeof target);
    FUZZ_CHECK(size >= 0);
    s.contents.assign(target, static_cast<std::size_t>(size));
  } else if (S_ISREG(st.st_mode)) {
    s.contents = read_at(directory, name).value_or("?");
  }
  return s;
}

std::vector<std::string> names_in(int directory) {
  std::vector<std::string> names;
  for (std::string& entry : files::entries_of(directory))
    if (entry != "." && entry != "..") names.push_back(std::move(entry));
  return names;
}

// The user's own second names of the old files, where a layout gives them.
constexpr const char* own_links[] = {"seckey.rsa.bak", "pubkey.rsa.pub"};

// The two files' states, seckey.rsa's and pubkey.rsa's, and whether each
// old file also has its own_links name.
struct pair_layout {
  files::commit_step secret, public_key;
  bool linked_elsewhere = false;
};

// First five steps of a plain commit (the inputs found so far begin with
// '0' to '4' for them): 0, both old files kept at second names (hard
// links), nothing moved; 1, the new secret file swapped in, the old one at
// its fresh name; 2, both swapped in; 3, no earlier pair, the new secret
// file renamed into place; 4, no hard links, the old secret file renamed
// aside and the new one in its place, the public one not moved yet.  Then
// every two states the table lists.  Last, reached by bytes from 0xde on
// (the layouts before keep their bytes), the five plain steps and each
// state of both files with the old files linked elsewhere.
std::vector<pair_layout> layouts() {
  using enum files::commit_step;
  const std::vector<pair_layout> plain = {{old_linked, old_linked},
                                          {swapped_linked, old_linked},
                                          {swapped_linked, swapped_linked},
                                          {first_placed, first_waiting},
                                          {renamed_in, old_alone}};
  std::vector<pair_layout> all = plain;
  for (const files::commit_state& first : files::commit_states)
    for (const files::commit_state& second : files::commit_states)
      all.push_back({first.step, second.step});
  for (pair_layout linked : plain) {
    linked.linked_elsewhere = true;
    all.push_back(linked);
  }
  for (const files::commit_state& both : files::commit_states)
    all.push_back({both.step, both.step, true});
  return all;
}

class scratch_layout {
 public:
  scratch_layout() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/fuzz_journal.XXXXXX";
    FUZZ_CHECK(::mkdtemp(pattern.data()) != nullptr);
    parent_path_ = pattern;
    parent_ = ::open(parent_path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    FUZZ_CHECK(parent_ >= 0);
    FUZZ_CHECK(::mkdirat(parent_, "dir", 0700) == 0);
    directory_ = ::openat(parent_, "dir", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    FUZZ_CHECK(directory_ >= 0);
    put(parent_, "x", "beside the directory\n");
  }
  ~scratch_layout() {
    clear();
    ::close(directory_);
    (void)::unlinkat(parent_, "dir", AT_REMOVEDIR);
    (void)::unlinkat(parent_, "x", 0);
    ::close(parent_);
    (void)::rmdir(parent_path_.c_str());
  }
  scratch_layout(const scratch_layout&) = delete;
  scratch_layout& operator=(const scratch_layout&) = delete;

  int directory() const { return directory_; }
  int parent() const { return parent_; }

  // Lays out the pair's names at `layout`'s two states (journal.h): each
  // file made at a scratch name, linked at every name its state says holds
  // it, and unlinked there, so that a file no name holds has an identity
  // still.  Returns the true journal's entries.
  std::vector<files::journal_entry> lay_out(const pair_layout& layout) {
    clear();
    const files::commit_state& first = files::state_of(layout.secret);
    const files::commit_state& second = files::state_of(layout.public_key);
    std::vector<files::journal_entry> entries = {
        lay_out_entry(first, secret, fresh_secret, old_secret, new_secret_text, old_secret_text,
                      "$s", "$S", layout.linked_elsewhere ? own_links[0] : nullptr),
        lay_out_entry(second, public_key, fresh_public, old_public, new_public_text,
                      old_public_text, "$p", "$P",
                      layout.linked_elsewhere ? own_links[1] : nullptr)};
    lay_out_bystanders();
    return entries;
  }

  // `text` with each identity token replaced by the identity it stands for.
  std::string with_identities(std::string_view text) const {
    std::string out;
    out.reserve(text.size());
    for (std::size_t k = 0; k < text.size(); ++k) {
      const auto it = k + 1 < text.size() ? ids_.find(std::string(text.substr(k, 2))) : ids_.end();
      if (it == ids_.end()) {
        out += text[k];
        continue;
      }
      out += it->second;
      ++k;
    }
    return out;
  }

 private:
  files::journal_entry lay_out_entry(const files::commit_state& state, const char* name,
                                     const char* fresh, const char* old,
                                     const std::string& new_text, const std::string& old_text,
                                     const char* new_token, const char* old_token,
                                     const char* own_link) {
    files::journal_entry e{name, fresh, state.had_old ? old : "", {}, {}, state.had_old, 1};
    // The commit found the old file with its own link besides the final name.
    if (own_link != nullptr && state.had_old) e.old_links = 2;
    const std::pair<files::holds, const char*> at[] = {
        {state.at_name, name}, {state.at_fresh, fresh}, {state.at_old, old}};
    for (const files::holds file : {files::holds::new_file, files::holds::old_file}) {
      if (file == files::holds::old_file && !state.had_old) continue;
      const bool is_new = file == files::holds::new_file;
      put(directory_, "made", is_new ? new_text : old_text);
      ids_[is_new ? new_token : old_token] = identity_text(directory_, "made");
      (is_new ? e.fresh_id : e.old_id) = identity_of_name("made");
      for (const auto& [what, where] : at)
        if (what == file) FUZZ_CHECK(::linkat(directory_, "made", directory_, where, 0) == 0);
      if (!is_new && e.old_links == 2)
        FUZZ_CHECK(::linkat(directory_, "made", directory_, own_link, 0) == 0);
      FUZZ_CHECK(::unlinkat(directory_, "made", 0) == 0);
    }
    return e;
  }

  files::file_identity identity_of_name(const char* name) const {
    files::file_identity id;
    const int fd = ::openat(directory_, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    FUZZ_CHECK(fd >= 0 && files::identity_of(fd, id));
    ::close(fd);
    return id;
  }

  void lay_out_bystanders() {
    put(directory_, other_final, "-----BEGIN PRIVATE KEY-----\n");
    put(directory_, unrelated, "not a key\n");
    FUZZ_CHECK(::symlinkat(unrelated, directory_, link_bystander) == 0);
    FUZZ_CHECK(::mkfifoat(directory_, fifo_bystander, 0600) == 0);
    put(directory_, live_bystander, new_secret_text);
    // Held on an open file of its own, as a live run holds its temporaries.
    live_ = ::openat(directory_, live_bystander, O_RDONLY | O_CLOEXEC);
    FUZZ_CHECK(live_ >= 0);
    FUZZ_CHECK(::flock(live_, LOCK_EX) == 0);
    ids_["$L"] = identity_text(directory_, live_bystander);
    ids_["$N"] = identity_text(directory_, unrelated);
    ids_["$E"] = identity_text(directory_, other_final);
  }

  void clear() {
    if (live_ >= 0) ::close(live_);
    live_ = -1;
    ids_.clear();
    for (const std::string& entry : names_in(directory_))
      FUZZ_CHECK(::unlinkat(directory_, entry.c_str(), 0) == 0);
  }

  std::string parent_path_;
  int parent_ = -1, directory_ = -1, live_ = -1;
  std::map<std::string, std::string> ids_;
};

struct pair_state {
  std::optional<std::string> secret, public_key;
  bool operator==(const pair_state&) const = default;
};

pair_state pair_in(int directory) {
  return {read_at(directory, secret), read_at(directory, public_key)};
}

bool is_one_of_the_key_files(const std::string& text) {
  return text == new_secret_text || text == new_public_text || text == old_secret_text ||
         text == old_public_text;
}

// Whether every identity `parsed` gives is that of the file in that role
// in `truth`, or of none of its files.
bool gives_true_roles(const files::parsed_journal& parsed,
                      const std::vector<files::journal_entry>& truth) {
  std::vector<files::file_identity> known;
  for (const files::journal_entry& t : truth) {
    known.push_back(t.fresh_id);
    if (t.had_old) known.push_back(t.old_id);
  }
  const auto true_or_unknown = [&known](const files::file_identity& given,
                                        const files::file_identity* role) {
    return (role != nullptr && given == *role) ||
           std::find(known.begin(), known.end(), given) == known.end();
  };
  for (const files::journal_entry& e : parsed.entries) {
    const files::journal_entry* t = nullptr;
    for (const files::journal_entry& candidate : truth)
      if (candidate.name == e.name) t = &candidate;
    if (!true_or_unknown(e.fresh_id, t != nullptr ? &t->fresh_id : nullptr)) return false;
    if (e.had_old && !true_or_unknown(e.old_id, t != nullptr && t->had_old ? &t->old_id : nullptr))
      return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > 4096) return 0;
  static scratch_layout scratch;
  static const std::vector<pair_layout> all_layouts = layouts();
  const int directory = scratch.directory();
  const pair_layout layout =
      all_layouts[static_cast<unsigned char>(data[0] - '0') % all_layouts.size()];
  const std::vector<files::journal_entry> truth = scratch.lay_out(layout);
  const std::string text =
      scratch.with_identities(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  put(directory, journal, text);

  std::map<std::string, seen> before;
  for (const std::string& entry : names_in(directory))
    before[entry] = look(directory, entry.c_str());
  const seen beside = look(scratch.parent(), "x");
  const pair_state was = pair_in(directory);

  std::ostringstream report;
  // Both tools' sets, as either tool's run recovers them.
  const files::directory_sets sets = keysets::directory_sets();
  const bool clear = files::recover_dead_commits(directory, keysets::journal_maker, sets, report);

  for (const char* name : bystanders) FUZZ_CHECK(look(directory, name) == before.at(name));
  // Its link count follows the commit's names; the file stays the old one.
  for (const char* name : own_links)
    if (const auto own = before.find(name); own != before.end()) {
      const seen now = look(directory, name);
      FUZZ_CHECK(now.present && now.inode == own->second.inode &&
                 now.contents == own->second.contents);
    }
  FUZZ_CHECK(look(scratch.parent(), "x") == beside);
  for (const std::string& entry : names_in(directory))
    FUZZ_CHECK(before.count(entry) == 1 || entry == secret || entry == public_key);
  bool untouched = true;
  for (const char* name : run_files) {
    const seen now = look(directory, name);
    FUZZ_CHECK(!now.present || (S_ISREG(now.mode) && is_one_of_the_key_files(now.contents)));
    const auto was = before.find(name);
    untouched = untouched && now == (was == before.end() ? seen{} : was->second);
  }
  // The set as it was before the commit, as the table's states say.
  const std::vector<files::commit_step> steps = {layout.secret, layout.public_key};
  const auto old_text = [](files::commit_step step, const std::string& text) {
    return files::state_of(step).had_old ? std::optional<std::string>(text) : std::nullopt;
  };
  const pair_state new_set{new_secret_text, new_public_text};
  const pair_state old_set{old_text(layout.secret, old_secret_text),
                           old_text(layout.public_key, old_public_text)};
  const pair_state now = pair_in(directory);
  const bool whole = now == new_set || now == old_set;
  if (gives_true_roles(files::parse_journal(keysets::journal_maker, text), truth)) {
    // A file of the run's removed or moved is a step taken: it must end whole.
    FUZZ_CHECK(untouched || whole);
    FUZZ_CHECK(now == was || whole);
  }
  if (text == files::journal_text(keysets::journal_maker, truth)) {
    if (files::is_set_state(steps)) {
      FUZZ_CHECK(clear && report.str().empty());
      // The new set stays where the table has both files placed.
      const auto in_place = [](files::commit_step step) {
        const files::phase p = files::state_of(step).where;
        return p == files::phase::placed || p == files::phase::completed;
      };
      FUZZ_CHECK(now ==
                 (in_place(layout.secret) && in_place(layout.public_key) ? new_set : old_set));
      FUZZ_CHECK(!look(directory, journal).present);
    } else {
      FUZZ_CHECK(!clear && untouched);
    }
  }
  return 0;
}
