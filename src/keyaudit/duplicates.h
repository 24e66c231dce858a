// One modulus in several places: the keys grouped by modulus, and which of
// those groups are duplicates rather than one key kept in several forms.
#pragma once

#include <gmpxx.h>

#include <cstddef>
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

// Whether the keys (indexes into c, one modulus) are a duplicate: one key
// kept in several forms beside each other is not.
bool is_duplicate(const collection& c, const std::vector<std::size_t>& keys);

// A "duplicate" finding for every modulus whose keys are a duplicate.
std::vector<finding> duplicate_findings(const collection& c, const moduli& m);

}  // namespace keyaudit
