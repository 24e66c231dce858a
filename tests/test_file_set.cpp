#include "files/file_set.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <iostream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "scratch_dir.h"

namespace fs = std::filesystem;

namespace {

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
    files::file_set set{{"seckey.rsa", 0600}, {"pubkey.rsa", 0666}};
    std::fputs("new secret", set.stream(0));
    std::fputs("new public", set.stream(1));
    set.finish();
    const files::directory_lock lock("seckey.rsa", std::cerr);
    set.commit(lock);
  }

  scratch_dir dir_;
};

pid_t a_dead_pid() {
  const pid_t child = fork();
  if (child == 0) _exit(0);
  waitpid(child, nullptr, 0);
  return child;
}

// A file that a live run holds: its flock, on a descriptor of its own.
struct held_file {
  explicit held_file(const std::string& name)
      : fd(open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)) {
    EXPECT_GE(fd, 0);
    EXPECT_EQ(flock(fd, LOCK_EX), 0);
    EXPECT_EQ(::write(fd, "in use", 6), 6);
  }
  ~held_file() { close(fd); }
  int fd;
};

TEST_F(FileSet, CommitRemovesOnlyTheTemporariesOfRunsThatAreGone) {
  const std::string dead = std::to_string(a_dead_pid());
  const std::string alive = std::to_string(getppid());
  const std::vector<std::string> stale = {
      "seckey.rsa.tmp." + dead + ".0",
      "pubkey.rsa.tmp." + dead + ".17",
      // A live pid tells nothing (it may be another namespace's): only the
      // lock that a live run holds on its files counts.
      "seckey.rsa.tmp." + alive + ".0",
      "seckey.rsa.tmp.2147483647.0",
  };
  const std::vector<std::string> kept = {
      "seckey.rsa.tmp." + dead,  // not one of our names
      "seckey.rsa.tmp." + dead + ".1x",
      "seckey.rsa.tmp." + dead + ".",
      "seckey.rsa.tmp.0.0",
      "seckey.rsa.tmp.-1.0",
      "seckey.rsa.tmp.2147483648.0",  // no pid_t holds it
      "seckey.rsa.tmp.99999999999999999999.0",
      "seckey.rsa.tmp.x" + dead + ".0",
      "seckey.rsax.tmp." + dead + ".0",
      "other.tmp." + dead + ".0",
  };
  for (const auto& name : stale) write(name, "stale key");
  for (const auto& name : kept) write(name, "not ours");
  const std::string in_use = "pubkey.rsa.tmp." + dead + ".3";
  const held_file live(in_use);
  // Of the right shape, but not regular files, or not ours.
  const std::string fifo = "seckey.rsa.tmp." + dead + ".4", link = "seckey.rsa.tmp." + dead + ".5",
                    others = "seckey.rsa.tmp." + dead + ".6";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink("seckey.rsa.tmp." + dead + ".0", link);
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

// A journal of a dead run's commit that names anything but temporaries of
// its own files removes nothing; nor does one of another user's.
TEST_F(FileSet, AJournalRemovesNothingButTemporaries) {
  const std::string dead = std::to_string(a_dead_pid());
  const std::string temporary = "seckey.rsa.tmp." + dead + ".0";
  for (const std::string& name : std::vector<std::string>{"victim", "seckey.rsa", temporary})
    write(name, name);
  const auto journal = [](const std::string& fresh) {
    return "rsa-keygen commit journal\nseckey.rsa " + fresh + " 1 -\nend\n";
  };
  write("seckey.rsa.commit." + dead + ".0", journal("victim"));
  write("seckey.rsa.commit." + dead + ".1", journal("../" + dir_.path().filename().string() + "/victim"));
  write("seckey.rsa.commit." + dead + ".2", "not a journal\n");
  std::vector<std::string> expected = {"seckey.rsa", "seckey.rsa.commit." + dead + ".2", "victim"};
  if (geteuid() == 0) {
    const std::string others = "seckey.rsa.commit." + dead + ".3";
    write(others, journal(temporary));
    ASSERT_EQ(chown(others.c_str(), 65534, 65534), 0);
    expected.push_back(others);
    expected.push_back(temporary);
  }
  { const files::directory_lock lock("seckey.rsa", std::cerr); }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(entries(), expected);
  EXPECT_EQ(read("victim"), "victim");
  EXPECT_EQ(read("seckey.rsa"), "seckey.rsa");

  // Our own journal of a commit that had not begun takes its temporary.
  write(temporary, "new secret");
  write("seckey.rsa.commit." + dead + ".4", journal(temporary));
  { const files::directory_lock lock("seckey.rsa", std::cerr); }
  EXPECT_FALSE(fs::exists(temporary));
  EXPECT_FALSE(fs::exists("seckey.rsa.commit." + dead + ".4"));
  EXPECT_EQ(read("seckey.rsa"), "seckey.rsa");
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
    files::file_set set{{"seckey.rsa", 0600}, {"pubkey.rsa", 0666}};
    std::fputs("new secret", set.stream(0));
    set.finish();
    const files::directory_lock lock("seckey.rsa", progress, std::chrono::milliseconds(50));
    set.commit(lock);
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
