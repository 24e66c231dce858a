// One modulus in several places: the keys grouped by modulus, whether the
// places stand for one holder (a line of information) or for several (a
// finding: cloned hosts or subjects), and revoked keys still in use.
#pragma once

#include <gmpxx.h>

#include <cstddef>
#include <string>
#include <vector>

#include "keyaudit/finding.h"
#include "keyaudit/key_forms.h"

namespace keyaudit {

// The keys read, grouped by modulus: each distinct modulus once, with the
// indexes of every key that has it.
struct moduli {
  std::vector<mpz_class> n;
  std::vector<std::vector<std::size_t>> keys;
};

// The distinct moduli in increasing order, each with its keys in reading order.
moduli distinct_moduli(const collection& c);

// Whether two places of one modulus, both keys held (files, certificates,
// requests, not authorized_keys or known_hosts lines), are one holder's:
//  - two certified subjects (X.509, an OpenSSH certificate's key id) are one
//    holder's when they are the same;
//  - two lines of one file when they name the same subject;
//  - two files of one directory when their names have one stem (id_rsa,
//    id_rsa.pub; pubkey.* and seckey.*, as rsa-keygen and rsa-keyexport
//    name them), or one is a certificate or request, and they name no two
//    different subjects (host keys collected into one folder do not);
//  - files of two directories when they are not under one name (each host's
//    own copy of one file is a clone) and name no two different subjects
//    (a user's key copied into ~/.ssh is the user's).
bool one_holder(const public_key& a, const public_key& b);

// "duplicate" for a modulus whose held places are not all one holder's,
// and "revoked-in-use" for a revoked key still read in use elsewhere.
std::vector<finding> duplicate_findings(const collection& c, const moduli& m);

// A line of information, not a finding: one key in several places of one
// holder (authorized_keys lines and known_hosts lines are places a key is
// trusted in, and never holders of their own), or a revoked key that is in
// use nowhere else read.
struct note {
  enum class kind { same_key, revoked } what;
  std::vector<std::string> places;
  std::string detail;
};

// The notes over all the keys read, in the order of their first place.
std::vector<note> notes_of(const collection& c);

}  // namespace keyaudit
