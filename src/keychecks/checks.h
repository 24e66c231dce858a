// The checks of one RSA public key on its own: each a function of (n, e)
// that says nothing, warns, or calls the key broken, with what it found and
// what to do.  The audit runs them on every key of a fleet, the export on
// the one key it is about to write.
#pragma once

#include <gmpxx.h>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace keychecks {

enum class severity { none, warning, broken };

// The weaknesses, in the order they are judged and reported.
enum class weakness {
  small_factor,
  even,
  prime_modulus,
  perfect_power,
  fermat,
  roca,
  wiener,
  polynomial,
  pattern,
  weak_exponent,
  unusual_exponent,
  short_modulus,
  unusual_size,
};

struct verdict {
  severity level = severity::none;
  std::string reason;  // what was found, one line's worth
  std::string advice;  // what to do about it
  // Further members for a JSON object: name, then the JSON value's text.
  std::vector<std::pair<std::string, std::string>> fields = {};
};

// How deep the checks go.  A fleet gives each key microseconds and only
// (n, e); one key about to be exported has had its primes recovered, and
// with the smaller one its small-factor check is exact up to
// known_prime_bits instead of stopping at trial division.
struct settings {
  std::size_t min_bits = 2048;  // a shorter modulus is a warning; 0: never
  const mpz_class* smaller_prime = nullptr;
};

struct check {
  weakness id;
  bool uses_exponent;  // else a function of n alone, the same for every key of one modulus
  verdict (*run)(const mpz_class& n, const mpz_class& e, const settings& s);
};

// Every check, in the order of `weakness`.
const std::vector<check>& all_checks();

// The one check of `id`.
const check& check_of(weakness id);

struct judgement {
  weakness id;
  verdict found;
};

// Every check's verdict other than none; e is null when the key's exponent
// is not known, and the checks that need it are then not run.
std::vector<judgement> judge(const mpz_class& n, const mpz_class* e, const settings& s);

// x in decimal when it has at most 64 bits, else "a <b>-bit number".
std::string decimal_or_bits(const mpz_class& x);

// The number of bits of x, which is positive.
std::size_t bit_length(const mpz_class& x);

}  // namespace keychecks
