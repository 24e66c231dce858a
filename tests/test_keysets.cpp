#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "files/file_set.h"
#include "keysets/keysets.h"
#include "scratch_dir.h"

namespace {

// Each tool's set as its commit opens it and as every run's recovery and
// sweep look for it: built from one value, the two name the same files in
// the same order, the first one also the journal's stem, and the files are
// those README names, each secret one owner-only from its birth.
TEST(KeySets, TheCommitAndTheSweepNameTheSameFilesOfEachSet) {
  const scratch_dir dir;
  const files::directory_sets swept = keysets::directory_sets();
  const struct {
    const files::set_description& set;
    std::vector<std::string> names;
  } rows[] = {
      {keysets::key_pair(), {"seckey.rsa", "pubkey.rsa"}},
      {keysets::key_export(), {"seckey.pem", "pubkey.pem", "seckey.pem.pub"}},
  };
  ASSERT_EQ(swept.size(), std::size(rows));
  for (std::size_t k = 0; k < std::size(rows); ++k) {
    const auto& row = rows[k];
    SCOPED_TRACE(row.names.front());
    EXPECT_EQ(swept[k].journal, row.names.front());
    EXPECT_EQ(swept[k].names, row.names);
    const files::file_set committed(row.set);
    ASSERT_EQ(row.set.files.size(), row.names.size());
    for (std::size_t j = 0; j < row.names.size(); ++j) {
      EXPECT_EQ(committed.name(j), swept[k].names[j]);
      struct stat st {};
      ASSERT_EQ(fstat(fileno(committed.stream(j)), &st), 0);
      const bool secret = row.set.files[j].kind == files::access::secret;
      EXPECT_EQ(secret, j == 0) << "only the first file of a set holds a secret";
      if (secret) {
        EXPECT_EQ(st.st_mode & 0777, 0600u) << row.names[j];
      }
    }
  }
}

}  // namespace
