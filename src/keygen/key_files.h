// Two files written as a pair, so that a pair already in the directory is
// either replaced whole by the new one or left exactly as it was.
#pragma once

#include <gmpxx.h>

#include <cstdio>
#include <string>

namespace keygen {

inline constexpr const char* secret_key_file = "seckey.rsa";
inline constexpr const char* public_key_file = "pubkey.rsa";

// Creates a temporary file beside each final name: the secret one
// owner-only, the public one with the default access.  Whatever is not put
// in place by commit() is removed again.  Every failure throws
// std::runtime_error whose text is the final name and the system's error.
class file_pair {
 public:
  file_pair(const char* secret_name, const char* public_name);
  ~file_pair();
  file_pair(const file_pair&) = delete;
  file_pair& operator=(const file_pair&) = delete;

  std::FILE* secret() const { return secret_.stream; }
  std::FILE* public_file() const { return public_.stream; }
  const char* secret_name() const { return secret_.name; }
  const char* public_name() const { return public_.name; }

  // Flushes, syncs and closes both, the secret one first.
  void finish();
  // Moves both into place under their final names.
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

  temporary secret_;
  temporary public_;
};

// The key files of an attempt, opened where the attempt opens them.
class key_files : public file_pair {
 public:
  key_files() : file_pair(secret_key_file, public_key_file) {}
  // Writes "e = " and "n = " to the public file, "d = " and "n = " to the
  // secret one, in that interleaved order, and makes both durable.
  void write(const mpz_class& e, const mpz_class& d, const mpz_class& n);
};

}  // namespace keygen
