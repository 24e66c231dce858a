// The fingerprint of a generator whose primes are p = k M + (65537^a mod M),
// M the product of the first primes, published with the attack that
// factors its keys by Coppersmith's method ("The Return of Coppersmith's
// Attack", CCS 2017).  Such a p lies in the subgroup that 65537 generates
// modulo each prime r of M, and so does n = p q: n mod r is a power of
// 65537 modulo r for every r of the M that the key's size was made with.
#include <bitset>
#include <cstdint>
#include <vector>

#include "keychecks/each_check.h"

namespace keychecks {
namespace {

// The generator's M by the size of n: the first 39 primes below 992 bits,
// 71 below 1984, 126 below 3968 and 225 from there.
std::size_t primes_of_m(std::size_t bits) {
  if (bits < 992) return 39;
  if (bits < 1984) return 71;
  if (bits < 3968) return 126;
  return 225;
}
constexpr unsigned largest_prime = 1427;  // the 225th
constexpr unsigned long generator = 65537;

struct subgroup {
  unsigned r;
  std::size_t ordinal;                     // r is the ordinal-th prime, 2 the first
  std::bitset<largest_prime + 1> members;  // the powers of 65537 modulo r
};

// The odd primes up to the 225th at which 65537 does not generate every
// unit: only those tell a fingerprint from chance.
const std::vector<subgroup>& subgroups() {
  static const std::vector<subgroup> all = [] {
    std::vector<subgroup> found;
    std::size_t ordinal = 1;  // 2
    for (unsigned r = 3; r <= largest_prime; r += 2) {
      bool prime = true;
      for (unsigned f = 3; f * f <= r; f += 2)
        if (r % f == 0) prime = false;
      if (!prime) continue;
      subgroup g{r, ++ordinal, {}};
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

// The chance that a random n passes is the product over the primes of M of
// the subgroup's share of the units: 2^-27.8 below 992 bits, 2^-83 below
// 1984, 2^-167 below 3968 and 2^-281 from there (roca_chance).
verdict check_roca(const mpz_class& n, const mpz_class&, const settings&) {
  const auto& g = subgroups();
  const std::size_t primes = primes_of_m(bit_length(n));
  for (const prime_batch& b : batches()) {
    if (g[b.first].ordinal > primes) break;
    const unsigned long rest = mpz_fdiv_ui(n.get_mpz_t(), b.product);
    for (std::size_t i = b.first; i < b.end && g[i].ordinal <= primes; ++i)
      if (!g[i].members.test(rest % g[i].r)) return {};
  }
  return {severity::broken,
          "broken: made by the generator whose keys Coppersmith's method factors (ROCA)",
          "make a new key with other software and retire this one; update the firmware of the "
          "smart card or TPM that made it",
          {}};
}

double roca_chance(std::size_t bits) {
  double chance = 1;
  for (const subgroup& s : subgroups())
    if (s.ordinal <= primes_of_m(bits))
      chance *= static_cast<double>(s.members.count()) / (s.r - 1);
  return chance;
}

}  // namespace keychecks
