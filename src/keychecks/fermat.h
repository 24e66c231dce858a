// Fermat's method: n = a² - b² for a just above n's square root finds the
// two primes of a modulus when they are close to each other.
#pragma once

#include <gmpxx.h>

#include <optional>
#include <utility>

namespace keychecks {

// Fermat's method is tried for this many steps.
inline constexpr unsigned long fermat_steps = 1ul << 20;

// p ≤ q with p·q = n and 1 < p, found by Fermat's method within `steps`
// steps from the ceiling of n's square root; n odd.
std::optional<std::pair<mpz_class, mpz_class>> fermat_factor(const mpz_class& n,
                                                             unsigned long steps = fermat_steps);

}  // namespace keychecks
