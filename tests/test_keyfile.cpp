#include "keyfile/reader.h"

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>
#include <string>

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
    EXPECT_EQ(std::string(refused.what()), path + ": longer than the key file of a 16384-bit modulus");
  }
}

}  // namespace
