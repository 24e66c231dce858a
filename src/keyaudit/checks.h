// What is wrong with a fleet's keys: primes shared between keys, one
// modulus in several places, and each key's own weaknesses.
#pragma once

#include <gmpxx.h>

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "keyaudit/batch_gcd.h"
#include "keyaudit/key_forms.h"

namespace keyaudit {

// The kinds of finding, in the order they are reported.
inline constexpr const char* finding_kinds[] = {"shared-prime", "duplicate",     "small-factor",
                                                "even",         "prime-modulus", "perfect-power",
                                                "fermat",       "weak-exponent", "short"};

struct finding {
  std::string kind;
  std::vector<std::size_t> keys;  // indexes of the keys named, in reading order
  bool broken = false;            // factored, or as good as: not a mere warning
  std::string detail;             // for the human report
  // Further members of the JSON object: name, then the JSON value's text.
  std::vector<std::pair<std::string, std::string>> fields;
};

struct audit_options {
  std::size_t min_bits = 2048;
  batch_options batch;
  // Called between the per-key checks, with keys done and keys in all.
  tree_progress check_progress;
};

// Every finding over all the keys read, ordered by kind and then by the
// first key each names.
std::vector<finding> audit(const collection& keys, const audit_options& options);

// Trial division stops below this.
inline constexpr unsigned long small_factor_bound = 1ul << 20;
// Fermat's method is tried for this many steps.
inline constexpr unsigned long fermat_steps = 1ul << 20;

// The least prime below small_factor_bound that divides n, other than n.
std::optional<unsigned long> small_factor(const mpz_class& n);

// p ≤ q with p·q = n and 1 < p, found by Fermat's method within `steps`
// steps from the ceiling of n's square root; n odd.
std::optional<std::pair<mpz_class, mpz_class>> fermat_factor(const mpz_class& n,
                                                             unsigned long steps = fermat_steps);

}  // namespace keyaudit
