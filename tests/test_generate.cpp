/*
 * Runs keygen::generate_key_pair on scripted random bytes, so that every prime, exponent and
 * output file is known in advance. Each test scripts the bytes, makes one call, then compares the
 * log, the two key files and how many bytes were consumed. The key files go by relative names in
 * the test's own directory, so a test starts with neither present. The expected hex values depend
 * on the order and number of bytes drawn: first prime, second prime, then any exponent.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "keygen/generate.h"
#include "scratch_dir.h"
#include "scripted_bytes.h"

namespace fs = std::filesystem;

namespace {

// Runs each test in a fresh directory of its own, as the tool runs in the user's.
class GenerateKeyPair : public ::testing::Test {
 protected:
  std::set<std::string> entries() const { return dir_.entries(); }
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so comparing with
  // 0600 is exact. A failed stat is reported and gives 0, as st starts zeroed.
  static unsigned mode_of(const char* name) {
    struct stat st {};
    EXPECT_EQ(stat(name, &st), 0);
    return st.st_mode & 07777;
  }

  scratch_dir dir_;
};

// Successive bytes overlap by four bits: 0x9c00 + 0x3f0 + 0xd2 = 0xa0c2. Setting the top two bits
// gives 0xe0c2 = 57538, and the search goes up to the prime 57557. With both primes at least
// 0xc000, the product is at least 0x90000000 and so fills 32 bits.
const std::vector<int> p_bytes = {0x9c, 0x3f, 0xd2};  // 0xa0c2, brought to 0xe0c2: 57557
const std::vector<int> q_bytes = {0xe7, 0x51, 0x0b};  // 0xec1b = 60443
const std::vector<int> e_bytes = {0xff, 0xee, 0xdd, 0xcc, 0xbb, 0xaa, 0x99, 0x88};

const std::string closing =
    "written public key to \"pubkey.rsa\"\nwritten secret key to \"seckey.rsa\"\n";

}  // namespace

TEST_F(GenerateKeyPair, DrawnExponentAt32BitsGivesKnownFiles) {
  scripted_bytes script(bytes_of({p_bytes, q_bytes, e_bytes}));
  std::ostringstream log;
  // An exponent argument of 0 asks for a drawn one, which takes the last eight of the 14 bytes.
  keygen::generate_key_pair(script.source(), 32, 0, log);

  EXPECT_TRUE(script.all_used());
  EXPECT_EQ(log.str(), "Got one prime.\nGot second prime.\n" + closing);
  EXPECT_EQ(contents("pubkey.rsa"), "e = 87654321\nn = cf5c1277\n");
  EXPECT_EQ(contents("seckey.rsa"), "d = aead8cf1\nn = cf5c1277\n");
  EXPECT_EQ(mode_of("seckey.rsa"), 0600u);
  EXPECT_EQ(entries(), (std::set<std::string>{"pubkey.rsa", "seckey.rsa"}));
}

TEST_F(GenerateKeyPair, SuppliedExponentAt33BitsDrawsOnlyThePrimes) {
  // D = 9: four bytes per prime, and no bytes for the exponent.  p has 17
  // bits (118543), q 16 (54917).
  scripted_bytes script({0xa1, 0xb2, 0xc3, 0xd4, 0x5e, 0x6f, 0x70, 0x81});
  std::ostringstream log;
  keygen::generate_key_pair(script.source(), 33, 65537, log);

  EXPECT_TRUE(script.all_used());
  EXPECT_EQ(contents("pubkey.rsa"), "e = 10001\nn = 184071ccb\n");
  EXPECT_EQ(contents("seckey.rsa"), "d = 14f880d1\nn = 184071ccb\n");
}

TEST_F(GenerateKeyPair, RejectedAttemptStartsAgainWithFreshPrimes) {
  // 50539 - 1 is a multiple of 3, so e = 3 has no inverse in the first attempt.
  scripted_bytes script(
      bytes_of({{0x10, 0x20, 0x30}, {0x40, 0x50, 0x60}, {0x10, 0x22, 0x33}, {0x41, 0x55, 0x66}}));
  std::ostringstream log;
  keygen::generate_key_pair(script.source(), 32, 3, log);

  EXPECT_TRUE(script.all_used());
  EXPECT_EQ(log.str(),
            "Got one prime.\nGot second prime.\nfailed to find d, starting again\n"
            "Got one prime.\nGot second prime.\n" +
                closing);
  EXPECT_EQ(contents("pubkey.rsa"), "e = 3\nn = a348d851\n");  // 53849 * 50873
  EXPECT_EQ(contents("seckey.rsa"), "d = 6cda2a2b\nn = a348d851\n");
  EXPECT_EQ(entries(), (std::set<std::string>{"pubkey.rsa", "seckey.rsa"}));
}

TEST_F(GenerateKeyPair, EqualPrimesDrawTheSecondAgain) {
  // Both first draws end at 54679; the second prime is drawn once more.
  scripted_bytes script(bytes_of({{0x12, 0x34, 0x56}, {0x12, 0x34, 0x55}, {0x77, 0x88, 0x99}}));
  std::ostringstream log;
  // The starting points 0xd596 and 0xd595 both lead up to 54679. The repeated draw adds no log
  // line.
  keygen::generate_key_pair(script.source(), 32, 65537, log);

  EXPECT_TRUE(script.all_used());
  EXPECT_EQ(log.str(), "Got one prime.\nGot second prime.\n" + closing);
  EXPECT_EQ(contents("pubkey.rsa"), "e = 10001\nn = a0461bbf\n");  // 54679 * 49177
  EXPECT_EQ(contents("seckey.rsa"), "d = 966677e1\nn = a0461bbf\n");
}

TEST_F(GenerateKeyPair, FailureLeavesTheOldPairAndNoTemporaries) {
  { std::ofstream("pubkey.rsa") << "old public\n"; }
  fs::create_directory("seckey.rsa");
  scripted_bytes script(bytes_of({p_bytes, q_bytes, e_bytes}));
  std::ostringstream log;
  try {
    keygen::generate_key_pair(script.source(), 32, 0, log);
    ADD_FAILURE() << "a directory at seckey.rsa must stop the run";
  } catch (const std::runtime_error& failure) {
    EXPECT_STREQ(failure.what(), "seckey.rsa: Is a directory");
  }
  // Reported where the file is opened, before the exponent is drawn.
  EXPECT_EQ(script.used(), 6u);
  // The public key must not be replaced before the secret key's file is known to open, or the pair
  // would no longer match.
  EXPECT_EQ(contents("pubkey.rsa"), "old public\n");
  EXPECT_TRUE(fs::is_directory("seckey.rsa"));
  EXPECT_EQ(entries(), (std::set<std::string>{"pubkey.rsa", "seckey.rsa"}));
}
