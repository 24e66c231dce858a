// The files each tool keeps in the directory it runs in, each set described
// once: a tool's commit, and every run's recovery and sweep of what a dead
// run of either tool left, are built from these values.
#pragma once

#include "files/sets.h"

namespace keysets {

// The tool named in the first line of every commit journal either tool
// writes: the bytes that journals on disk carry.
inline constexpr const char* journal_maker = "rsa-keygen";

// rsa-keygen's pair.
inline constexpr const char* secret_key_file = "seckey.rsa";
inline constexpr const char* public_key_file = "pubkey.rsa";
// What rsa-keyexport writes from it.
inline constexpr const char* secret_pem = "seckey.pem";
inline constexpr const char* public_pem = "pubkey.pem";
inline constexpr const char* openssh_public = "seckey.pem.pub";

// The secret file first: it names the journal, and it is committed first.
inline const files::set_description& key_pair() {
  static const files::set_description set{
      {{secret_key_file, files::access::secret}, {public_key_file, files::access::shared}}};
  return set;
}

inline const files::set_description& key_export() {
  static const files::set_description set{{{secret_pem, files::access::secret},
                                           {public_pem, files::access::shared},
                                           {openssh_public, files::access::shared}}};
  return set;
}

// Every set a run here may find a dead run's files of: a run of either
// tool finishes and sweeps what a dead run of the other left.
inline files::directory_sets directory_sets() { return {key_pair().names(), key_export().names()}; }

}  // namespace keysets
