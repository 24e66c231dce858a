// Writing the two key files of an attempt, replaced together or not at all.
#pragma once

#include <gmpxx.h>

#include <cstddef>
#include <ostream>

#include "files/file_set.h"
#include "files/sets.h"

namespace keyfile {

// Opened where the attempt opens them: the secret file owner-only, the
// public one with the default access.
class key_files {
 public:
  key_files();
  // Writes "e = " and "n = " to the public file, "d = " and "n = " to the
  // secret one, in that interleaved order, and makes both durable.
  void write(const mpz_class& e, const mpz_class& d, const mpz_class& n);
  // Puts both in place, waiting for any other run committing here and
  // saying so on `progress`, after finishing what dead runs of any set in
  // `sets` left (the pair's among them).
  void commit(std::ostream& progress, const files::directory_sets& sets);

 private:
  // Their places in the pair's set (keysets.h).
  static constexpr std::size_t secret = 0, public_key = 1;
  files::file_set files_;
};

}  // namespace keyfile
