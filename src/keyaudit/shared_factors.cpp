#include "keyaudit/shared_factors.h"

#include <algorithm>
#include <map>
#include <numeric>
#include <set>
#include <string>

#include "keychecks/small_factors.h"

namespace keyaudit {
namespace {

// n with every prime below the bound divided out, from the product of the
// distinct ones that divide it; a modulus made of small primes alone
// keeps the largest of them once, as dividing by each prime in turn up to
// the last, and never below it, leaves.
mpz_class without_small_factors(const mpz_class& n, const mpz_class& small_part) {
  if (small_part == 1) return n;
  mpz_class rest = n, d = small_part;
  while (true) {
    mpz_gcd(d.get_mpz_t(), rest.get_mpz_t(), d.get_mpz_t());
    if (d == 1) break;
    mpz_divexact(rest.get_mpz_t(), rest.get_mpz_t(), d.get_mpz_t());
  }
  if (rest > 1) return rest;
  mpz_class left = small_part;
  for (unsigned long p : keychecks::small_primes()) {
    if (left < mpz_class(p) * p) break;  // what is left is one prime
    if (mpz_divisible_ui_p(left.get_mpz_t(), p))
      mpz_divexact_ui(left.get_mpz_t(), left.get_mpz_t(), p);
    if (left == 1) return p;
  }
  return left;
}

// The distinct values of x in increasing order, each with the places it holds.
struct classes {
  std::vector<mpz_class> value;
  std::vector<std::vector<std::size_t>> places;
};

classes classes_of(const std::vector<mpz_class>& x) {
  std::vector<std::size_t> order(x.size());
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return mpz_cmp(x[a].get_mpz_t(), x[b].get_mpz_t()) < 0;
  });
  classes c;
  for (std::size_t i : order) {
    if (c.value.empty() || c.value.back() != x[i]) {
      c.value.push_back(x[i]);
      c.places.emplace_back();
    }
    c.places.back().push_back(i);
  }
  return c;
}

// Every gcd other than 1 of two of the numbers, one pair at a time: only
// for numbers whose every factor is shared, where the batch GCD says
// nothing new.
std::vector<std::set<mpz_class>> pairwise_gcds(const std::vector<mpz_class>& d, unsigned threads) {
  std::vector<std::set<mpz_class>> found(d.size());
  std::vector<std::vector<std::pair<std::size_t, mpz_class>>> row(d.size());
  parallel_for(d.size(), threads, [&](std::size_t a) {
    mpz_class g;
    for (std::size_t b = a + 1; b < d.size(); ++b) {
      mpz_gcd(g.get_mpz_t(), d[a].get_mpz_t(), d[b].get_mpz_t());
      if (g != 1) row[a].emplace_back(b, g);
    }
  });
  for (std::size_t a = 0; a < d.size(); ++a)
    for (const auto& [b, g] : row[a]) {
      found[a].insert(g);
      found[b].insert(g);
    }
  return found;
}

// For distinct numbers, the gcds other than 1 each has with another.  Two
// distinct numbers' gcd is the gcd of the two gcds the batch GCD gives
// them (each divides the other's product, and their gcd divides both), so
// the question goes down to those gcds, usually each a prime shared by a
// cluster and prime to the rest; only where a number's gcd is itself does
// it stay, and those are paired one by one.
std::vector<std::set<mpz_class>> gcds_among_distinct(const std::vector<mpz_class>& d,
                                                     unsigned threads) {
  std::vector<std::set<mpz_class>> found(d.size());
  if (d.size() < 2) return found;
  batch_options o;
  o.threads = threads;
  const std::vector<mpz_class> h = batch_gcd(d, o);
  std::vector<std::size_t> sharing;
  bool all_whole = true;
  for (std::size_t k = 0; k < d.size(); ++k) {
    if (h[k] == 1) continue;
    sharing.push_back(k);
    all_whole = all_whole && h[k] == d[k];
  }
  std::vector<mpz_class> down;
  for (std::size_t k : sharing) down.push_back(all_whole ? d[k] : h[k]);
  const std::vector<std::set<mpz_class>> below = all_whole ? pairwise_gcds(down, threads) : [&] {
    std::vector<std::set<mpz_class>> sets;
    for (std::vector<mpz_class>& g : gcds_with_others(down, threads))
      sets.emplace_back(g.begin(), g.end());
    return sets;
  }();
  for (std::size_t i = 0; i < sharing.size(); ++i) found[sharing[i]] = below[i];
  return found;
}

}  // namespace

std::vector<std::vector<mpz_class>> gcds_with_others(const std::vector<mpz_class>& x,
                                                     unsigned threads) {
  const classes c = classes_of(x);
  const std::vector<std::set<mpz_class>> among = gcds_among_distinct(c.value, threads);
  std::vector<std::vector<mpz_class>> found(x.size());
  for (std::size_t k = 0; k < c.value.size(); ++k) {
    std::set<mpz_class> gcds = among[k];
    if (c.places[k].size() > 1) gcds.insert(c.value[k]);
    for (std::size_t i : c.places[k]) found[i].assign(gcds.begin(), gcds.end());
  }
  return found;
}

// The batch runs over every distinct modulus and one more number, the
// product of all primes below the trial-division bound: a modulus with a
// small factor then stands out too.  Which small primes divide a suspect
// comes from the same product's remainders by the suspects' gcds, so that
// trial division runs over a few small numbers, not over every suspect.
mpz_class small_primes_product() {
  mpz_class p;
  mpz_primorial_ui(p.get_mpz_t(), keychecks::small_factor_bound);
  return p;
}

suspects suspects_of(const std::vector<mpz_class>& n, const batch_options& options,
                     const std::vector<mpz_class>& others) {
  std::vector<mpz_class> numbers = n;
  numbers.insert(numbers.end(), others.begin(), others.end());
  numbers.push_back(small_primes_product());
  return suspects_from(n, batch_gcd(numbers, options), options.threads);
}

suspects suspects_from(const std::vector<mpz_class>& n, std::vector<mpz_class> g,
                       unsigned threads) {
  suspects s;
  for (std::size_t u = 0; u < n.size(); ++u) {
    if (g[u] == 1) continue;
    s.index.push_back(u);
    s.gcd.push_back(std::move(g[u]));
  }
  s.small_part = batch_remainders(small_primes_product(), s.gcd, threads);
  parallel_for(s.index.size(), threads, [&](std::size_t i) {
    mpz_gcd(s.small_part[i].get_mpz_t(), s.small_part[i].get_mpz_t(), s.gcd[i].get_mpz_t());
  });
  return s;
}

std::optional<unsigned long> least_small_factor(const mpz_class& n, const mpz_class& small_part) {
  if (small_part == 1) return std::nullopt;
  for (unsigned long p : keychecks::small_primes())
    if (mpz_divisible_ui_p(small_part.get_mpz_t(), p)) {
      if (n == p) return std::nullopt;
      return p;
    }
  return std::nullopt;
}

std::vector<finding> shared_prime_findings(const moduli& m, const suspects& s, unsigned threads) {
  std::vector<mpz_class> rest(s.index.size());
  parallel_for(s.index.size(), threads, [&](std::size_t i) {
    rest[i] = without_small_factors(m.n[s.index[i]], s.small_part[i]);
  });
  std::map<mpz_class, std::set<std::size_t>> by_factor;
  const std::vector<std::vector<mpz_class>> gcds = gcds_with_others(rest, threads);
  for (std::size_t i = 0; i < gcds.size(); ++i)
    for (const mpz_class& factor : gcds[i]) by_factor[factor].insert(s.index[i]);

  std::vector<finding> found;
  for (const auto& [factor, holders] : by_factor) {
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
