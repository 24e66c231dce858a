// The batch GCD alone, as rsa-keyaudit runs it, over hex moduli one a line
// (bench/audit's cache): prints the 0-based indexes of the moduli whose gcd
// with the others' product is not 1, so that its time can be set beside a
// whole audit's and the peer's on the same moduli and threads.  With
// --shared, the audit's whole shared-factor stage instead (the batch GCD
// with the small primes, each suspect's least small factor, the factors
// shared), and what it found in counts.
#include <gmpxx.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "keyaudit/batch_gcd.h"
#include "keyaudit/shared_factors.h"

namespace {

// The stage over distinct moduli, each its own key.
int shared_stage(std::vector<mpz_class> n, unsigned threads) {
  std::sort(n.begin(), n.end());
  n.erase(std::unique(n.begin(), n.end()), n.end());
  keyaudit::moduli m;
  for (std::size_t u = 0; u < n.size(); ++u) m.keys.push_back({u});
  m.n = std::move(n);
  keyaudit::batch_options o;
  o.threads = threads;
  const keyaudit::suspects s = keyaudit::suspects_of(m.n, o);
  std::size_t small = 0;
  for (std::size_t i = 0; i < s.index.size(); ++i)
    if (keyaudit::least_small_factor(m.n[s.index[i]], s.small_part[i])) ++small;
  const std::vector<keyaudit::finding> shared = keyaudit::shared_prime_findings(m, s, threads);
  std::size_t named = 0;
  for (const keyaudit::finding& f : shared) named += f.keys.size();
  std::printf("moduli %zu suspects %zu small-factor %zu shared-prime %zu naming %zu\n", m.n.size(),
              s.index.size(), small, shared.size(), named);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const bool shared = argc > 1 && std::strcmp(argv[1], "--shared") == 0;
  if (shared) --argc, ++argv;
  if (argc < 2 || argc > 4) {
    std::fprintf(stderr, "usage: audit_trees [--shared] MODULI [THREADS [GROUPS]]\n");
    return 255;
  }
  std::ifstream in(argv[1]);
  std::vector<mpz_class> moduli;
  for (std::string line; std::getline(in, line);) moduli.emplace_back(line, 16);
  const unsigned threads = argc > 2 ? static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10)) : 4;
  if (shared) return shared_stage(std::move(moduli), threads);
  keyaudit::batch_options o;
  o.threads = threads;
  o.groups = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 1;
  const std::vector<mpz_class> g = keyaudit::batch_gcd(moduli, o);
  for (std::size_t i = 0; i < g.size(); ++i)
    if (g[i] != 1) std::printf("%zu\n", i);
  return 0;
}
