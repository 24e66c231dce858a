// A fresh directory for one test, made current while the test runs, as the
// tools run in the user's, and removed with all it holds afterwards.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>

class scratch_dir {
 public:
  scratch_dir() : home_(std::filesystem::current_path()) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "rsa-keygen-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr)
      throw std::runtime_error("cannot make a scratch directory");
    path_ = pattern;
    std::filesystem::current_path(path_);
  }
  ~scratch_dir() {
    std::filesystem::current_path(home_);
    std::filesystem::remove_all(path_);
  }
  scratch_dir(const scratch_dir&) = delete;
  scratch_dir& operator=(const scratch_dir&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // The names in the directory.
  std::set<std::string> entries() const {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(path_))
      names.insert(e.path().filename().string());
    return names;
  }

 private:
  std::filesystem::path home_, path_;
};

// The whole of a file, or "" when it cannot be read.
inline std::string contents(const std::filesystem::path& name) {
  std::ifstream in(name, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}
