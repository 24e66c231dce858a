// Factors shared between moduli: the batch GCD over every distinct modulus
// and the small primes' product picks out the suspects, and the suspects
// are then paired to name the factor each shares and with whom.
#pragma once

#include <cstddef>
#include <vector>

#include "keyaudit/batch_gcd.h"
#include "keyaudit/duplicates.h"
#include "keyaudit/finding.h"

namespace keyaudit {

// The indexes of the moduli (distinct, each at least 2) that have a factor
// in common with another or one below the trial-division bound.
std::vector<std::size_t> suspects_of(const std::vector<mpz_class>& n, const batch_options& options);

// A "shared-prime" finding for every factor, past the trial-division bound,
// that suspects (indexes into m) share, naming every key of every modulus
// that holds it.
std::vector<finding> shared_prime_findings(const moduli& m,
                                           const std::vector<std::size_t>& suspects,
                                           unsigned threads);

}  // namespace keyaudit
