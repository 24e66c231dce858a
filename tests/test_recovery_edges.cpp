#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "files/file_set.h"
#include "files/journal.h"
#include "files/recovery.h"
#include "keysets/keysets.h"
#include "scratch_dir.h"

namespace fs = std::filesystem;

namespace {

pid_t a_dead_pid() {
  const pid_t child = fork();
  if (child == 0) _exit(0);
  waitpid(child, nullptr, 0);
  return child;
}

// Runs each test in an empty directory of its own, with both tools' sets.
class RecoveryEdges : public ::testing::Test {
 protected:
  static void write(const std::string& name, const std::string& text) {
    std::ofstream(name) << text;
  }
  static std::vector<std::string> entries() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(".")) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  // Every name with what it holds: what a step that changes nothing keeps.
  static std::vector<std::string> snapshot() {
    std::vector<std::string> all;
    for (const std::string& name : entries())
      all.push_back(
          name + "=" +
          (fs::is_regular_file(fs::symlink_status(name)) ? contents(name) : "not a file"));
    return all;
  }
  // A journal as a run leaves it: one link, owner-only.
  static void write_journal(const std::string& name, const std::string& text) {
    write(name, text);
    ASSERT_EQ(chmod(name.c_str(), files::journal_mode), 0);
  }
  bool recover() {
    report_.str("");
    const descriptor here(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return files::recover_dead_commits(here.get(), keysets::journal_maker,
                                       keysets::directory_sets(), report_);
  }
  // New files for `names` under the dead pid's temporaries, prepared over
  // the files there as a commit does, the first `placed` moved into place.
  std::vector<files::journal_entry> abandon_commit(const std::vector<std::string>& names,
                                                   std::size_t placed) {
    const descriptor here(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::vector<files::journal_entry> made;
    std::vector<files::commit_step> steps;
    for (const std::string& name : names) {
      const std::string fresh = name + ".tmp." + dead_ + ".0";
      write(fresh, "new " + name);
      const descriptor fd(open(fresh.c_str(), O_RDONLY | O_CLOEXEC));
      files::commit_step step;
      made.push_back(files::prepare_entry(here.get(), name, fresh, fd.get(), step));
      steps.push_back(step);
    }
    for (std::size_t k = 0; k < placed; ++k) files::place(here.get(), made[k], steps[k]);
    return made;
  }

  scratch_dir dir_;
  std::string dead_ = std::to_string(a_dead_pid());
  std::ostringstream report_;
};

// A journal is settled only for the set whose journal name it has, with
// every file of that set in its order: one whose first (or any) entry names
// another set's file, or the set's files in another order, would have the
// recovery move files as if it were the set's.  Each is left, with every
// file it names, and named.
TEST_F(RecoveryEdges, AJournalIsSettledOnlyForTheFilesOfItsOwnSetInTheirOrder) {
  const std::string journal = "seckey.rsa.commit." + dead_ + ".0";
  const struct {
    const char* what;
    std::vector<std::string> names;
  } rows[] = {
      {"the first entry another set's", {"seckey.pem", "pubkey.rsa"}},
      {"the second entry another set's", {"seckey.rsa", "pubkey.pem"}},
      {"the set's files in another order", {"pubkey.rsa", "seckey.rsa"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    for (const auto& name : entries()) fs::remove(name);
    for (const std::string& name : row.names) write(name, "old " + name);
    write_journal(journal,
                  files::journal_text(keysets::journal_maker, abandon_commit(row.names, 1)));
    const std::vector<std::string> before = snapshot();
    EXPECT_FALSE(recover());
    EXPECT_EQ(report_.str(),
              journal + ": left as it is: it does not name the files of a set of this tool\n");
    EXPECT_EQ(snapshot(), before);
  }
}

// What may be at a journal's name.  Whatever it is, it is left unless it is
// a journal of ours that changed nothing, and a run that refuses because of
// it names it: a refusal without a word would fail every run with nothing
// to look at.  The read limit is not a cut: a file longer than any journal
// is never read as a journal cut short, which would be removed.
TEST_F(RecoveryEdges, AFileAtAJournalsNameIsLeftAndNamedUnlessItIsOneOfOursThatChangedNothing) {
  const std::string journal = "seckey.rsa.commit." + dead_ + ".0";
  const std::string header = "rsa-keygen commit journal 2\n";
  // No journal we write comes near 16 KiB, which is as much as is read.
  const std::size_t longest = 16 * 1024;
  const auto torn_of_size = [&](std::size_t size) {
    return header + std::string(size - header.size(), 'x');
  };
  const struct {
    const char* what;
    std::function<void()> plant;
    bool refused, stays;
  } rows[] = {
      {"another program's file", [&] { write_journal(journal, "notes of another program\n"); },
       false, true},
      {"a FIFO", [&] { ASSERT_EQ(mkfifo(journal.c_str(), 0600), 0); }, false, true},
      {"ours but not a journal we write",
       [&] { write_journal(journal, header + "nonsense\nend\n"); }, true, true},
      {"a journal cut short, as long as any can be",
       [&] { write_journal(journal, torn_of_size(longest)); }, false, false},
      {"longer than any journal", [&] { write_journal(journal, torn_of_size(longest + 1)); }, true,
       true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    for (const auto& name : entries()) fs::remove(name);
    row.plant();
    const std::vector<std::string> before = snapshot();
    EXPECT_EQ(recover(), !row.refused) << report_.str();
    if (row.refused) {
      EXPECT_EQ(report_.str().rfind(journal + ": left as it is: ", 0), 0u) << report_.str();
    } else {
      EXPECT_EQ(report_.str(), "");
    }
    EXPECT_EQ(snapshot(), row.stays ? before : std::vector<std::string>{});
  }
}

// The commit keeps each old file under a second name before the first name
// changes hands.  When that fails for a later file (here every private name
// of pubkey.rsa but its new file's own is taken), the second names already
// made for the earlier ones go at once, with the run's failure: not left
// for the next run's sweep, as copies of the old secret meanwhile.
TEST_F(RecoveryEdges, APreparationThatFailsRemovesTheSecondNamesAlreadyMade) {
  write("seckey.rsa", "old secret");
  write("pubkey.rsa", "old public");
  const std::string own = std::to_string(getpid());
  for (int k = 1; k < 100; ++k) write("pubkey.rsa.tmp." + own + "." + std::to_string(k), "taken");
  const std::vector<std::string> before = snapshot();
  files::file_set set(keysets::key_pair());
  std::fputs("new secret", set.stream(0));
  std::fputs("new public", set.stream(1));
  set.finish();
  const files::directory_lock lock("seckey.rsa", std::cerr);
  try {
    set.commit(files::recover(lock, keysets::journal_maker, keysets::directory_sets(), "seckey.rsa",
                              std::cerr));
    ADD_FAILURE() << "committed with no name to keep the old public file under";
  } catch (const std::runtime_error& failed) {
    EXPECT_EQ(std::string(failed.what()), "pubkey.rsa: keeping the old file: File exists");
    // The set still holds its new files' temporaries, which it removes when
    // it goes; nothing else is there but what was.
    std::vector<std::string> left;
    for (const std::string& entry : snapshot())
      if (entry.rfind("seckey.rsa.tmp." + own + ".0=", 0) != 0 &&
          entry.rfind("pubkey.rsa.tmp." + own + ".0=", 0) != 0)
        left.push_back(entry);
    EXPECT_EQ(left, before);
  }
}

}  // namespace
