#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <stdexcept>
#include <string>

#include "keyfile/reader.h"
#include "keyfile/writer.h"
#include "scratch_dir.h"

namespace {

// A key file in a directory of its own, removed with it.
class ReadKeyFile : public ::testing::Test {
 protected:
  std::string write(const std::string& text) {
    const std::string path = (dir_.path() / "seckey.rsa").string();
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  scratch_dir dir_;
};

TEST_F(ReadKeyFile, ReadsTheLongestKeyFileAndNothingLonger) {
  // d and n of the largest modulus fill the limit exactly.
  const std::string digits(keyfile::largest_modulus_bits / 4, 'f');
  const std::string longest = "d = " + digits + "\nn = " + digits + "\n";
  const std::string path = write(longest);
  const keyfile::key_line_pair key = keyfile::read_key_file(path.c_str(), 'd');
  EXPECT_EQ(mpz_sizeinbase(key.n.get_mpz_t(), 2), keyfile::largest_modulus_bits);
  EXPECT_EQ(key.value, key.n);

  write("d = f" + digits + "\nn = " + digits + "\n");
  try {
    keyfile::read_key_file(path.c_str(), 'd');
    ADD_FAILURE() << "a key file one digit too long was read";
  } catch (const std::runtime_error& refused) {
    EXPECT_EQ(std::string(refused.what()),
              path + ": longer than the key file of a 16384-bit modulus");
  }
}

}  // namespace

namespace {

// A d line that fills the secret file's 4096-byte stream buffer to its last
// byte, so that its line feed is the write that reaches the disk, under a
// file size limit it cannot pass: "d = " and 4092 digits.  Run in a
// child, whose limit and signal disposition end with it.
TEST(WriteKeyFiles, AWriteErrorAtALineFeedIsReported) {
  scratch_dir dir;
  const pid_t child = fork();
  if (child == 0) {
    signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{1024, 1024};
    setrlimit(RLIMIT_FSIZE, &limit);
    mpz_class d;
    mpz_ui_pow_ui(d.get_mpz_t(), 2, 4092 * 4 - 1);  // 4092 hex digits
    int status = 1;
    try {
      keyfile::key_files files;
      files.write(65537, d, d);
    } catch (const std::runtime_error& failed) {
      status =
          std::string(failed.what()) == "seckey.rsa: writing its new file: File too large" ? 0 : 2;
    }
    _exit(status);
  }
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: nothing reported, 2: another message";
}

}  // namespace

namespace {

// A file whose size says less than it holds, as one that grows after fstat
// does: /proc's files say 0.  What is read past the limit is refused as too
// long, not parsed.
TEST(ReadKeyFileSizes, AFileLongerThanItsSizeIsRefusedAsTooLong) {
  const char* growing = "/proc/kallsyms";  // regular, size 0, far longer than a key file
  struct stat st {};
  if (stat(growing, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != 0)
    GTEST_SKIP() << growing << " is not a regular file of size 0 here";
  try {
    keyfile::read_key_file(growing, 'd');
    ADD_FAILURE() << "read as a key file";
  } catch (const std::runtime_error& refused) {
    EXPECT_EQ(std::string(refused.what()),
              std::string(growing) + ": longer than the key file of a 16384-bit modulus");
  }
}

}  // namespace
