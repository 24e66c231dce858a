// What is wrong with a fleet's keys: primes shared between keys, one
// modulus in several places, and each key's own weaknesses.
#pragma once

#include <cstddef>
#include <vector>

#include "keyaudit/batch_gcd.h"
#include "keyaudit/finding.h"
#include "keyaudit/key_forms.h"

namespace keyaudit {

struct audit_options {
  std::size_t min_bits = 2048;
  batch_options batch;
  // Called between the per-key checks, with keys done and keys in all.
  tree_progress check_progress;
};

// Every finding over all the keys read, ordered by kind and then by the
// first key each names.
std::vector<finding> audit(const collection& keys, const audit_options& options);

}  // namespace keyaudit
