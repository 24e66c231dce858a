#include "files/file_set.h"

#include <gtest/gtest.h>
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
    const files::directory_lock lock("seckey.rsa");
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

TEST_F(FileSet, CommitRemovesOnlyTheTemporariesOfRunsThatAreGone) {
  const std::string dead = std::to_string(a_dead_pid());
  const std::string alive = std::to_string(getppid());
  const std::vector<std::string> stale = {
      "seckey.rsa.tmp." + dead + ".0",
      "pubkey.rsa.tmp." + dead + ".17",
  };
  const std::vector<std::string> kept = {
      "seckey.rsa.tmp." + alive + ".0",  // its maker still runs
      "seckey.rsa.tmp." + dead,          // not one of our names
      "seckey.rsa.tmp." + dead + ".1x",
      "seckey.rsa.tmp." + dead + ".",
      "seckey.rsa.tmp.0.0",
      "seckey.rsa.tmp.-1.0",
      "seckey.rsa.tmp.x" + dead + ".0",
      "seckey.rsax.tmp." + dead + ".0",
      "other.tmp." + dead + ".0",
  };
  for (const auto& name : stale) write(name, "stale key");
  for (const auto& name : kept) write(name, "not ours");
  commit_new_pair();
  std::vector<std::string> expected = kept;
  expected.push_back("pubkey.rsa");
  expected.push_back("seckey.rsa");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(entries(), expected);
  for (const auto& name : kept) EXPECT_EQ(read(name), "not ours") << name;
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
