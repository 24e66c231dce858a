// Files written as a set, so that a set already in the directory is either
// replaced whole by the new one or left exactly as it was.
#pragma once

#include <cstddef>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace files {

// The advisory lock on the current directory that every writer of a set
// there holds while it commits, and that a reader of a set holds while it
// reads, so that it never sees halves of two sets.  Waits for the holder.
// Where the file system has no working locks, it holds nothing and runs go
// on as if alone.  A failure throws std::runtime_error naming `subject`.
class directory_lock {
 public:
  explicit directory_lock(const char* subject);
  ~directory_lock();
  directory_lock(const directory_lock&) = delete;
  directory_lock& operator=(const directory_lock&) = delete;

  int directory() const { return fd_; }

 private:
  int fd_;
};

struct file_request {
  const char* name;  // the final name, in the current directory
  int mode;          // 0600 for a secret, 0666 (less the umask) for the rest
};

// Creates a temporary file for each final name, in the order given:
// anonymous where the file system allows, otherwise named
// "<name>.tmp.<pid>.<k>".  Whatever is not put in place by commit() is
// removed again.  Every failure throws std::runtime_error whose text is the
// final name and the system's error.
class file_set {
 public:
  explicit file_set(std::initializer_list<file_request> requests);
  ~file_set();
  file_set(const file_set&) = delete;
  file_set& operator=(const file_set&) = delete;

  std::FILE* stream(std::size_t k) const { return files_[k].stream; }
  const char* name(std::size_t k) const { return files_[k].name; }

  // Flushes, syncs and closes every file, in order.
  void finish();
  // Under `held`: removes the temporaries of runs that are gone, moves every
  // file into place under its final name, in order, and syncs the directory.
  // If a file cannot follow or the directory cannot be synced, those already
  // moved are put back as they were.
  void commit(const directory_lock& held);

 private:
  struct temporary {
    const char* name = nullptr;  // the final name it stands for
    std::string path;  // its name while it has one and is ours to remove
    int fd = -1;       // keeps an anonymous file alive until it is named
    std::FILE* stream = nullptr;
    std::unique_ptr<char[]> buffer;  // the stream's, wiped once it is closed
  };
  // How a file went in, and where the old one waits meanwhile.
  struct placement {
    enum { swapped, kept, created } how;
    std::string old;  // kept: the old file's private name
  };
  static void create(temporary& t, int mode);
  static void finish(temporary& t);
  static void give_name(temporary& t);
  static placement place(temporary& t);
  void put_back(const std::vector<placement>& done);
  static void forget(temporary& t);  // it is no longer a temporary
  static void discard(temporary& t);
  void discard_all();

  std::vector<temporary> files_;
};

}  // namespace files
