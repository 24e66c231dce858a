// The two key files, written so that a key pair already in the directory is
// either replaced whole by a working one or left exactly as it was.
#pragma once

#include <gmpxx.h>

#include <cstdio>
#include <string>

namespace keygen {

inline constexpr const char* secret_key_file = "seckey.rsa";
inline constexpr const char* public_key_file = "pubkey.rsa";

// Creates a temporary file beside each key file: the secret one owner-only,
// the public one with the default access.  Whatever is not put in place by
// commit() is removed again.  Every failure throws std::runtime_error whose
// text is the key file's name and the system's error text.
class key_files {
 public:
  key_files();
  ~key_files();
  key_files(const key_files&) = delete;
  key_files& operator=(const key_files&) = delete;

  // Writes "e = " and "n = " to the public file, "d = " and "n = " to the
  // secret one, and makes both durable.
  void write(const mpz_class& e, const mpz_class& d, const mpz_class& n);
  // Moves both into place under their final names.
  void commit();

 private:
  struct temporary {
    const char* name;   // the key file it stands for
    std::string path;   // empty once nothing is left to remove
    std::FILE* stream = nullptr;
  };
  static void create(temporary& t, int mode);
  static void finish(temporary& t);
  static void discard(temporary& t);

  temporary secret_{secret_key_file, {}};
  temporary public_{public_key_file, {}};
};

}  // namespace keygen
