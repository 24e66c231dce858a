// Trial division by the primes below a fixed bound.
#pragma once

#include <gmpxx.h>

#include <optional>
#include <vector>

namespace keychecks {

// Trial division stops below this.
inline constexpr unsigned long small_factor_bound = 1ul << 20;

// Every prime below small_factor_bound, in order; made once.
const std::vector<unsigned long>& small_primes();

// The least prime below small_factor_bound that divides n, other than n.
std::optional<unsigned long> small_factor(const mpz_class& n);

}  // namespace keychecks
