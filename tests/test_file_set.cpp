#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "files/file_set.h"
#include "files/journal.h"
#include "files/recovery.h"
#include "files/sweep.h"
#include "scratch_dir.h"

namespace fs = std::filesystem;

namespace {

constexpr std::string_view maker = "rsa-keygen";

const files::directory_sets pair_and_export = {
    {"seckey.rsa", {"seckey.rsa", "pubkey.rsa"}},
    {"seckey.pem", {"seckey.pem", "pubkey.pem", "seckey.pem.pub"}}};

pid_t a_dead_pid() {
  const pid_t child = fork();
  if (child == 0) _exit(0);
  waitpid(child, nullptr, 0);
  return child;
}

// A file that a live run holds: its flock, on a descriptor of its own.
struct held_file {
  explicit held_file(const std::string& name)
      : fd(open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    EXPECT_GE(fd, 0);
    EXPECT_EQ(flock(fd, LOCK_EX), 0);
    EXPECT_EQ(::write(fd, "in use", 6), 6);
  }
  ~held_file() { close(fd); }
  int fd;
};

// Runs each test in an empty directory of its own.
class FileSet : public ::testing::Test {
 protected:
  static void write(const std::string& name, const std::string& text) {
    std::ofstream(name) << text;
  }
  static std::string read(const fs::path& name) { return contents(name); }
  static std::vector<std::string> entries() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(".")) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  // Writes and commits a new pair: "new secret" and "new public".
  static void commit_new_pair() {
    files::file_set set("seckey.rsa", {{"seckey.rsa", files::access::secret},
                                       {"pubkey.rsa", files::access::shared}});
    std::fputs("new secret", set.stream(0));
    std::fputs("new public", set.stream(1));
    set.finish();
    const files::directory_lock lock("seckey.rsa", std::cerr);
    set.commit(files::recover(lock, maker, pair_and_export, "seckey.rsa", std::cerr));
  }
  files::file_identity identity(const std::string& name) {
    const descriptor fd(open(name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    files::file_identity id;
    EXPECT_TRUE(files::identity_of(fd.get(), id)) << name;
    return id;
  }
  // A journal as a run leaves it: one link, owner-only.
  void write_journal(const std::string& text) {
    write(journal_, text);
    ASSERT_EQ(chmod(journal_.c_str(), 0600), 0);
  }
  // The settling of dead commits, as a run does it, and what it reported.
  bool recover() {
    report_.str("");
    const descriptor here(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return files::recover_dead_commits(here.get(), maker, pair_and_export, report_);
  }

  // A commit of new files over those in place, carried up to its
  // `placed`-th move and abandoned there as a killed run leaves it: its
  // journal and temporaries under a dead pid, no lock held.
  std::vector<files::journal_entry> abandon_commit(const std::vector<std::string>& names,
                                                   std::size_t placed) {
    const descriptor here(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::vector<files::journal_entry> entries;
    std::vector<files::commit_step> steps;
    for (const std::string& name : names) {
      const std::string fresh = name + ".tmp." + dead_ + ".0";
      write(fresh, "new " + name);
      const descriptor fd(open(fresh.c_str(), O_RDONLY | O_CLOEXEC));
      files::commit_step step;
      entries.push_back(files::prepare_entry(here.get(), name, fresh, fd.get(), step));
      steps.push_back(step);
    }
    write_journal(files::journal_text(maker, entries));
    for (std::size_t k = 0; k < placed; ++k) files::place(here.get(), entries[k], steps[k]);
    return entries;
  }

  scratch_dir dir_;
  std::string dead_ = std::to_string(a_dead_pid());
  std::string journal_ = "seckey.rsa.commit." + dead_ + ".0";
  std::ostringstream report_;
};

TEST_F(FileSet, CommitRemovesOnlyTheTemporariesOfRunsThatAreGone) {
  const std::string alive = std::to_string(getppid());
  const std::vector<std::string> stale = {
      "seckey.rsa.tmp." + dead_ + ".0",
      "pubkey.rsa.tmp." + dead_ + ".17",
      "seckey.pem.pub.tmp." + dead_ + ".0",  // the other set's, which this run sweeps too
      // A live pid tells nothing (it may be another namespace's): only the
      // lock that a live run holds on its files counts.
      "seckey.rsa.tmp." + alive + ".0",
      "seckey.rsa.tmp.2147483647.0",
  };
  const std::vector<std::string> kept = {
      "seckey.rsa.tmp." + dead_,  // not one of our names
      "seckey.rsa.tmp." + dead_ + ".1x",
      "seckey.rsa.tmp." + dead_ + ".",
      "seckey.rsa.tmp.0.0",
      "seckey.rsa.tmp.-1.0",
      "seckey.rsa.tmp.2147483648.0",  // no pid_t holds it
      "seckey.rsa.tmp.99999999999999999999.0",
      "seckey.rsa.tmp.x" + dead_ + ".0",
      "seckey.rsax.tmp." + dead_ + ".0",
      "other.tmp." + dead_ + ".0",
  };
  for (const auto& name : stale) write(name, "stale key");
  for (const auto& name : kept) write(name, "not ours");
  const std::string in_use = "pubkey.rsa.tmp." + dead_ + ".3";
  const held_file live(in_use);
  // Of the right shape, but not regular files, or not ours.
  const std::string fifo = "seckey.rsa.tmp." + dead_ + ".4",
                    link = "seckey.rsa.tmp." + dead_ + ".5",
                    others = "seckey.rsa.tmp." + dead_ + ".6";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink("seckey.rsa.tmp." + dead_ + ".0", link);
  std::vector<std::string> expected = kept;
  expected.insert(expected.end(), {in_use, fifo, link, "pubkey.rsa", "seckey.rsa"});
  if (geteuid() == 0) {
    write(others, "another user's");
    ASSERT_EQ(chown(others.c_str(), 65534, 65534), 0);
    expected.push_back(others);
  }
  commit_new_pair();
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(entries(), expected);
  for (const auto& name : kept) EXPECT_EQ(read(name), "not ours") << name;
  EXPECT_EQ(read(in_use), "in use");
  EXPECT_TRUE(fs::is_fifo(fifo));
  EXPECT_TRUE(fs::is_symlink(link));
  if (geteuid() == 0) {
    EXPECT_EQ(read(others), "another user's");
  }
}

// What a journal's text comes to: only the shapes this library writes are
// acted on, and a cut-short one is told from a damaged one.
TEST(JournalText, OnlyTheShapesWrittenAreReadAsWhole) {
  files::journal_entry e;
  e.name = "seckey.rsa";
  e.fresh = "seckey.rsa.tmp.12.0";
  e.fresh_id = {1, 2, 3, 4, 5, 6, 7};
  e.old = "seckey.rsa.tmp.12.1";
  e.old_id = {8, 9, 10, 11, 12, 13, 14};
  e.had_old = true;
  files::journal_entry none = e;
  none.name = "pubkey.rsa";
  none.fresh = "pubkey.rsa.tmp.12.0";
  none.had_old = false;
  none.old.clear();
  const std::string whole = files::journal_text(maker, {e, none});
  const std::string header = whole.substr(0, whole.find('\n') + 1);
  const auto line = [](const std::string& text) { return text + "\n"; };
  const std::string id = "1:2:3:4:5:6:7";
  using files::journal_state;
  const struct {
    const char* what;
    std::string text;
    journal_state state;
  } rows[] = {
      {"as written", whole, journal_state::whole},
      {"empty", "", journal_state::torn},
      {"cut in the header", header.substr(0, 10), journal_state::torn},
      {"cut in an entry", whole.substr(0, whole.size() - 10), journal_state::torn},
      {"no end line", whole.substr(0, whole.rfind("end")), journal_state::torn},
      {"another header", "rsa-keygen commit journal\n" + whole.substr(header.size()),
       journal_state::not_ours},
      {"not a journal", "notes\n", journal_state::not_ours},
      {"no entries", header + "end\n", journal_state::corrupt},
      {"text after the end", whole + "x\n", journal_state::corrupt},
      {"fresh not a temporary", header + line("seckey.rsa notes.txt " + id + " - -") + "end\n",
       journal_state::corrupt},
      {"old not a temporary",
       header + line("seckey.rsa seckey.rsa.tmp.1.0 " + id + " notes.txt " + id) + "end\n",
       journal_state::corrupt},
      {"old of another name",
       header + line("seckey.rsa seckey.rsa.tmp.1.0 " + id + " pubkey.rsa.tmp.1.0 " + id) + "end\n",
       journal_state::corrupt},
      {"old the fresh name",
       header + line("seckey.rsa seckey.rsa.tmp.1.0 " + id + " seckey.rsa.tmp.1.0 " + id) + "end\n",
       journal_state::corrupt},
      {"a slash in the name", header + line("a/b a/b.tmp.1.0 " + id + " - -") + "end\n",
       journal_state::corrupt},
      {"the name ..", header + line(".. ...tmp.1.0 " + id + " - -") + "end\n",
       journal_state::corrupt},
      {"old without identity",
       header + line("seckey.rsa seckey.rsa.tmp.1.0 " + id + " seckey.rsa.tmp.1.1 -") + "end\n",
       journal_state::corrupt},
      {"identity cut short", header + line("seckey.rsa seckey.rsa.tmp.1.0 1:2:3 - -") + "end\n",
       journal_state::corrupt},
      {"junk after the new file's identity",
       header + line("seckey.rsa seckey.rsa.tmp.1.0 " + id + "x - -") + "end\n",
       journal_state::corrupt},
      {"junk after the old file's identity",
       header + line("seckey.rsa seckey.rsa.tmp.1.0 " + id + " seckey.rsa.tmp.1.1 " + id + ":8") +
           "end\n",
       journal_state::corrupt},
      {"the header line alone", header, journal_state::torn},
      {"a name twice",
       header + line("seckey.rsa seckey.rsa.tmp.1.0 " + id + " - -") +
           line("seckey.rsa seckey.rsa.tmp.1.1 " + id + " - -") + "end\n",
       journal_state::corrupt},
  };
  for (const auto& row : rows)
    EXPECT_EQ(files::parse_journal(maker, row.text).state, row.state) << row.what;
  const files::parsed_journal back = files::parse_journal(maker, whole);
  ASSERT_EQ(back.entries.size(), 2u);
  EXPECT_EQ(back.entries[0].old, e.old);
  EXPECT_EQ(back.entries[0].old_id, e.old_id);
  EXPECT_EQ(back.entries[1].fresh_id, e.fresh_id);
  EXPECT_FALSE(back.entries[1].had_old);
}

// A run killed after each move of its commit, with and without a pair
// before: the old pair comes back, or none, unless the new one was whole.
TEST_F(FileSet, ADeadCommitIsUndoneUnlessItsSetWasWhole) {
  for (const bool old_pair : {true, false}) {
    for (std::size_t placed = 0; placed <= 2; ++placed) {
      SCOPED_TRACE(testing::Message() << "old pair " << old_pair << ", moves made " << placed);
      for (const auto& name : entries()) fs::remove(name);
      if (old_pair) {
        write("seckey.rsa", "old secret");
        write("pubkey.rsa", "old public");
      }
      abandon_commit({"seckey.rsa", "pubkey.rsa"}, placed);
      EXPECT_TRUE(recover()) << report_.str();
      if (placed == 2) {
        EXPECT_EQ(read("seckey.rsa"), "new seckey.rsa");
        EXPECT_EQ(read("pubkey.rsa"), "new pubkey.rsa");
        EXPECT_EQ(entries(), (std::vector<std::string>{"pubkey.rsa", "seckey.rsa"}));
      } else if (old_pair) {
        EXPECT_EQ(read("seckey.rsa"), "old secret");
        EXPECT_EQ(read("pubkey.rsa"), "old public");
        EXPECT_EQ(entries(), (std::vector<std::string>{"pubkey.rsa", "seckey.rsa"}));
      } else {
        EXPECT_EQ(entries(), std::vector<std::string>{});
      }
    }
  }
}

// The device number a journal gives is where the disk was attached when it
// was written: after a crash the same disk may come back under another one,
// and its dead commit is settled all the same, against the directory's.
TEST_F(FileSet, ADeadCommitIsSettledUnderAnotherDeviceNumber) {
  for (const std::size_t placed : {1, 2}) {
    SCOPED_TRACE(testing::Message() << "moves made " << placed);
    for (const auto& name : entries()) fs::remove(name);
    write("seckey.rsa", "old secret");
    write("pubkey.rsa", "old public");
    std::vector<files::journal_entry> renumbered =
        abandon_commit({"seckey.rsa", "pubkey.rsa"}, placed);
    for (files::journal_entry& e : renumbered) {
      e.fresh_id.device ^= 0x700000001;
      e.old_id.device ^= 0x700000001;
    }
    write_journal(files::journal_text(maker, renumbered));
    EXPECT_TRUE(recover()) << report_.str();
    EXPECT_EQ(read("seckey.rsa"), placed == 2 ? "new seckey.rsa" : "old secret");
    EXPECT_EQ(read("pubkey.rsa"), placed == 2 ? "new pubkey.rsa" : "old public");
    EXPECT_EQ(entries(), (std::vector<std::string>{"pubkey.rsa", "seckey.rsa"}));
  }
}

// Old files that had names of the user's own besides the final one before
// the commit (a published copy of the public key, a backup's hard link):
// the dead commit is settled all the same, and those names keep the old
// files.  Refusing it would leave the pair mixed, with the old secret only
// at temporaries that the sweep removes once the journal goes.
TEST_F(FileSet, ADeadCommitIsSettledWhereTheOldFilesHadLinksOfTheirOwn) {
  for (const std::size_t placed : {0, 1, 2}) {
    SCOPED_TRACE(testing::Message() << "moves made " << placed);
    for (const auto& name : entries()) fs::remove(name);
    write("seckey.rsa", "old secret");
    write("pubkey.rsa", "old public");
    ASSERT_EQ(link("seckey.rsa", "backup.rsa"), 0);
    ASSERT_EQ(link("pubkey.rsa", "published.rsa"), 0);
    abandon_commit({"seckey.rsa", "pubkey.rsa"}, placed);
    EXPECT_TRUE(recover()) << report_.str();
    EXPECT_EQ(read("seckey.rsa"), placed == 2 ? "new seckey.rsa" : "old secret");
    EXPECT_EQ(read("pubkey.rsa"), placed == 2 ? "new pubkey.rsa" : "old public");
    EXPECT_EQ(read("backup.rsa"), "old secret");
    EXPECT_EQ(read("published.rsa"), "old public");
    EXPECT_EQ(entries(), (std::vector<std::string>{"backup.rsa", "pubkey.rsa", "published.rsa",
                                                   "seckey.rsa"}));
  }
  // One link more than the commit found is still not the commit's.
  for (const auto& name : entries()) fs::remove(name);
  write("seckey.rsa", "old secret");
  write("pubkey.rsa", "old public");
  ASSERT_EQ(link("pubkey.rsa", "published.rsa"), 0);
  abandon_commit({"seckey.rsa", "pubkey.rsa"}, 1);
  ASSERT_EQ(link("pubkey.rsa", "planted.rsa"), 0);
  EXPECT_FALSE(recover());
  EXPECT_NE(report_.str().find("pubkey.rsa: left as it is: 4 links, where its commit"),
            std::string::npos)
      << report_.str();
  EXPECT_EQ(read("seckey.rsa"), "new seckey.rsa");
}

// Layouts that a dead commit's journal meets, planted or left by others:
// nothing the proof fails is touched, and such a file makes the run
// refuse; what cannot be a commit's is left without a word.
TEST_F(FileSet, RecoveryTouchesOnlyWhatItsDeadRunProvablyMade) {
  const bool root = geteuid() == 0;
  const std::string id_of_nothing = "1:1:1:1:1:1:1";
  const std::string header = "rsa-keygen commit journal 2\n";
  const auto planted = [&](const std::string& body) { write_journal(header + body); };
  const auto give_away = [](const std::string& name) {
    ASSERT_EQ(chown(name.c_str(), 65534, 65534), 0) << name;
  };
  std::optional<held_file> live;
  // A journal names every file of its set: the public file's entry for
  // the rows about the secret one, with nothing at any of its names.
  const files::journal_entry no_public_yet{
      "pubkey.rsa", "pubkey.rsa.tmp." + dead_ + ".0", {}, {}, {}, false};
  const struct {
    const char* what;
    bool needs_root;
    std::function<void()> plant;
    bool refused;                        // the run may not replace a set
    bool journal_goes;                   // the journal is removed
    std::vector<std::string> untouched;  // each keeps what it held
  } rows[] = {
      {"a journal naming an arbitrary file",
       false,
       [&] {
         write("notes.txt", "notes");
         planted("seckey.rsa notes.txt " + id_of_nothing + " - -\nend\n");
       },
       true,
       false,
       {"notes.txt"}},
      {"a journal naming a file of no set",
       false,
       [&] {
         write("notes.txt", "notes");
         write("notes.txt.tmp." + dead_ + ".0", "planted");
         planted("notes.txt notes.txt.tmp." + dead_ + ".0 " + id_of_nothing + " - -\nend\n");
       },
       true,
       false,
       {"notes.txt", "notes.txt.tmp." + dead_ + ".0"}},
      {"a reused inode at the final name",
       false,
       [&] {
         // The new file's temporary went (rm *.tmp.*) and an edit of
         // seckey.rsa got its inode number: only the number matches.
         write("seckey.rsa", "edited");
         files::file_identity reused = identity("seckey.rsa");
         reused.modified_ns = (reused.modified_ns + 1) % 1000000000;
         files::journal_entry e{"seckey.rsa", "seckey.rsa.tmp." + dead_ + ".0", {}, reused, {},
                                false};
         write_journal(files::journal_text(maker, {e, no_public_yet}));
       },
       true,
       false,
       {"seckey.rsa"}},
      {"a torn journal naming a symlink, a FIFO and a live temporary",
       false,
       [&] {
         write("seckey.rsa", "old secret");
         fs::create_symlink("seckey.rsa", "seckey.rsa.tmp." + dead_ + ".0");
         ASSERT_EQ(mkfifo(("seckey.rsa.tmp." + dead_ + ".1").c_str(), 0600), 0);
         live.emplace("pubkey.rsa.tmp." + dead_ + ".0");
         planted("seckey.rsa seckey.rsa.tmp." + dead_ + ".0 " + id_of_nothing + " seckey.rsa.tmp." +
                 dead_ + ".1 " + id_of_nothing + "\npubkey.rsa pubkey.rsa.tmp." + dead_ + ".0 " +
                 id_of_nothing + " - -");
       },
       false,
       true,
       {"seckey.rsa", "seckey.rsa.tmp." + dead_ + ".1", "pubkey.rsa.tmp." + dead_ + ".0"}},
      {"an empty journal", false, [&] { write_journal(""); }, false, true, {}},
      // A cut-short journal goes only if it is what a run makes: one name,
      // owner-only.  Another name of a file the user keeps is not one.
      {"a one-line journal as a run leaves it",
       false,
       [&] { write_journal(header); },
       false,
       true,
       {}},
      {"a one-line journal that is a second name of a file of the user's",
       false,
       [&] {
         write_journal(header);
         ASSERT_EQ(link(journal_.c_str(), "notes.txt"), 0);
       },
       true,
       false,
       {"notes.txt"}},
      {"a one-line journal of a mode no run gives it",
       false,
       [&] {
         write_journal(header);
         ASSERT_EQ(chmod(journal_.c_str(), 0640), 0);
       },
       true,
       false,
       {journal_}},
      {"a journal a live run holds",
       false,
       [&] {
         abandon_commit({"seckey.rsa", "pubkey.rsa"}, 1);
         live.emplace(journal_);
       },
       false,
       false,
       {"seckey.rsa", "pubkey.rsa.tmp." + dead_ + ".0"}},
      {"a live run's temporary where a dead one's was (pid 1 in two containers)",
       false,
       [&] {
         write("seckey.rsa", "old secret");
         live.emplace("seckey.rsa.tmp.1.0");
         // Even with the live file's own identity in the journal, and the
         // old file's as it is.
         files::journal_entry e{"seckey.rsa",           "seckey.rsa.tmp.1.0",
                                "seckey.rsa.tmp.1.1",   identity("seckey.rsa.tmp.1.0"),
                                identity("seckey.rsa"), true};
         write_journal(files::journal_text(maker, {e, no_public_yet}));
       },
       true,
       false,
       {"seckey.rsa", "seckey.rsa.tmp.1.0"}},
      {"a torn journal naming another user's file",
       true,
       [&] {
         write("seckey.rsa.tmp." + dead_ + ".0", "another user's");
         give_away("seckey.rsa.tmp." + dead_ + ".0");
         planted("seckey.rsa seckey.rsa.tmp." + dead_ + ".0 " + id_of_nothing + " - -\n");
       },
       false,
       true,
       {"seckey.rsa.tmp." + dead_ + ".0"}},
      {"a file of the commit given to another user since",
       true,
       [&] {
         write("seckey.rsa", "old secret");
         write("pubkey.rsa", "old public");
         abandon_commit({"seckey.rsa", "pubkey.rsa"}, 1);
         give_away("pubkey.rsa.tmp." + dead_ + ".0");
       },
       true,
       false,
       {"seckey.rsa", "pubkey.rsa", "pubkey.rsa.tmp." + dead_ + ".0"}},
      {"another user's journal",
       true,
       [&] {
         abandon_commit({"seckey.rsa", "pubkey.rsa"}, 1);
         give_away(journal_);
       },
       false,
       false,
       {"seckey.rsa", "pubkey.rsa.tmp." + dead_ + ".0"}},
      {"another user's files at a vacated temporary name and the missing final name",
       true,
       [&] {
         // Root's first pair, killed between its two moves (1777 directory).
         abandon_commit({"seckey.rsa", "pubkey.rsa"}, 1);
         write("seckey.rsa.tmp." + dead_ + ".0", "attacker's secret");
         write("pubkey.rsa", "attacker's public");
         give_away("seckey.rsa.tmp." + dead_ + ".0");
         give_away("pubkey.rsa");
       },
       true,
       false,
       {"seckey.rsa", "pubkey.rsa", "seckey.rsa.tmp." + dead_ + ".0"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    for (const auto& name : entries()) fs::remove(name);
    live.reset();
    if (row.needs_root && !root) {
      std::cerr << "skipped, needs root to make another user's files: " << row.what << "\n";
      continue;
    }
    row.plant();
    if (root) {
      ASSERT_EQ(chmod(".", 01777), 0);
    }
    std::vector<std::string> held;
    for (const auto& name : row.untouched)
      held.push_back(fs::is_symlink(name) ? fs::read_symlink(name).string()
                     : fs::is_fifo(name)  ? std::string("fifo")
                                          : read(name));
    const std::vector<std::string> before = entries();
    const bool clear = recover();
    EXPECT_EQ(clear, !row.refused) << report_.str();
    EXPECT_EQ(fs::exists(journal_), !row.journal_goes);
    for (std::size_t k = 0; k < row.untouched.size(); ++k) {
      const std::string& name = row.untouched[k];
      ASSERT_TRUE(fs::exists(fs::symlink_status(name))) << name;
      EXPECT_EQ(fs::is_symlink(name) ? fs::read_symlink(name).string()
                : fs::is_fifo(name)  ? std::string("fifo")
                                     : read(name),
                held[k])
          << name;
    }
    // A refusal names each file it left, one line each.
    if (row.refused) {
      EXPECT_NE(report_.str().find(": left as it is"), std::string::npos);
    }
    if (!row.journal_goes) {
      // Nor does a second run change anything while the journal stays.
      EXPECT_EQ(recover(), !row.refused);
      EXPECT_EQ(entries(), before);
    }
  }
}

// A journal that has the roles of the files it names wrong, new for old,
// where the files are not as any commit leaves them: it is left with every
// file, as acting on it would put an old file beside a new one.
TEST_F(FileSet, AJournalWithNewFilesWhereNoCommitPutsThemIsLeft) {
  using entries_t = std::vector<files::journal_entry>;
  // The public file's new file named as old, its old one as new and at a
  // name that holds nothing.
  const auto public_roles_swapped = [this](entries_t& e) {
    e[1].old = e[1].fresh;
    std::swap(e[1].fresh_id, e[1].old_id);
    e[1].fresh = "pubkey.rsa.tmp." + dead_ + ".9";
  };
  const struct {
    const char* what;
    std::size_t placed;
    std::function<void(entries_t&)> lie;
  } rows[] = {
      // After both swaps the old public file is at the fresh name.
      {"a new file at the old one's name", 2, public_roles_swapped},
      {"the public file in place, the secret one not", 0, public_roles_swapped},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    for (const auto& name : entries()) fs::remove(name);
    write("seckey.rsa", "old secret");
    write("pubkey.rsa", "old public");
    entries_t lied = abandon_commit({"seckey.rsa", "pubkey.rsa"}, row.placed);
    row.lie(lied);
    write_journal(files::journal_text(maker, lied));
    const std::vector<std::string> before = entries();
    const std::string secret = read("seckey.rsa"), public_key = read("pubkey.rsa");
    EXPECT_FALSE(recover());
    EXPECT_NE(report_.str().find("pubkey.rsa"), std::string::npos) << report_.str();
    EXPECT_NE(report_.str().find(": left as it is"), std::string::npos);
    EXPECT_EQ(entries(), before);
    EXPECT_EQ(read("seckey.rsa"), secret);
    EXPECT_EQ(read("pubkey.rsa"), public_key);
  }
}

// A journal left because its commit could not be undone keeps every file
// it names from the sweep, which would otherwise take them as stale.
TEST_F(FileSet, TheSweepLeavesWhatAKeptJournalNames) {
  write("seckey.rsa", "old secret");
  abandon_commit({"seckey.rsa", "pubkey.rsa"}, 1);
  const std::vector<std::string> before = entries();
  ASSERT_GT(before.size(), 3u);  // the temporaries the journal names
  const descriptor here(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  files::sweep(here.get(), maker, pair_and_export);
  EXPECT_EQ(entries(), before);
  // Without the journal they are stale.
  fs::remove(journal_);
  files::sweep(here.get(), maker, pair_and_export);
  for (const auto& name : entries())
    EXPECT_EQ(name.find(".tmp." + dead_), std::string::npos) << name;
}

// flock belongs to the open file, so a second open of the directory in this
// process stands for another run holding the lock.
TEST_F(FileSet, ALockHeldByAnotherIsWaitedForABoundedTimeWithOneLine) {
  const int other = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  ASSERT_EQ(flock(other, LOCK_EX), 0);
  write("seckey.rsa", "old secret");
  write("pubkey.rsa", "old public");
  std::ostringstream progress;
  try {
    files::file_set set("seckey.rsa", {{"seckey.rsa", files::access::secret},
                                       {"pubkey.rsa", files::access::shared}});
    std::fputs("new secret", set.stream(0));
    set.finish();
    const files::directory_lock lock("seckey.rsa", progress, std::chrono::milliseconds(50));
    set.commit(files::recover(lock, maker, pair_and_export, "seckey.rsa", std::cerr));
    ADD_FAILURE() << "the lock was taken from its holder";
  } catch (const std::runtime_error& gave_up) {
    EXPECT_EQ(std::string(gave_up.what()),
              "gave up waiting for the lock on \"" + dir_.path().string() + "\" after 0.05 s");
  }
  EXPECT_EQ(progress.str(), "waiting for the lock on \"" + dir_.path().string() + "\"\n");
  EXPECT_EQ(read("seckey.rsa"), "old secret");
  EXPECT_EQ(read("pubkey.rsa"), "old public");
  EXPECT_EQ(entries(), (std::vector<std::string>{"pubkey.rsa", "seckey.rsa"}));

  // Free, it is taken at once and without a word.
  close(other);
  progress.str("");
  const files::directory_lock lock("seckey.rsa", progress, std::chrono::milliseconds(0));
  EXPECT_TRUE(lock.held());
  EXPECT_EQ(progress.str(), "");
}

TEST_F(FileSet, TakenTemporaryNamesAreNeitherReusedNorWrittenThrough) {
  const fs::path victim = dir_.path() / "victim";
  write(victim, "victim");
  const std::string own = std::to_string(getpid());
  std::vector<std::string> planted;
  for (const char* name : {"seckey.rsa", "pubkey.rsa"}) {
    for (int k = 0; k < 3; ++k) {
      const std::string path = std::string(name) + ".tmp." + own + "." + std::to_string(k);
      if (k % 2 == 0)
        fs::create_symlink(victim, path);
      else
        write(path, "planted");
      planted.push_back(path);
    }
  }
  write("seckey.rsa", "old secret");
  write("pubkey.rsa", "old public");
  commit_new_pair();
  EXPECT_EQ(read(victim), "victim");
  for (const auto& path : planted) {
    if (fs::is_symlink(path))
      EXPECT_EQ(fs::read_symlink(path), victim);
    else
      EXPECT_EQ(read(path), "planted") << path;
  }
  EXPECT_EQ(read("seckey.rsa"), "new secret");
  EXPECT_EQ(read("pubkey.rsa"), "new public");
  EXPECT_EQ(entries().size(), planted.size() + 3);
}

}  // namespace
