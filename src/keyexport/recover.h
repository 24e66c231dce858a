// Completing (n, e, d), read from the key files, into a full key.
#pragma once

#include <gmpxx.h>

#include <cstddef>
#include <optional>
#include <ostream>
#include <string>

namespace keyexport {

struct full_key {
  mpz_class n, e, d;
  mpz_class p, q;       // p > q
  mpz_class dp, dq;     // d mod (p - 1), d mod (q - 1)
  mpz_class q_inverse;  // q^-1 mod p
};

// Checks of size that every true key passes, so that factor recovery only
// ever runs on work bounded by n: n odd and at least 7, e positive and
// below n, d positive and no longer than n.
bool plausible_key(const mpz_class& n, const mpz_class& e, const mpz_class& d);

enum class refusal {
  none,
  not_two_primes,
  even_modulus,
  identity,
  small_factor,
  exponent_too_large
};

struct completion {
  std::optional<full_key> key;
  refusal why;  // none exactly when there is a key
};

// Where the factor search takes its bases from: each call one base in
// [2, n - 2] for the n given.
class base_source {
 public:
  virtual ~base_source() = default;
  virtual mpz_class next(const mpz_class& n) = 0;
};

// A modulus with a prime factor below this is refused: trial division
// finds the factor at once, so anyone could.
inline constexpr unsigned long smallest_allowed_factor = 1ul << 20;

// Recovers p and q from (n, e, d): k = de - 1 = 2^t r with r odd, and for
// bases g the first square root y of 1 other than +-1 among g^r, g^2r, ...
// gives p = gcd(y - 1, n); a g with g^k other than 1 refuses the pair at
// once.  In this order: an even n, e or d of 1, e not below n, an
// implausible key, a factor below `smallest_factor`, a perfect power and a
// probable prime n are each refused before any base is tried.  A key only
// when a factor turns up within a bounded number of bases (64: a true key
// fails that with probability at most 2^-64, whatever its primes), p and q
// are distinct probable primes with e d = 1 (mod lcm(p - 1, q - 1)), and e
// is not 1 modulo that lcm (then encryption and decryption would both leave
// every message as it is).
completion complete_key(const mpz_class& n, const mpz_class& e, const mpz_class& d,
                        base_source& bases,
                        unsigned long smallest_factor = smallest_allowed_factor);

// The same with bases drawn from a generator seeded by the system, which
// nobody who crafts a pair can foresee.
completion complete_key(const mpz_class& n, const mpz_class& e, const mpz_class& d);

// The key judged by the checks that rsa-keyaudit judges keys by, at the
// depth of one key: its smaller prime known, so that a factor below 2^128
// is found for certain.  Throws, naming `public_name`, on what they call
// broken; writes one line to `warnings` for each warning.  The size is not
// judged here: the export's own warnings say where clients refuse a key.
void judge_key(const full_key& key, const char* public_name, std::ostream& warnings);

// The one line that reports `why`, naming the key files.
std::string refusal_message(refusal why, const char* secret_name, const char* public_name);

}  // namespace keyexport
