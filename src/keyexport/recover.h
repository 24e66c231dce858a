// Reading the key files back, and completing (n, e, d) into a full key.
#pragma once

#include <gmpxx.h>

#include <cstddef>
#include <optional>

namespace keyexport {

// OpenSSL and OpenSSH use no RSA modulus longer than this, so no key file
// needs to be longer than one of this modulus gives.
inline constexpr std::size_t largest_modulus_bits = 16384;

struct key_line_pair {
  mpz_class value;  // e or d
  mpz_class n;
};

// Reads "<letter> = <hex>\n" then "n = <hex>\n" from `name`, and nothing
// else.  Only a regular file is read, and a FIFO or device never makes it
// wait.  Throws std::runtime_error naming the file when it cannot be read or
// is not of that form.
key_line_pair read_key_file(const char* name, char letter);

struct full_key {
  mpz_class n, e, d;
  mpz_class p, q;       // p > q
  mpz_class dp, dq;     // d mod (p - 1), d mod (q - 1)
  mpz_class q_inverse;  // q^-1 mod p
};

// Cheap checks that every true key passes, so that factor recovery only
// ever runs on work bounded by n: e and d no longer than n (e may have up
// to 32 bits whatever n is, as a supplied exponent can), and
// a^(e d - 1) = 1 (mod n) for a = 2 when n is odd.
bool plausible_key(const mpz_class& n, const mpz_class& e, const mpz_class& d);

// Recovers p and q from (n, e, d): k = de - 1 = 2^t r with r odd, and for
// bases g = 2, 3, 4, ... the first square root y of 1 other than +-1 among
// g^r, g^2r, ... gives p = gcd(y - 1, n).  Nothing unless the key is
// plausible and p and q are distinct probable primes with
// e d = 1 (mod lcm(p - 1, q - 1)).
std::optional<full_key> complete_key(const mpz_class& n, const mpz_class& e, const mpz_class& d);

}  // namespace keyexport
