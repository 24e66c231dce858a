// What is wrong with a fleet's keys: primes shared between keys, one
// modulus in several places, and each key's own weaknesses.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "keyaudit/batch_gcd.h"
#include "keyaudit/duplicates.h"
#include "keyaudit/finding.h"
#include "keyaudit/key_forms.h"
#include "keyaudit/lists.h"
#include "keyaudit/shared_factors.h"

namespace keyaudit {

struct audit_options {
  std::size_t min_bits = 2048;
  batch_options batch;
  // Called between the per-key checks, with keys done and keys in all.
  tree_progress check_progress;
  // A key whose modulus is on it is blocklisted.
  blocklist blocked;
  // A key that one of these divides is factored.
  std::vector<known_prime> known_primes;
};

// Every finding over all the keys read, ordered by kind and then by the
// first key each names.
std::vector<finding> audit(const collection& keys, const audit_options& options);

// Every finding that needs no modulus beyond those of `c`: duplicates, each
// key's and each modulus's own weaknesses, and the small factors of the
// suspects that `find_suspects` gives (run beside the per-modulus checks),
// unordered; with the suspects, for the shared-prime stage.  `m` is
// distinct_moduli(c).
struct local_audit {
  std::vector<finding> found;
  suspects suspect;
};
local_audit audit_local(const collection& c, const moduli& m, const audit_options& options,
                        const std::function<suspects()>& find_suspects);

// By kind in the order reported, then by the first key named, each
// finding's keys in reading order.
void order_findings(std::vector<finding>& found);

// The product of the known primes past trial division, for the batch GCD
// to pick out the moduli they divide; none when there are none.
std::vector<mpz_class> known_product(const std::vector<known_prime>& primes);

}  // namespace keyaudit
