#include "keygen/key_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace keygen {
namespace {

[[noreturn]] void fail(const char* name, int err) {
  throw std::runtime_error(std::string(name) + ": " + std::strerror(err));
}

// A directory at the final name would make the rename fail after the other
// file was already replaced; anything else there is replaced whole.
void check_replaceable(const char* name) {
  struct stat st {};
  if (lstat(name, &st) == 0) {
    if (S_ISDIR(st.st_mode)) fail(name, EISDIR);
  } else if (errno != ENOENT) {
    fail(name, errno);
  }
}

// Swaps `from` with an existing `to`, so the old file can be put back.  False
// when there is nothing to swap with, or the file system cannot swap.
bool swap_with(const std::string& from, const char* to) {
  return renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to, RENAME_EXCHANGE) == 0;
}

void sync_directory() {
  const int fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

}  // namespace

file_pair::file_pair(const char* secret_name, const char* public_name)
    : secret_{secret_name, {}}, public_{public_name, {}} {
  try {
    create(secret_, 0600);
    create(public_, 0666);  // less the umask, as for any file the user creates
  } catch (...) {
    discard(secret_);
    discard(public_);
    throw;
  }
}

file_pair::~file_pair() {
  discard(secret_);
  discard(public_);
}

void file_pair::create(temporary& t, int mode) {
  check_replaceable(t.name);
  // O_EXCL never follows or reuses what is already at the name.
  for (unsigned k = 0;; ++k) {
    std::string path =
        std::string(t.name) + ".tmp." + std::to_string(getpid()) + "." + std::to_string(k);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
      if (errno == EEXIST && k < 100) continue;
      fail(t.name, errno);
    }
    t.path = std::move(path);
    t.stream = fdopen(fd, "w");
    if (t.stream == nullptr) {
      const int err = errno;
      close(fd);
      fail(t.name, err);
    }
    return;
  }
}

void key_files::write(const mpz_class& e, const mpz_class& d, const mpz_class& n) {
  // %Zx writes lowercase hex with no prefix or padding, 0 as "0".
  if (gmp_fprintf(public_file(), "e = %Zx\n", e.get_mpz_t()) < 0) fail(public_name(), errno);
  if (gmp_fprintf(secret(), "d = %Zx\n", d.get_mpz_t()) < 0) fail(secret_name(), errno);
  if (gmp_fprintf(secret(), "n = %Zx\n", n.get_mpz_t()) < 0) fail(secret_name(), errno);
  if (gmp_fprintf(public_file(), "n = %Zx\n", n.get_mpz_t()) < 0) fail(public_name(), errno);
  finish();
}

void file_pair::finish() {
  finish(secret_);
  finish(public_);
}

void file_pair::finish(temporary& t) {
  std::FILE* stream = t.stream;
  t.stream = nullptr;
  int err = 0;
  if (std::fflush(stream) != 0) err = errno;
  if (err == 0 && fsync(fileno(stream)) != 0) err = errno;
  if (std::fclose(stream) != 0 && err == 0) err = errno;
  if (err != 0) fail(t.name, err);
}

void file_pair::commit() {
  check_replaceable(secret_.name);
  check_replaceable(public_.name);

  // After a swap the temporary path holds the old secret key, to be put
  // back if the public key cannot follow.
  const bool swapped = swap_with(secret_.path, secret_.name);
  const bool had_secret = swapped || errno != ENOENT;
  if (!swapped) {
    if (std::rename(secret_.path.c_str(), secret_.name) != 0) fail(secret_.name, errno);
    secret_.path.clear();
  }
  if (std::rename(public_.path.c_str(), public_.name) != 0) {
    const int err = errno;
    if (swapped)
      swap_with(secret_.path, secret_.name);
    else if (!had_secret)
      unlink(secret_.name);
    // else a file system that cannot swap: the old secret key is gone already.
    fail(public_.name, err);
  }
  public_.path.clear();
  discard(secret_);  // the old secret key, if it was swapped out
  sync_directory();
}

void file_pair::discard(temporary& t) {
  if (t.stream != nullptr) std::fclose(t.stream);
  t.stream = nullptr;
  if (!t.path.empty()) unlink(t.path.c_str());
  t.path.clear();
}

}  // namespace keygen
