#include "keygen/keypair.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

namespace keygen {

mpz_class random_number(const byte_source& next_byte, long count) {
  mpz_class x = 0;
  for (long k = 0; k < count; ++k) {
    mpz_mul_ui(x.get_mpz_t(), x.get_mpz_t(), 16);
    mpz_add_ui(x.get_mpz_t(), x.get_mpz_t(), static_cast<unsigned long>(next_byte()));
  }
  return x;
}

long prime_bytes(int D) { return (static_cast<long>(D) - 1) / 2; }

prime_lengths split_bits(int bits) {
  // The first prime takes the odd bit, so that p > q whenever the lengths
  // differ, the order in which a private key usually lists its factors.  The
  // key files never hold the primes, so nothing else depends on which.
  return {bits - bits / 2, bits / 2};
}

mpz_class bring_to_length(const mpz_class& x, int length) {
  // Reducing modulo 2^length keeps the low bits: under the four-bit overlap
  // every nibble above the lowest is a sum of nibbles of two bytes, while the
  // top bits hold only the first byte's high nibble and carries, the most
  // skewed part.
  // Setting the top two makes a product of two such primes exactly as long
  // as their lengths together: (3/4 * 2^a)(3/4 * 2^b) >= 2^(a+b-1).  A shorter
  // x is extended by the bits set.
  mpz_class y;
  const auto top = static_cast<mp_bitcnt_t>(length);
  mpz_fdiv_r_2exp(y.get_mpz_t(), x.get_mpz_t(), top);
  mpz_setbit(y.get_mpz_t(), top - 1);
  mpz_setbit(y.get_mpz_t(), top - 2);
  return y;
}

namespace {

// The primes up to `bound`, odd numbers sieved alone.
std::vector<std::uint32_t> primes_up_to(unsigned long bound) {
  std::vector<std::uint32_t> primes;
  if (bound >= 2) primes.push_back(2);
  std::vector<char> composite(bound / 2 + 1);  // entry k stands for 2k + 1
  for (unsigned long k = 3; k <= bound; k += 2) {
    if (composite[k / 2]) continue;
    primes.push_back(static_cast<std::uint32_t>(k));
    for (unsigned long m = k * k; m <= bound; m += 2 * k) composite[m / 2] = 1;
  }
  return primes;
}

// Consecutive primes of the table whose product fits in an unsigned long:
// one division of a long number by the product stands for one per prime,
// the rest being divisions of one word.
struct prime_group {
  unsigned long product;
  std::size_t end;  // one past the group's last prime in the table
};

struct sieving_table {
  std::vector<std::uint32_t> primes;
  std::vector<prime_group> groups;
};

std::vector<prime_group> group_primes(const std::vector<std::uint32_t>& primes) {
  std::vector<prime_group> groups;
  unsigned long product = 1;
  for (std::size_t k = 0; k < primes.size(); ++k) {
    if (product > std::numeric_limits<unsigned long>::max() / primes[k]) {
      groups.push_back({product, k});
      product = 1;
    }
    product *= primes[k];
  }
  if (product > 1) groups.push_back({product, primes.size()});
  return groups;
}

// The primes up to at least `bound`.  Made for the first bound asked and
// again only for a larger one: a run's two primes of nearly one length ask
// for one bound, and a table up to the largest would cost short keys more
// time than their sieve saves.  One thread only, as the whole tool.
const sieving_table& small_primes(unsigned long bound) {
  static unsigned long covered = 0;
  static sieving_table table;
  if (bound > covered) {
    table.primes = primes_up_to(bound);
    table.groups = group_primes(table.primes);
    covered = bound;
  }
  return table;
}

bool passes_test(const mpz_class& x) { return mpz_probab_prime_p(x.get_mpz_t(), 25) != 0; }

// offsets[k] = the least j >= 0 for which x + j is a multiple of primes[k],
// for the first offsets.size() primes.
void first_multiples(const mpz_class& x, const sieving_table& table,
                     std::vector<std::uint32_t>& offsets) {
  std::size_t k = 0;
  for (const prime_group& group : table.groups) {
    if (k >= offsets.size()) break;
    const unsigned long r = mpz_fdiv_ui(x.get_mpz_t(), group.product);
    for (const std::size_t end = std::min(group.end, offsets.size()); k < end; ++k) {
      const std::uint32_t residue = static_cast<std::uint32_t>(r % table.primes[k]);
      offsets[k] = residue == 0 ? 0 : table.primes[k] - residue;
    }
  }
}

// Marks in `composite` the multiples of the primes, offsets[k] being the
// first of primes[k]; each offset is then moved on to the next window, which
// costs no division.
void mark_multiples(const std::vector<std::uint32_t>& primes, std::vector<std::uint32_t>& offsets,
                    std::vector<char>& composite) {
  const std::size_t size = composite.size();
  for (std::size_t k = 0; k < offsets.size(); ++k) {
    std::size_t j = offsets[k];
    for (; j < size; j += primes[k]) composite[j] = 1;
    offsets[k] = static_cast<std::uint32_t>(j - size);
  }
}

}  // namespace

unsigned long sieve_bound(int length) {
  // The fastest bound measured at 128, 256, 512, 1024, 2048 and 4096 bits,
  // each from halfway below (where two bounds measured alike, the smaller).
  // At 64 bits no bound gains: the test alone is as fast.
  struct tier {
    int shortest;
    unsigned long bound;
  };
  constexpr tier tiers[] = {
      {1536, largest_sieve_bound}, {768, 300'000}, {384, 30'000}, {192, 10'000}, {96, 1'000}};
  for (const tier& t : tiers)
    if (length >= t.shortest) return t.bound;
  return 0;
}

std::optional<mpz_class> first_probable_prime(const mpz_class& start, const mpz_class& end,
                                              unsigned long bound) {
  bound = std::min(bound, largest_sieve_bound);
  mpz_class x = start;
  // Up to the bound a number may be one of the sieving primes itself, and
  // only the test can tell it.
  for (; x < end && x <= bound; ++x)
    if (passes_test(x)) return x;

  const sieving_table& table = small_primes(bound);
  const auto& primes = table.primes;
  const std::size_t count = std::upper_bound(primes.begin(), primes.end(), bound) - primes.begin();
  std::vector<std::uint32_t> offsets(count);
  first_multiples(x, table, offsets);

  // Above the bound every marked number has a factor below itself.  The test
  // would reject it: GMP divides by the primes up to the number's bit length
  // and no composite is known to pass the BPSW stage that follows.
  // A window of twice the bit length spans about three average prime gaps,
  // so a second one is seldom needed, and each costs a pass over the primes.
  const unsigned long window = 2 * mpz_sizeinbase(x.get_mpz_t(), 2);
  std::vector<char> composite;
  while (x < end) {
    const mpz_class left = end - x;
    const unsigned long size = mpz_cmp_ui(left.get_mpz_t(), window) < 0 ? left.get_ui() : window;
    composite.assign(size, 0);
    mark_multiples(primes, offsets, composite);
    for (unsigned long j = 0; j < size; ++j) {
      if (composite[j]) continue;
      const mpz_class candidate = x + j;
      if (passes_test(candidate)) return candidate;
    }
    x += size;
  }
  return std::nullopt;
}

mpz_class draw_prime(const byte_source& next_byte, int D, int length) {
  mpz_class end;
  mpz_setbit(end.get_mpz_t(), static_cast<mp_bitcnt_t>(length));
  // A prime past the length would make n too long.  Fresh bytes rather than a
  // wrap to the bottom, which would hand the lowest prime the top gap's share.
  for (;;) {
    const mpz_class start = bring_to_length(random_number(next_byte, prime_bytes(D)), length);
    if (auto prime = first_probable_prime(start, end, sieve_bound(length))) return *prime;
  }
}

mpz_class choose_public_exponent(const mpz_class& n, const mpz_class& phi, int D,
                                 std::uint32_t supplied, const byte_source& next_byte) {
  if (supplied != 0) return supplied;
  mpz_class x = random_number(next_byte, D);
  while (mpz_cmp(x.get_mpz_t(), n.get_mpz_t()) >= 0) mpz_fdiv_q_ui(x.get_mpz_t(), x.get_mpz_t(), 2);
  mpz_class g;
  do {
    mpz_add_ui(x.get_mpz_t(), x.get_mpz_t(), 1);
    mpz_gcd(g.get_mpz_t(), x.get_mpz_t(), phi.get_mpz_t());
  } while (mpz_cmp_ui(g.get_mpz_t(), 1) != 0);
  return x;
}

std::optional<mpz_class> find_private_exponent(const mpz_class& e, const mpz_class& phi) {
  mpz_class g, s, t;
  mpz_gcdext(g.get_mpz_t(), s.get_mpz_t(), t.get_mpz_t(), e.get_mpz_t(), phi.get_mpz_t());
  // Without gcd 1 there is no inverse, whatever s is; s = 1 means e = 1 (mod
  // phi) or e divides phi; s >= phi cannot happen with GMP's normalisation.
  if (mpz_cmp_ui(g.get_mpz_t(), 1) != 0 || mpz_cmp_ui(s.get_mpz_t(), 1) == 0 ||
      mpz_cmp(s.get_mpz_t(), phi.get_mpz_t()) >= 0)
    return std::nullopt;
  if (sgn(s) < 0) s += phi;
  return s;
}

bool keys_agree(const mpz_class& e, const mpz_class& d, const mpz_class& n) {
  const mpz_class two = 2;
  mpz_class c, m;
  mpz_powm(c.get_mpz_t(), two.get_mpz_t(), e.get_mpz_t(), n.get_mpz_t());
  mpz_powm(m.get_mpz_t(), c.get_mpz_t(), d.get_mpz_t(), n.get_mpz_t());
  return m == two;
}

}  // namespace keygen
