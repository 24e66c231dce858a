#include "keyaudit/shared_factors.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "keychecks/small_factors.h"

namespace keyaudit {
namespace {

// n with every prime below small_factor_bound divided out.
mpz_class without_small_factors(mpz_class n) {
  for (unsigned long p : keychecks::small_primes())
    while (n != p && mpz_divisible_ui_p(n.get_mpz_t(), p))
      mpz_divexact_ui(n.get_mpz_t(), n.get_mpz_t(), p);
  return n;
}

// The keys that share a factor with some other, by pairwise gcd among them
// alone: each shared factor with the distinct moduli that hold it.
std::map<mpz_class, std::set<std::size_t>> shared_factors(const std::vector<mpz_class>& n,
                                                          const std::vector<std::size_t>& suspects,
                                                          unsigned threads) {
  std::vector<mpz_class> rest(suspects.size());
  parallel_for(suspects.size(), threads,
               [&](std::size_t i) { rest[i] = without_small_factors(n[suspects[i]]); });
  std::map<mpz_class, std::set<std::size_t>> by_factor;
  std::mutex lock;
  parallel_for(suspects.size(), threads, [&](std::size_t i) {
    mpz_class d;
    for (std::size_t j = i + 1; j < suspects.size(); ++j) {
      mpz_gcd(d.get_mpz_t(), rest[i].get_mpz_t(), rest[j].get_mpz_t());
      if (d == 1) continue;
      const std::lock_guard<std::mutex> hold(lock);
      auto& holders = by_factor[d];
      holders.insert(suspects[i]);
      holders.insert(suspects[j]);
    }
  });
  return by_factor;
}

}  // namespace

// The batch runs over every distinct modulus and one more number, the
// product of all primes below the trial-division bound: a modulus with a
// small factor then stands out too, and only those that do are divided.
std::vector<std::size_t> suspects_of(const std::vector<mpz_class>& n,
                                     const batch_options& options) {
  std::vector<mpz_class> numbers = n;
  mpz_class small_product;
  mpz_primorial_ui(small_product.get_mpz_t(), keychecks::small_factor_bound);
  numbers.push_back(small_product);
  const std::vector<mpz_class> g = batch_gcd(numbers, options);
  std::vector<std::size_t> suspects;
  for (std::size_t u = 0; u < n.size(); ++u)
    if (g[u] != 1) suspects.push_back(u);
  return suspects;
}

std::vector<finding> shared_prime_findings(const moduli& m,
                                           const std::vector<std::size_t>& suspects,
                                           unsigned threads) {
  std::vector<finding> found;
  for (const auto& [factor, holders] : shared_factors(m.n, suspects, threads)) {
    std::vector<std::size_t> keys;
    for (std::size_t u : holders) keys.insert(keys.end(), m.keys[u].begin(), m.keys[u].end());
    std::sort(keys.begin(), keys.end());
    const std::size_t bits = mpz_sizeinbase(factor.get_mpz_t(), 2);
    found.push_back({finding_kind::shared_prime,
                     keys,
                     true,
                     "broken: " + std::to_string(keys.size()) + " keys factored by a shared " +
                         std::to_string(bits) + "-bit prime",
                     {{"factor_bits", std::to_string(bits)}}});
  }
  return found;
}

}  // namespace keyaudit
