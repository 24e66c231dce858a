// Random primes for the number tests, and the plain gcds the batch GCD is
// held against.  Each test file names its own seed, so that a failure
// repeats and one file's draws never shift another's.
#pragma once

#include <gmpxx.h>

#include <cstddef>
#include <vector>

namespace random_numbers {

// The source of the file that seeds it with `Seed`, seeded once.
template <unsigned long Seed>
gmp_randclass& source() {
  static gmp_randclass r(gmp_randinit_default);
  static bool seeded = (r.seed(Seed), true);
  (void)seeded;
  return r;
}

// The least prime at or above a random number of exactly `bits` bits.
template <unsigned long Seed>
mpz_class prime(unsigned bits) {
  mpz_class x = source<Seed>().get_z_bits(bits);
  mpz_setbit(x.get_mpz_t(), bits - 1);
  mpz_nextprime(x.get_mpz_t(), x.get_mpz_t());
  return x;
}

// gcd(x_i, product of the others), one number at a time.
inline std::vector<mpz_class> naive_gcds(const std::vector<mpz_class>& x) {
  std::vector<mpz_class> out;
  for (std::size_t i = 0; i < x.size(); ++i) {
    mpz_class others = 1;
    for (std::size_t j = 0; j < x.size(); ++j)
      if (j != i) others *= x[j];
    mpz_class g;
    mpz_gcd(g.get_mpz_t(), x[i].get_mpz_t(), others.get_mpz_t());
    out.push_back(g);
  }
  return out;
}

}  // namespace random_numbers
