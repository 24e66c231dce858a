// What the fuzz targets share: a check that ends the run where a property
// fails, so that libFuzzer (or the corpus replay) reports the input, and a
// scratch file for the readers that take a path.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#define FUZZ_CHECK(condition) \
  ((condition) ? static_cast<void>(0) : fuzz::fail(#condition, __FILE__, __LINE__))

namespace fuzz {

[[noreturn]] inline void fail(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what);
  std::abort();
}

// One file in a directory of its own under $TMPDIR, rewritten for every
// input and removed with its directory when the process ends.
class scratch_file {
 public:
  explicit scratch_file(const char* name) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/fuzz.XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) fail("mkdtemp", __FILE__, __LINE__);
    dir_ = pattern;
    path_ = dir_ + "/" + name;
  }
  ~scratch_file() {
    (void)::unlink(path_.c_str());
    (void)::rmdir(dir_.c_str());
  }
  scratch_file(const scratch_file&) = delete;
  scratch_file& operator=(const scratch_file&) = delete;

  const char* path() const { return path_.c_str(); }

  void write(const std::uint8_t* data, std::size_t size) const {
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) fail("open the scratch file", __FILE__, __LINE__);
    while (size > 0) {
      const ssize_t put = ::write(fd, data, size);
      if (put <= 0) fail("write the scratch file", __FILE__, __LINE__);
      data += put;
      size -= static_cast<std::size_t>(put);
    }
    if (::close(fd) != 0) fail("close the scratch file", __FILE__, __LINE__);
  }

 private:
  std::string dir_, path_;
};

}  // namespace fuzz
