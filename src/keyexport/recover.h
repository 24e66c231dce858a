// Reading the key files back, and completing (n, e, d) into a full key.
#pragma once

#include <gmpxx.h>

#include <optional>

namespace keyexport {

struct key_line_pair {
  mpz_class value;  // e or d
  mpz_class n;
};

// Reads "<letter> = <hex>\n" then "n = <hex>\n" from `name`, and nothing
// else.  Throws std::runtime_error naming the file when it cannot be read or
// is not of that form.
key_line_pair read_key_file(const char* name, char letter);

struct full_key {
  mpz_class n, e, d;
  mpz_class p, q;       // p > q
  mpz_class dp, dq;     // d mod (p - 1), d mod (q - 1)
  mpz_class q_inverse;  // q^-1 mod p
};

// Recovers p and q from (n, e, d): k = de - 1 = 2^t r with r odd, and for
// bases g = 2, 3, 4, ... the first square root y of 1 other than +-1 among
// g^r, g^2r, ... gives p = gcd(y - 1, n).  Nothing unless p and q are
// distinct probable primes with e d = 1 (mod lcm(p - 1, q - 1)).
std::optional<full_key> complete_key(const mpz_class& n, const mpz_class& e, const mpz_class& d);

}  // namespace keyexport
