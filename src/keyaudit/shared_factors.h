// Factors shared between moduli: the batch GCD over every distinct modulus
// and the small primes' product picks out the suspects, and the gcds it
// found name the factor each shares and with whom, in near-linear time.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "keyaudit/batch_gcd.h"
#include "keyaudit/duplicates.h"
#include "keyaudit/finding.h"

namespace keyaudit {

// The moduli (distinct, each at least 2) that have a factor in common with
// another, with one of `others` (numbers that are no modulus, each prime to
// the small primes), or one below the trial-division bound.
struct suspects {
  std::vector<std::size_t> index;  // into the moduli, increasing
  // For each: its gcd with the product of all the other moduli and the
  // small primes, and the product of the distinct primes below the bound
  // that divide it.
  std::vector<mpz_class> gcd;
  std::vector<mpz_class> small_part;
};

suspects suspects_of(const std::vector<mpz_class>& n, const batch_options& options,
                     const std::vector<mpz_class>& others = {});

// The suspects among n from the batch GCD's value g for each (moved from).
suspects suspects_from(const std::vector<mpz_class>& n, std::vector<mpz_class> g, unsigned threads);

// The product of every prime below the trial-division bound: one more
// number beside the moduli in every batch, so that a small factor stands
// out too.
mpz_class small_primes_product();

// The least prime below the trial-division bound that divides n, other than
// n itself, from the product of the distinct ones that do.
std::optional<unsigned long> least_small_factor(const mpz_class& n, const mpz_class& small_part);

// A "shared-prime" finding for every factor, past the trial-division bound,
// that two suspects' moduli have in common: with each modulus's small
// primes divided out, every gcd of two of them that is not 1, naming every
// key of every modulus in such a pair.
std::vector<finding> shared_prime_findings(const moduli& m, const suspects& s, unsigned threads);

// For each number (repeats allowed), the distinct gcds other than 1 that
// it has with the others, one by one: a repeat gives the number itself.
std::vector<std::vector<mpz_class>> gcds_with_others(const std::vector<mpz_class>& x,
                                                     unsigned threads);

}  // namespace keyaudit
