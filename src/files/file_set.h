// Files written as a set, so that a set already in the directory is either
// replaced whole by the new one or left exactly as it was.
#pragma once

#include <cstddef>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <vector>

namespace files {

struct file_spec {
  const char* name;  // the final name, in the current directory
  int mode;          // 0600 for a secret, 0666 (less the umask) for the rest
};

// Creates a temporary file beside each final name, in the order given.
// Whatever is not put in place by commit() is removed again.  Every failure
// throws std::runtime_error whose text is the final name and the system's
// error.
class file_set {
 public:
  explicit file_set(std::initializer_list<file_spec> specs);
  ~file_set();
  file_set(const file_set&) = delete;
  file_set& operator=(const file_set&) = delete;

  std::FILE* stream(std::size_t k) const { return files_[k].stream; }
  const char* name(std::size_t k) const { return files_[k].name; }

  // Flushes, syncs and closes every file, in order.
  void finish();
  // Moves every file into place under its final name, in order; if one
  // cannot follow, those already moved are put back as they were.
  void commit();

 private:
  struct temporary {
    const char* name;  // the final name it stands for
    std::string path;  // empty once nothing is left to remove
    std::FILE* stream = nullptr;
  };
  static void create(temporary& t, int mode);
  static void finish(temporary& t);
  static void forget(temporary& t);  // it is no longer a temporary
  static void discard(temporary& t);
  void discard_all();

  std::vector<temporary> files_;
};

}  // namespace files
