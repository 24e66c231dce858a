// The fingerprint of a generator whose primes are p = k M + (65537^a mod M),
// M the product of the first primes (39 of them for 512-bit keys, more for
// longer ones), published with the attack that factors its keys by
// Coppersmith's method ("The Return of Coppersmith's Attack", CCS 2017).
// Such a p lies in the subgroup that 65537 generates modulo each prime r of
// M, and so does n = p q: n mod r is a power of 65537 modulo r, for every r
// up to 167, which every M holds.
#include <array>
#include <bitset>
#include <cstdint>
#include <vector>

#include "keychecks/each_check.h"

namespace keychecks {
namespace {

constexpr unsigned largest_prime = 167;
constexpr unsigned long generator = 65537;

struct subgroup {
  unsigned r;
  std::bitset<largest_prime + 1> members;  // the powers of 65537 modulo r
};

// The odd primes up to 167 at which 65537 does not generate every unit:
// only those tell a fingerprint from chance.
const std::vector<subgroup>& subgroups() {
  static const std::vector<subgroup> all = [] {
    std::vector<subgroup> found;
    for (unsigned r = 3; r <= largest_prime; r += 2) {
      bool prime = true;
      for (unsigned f = 3; f * f <= r; f += 2)
        if (r % f == 0) prime = false;
      if (!prime) continue;
      subgroup g{r, {}};
      unsigned x = 1;
      do {
        g.members.set(x);
        x = static_cast<unsigned>(x * (generator % r) % r);
      } while (x != 1);
      if (g.members.count() < r - 1) found.push_back(g);
    }
    return found;
  }();
  return all;
}

// Products of consecutive primes of subgroups() that fit in a word, so that
// n is divided once per product rather than once per prime.
struct prime_batch {
  unsigned long product;
  std::size_t first, end;
};

const std::vector<prime_batch>& batches() {
  static const std::vector<prime_batch> all = [] {
    std::vector<prime_batch> found;
    const auto& g = subgroups();
    for (std::size_t i = 0; i < g.size();) {
      prime_batch b{1, i, i};
      while (b.end < g.size() && b.product <= ~0ul / g[b.end].r) b.product *= g[b.end++].r;
      found.push_back(b);
      i = b.end;
    }
    return found;
  }();
  return all;
}

}  // namespace

// The chance that a random n passes, the product over these primes of the
// subgroup's share of the units, is below 2^-150 (a unit test computes it).
verdict check_roca(const mpz_class& n, const mpz_class&, const settings&) {
  const auto& g = subgroups();
  for (const prime_batch& b : batches()) {
    const unsigned long rest = mpz_fdiv_ui(n.get_mpz_t(), b.product);
    for (std::size_t i = b.first; i < b.end; ++i)
      if (!g[i].members.test(rest % g[i].r)) return {};
  }
  return {severity::broken,
          "broken: made by the generator whose keys Coppersmith's method factors (ROCA)",
          "make a new key with other software and retire this one; update the firmware of the "
          "smart card or TPM that made it",
          {}};
}

// The share for the test of the chance above.
double roca_chance() {
  double chance = 1;
  for (const subgroup& s : subgroups())
    chance *= static_cast<double>(s.members.count()) / (s.r - 1);
  return chance;
}

}  // namespace keychecks
